// The launcher's download routine on its own, without a page: fetches URL into DIR/big and
// prints one JSON line with the time taken, the chunks and events, and the peak RSS.
//
//     vnk_download_nopage URL DIR

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "launcher/download.hpp"
#include "launcher/runtime.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL DIR\n", argv[0]);
        return 2;
    }
    vnk::runtime rt(2);
    std::uint64_t chunks = 0, events = 0;
    vnk::event_sink sink = [&](std::string_view name, const vnk::json&) {
        ++events;
        if (name == "prog") ++chunks;
    };
    auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(vnk::download_file(sink, "release", argv[1], "big", argv[2]));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    bool ok = r.has_value() && r->has_value();
    std::printf("{\"ok\": %s, \"seconds\": %.6f, \"chunks\": %llu, \"events\": %llu, \"peak_rss\": %lld}\n",
                ok ? "true" : "false", seconds, static_cast<unsigned long long>(chunks),
                static_cast<unsigned long long>(events), static_cast<long long>(usage.ru_maxrss) * 1024);
    return ok ? 0 : 1;
}
