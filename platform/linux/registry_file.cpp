// Linux backend of the registry: a machine-wide export file in regedit's format,
// vornakeep/HKLM.reg under the first $XDG_CONFIG_DIRS directory that has it. The file is
// read anew at each open, so the key is a snapshot of it at that moment.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "platform/registry.hpp"
#include "platform/utf8.hpp"

namespace vnk {

namespace fs = std::filesystem;

// Values of one key keyed by their upper-cased name, so lookups ignore ASCII case.
struct registry_key::impl {
    std::map<std::string, reg_value> values;  // by folded name
};

registry_key::registry_key(std::unique_ptr<impl> p) noexcept : m_impl(std::move(p)) {}
registry_key::registry_key(registry_key&&) noexcept = default;
registry_key& registry_key::operator=(registry_key&&) noexcept = default;
registry_key::~registry_key() = default;

// After close, read_value reports a closed key.
void registry_key::close() noexcept { m_impl.reset(); }

namespace {

// Only sections under this root are kept, and their paths are stored without it.
constexpr std::string_view hive = "HKEY_LOCAL_MACHINE";

// Only ASCII letters change; names that differ in the case of non-ASCII letters stay distinct.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Only spaces and tabs are trimmed, plus a trailing '\r' left by CRLF line ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and
// 0xDE00.
void append_utf16le(std::vector<std::uint8_t>& out, char32_t c) {
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
    };
    if (c < 0x10000) {
        unit(c);
    } else {
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
    }
}

// UTF-8 text to UTF-16LE bytes; a byte that starts no valid sequence becomes U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view s) {
    std::vector<std::uint8_t> out;
    out.reserve(s.size() * 2 + 2);
    while (!s.empty()) {
        if (const auto seq = decode_utf8(s)) {
            append_utf16le(out, seq->code_point);
            s.remove_prefix(seq->length);
        } else {
            append_utf16le(out, 0xFFFD);
            s.remove_prefix(1);
        }
    }
    return out;
}

// The file's text as UTF-8: UTF-16LE when it starts with that BOM, otherwise UTF-8 with an
// optional BOM.
std::string decode_file(const std::string& raw) {
    // The two BOM bytes FF FE are dropped before converting.
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
        static_cast<unsigned char>(raw[1]) == 0xFE)
        return utf16le_to_utf8(std::vector<std::uint8_t>(raw.begin() + 2, raw.end()));
    if (raw.rfind("\xEF\xBB\xBF", 0) == 0) return raw.substr(3);
    return raw;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// With max_digits 8 the result fits 32 bits; "1a" gives 26, and an empty or over-long text fails.
std::optional<std::uint32_t> parse_hex_number(std::string_view s, std::size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        n = (n << 4) | static_cast<std::uint32_t>(d);
    }
    return n;
}

// "00,ff, 1a" (continuations already joined) into bytes.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view s) {
    std::vector<std::uint8_t> out;
    s = trim(s);
    if (s.empty()) return out;
    while (true) {
        const auto comma = s.find(',');
        const auto item = trim(s.substr(0, comma));
        const auto byte = parse_hex_number(item, 2);
        if (!byte) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*byte));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
        // regedit ends a continued line with a comma; an empty tail is fine.
        if (trim(s).empty()) break;
    }
    return out;
}

// A quoted text at the start of `s` with regedit's escapes (\\ and \"); on success `s` is
// left just past the closing quote.
std::optional<std::string> parse_quoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out += s[++i];
        } else if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

// A quoted text becomes type sz as UTF-16LE with a two-byte terminator. "dword:0000002a" becomes
// bytes 2A 00 00 00, "hex:" is binary and "hex(7):" gives type 7.
std::optional<reg_value> parse_data(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '"') {
        auto text = parse_quoted(s);
        // Anything but blanks after the closing quote is rejected.
        if (!text || !trim(s).empty()) return std::nullopt;
        auto data = utf8_to_utf16le(*text);
        data.push_back(0);
        data.push_back(0);
        return reg_value{reg_type::sz, std::move(data)};
    }
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto kind = fold(trim(s.substr(0, colon)));
    const auto body = s.substr(colon + 1);
    if (kind == "DWORD") {
        const auto n = parse_hex_number(trim(body), 8);
        if (!n) return std::nullopt;
        std::vector<std::uint8_t> data;
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>((*n >> (8 * k)) & 0xFF));
        return reg_value{reg_type::dword, std::move(data)};
    }
    reg_type type = reg_type::binary;
    if (kind != "HEX") {
        // After folding, "hex(7)" reads "HEX(7)"; six characters is the shortest form with a digit
        // inside.
        if (kind.size() < 6 || kind.rfind("HEX(", 0) != 0 || kind.back() != ')') return std::nullopt;
        const auto n = parse_hex_number(std::string_view(kind).substr(4, kind.size() - 5), 8);
        if (!n) return std::nullopt;
        type = static_cast<reg_type>(*n);
    }
    auto bytes = parse_hex_bytes(body);
    if (!bytes) return std::nullopt;
    return reg_value{type, std::move(*bytes)};
}

