// Native readers: strict JSON text to one record, driven by nlohmann's SAX parser.

#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "model/model.hpp"
#include "model/schema.hpp"

namespace vnk {

namespace {

using schema::member_desc;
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

// Checks the SAX events against the record's schema and builds a JSON object of its
// known members in member order. Stops at the first error.
class record_reader {
public:
    record_reader(const record_desc& root, std::string_view text, const char* const* mark)
        : m_root_desc(root), m_text(text), m_mark(mark) {}

    bool null() { return scalar(json(nullptr), false); }
    bool boolean(bool v) { return scalar(json(v), false); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v), true); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v), true); }
    bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v), true); }
    bool binary(json::binary_t&) { return fail_syntax("unexpected binary value"); }

    bool string(std::string& v) {
        if (m_skip_depth > 0) return true;
        slot s = current_slot();
        switch (s.what) {
            case slot::skip:
                return value_done();
            case slot::text:
                *s.target = std::move(v);
                return value_done();
            case slot::extra:
                return trailing();
            case slot::record:
                return wrong_type(schema::describe_value(json(std::move(v))), s.desc->expected, false);
        }
        return false;
    }

    bool start_object(std::size_t) { return start(false); }
    bool start_array(std::size_t) { return start(true); }

    bool key(std::string& name) {
        if (m_skip_depth > 0) return true;
        frame& f = m_stack.back();
        f.pending = nullptr;
        f.skip_pending = true;
        const auto& members = f.desc->members;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].name != name) continue;
            if (f.seen & (1u << i)) {
                return fail(reader_error_kind::repeated_member,
                            schema::repeated_member_text(members[i].name));
            }
            f.seen |= 1u << i;
            f.pending = &members[i];
            f.skip_pending = false;
            break;
        }
        return true;
    }

    bool end_object() {
        if (m_skip_depth > 0) return end_skipped();
        frame& f = m_stack.back();
        const auto& members = f.desc->members;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!(f.seen & (1u << i))) {
                return fail(reader_error_kind::missing_member, schema::missing_member_text(members[i].name));
            }
        }
        m_stack.pop_back();
        return value_done();
    }

    bool end_array() {
        if (m_skip_depth > 0) return end_skipped();
        frame& f = m_stack.back();
        if (f.next < f.desc->members.size()) {
            return fail(reader_error_kind::wrong_length,
                        schema::wrong_length_text(f.next, f.desc->length_text));
        }
        m_stack.pop_back();
        return value_done();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Once the record is complete, whatever the parser trips over is text after it.
        if (m_done) return trailing();
        return fail_syntax(parse_error_reason(ex.what()));
    }

    bool done() const { return m_done; }
    const std::optional<reader_error>& error() const { return m_error; }
    const json& value() const { return m_value; }

    // The position is that of the last byte read, `offset` bytes into the text; a line
    // feed belongs to the line it ends. Nothing read yet is line 1, column 0.
    reader_error error_at(reader_error_kind kind, std::string text, std::size_t offset) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i + 1 < offset && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        std::size_t column = offset - line_start;
        text += " at line " + std::to_string(line) + " column " + std::to_string(column);
        return reader_error{kind, std::move(text), line, column};
    }

