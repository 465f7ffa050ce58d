/*
 * Serves embedded web assets. find_asset maps a request path to a table entry, asset_bytes
 * inflates that entry's Brotli data, and content_type picks a MIME type from the leading bytes or
 * the name. request_path strips a URI path's query and fragment and percent-decodes it.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vnk::shell {
namespace {

// lower_bound returns the first entry not less than key; only an exact hit returns from there.
const asset_entry* exact(asset_table table, std::string_view key) {
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const asset_entry& e, std::string_view k) { return e.key < k; });
    if (it != table.end() && it->key == key) return &*it;
    // The packer sorts the table; a hand-made one may not be, so fall back to a scan.
    for (const auto& e : table) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

// Only s is lowercased, so suffix must already be lowercase; ".PNG" matches ".png".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char want, char c) {
        return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == want;
    });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const asset_entry* find_asset(asset_table table, std::string_view path) {
    // Empty and "/" both mean the index page; a missing leading slash is added, so "app.js" looks
    // up "/app.js".
    std::string key(path.empty() || path == "/" ? "/index.html" : path);
    if (key.front() != '/') key.insert(key.begin(), '/');
    if (auto e = exact(table, key)) return e;
    if (auto e = exact(table, key + ".html")) return e;
    // For "/docs/" the lookups are "/docs/", "/docs/.html", then "/docs/index.html". Any unmatched
    // path ends at "/index.html", or null when the table lacks it.
    std::string dir = key;
    if (dir.back() == '/') dir.pop_back();
    if (auto e = exact(table, dir + "/index.html")) return e;
    return exact(table, "/index.html");
}

result<std::string> asset_bytes(const asset_entry& entry) {
    // The buffer holds exactly the recorded size; any status other than success, or a shorter
    // output, is reported as a broken asset.
    std::string out(entry.size, '\0');
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(entry.brotli.size(), reinterpret_cast<const uint8_t*>(entry.brotli.data()),
                                          &size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) {
        return make_error("broken embedded asset " + std::string(entry.key));
    }
    return out;
}

std::string_view content_type(std::string_view key, std::string_view content) {
    struct magic {
        std::string_view prefix;
        std::string_view type;
    };
    // Leading bytes take precedence over the name. The wasm prefix starts with a NUL, so its
    // length is given explicitly.
    static constexpr magic magics[] = {
        {std::string_view("\0asm", 4), "application/wasm"},
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"BM", "image/bmp"},
        {"GIF8", "image/gif"},
        {"\xff\xd8\xff", "image/jpeg"},
    };
    for (const auto& m : magics) {
        if (content.starts_with(m.prefix)) return m.type;
    }
    // The size check comes before taking bytes 8 to 11.
    if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";

    struct by_ext {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr by_ext exts[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},         {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},        {".webp", "image/webp"},
        {".bmp", "image/bmp"},         {".json", "application/json"}, {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
        {".txt", "text/plain"},
    };
    for (const auto& e : exts) {
        if (ends_with_ci(key, e.ext)) return e.type;
    }
    return "application/octet-stream";
}

std::string request_path(std::string_view uri_path) {
    // Cuts at whichever of '?' or '#' comes first; find gives npos when a character is absent, so
    // a path with neither is kept whole.
    uri_path = uri_path.substr(0, std::min(uri_path.find('?'), uri_path.find('#')));
    std::string out;
    out.reserve(uri_path.size());
    for (std::size_t i = 0; i < uri_path.size(); ++i) {
        // A '%' decodes only when two hex digits follow it, so "a%2Fb" gives "a/b" while "50%" and
        // "%zz" stay as written. Decoding is a single pass: "%2541" gives "%41".
        if (uri_path[i] == '%' && i + 2 < uri_path.size()) {
            int hi = hex_value(uri_path[i + 1]), lo = hex_value(uri_path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += uri_path[i];
    }
    return out;
}

}  // namespace vnk::shell
