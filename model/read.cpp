// Native readers: strict JSON text to one record. nlohmann's SAX parser turns the text
// into tokens; the readers of the records walk through them, each nested reader going
// on where its member's value begins.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "model/model.hpp"
#include "model/schema.hpp"

namespace vnk {

namespace {

using schema::record_desc;

// A byte iterator that tells the reader how far the parser has read, so errors raised
// by the reader itself carry a line and column too.
class tracking_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    tracking_iterator() = default;
    tracking_iterator(const char* p, const char** mark) : m_p(p), m_mark(mark) {}

    reference operator*() const { return *m_p; }
    tracking_iterator& operator++() {
        ++m_p;
        if (m_mark) *m_mark = m_p;
        return *this;
    }
    tracking_iterator operator++(int) {
        tracking_iterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const tracking_iterator& a, const tracking_iterator& b) { return a.m_p == b.m_p; }

private:
    const char* m_p = nullptr;
    const char** m_mark = nullptr;
};

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The parser's "exception" text starts with an id and a position of its own; keep the
// reason only, the reader appends its position.
std::string parse_error_reason(const std::string& what) {
    std::string_view w = what;
    if (auto close = w.find("] "); !w.empty() && w.front() == '[' && close != std::string_view::npos) {
        w.remove_prefix(close + 2);
    }
    if (w.starts_with("parse error")) {
        if (auto colon = w.find(": "); colon != std::string_view::npos) w.remove_prefix(colon + 2);
    }
    return std::string(w);
}

// One SAX event of the text. `offset` is how far the parser had read when it reported
// it; a number is only known once the character after it has been read, so its offset
// is taken back to the number itself.
struct token {
    enum class kind : std::uint8_t {
        scalar,
        string,
        key,
        begin_object,
        end_object,
        begin_array,
        end_array,
        syntax_error,
        end,
    };
    kind what;
    std::size_t offset;
    json value;  // a scalar, a string or key, or a syntax error's reason
};

// Turns the parser's events into tokens, up to the end of the text or its first
// syntax error, whichever comes first.
class token_recorder {
public:
    token_recorder(std::string_view text, const char* const* mark, std::vector<token>& out)
        : m_text(text), m_mark(mark), m_out(out) {}

    bool null() { return push(token::kind::scalar, nullptr); }
    bool boolean(bool v) { return push(token::kind::scalar, v); }
    bool number_integer(json::number_integer_t v) { return push_number(v); }
    bool number_unsigned(json::number_unsigned_t v) { return push_number(v); }
    bool number_float(json::number_float_t v, const std::string&) { return push_number(v); }
    bool binary(json::binary_t&) { return syntax_error("unexpected binary value"); }
    bool string(std::string& v) { return push(token::kind::string, std::move(v)); }
    bool key(std::string& v) { return push(token::kind::key, std::move(v)); }
    bool start_object(std::size_t) { return push(token::kind::begin_object, nullptr); }
    bool end_object() { return push(token::kind::end_object, nullptr); }
    bool start_array(std::size_t) { return push(token::kind::begin_array, nullptr); }
    bool end_array() { return push(token::kind::end_array, nullptr); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return syntax_error(parse_error_reason(ex.what()));
    }

    bool syntax_error(std::string reason) {
        m_out.push_back(token{token::kind::syntax_error, offset(), std::move(reason)});
        return false;
    }

private:
    std::size_t offset() const { return static_cast<std::size_t>(*m_mark - m_text.data()); }

    bool push(token::kind what, json value) {
        m_out.push_back(token{what, offset(), std::move(value)});
        return true;
    }

    bool push_number(json value) {
        std::size_t at = offset();
        if (at > 0 && at <= m_text.size() && !is_number_char(m_text[at - 1])) --at;
        m_out.push_back(token{token::kind::scalar, at, std::move(value)});
        return true;
    }

    std::string_view m_text;
    const char* const* m_mark;
    std::vector<token>& m_out;
};

// The position is that of the last byte read, `offset` bytes into the text; a line
// feed belongs to the line it ends. Nothing read yet is line 1, column 0.
reader_error error_at(std::string_view text, reader_error_kind kind, std::string what, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = offset - line_start;
    what += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return reader_error{kind, std::move(what), line, column};
}

}  // namespace