private:
    struct frame {
        const record_desc* desc;
        json* out;
        bool array_form;
        std::size_t next = 0;    // array form: index of the next element
        std::uint32_t seen = 0;  // object form: members read so far
        const member_desc* pending = nullptr;
        bool skip_pending = false;  // object form: the value after the key is skipped
    };

    struct slot {
        enum kind { text, record, skip, extra } what;
        const record_desc* desc = nullptr;
        json* target = nullptr;
    };

    slot current_slot() {
        if (m_stack.empty()) return {slot::record, &m_root_desc, &m_value};
        frame& f = m_stack.back();
        const member_desc* m = nullptr;
        if (f.array_form) {
            if (f.next >= f.desc->members.size()) return {slot::extra};
            m = &f.desc->members[f.next];
        } else {
            if (f.skip_pending) return {slot::skip};
            m = f.pending;
        }
        json* target = &(*f.out)[m->name];
        if (m->record) return {slot::record, m->record, target};
        return {slot::text, nullptr, target};
    }

    bool start(bool array_form) {
        if (m_skip_depth > 0) {
            ++m_skip_depth;
            return true;
        }
        slot s = current_slot();
        switch (s.what) {
            case slot::skip:
                m_skip_depth = 1;
                return true;
            case slot::extra:
                return trailing();
            case slot::text:
                return wrong_type(array_form ? "array" : "object", schema::expected_string, false);
            case slot::record:
                break;
        }
        // Every member is put in place now, in member order, so the object keeps that
        // order and the pointers into it stay valid while its members are read.
        *s.target = json::object();
        for (const member_desc& m : s.desc->members) (*s.target)[m.name] = nullptr;
        m_stack.push_back(frame{s.desc, s.target, array_form});
        return true;
    }

    bool scalar(json v, bool number) {
        if (m_skip_depth > 0) return true;
        slot s = current_slot();
        switch (s.what) {
            case slot::skip:
                return value_done();
            case slot::extra:
                return trailing(number);
            case slot::text:
                return wrong_type(schema::describe_value(v), schema::expected_string, number);
            case slot::record:
                return wrong_type(schema::describe_value(v), s.desc->expected, number);
        }
        return false;
    }

    bool end_skipped() {
        if (--m_skip_depth > 0) return true;
        return value_done();
    }

    // A value in the current slot is complete.
    bool value_done() {
        if (m_stack.empty()) {
            m_done = true;
            return true;
        }
        frame& f = m_stack.back();
        if (f.array_form) {
            ++f.next;
        } else {
            f.pending = nullptr;
            f.skip_pending = false;
        }
        return true;
    }

    bool wrong_type(const std::string& found, std::string_view expected, bool number) {
        return fail(reader_error_kind::wrong_type, schema::wrong_type_text(found, expected), number);
    }

    bool trailing(bool number = false) {
        return fail(reader_error_kind::not_json, "trailing characters", number);
    }
    bool fail_syntax(std::string text) { return fail(reader_error_kind::not_json, std::move(text)); }

    // A number is known only once the parser has read the character after it; the
    // error belongs to the number itself.
    bool fail(reader_error_kind kind, std::string text, bool number = false) {
        std::size_t offset = static_cast<std::size_t>(*m_mark - m_text.data());
        if (number && offset > 0 && offset <= m_text.size() && !is_number_char(m_text[offset - 1])) --offset;
        if (!m_error) m_error = error_at(kind, std::move(text), offset);
        return false;
    }

    const record_desc& m_root_desc;
    std::string_view m_text;
    const char* const* m_mark;
    std::vector<frame> m_stack;
    std::size_t m_skip_depth = 0;
    json m_value;
    bool m_done = false;
    std::optional<reader_error> m_error;
};

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

read_result<json> read_record(std::string_view whole, const record_desc& desc) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so it never sees what
    // follows one. A NUL is never valid JSON: read up to it, then refuse it.
    const std::string_view text = whole.substr(0, whole.find('\0'));
    const char* mark = text.data();
    record_reader reader(desc, text, &mark);
    // nlohmann skips a byte-order mark on its own; here it is an error.
    if (text.starts_with(byte_order_mark)) {
        return reader.error_at(reader_error_kind::not_json, "byte-order mark before the value", 1);
    }
    try {
        tracking_iterator first(text.data(), &mark);
        tracking_iterator last(text.data() + text.size(), nullptr);
        bool ok = json::sax_parse(first, last, &reader, json::input_format_t::json, true, false);
        if (reader.error()) return *reader.error();
        if (!ok || !reader.done()) {
            return reader.error_at(reader_error_kind::not_json, "incomplete value", text.size());
        }
        if (text.size() < whole.size()) {
            return reader.error_at(reader_error_kind::not_json, "trailing characters", text.size() + 1);
        }
        return reader.value();
    } catch (const std::exception& e) {
        return reader.error_at(reader_error_kind::not_json, e.what(),
                               static_cast<std::size_t>(mark - text.data()));
    }
}

}  // namespace

read_result<Conf> parse_conf(std::string_view text) {
    auto v = read_record(text, schema::conf);
    if (!v) return std::move(v).error();
    return schema::conf_from_checked(*v);
}

read_result<GameInfo> parse_game_info(std::string_view text) {
    auto v = read_record(text, schema::game_info);
    if (!v) return std::move(v).error();
    return schema::game_info_from_checked(*v);
}

}  // namespace vnk
