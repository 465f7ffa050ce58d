// Extracts one archive with vnk::unzip, for timing beside other extractors.
#include <cstdio>

#include "launcher/unzip.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DEST\n", argv[0]);
        return 2;
    }
    unsigned long events = 0;
    const auto r = vnk::unzip(argv[1], argv[2], [&](std::string_view, const vnk::json&) { ++events; });
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text.c_str());
        return 1;
    }
    std::printf("%lu events\n", events);
    return 0;
}