// The readers' walk through one text: its tokens, in order, each taken once. The whole
// text is tokenized first; a syntax error is one more token, so whatever the readers
// find wrong before it is still the first error.
class text_reader {
public:
    explicit text_reader(std::string_view text) : m_text(text) {
        const char* mark = text.data();
        token_recorder recorder(text, &mark, m_tokens);
        try {
            tracking_iterator first(text.data(), &mark);
            tracking_iterator last(text.data() + text.size(), nullptr);
            if (json::sax_parse(first, last, &recorder, json::input_format_t::json, true, false)) {
                m_tokens.push_back(token{token::kind::end, text.size(), nullptr});
            }
        } catch (const std::exception& e) {
            recorder.syntax_error(e.what());
        }
    }

    const token& peek() const { return m_tokens[std::min(m_next, m_tokens.size() - 1)]; }

    // Past the last token the reader keeps getting the last one, an end or an error.
    token& next() {
        token& t = m_tokens[std::min(m_next, m_tokens.size() - 1)];
        ++m_next;
        return t;
    }

    reader_error error(reader_error_kind kind, std::string what, std::size_t offset) const {
        return error_at(m_text, kind, std::move(what), offset);
    }

    reader_error wrong_type(const token& t, std::string_view expected) const {
        std::string found = t.what == token::kind::begin_object  ? "object"
                            : t.what == token::kind::begin_array ? "array"
                                                                 : schema::describe_value(t.value);
        return error(reader_error_kind::wrong_type, schema::wrong_type_text(found, expected), t.offset);
    }

    reader_error trailing(const token& t) const {
        return error(reader_error_kind::not_json, "trailing characters", t.offset);
    }

    // A token that cannot stand where it was found: the parser's own error, or the end.
    reader_error unexpected(const token& t) const {
        if (t.what == token::kind::syntax_error) {
            return error(reader_error_kind::not_json, t.value.get<std::string>(), t.offset);
        }
        return error(reader_error_kind::not_json, "incomplete value", m_text.size());
    }

private:
    std::string_view m_text;
    std::vector<token> m_tokens;
    std::size_t m_next = 0;
};

namespace {

using read_error = std::optional<reader_error>;

bool starts_value(token::kind k) {
    return k == token::kind::scalar || k == token::kind::string || k == token::kind::begin_object ||
           k == token::kind::begin_array;
}

read_error read_text(text_reader& in, std::string& out) {
    token& t = in.next();
    if (t.what == token::kind::string) {
        out = std::move(t.value.get_ref<std::string&>());
        return std::nullopt;
    }
    if (starts_value(t.what)) return in.wrong_type(t, schema::expected_string);
    return in.unexpected(t);
}

// A member with another name: any JSON value, read for its syntax only. Iterative, so
// no nesting depth exhausts the stack.
read_error skip_value(text_reader& in) {
    std::size_t depth = 0;
    do {
        const token& t = in.next();
        switch (t.what) {
            case token::kind::begin_object:
            case token::kind::begin_array:
                ++depth;
                break;
            case token::kind::end_object:
            case token::kind::end_array:
                if (depth == 0) return in.unexpected(t);
                --depth;
                break;
            case token::kind::scalar:
            case token::kind::string:
            case token::kind::key:
                break;
            default:
                return in.unexpected(t);
        }
    } while (depth > 0);
    return std::nullopt;
}

template <class ReadMember>
read_error read_object(text_reader& in, const record_desc& desc, ReadMember& read_member) {
    const auto& members = desc.members;
    std::uint32_t seen = 0;
    for (;;) {
        token& t = in.next();
        if (t.what == token::kind::end_object) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (!(seen & (1u << i))) {
                    return in.error(reader_error_kind::missing_member,
                                    schema::missing_member_text(members[i].name), t.offset);
                }
            }
            return std::nullopt;
        }
        if (t.what != token::kind::key) return in.unexpected(t);
        const std::string& name = t.value.get_ref<const std::string&>();
        std::size_t i = 0;
        while (i < members.size() && members[i].name != name) ++i;
        if (i == members.size()) {
            if (auto err = skip_value(in)) return err;
            continue;
        }
        // A repeated member fails at its name, before its value.
        if (seen & (1u << i)) {
            return in.error(reader_error_kind::repeated_member, schema::repeated_member_text(members[i].name),
                            t.offset);
        }
        seen |= 1u << i;
        if (auto err = read_member(i)) return err;
    }
}

