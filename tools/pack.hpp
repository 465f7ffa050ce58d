#pragma once

// The asset packer's pieces: served names, the page template, Brotli, the generated table.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace vnk::pack {

// One file of the UI build, by its path relative to the build folder ("/" separated).
struct input_file {
    std::string rel_path;
    std::string content;
};

// One file as the web view is served it.
struct served_file {
    std::string key;  // "/" + served path
    std::string content;
};

// 16 hex digits of the content's SHA-256.
std::string content_hash(std::string_view content);

// "sha384-" + URL-safe Base64 of the content's SHA-384.
std::string integrity(std::string_view content);

std::string base64url(std::string_view bytes);

// The served path of a dist file: unchanged for index.html, snippets/ and public/,
// otherwise the content hash goes into the file name.
std::string served_path(std::string_view rel_path, std::string_view content);

// Replaces {{href:NAME}} and {{integrity:NAME}} in the page template. A NAME that is no
// file of the build is an error, so a typo cannot ship a broken page.
result<std::string> render_page(std::string_view page_template, const std::vector<input_file>& files);

// Every file of the build turned into what is served; the page rendered from its template.
result<std::vector<served_file>> build_site(const std::vector<input_file>& files);

result<std::vector<input_file>> read_tree(const std::filesystem::path& root);

result<std::string> brotli_compress(std::string_view content);

// C++ source of the table: one Brotli stream a key, sorted by key.
result<std::string> table_source(const std::vector<served_file>& site);

}  // namespace vnk::pack
