// vnk_asset_packer --input <dist> [--cpp <out.cpp>] [--site <out-dir>]
// Turns the UI build into what the launcher serves: hashed names, the rendered page,
// and either the generated table source or the plain served tree, or both.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/pack.hpp"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& text) {
    std::fprintf(stderr, "vnk_asset_packer: %s\n", text.c_str());
    return 1;
}

// Writes beside the target and renames, so a failed run never leaves half a file that
// the build would take as up to date.
bool write_file(const fs::path& target, std::string_view content) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    fs::path tmp = target;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) return false;
    }
    fs::rename(tmp, target, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path input, cpp, site_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
        if (arg == "--input") {
            input = argv[++i];
        } else if (arg == "--cpp") {
            cpp = argv[++i];
        } else if (arg == "--site") {
            site_dir = argv[++i];
        } else {
            return fail("unknown option " + std::string(arg));
        }
    }
    if (input.empty() || (cpp.empty() && site_dir.empty())) {
        return fail("usage: vnk_asset_packer --input <dist> [--cpp <out.cpp>] [--site <out-dir>]");
    }

    auto files = vnk::pack::read_tree(input);
    if (!files) return fail(files.error().text);
    auto site = vnk::pack::build_site(*files);
    if (!site) return fail(site.error().text);

    if (!site_dir.empty()) {
        // Clears only a tree this program wrote before, so a mistyped path loses nothing.
        std::error_code ec;
        if (fs::exists(site_dir / ".vnk-site", ec)) fs::remove_all(site_dir, ec);
        for (const auto& file : *site) {
            if (!write_file(site_dir / file.key.substr(1), file.content)) {
                return fail("cannot write " + (site_dir / file.key.substr(1)).string());
            }
        }
        if (!write_file(site_dir / ".vnk-site", "")) return fail("cannot write " + site_dir.string());
    }
    if (!cpp.empty()) {
        auto source = vnk::pack::table_source(*site);
        if (!source) return fail(source.error().text);
        if (!write_file(cpp, *source)) return fail("cannot write " + cpp.string());
    }
    return 0;
}