template <class ReadMember>
read_error read_array(text_reader& in, const record_desc& desc, ReadMember& read_member) {
    for (std::size_t i = 0; i < desc.members.size(); ++i) {
        if (const token& t = in.peek(); t.what == token::kind::end_array) {
            return in.error(reader_error_kind::wrong_length, schema::wrong_length_text(i, desc.length_text),
                            t.offset);
        }
        if (auto err = read_member(i)) return err;
    }
    const token& t = in.next();
    if (t.what == token::kind::end_array) return std::nullopt;
    if (starts_value(t.what)) return in.trailing(t);
    return in.unexpected(t);
}

// One record at the reader's place, in object or array form; `read_member(i)` reads
// member i's value from there.
template <class ReadMember>
read_error read_record(text_reader& in, const record_desc& desc, ReadMember&& read_member) {
    const token& t = in.next();
    if (t.what == token::kind::begin_object) return read_object(in, desc, read_member);
    if (t.what == token::kind::begin_array) return read_array(in, desc, read_member);
    if (starts_value(t.what)) return in.wrong_type(t, desc.expected);
    return in.unexpected(t);
}

// A record whose members are all texts.
template <class Record>
read_result<Record> read_text_record(text_reader& in, const record_desc& desc) {
    Record rec;
    auto texts = schema::texts_of(rec);
    auto err = read_record(in, desc, [&](std::size_t i) { return read_text(in, *texts[i]); });
    if (err) return *std::move(err);
    return rec;
}

// A record whose members are all records of one kind, each read by `parse` where it stands.
template <class Record, class Part>
read_result<Record> read_nested_record(text_reader& in, const record_desc& desc,
                                       read_result<Part> (*parse)(text_reader&)) {
    Record rec;
    auto parts = schema::parts_of(rec);
    auto err = read_record(in, desc, [&](std::size_t i) { return schema::take(parse(in), *parts[i]); });
    if (err) return *std::move(err);
    return rec;
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The whole text as the one value that `read` reads, with nothing but whitespace after it.
template <class Read>
auto read_whole(std::string_view whole, Read&& read) -> decltype(read(std::declval<text_reader&>())) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so it never sees what
    // follows one. A NUL is never valid JSON: read up to it, then refuse it.
    const std::string_view text = whole.substr(0, whole.find('\0'));
    // nlohmann skips a byte-order mark on its own; here it is an error.
    if (text.starts_with(byte_order_mark)) {
        return error_at(text, reader_error_kind::not_json, "byte-order mark before the value", 1);
    }
    text_reader in(text);
    auto r = read(in);
    if (!r) return r;
    if (const token& t = in.next(); t.what != token::kind::end) return in.trailing(t);
    if (text.size() < whole.size()) {
        return error_at(text, reader_error_kind::not_json, "trailing characters", text.size() + 1);
    }
    return r;
}

}  // namespace

read_result<Conf> parse_conf(std::string_view text) {
    return read_whole(text, [](text_reader& in) { return read_text_record<Conf>(in, schema::conf); });
}

read_result<GameInfo> parse_game_info(std::string_view text) {
    return read_whole(text, [](text_reader& in) {
        return read_nested_record<GameInfo>(in, schema::game_info, &parse_platform_info);
    });
}

read_result<PlatformInfo> parse_platform_info(text_reader& in) {
    return read_nested_record<PlatformInfo>(in, schema::platform_info, &parse_version_info);
}

read_result<VersionInfo> parse_version_info(text_reader& in) {
    return read_text_record<VersionInfo>(in, schema::version_info);
}

}  // namespace vnk
