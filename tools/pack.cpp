#include "tools/pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vnk::pack {
namespace {

std::string digest(const EVP_MD* md, std::string_view content) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool starts_with_dir(std::string_view path, std::string_view dir) {
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

const input_file* find_file(const std::vector<input_file>& files, std::string_view rel_path) {
    for (const auto& f : files) {
        if (f.rel_path == rel_path) return &f;
    }
    return nullptr;
}

}  // namespace

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string content_hash(std::string_view content) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string sha = digest(EVP_sha256(), content);
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        out += hex[static_cast<unsigned char>(sha[i]) >> 4];
        out += hex[static_cast<unsigned char>(sha[i]) & 15];
    }
    return out;
}

std::string integrity(std::string_view content) {
    return "sha384-" + base64url(digest(EVP_sha384(), content));
}

std::string served_path(std::string_view rel_path, std::string_view content) {
    if (rel_path == "index.html" || starts_with_dir(rel_path, "snippets") || starts_with_dir(rel_path, "public")) {
        return std::string(rel_path);
    }
    auto slash = rel_path.rfind('/');
    std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view dir = rel_path.substr(0, name_at);
    std::string_view name = rel_path.substr(name_at);
    std::string hash = content_hash(content);

    std::string_view stem = name;
    std::string_view suffix;
    constexpr std::string_view wasm_suffix = "_bg.wasm";
    if (name.size() > wasm_suffix.size() && name.ends_with(wasm_suffix)) {
        stem = name.substr(0, name.size() - wasm_suffix.size());
        suffix = wasm_suffix;
    } else if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        suffix = name.substr(dot);
    }
    std::string out(dir);
    out.append(stem).append("-").append(hash).append(suffix);
    return out;
}

result<std::string> render_page(std::string_view page_template, const std::vector<input_file>& files) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto open = page_template.find("{{", pos);
        if (open == std::string_view::npos) break;
        std::string_view rest = page_template.substr(open + 2);
        bool href = rest.starts_with("href:");
        bool sri = rest.starts_with("integrity:");
        if (!href && !sri) {
            out.append(page_template.substr(pos, open + 2 - pos));
            pos = open + 2;
            continue;
        }
        auto close = page_template.find("}}", open);
        if (close == std::string_view::npos) return make_error("unterminated placeholder in index.html");
        std::string_view inner = page_template.substr(open + 2, close - open - 2);
        std::string_view name = inner.substr(inner.find(':') + 1);
        const input_file* file = find_file(files, name);
        if (!file) return make_error("index.html names a file that is not in the build: " + std::string(name));
        out.append(page_template.substr(pos, open - pos));
        if (href) {
            out += '/';
            out += served_path(file->rel_path, file->content);
        } else {
            out += integrity(file->content);
        }
        pos = close + 2;
    }
    out.append(page_template.substr(pos));
    return out;
}

result<std::vector<served_file>> build_site(const std::vector<input_file>& files) {
    const input_file* page = find_file(files, "index.html");
    if (!page) return make_error("the build has no index.html");
    std::vector<served_file> site;
    for (const auto& f : files) {
        if (&f == page) {
            site.push_back({"/index.html", VNK_TRY(render_page(f.content, files))});
        } else {
            std::string key(1, '/');
            key += served_path(f.rel_path, f.content);
            site.push_back({std::move(key), f.content});
        }
    }
    std::sort(site.begin(), site.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < site.size(); ++i) {
        if (site[i].key == site[i - 1].key) return make_error("two files are served as " + site[i].key);
    }
    return site;
}

result<std::vector<input_file>> read_tree(const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return make_error("not a folder: " + root.string());
    std::vector<input_file> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (!in) return make_error("cannot read " + it->path().string());
        files.push_back({std::filesystem::relative(it->path(), root).generic_string(), content.str()});
    }
    if (ec) return make_error("cannot list " + root.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
    return files;
}

result<std::string> brotli_compress(std::string_view content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    if (out.empty()) out.resize(16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const uint8_t*>(content.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return make_error("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

namespace {

// A C++ string literal holding any bytes: printable ASCII as is, the rest as three-digit
// octal escapes (never greedy like \x), split into lines that concatenate.
void append_literal(std::string& out, std::string_view bytes) {
    static constexpr char oct[] = "01234567";
    std::size_t line = 0;
    out += "        \"";
    for (unsigned char c : bytes) {
        if (line >= 100) {
            out += "\"\n        \"";
            line = 0;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            line += 2;
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
            line += 1;
        } else {
            out += '\\';
            out += oct[c >> 6];
            out += oct[(c >> 3) & 7];
            out += oct[c & 7];
            line += 4;
        }
    }
    out += "\"";
}

}  // namespace

result<std::string> table_source(const std::vector<served_file>& site) {
    std::string out =
        "// Generated by vnk_asset_packer. Do not edit.\n"
        "#include \"tools/asset_table.hpp\"\n\n"
        "namespace vnk {\nnamespace {\n\n"
        "using namespace std::string_view_literals;\n\n"
        "constexpr asset_entry k_assets[] = {\n";
    for (const auto& file : site) {
        std::string compressed = VNK_TRY(brotli_compress(file.content));
        out += "    {";
        append_literal(out, file.key);
        out += "sv,\n";
        append_literal(out, compressed);
        out += "sv,\n        " + std::to_string(file.content.size()) + "u},\n";
    }
    if (site.empty()) out += "    {\"\"sv, \"\"sv, 0u},\n";
    out += "};\n\n}  // namespace\n\n"
           "std::span<const asset_entry> embedded_assets() {\n";
    out += site.empty() ? "    return {};\n" : "    return k_assets;\n";
    out += "}\n\n}  // namespace vnk\n";
    return out;
}

}  // namespace vnk::pack
