// Debug texts of the records for the diagnostic lines, and the quoted form of a text.

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "model/model.hpp"
#include "model/nonprintable_table.hpp"
#include "model/schema.hpp"

namespace vnk {

namespace {

using schema::member_desc;
using schema::record_desc;

void append_hex(std::string& out, std::uint32_t v) {
    // Writes `v` in lowercase hex with no leading zeros. Digits are collected least significant
    // first into `buf`, which has room for all eight nibbles of 32 bits, and then appended in
    // reverse. The do-while makes 0 come out as "0". For example, 0x1F600 collects 0,0,6,f,1 and
    // appends "1f600".
    constexpr char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v);
    while (n) out += buf[--n];
}

// Length of the UTF-8 sequence at the start of `s` and its code point; 0 when the
// bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // A continuation byte (10xxxxxx) or 11111xxx in lead position gives 0. `s` must not be empty,
    // because `b(0)` reads its first byte; `quoted` only calls this while text remains.
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    // A sequence cut off by the end of `s` is not well-formed, so it returns 0.
    if (len == 0 || len > s.size()) return 0;
    // Keeps only the payload bits of the lead byte; each continuation byte then adds six more
    // bits.
    cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Rejects overlong forms, for example C0 80, which decodes to 0 with length 2, below the
    // minimum 0x80. It also rejects values past 0x10FFFF, such as F4 90 80 80 giving 0x110000, and
    // the surrogate range.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// By general category: controls, format characters, surrogates, private use,
// unassigned code points and every separator but the plain space are escaped.
bool printable(std::uint32_t cp) {
    const auto& table = unicode::nonprintable;
    // The search needs the table sorted by `first` with no overlapping ranges. `upper_bound` finds
    // the first range starting after `cp`, so only the range before it can contain `cp`.
    auto after = std::upper_bound(std::begin(table), std::end(table), cp,
                                  [](std::uint32_t v, const unicode::code_range& r) { return v < r.first; });
    return after == std::begin(table) || cp > std::prev(after)->last;
}

class dumper {
public:
    // Only the style is kept; all output goes into `m_out` until `take` moves it out.
    explicit dumper(dump_style style) : m_multi(style == dump_style::multi_line) {}

    // Moves the buffer out, so it is meant to be called once, after the whole value is written.
    std::string take() { return std::move(m_out); }

    // `Name { a: x, b: y }`, or one member a line; `put(i, level)` writes member i's value.
    template <class Put>
    void put_struct(std::string_view name, std::size_t count, auto&& member_name, Put&& put, int level) {
        // In multi-line form each member sits on its own line, indented four spaces per level
        // below the record. Every member, the last one too, ends with a comma, and the closing
        // brace is at the record's own indentation. `put` receives the nested level so inner
        // records indent further.
        m_out += name;
        if (!m_multi) {
            m_out += " { ";
            for (std::size_t i = 0; i < count; ++i) {
                if (i) m_out += ", ";
                m_out += member_name(i);
                m_out += ": ";
                put(i, level);
            }
            m_out += " }";
            return;
        }
        m_out += " {\n";
        for (std::size_t i = 0; i < count; ++i) {
            pad(level + 1);
            m_out += member_name(i);
            m_out += ": ";
            put(i, level + 1);
            m_out += ",\n";
        }
        pad(level);
        m_out += '}';
    }

    // `Some(...)`, `Ok(...)`, `Err(...)`.
    template <class Put>
    void put_wrapped(std::string_view word, Put&& put, int level) {
        // Multi-line puts the wrapped value on its own line, one level deeper, followed by a
        // comma.
        m_out += word;
        m_out += '(';
        if (!m_multi) {
            put(level);
        } else {
            m_out += '\n';
            pad(level + 1);
            put(level + 1);
            m_out += ",\n";
            pad(level);
        }
        m_out += ')';
    }

    void put_record(const json& v, const record_desc& desc, int level) {
        // Member names and their order come from the descriptor. `v.at` throws when `v` lacks a
        // member that the descriptor names.
        auto name = [&](std::size_t i) { return desc.members[i].name; };
        put_struct(
            desc.name, desc.members.size(), name,
            [&](std::size_t i, int inner) { put_member(v.at(desc.members[i].name), desc.members[i], inner); },
            level);
    }

    void put_member(const json& v, const member_desc& m, int level) {
        // A member without a record descriptor is a text; `get_ref` throws if the value is not a
        // string. An optional member that is null prints `None`, and otherwise its record is
        // wrapped in `Some(...)`.
        if (!m.record) {
            m_out += quoted(v.get_ref<const std::string&>());
        } else if (!m.optional) {
            put_record(v, *m.record, level);
        } else if (v.is_null()) {
            m_out += "None";
        } else {
            put_wrapped(
                "Some", [&](int inner) { put_record(v, *m.record, inner); }, level);
        }
    }