// Physical lines to logical ones: a line ending in a backslash goes on in the next line.
std::vector<std::pair<std::size_t, std::string>> logical_lines(const std::string& text) {
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::istringstream in(text);
    std::string line;
    std::size_t number = 0;
    bool continuing = false;
    while (std::getline(in, line)) {
        ++number;
        auto part = trim(line);
        if (continuing) {
            lines.back().second += part;
        } else {
            lines.emplace_back(number, std::string(part));
        }
        auto& current = lines.back().second;
        continuing = !current.empty() && current.back() == '\\' && current.front() != ';';
        if (continuing) current.pop_back();
    }
    return lines;
}

struct parsed_file {
    std::map<std::string, std::map<std::string, reg_value>> keys;  // by folded path, then name
};

// The first non-comment line must be a version header. A section line sets the key that later
// values go to, and "[-path]" removes that key and every key below it from those read so far. A
// value repeated later replaces the earlier one.
result<parsed_file> parse_file(const std::string& text, const std::string& where) {
    parsed_file file;
    auto fail = [&](std::size_t line, std::string what) {
        return make_error("registry file " + where + " line " + std::to_string(line) + ": " + what);
    };
    bool header_seen = false;
    // Values of sections outside HKEY_LOCAL_MACHINE, or of deleted keys, are skipped.
    std::map<std::string, reg_value>* current = nullptr;
    for (const auto& [number, line] : logical_lines(text)) {
        if (line.empty() || line.front() == ';') continue;
        if (!header_seen) {
            if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4")
                return fail(number, "not a registry export (no version header)");
            header_seen = true;
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') return fail(number, "unterminated key name");
            std::string_view path(line);
            path = path.substr(1, path.size() - 2);
            const bool remove = !path.empty() && path.front() == '-';
            if (remove) path.remove_prefix(1);
            auto folded = fold(path);
            current = nullptr;
            const bool in_hive = folded == hive || folded.rfind(std::string(hive) + "\\", 0) == 0;
            if (!in_hive) continue;
            // Paths are stored relative to the hive, with the hive itself as "".
            folded = folded == hive ? "" : folded.substr(hive.size() + 1);
            if (remove) {
                for (auto it = file.keys.begin(); it != file.keys.end();) {
                    // Matching on folded + "\\" keeps removing "A" from also dropping "AB".
                    const bool under = it->first == folded || it->first.rfind(folded + "\\", 0) == 0;
                    it = under ? file.keys.erase(it) : std::next(it);
                }
            } else {
                // A section with no values still creates the key; a section seen twice merges into
                // one map.
                current = &file.keys[folded];
            }
            continue;
        }
        std::string_view rest(line);
        std::string name;
        // '@' is the default value, stored under the empty name.
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else {
            auto quoted_name = parse_quoted(rest);
            if (!quoted_name) return fail(number, "malformed value name");
            name = std::move(*quoted_name);
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') return fail(number, "no '=' after the value name");
        rest.remove_prefix(1);
        // "name=-" deletes the value from the current key.
        if (trim(rest) == "-") {
            if (current) current->erase(fold(name));
            continue;
        }
        auto value = parse_data(rest);
        if (!value) return fail(number, "malformed value data");
        if (current) (*current)[fold(name)] = std::move(*value);
    }
    // A file with only blank or comment lines has no header.
    if (!header_seen) return make_error("registry file " + where + " is empty");
    return file;
}

// The first configuration directory (absolute entries only) that holds the file.
std::optional<fs::path> find_registry_file() {
    const char* env = std::getenv("XDG_CONFIG_DIRS");
    std::string dirs = env && *env ? env : "/etc/xdg";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const fs::path dir = dirs.substr(start, end - start);
        start = end + 1;
        if (!dir.is_absolute()) continue;
        std::error_code ec;
        auto candidate = dir / "vornakeep" / "HKLM.reg";
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// The whole file is read and parsed on each call, and the subkey is matched without regard to
// ASCII case. Values come only from a section with exactly that path, but a section below it is
// enough for the key to exist. An empty subkey opens the hive root, which exists when any
// HKEY_LOCAL_MACHINE section does.
result<registry_key> registry_key::open_local_machine(std::string_view subkey) {
    const std::string full = std::string(hive) + "\\" + std::string(subkey);
    const auto path = find_registry_file();
    if (!path)
        return make_error("cannot open registry key " + full +
                          ": no vornakeep/HKLM.reg in the configuration directories");
    std::ifstream in(*path, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching end of file is expected; any other stream failure, including a file that would not
    // open, is an error.
    if (!in.good() && !in.eof())
        return make_error("cannot open registry key " + full + ": cannot read " + path->string());
    auto parsed = parse_file(decode_file(raw), path->string());
    if (!parsed) return make_error("cannot open registry key " + full + ": " + parsed.error().text);

    const auto wanted = fold(subkey);
    auto key = std::make_unique<impl>();
    bool found = false;
    for (auto& [name, values] : parsed->keys) {
        if (name == wanted) {
            key->values = std::move(values);
            found = true;
        } else if (wanted.empty() || name.rfind(wanted + "\\", 0) == 0) {
            // A key exists when any key below it does.
            found = true;
        }
    }
    if (!found) return make_error("cannot open registry key " + full + ": the key does not exist");
    return registry_key(std::move(key));
}

// Returns a copy of the stored value; the default value is read with an empty name.
result<reg_value> registry_key::read_value(std::string_view name) const {
    if (!m_impl) return make_error("registry key is closed");
    const auto it = m_impl->values.find(fold(name));
    if (it == m_impl->values.end())
        return make_error("registry value \"" + std::string(name) + "\" not found");
    return it->second;
}

}  // namespace vnk
