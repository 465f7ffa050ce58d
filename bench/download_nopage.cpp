// vnk_download_nopage <link> <directory>: the launcher's download routine with no page attached.
// Events are counted instead of delivered, so the download benchmark can tell what delivering
// them to the page costs. Prints the download's own lines, then one JSON line with the figures.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "launcher/download.hpp"
#include "launcher/runtime.hpp"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vnk_download_nopage <link> <directory>\n");
        return 2;
    }
    std::atomic<unsigned long long> events{0}, chunks{0};
    vnk::event_sink sink = [&](std::string_view name, const vnk::json&) {
        ++events;
        if (name == "prog") ++chunks;
    };

    vnk::runtime runtime;
    auto start = std::chrono::steady_clock::now();
    auto outcome = runtime.block_on(vnk::download_file(sink, "release", argv[1], "big", argv[2]));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!outcome || !*outcome) {
        std::fprintf(stderr, "download failed: %s\n",
                     (!outcome ? outcome.error() : outcome->error()).text.c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"seconds\": %.6f, \"chunks\": %llu, \"events\": %llu, \"peak_rss\": %ld}\n",
                took.count(), chunks.load(), events.load(), usage.ru_maxrss * 1024L);
    return 0;
}