    void put_error(const reader_error& err, int level) {
        // The order of these names must match the cases of the switch below: index 3 is the
        // column, reached through `default`.
        static constexpr std::string_view names[] = {"kind", "text", "line", "column"};
        put_struct(
            "ReaderError", 4, [](std::size_t i) { return names[i]; },
            [&](std::size_t i, int) {
                switch (i) {
                    case 0:
                        m_out += kind_name(err.kind);
                        break;
                    case 1:
                        m_out += quoted(err.text);
                        break;
                    case 2:
                        m_out += std::to_string(err.line);
                        break;
                    default:
                        m_out += std::to_string(err.column);
                        break;
                }
            },
            level);
    }

private:
    static std::string_view kind_name(reader_error_kind k) {
        switch (k) {
            case reader_error_kind::not_json:
                return "NotJson";
            case reader_error_kind::wrong_type:
                return "WrongType";
            case reader_error_kind::missing_member:
                return "MissingMember";
            case reader_error_kind::repeated_member:
                return "RepeatedMember";
            case reader_error_kind::wrong_length:
                return "WrongLength";
        }
        // Reached only for a value outside the listed enumerators.
        return "Unknown";
    }

    // Four spaces per level.
    void pad(int level) { m_out.append(static_cast<std::size_t>(level) * 4, ' '); }

    bool m_multi;
    std::string m_out;
};

json game_info_value(const GameInfo& info) {
    // Built here from the two platform parts. `put_record` looks them up by the names `win` and
    // `mac` through `v.at`.
    json v = json::object();
    v["win"] = platform_info_to_json(info.win);
    v["mac"] = platform_info_to_json(info.mac);
    return v;
}

std::string dump_json(const json& v, const record_desc& desc, dump_style style) {
    dumper d(style);
    d.put_record(v, desc, 0);
    return d.take();
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Each pass takes one well-formed sequence, or one stray byte, off the front of `text`.
    while (!text.empty()) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(text, cp);
        if (len == 0) {
            // A byte that is not part of well-formed UTF-8 is shown, not passed on.
            out += "\\x";
            // The byte is always written as two hex digits, for example 0xFF as "\xff".
            auto byte = static_cast<unsigned char>(text.front());
            out += "0123456789abcdef"[byte >> 4];
            out += "0123456789abcdef"[byte & 0xF];
            text.remove_prefix(1);
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (!printable(cp)) {
                    out += "\\u{";
                    append_hex(out, cp);
                    out += '}';
                } else {
                    // Printable characters keep their original bytes, copied unchanged.
                    out.append(text.substr(0, len));
                }
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string dump_conf(const Conf& conf, dump_style style) {
    return dump_json(conf_to_json(conf), schema::conf, style);
}

std::string dump_version_info(const VersionInfo& info, dump_style style) {
    return dump_json(version_info_to_json(info), schema::version_info, style);
}

std::string dump_platform_info(const PlatformInfo& info, dump_style style) {
    return dump_json(platform_info_to_json(info), schema::platform_info, style);
}

std::string dump_platform_info(const std::optional<PlatformInfo>& info, dump_style style) {
    dumper d(style);
    // Member 1 of `schema::data` is the optional platform record, the one `parse_data` fills into
    // `server_data`. So this writes `None` or `Some(PlatformInfo ...)`, as a `Data` dump would.
    d.put_member(info ? platform_info_to_json(*info) : json(nullptr), schema::data.members[1], 0);
    return d.take();
}

std::string dump_game_info(const GameInfo& info, dump_style style) {
    return dump_json(game_info_value(info), schema::game_info, style);
}

std::string dump_data(const Data& data, dump_style style) {
    return dump_json(data_to_json(data), schema::data, style);
}

std::string dump_reader_error(const reader_error& err) {
    // A reader error is always written on one line.
    dumper d(dump_style::single_line);
    d.put_error(err, 0);
    return d.take();
}

std::string dump_read_result(const read_result<GameInfo>& r, dump_style style) {
    dumper d(style);
    // The result is true when it holds a value: `*r` is dumped as `Ok(...)`, and otherwise
    // `r.error()` is dumped as `Err(...)`, both starting at level 0.
    if (r) {
        d.put_wrapped(
            "Ok", [&](int level) { d.put_record(game_info_value(*r), schema::game_info, level); }, 0);
    } else {
        d.put_wrapped(
            "Err", [&](int level) { d.put_error(r.error(), level); }, 0);
    }
    return d.take();
}

}  // namespace vnk
