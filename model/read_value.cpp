// The web UI's readers: a `Data` and its nested records from the JSON value of the
// `leptos_data` reply.

#include <optional>

#include "model/model.hpp"
#include "model/schema.hpp"

namespace vnk::ui {

namespace {

using schema::member_desc;
using schema::record_desc;

reader_error value_error(reader_error_kind kind, std::string text) {
    return reader_error{kind, std::move(text), 0, 0};
}

// Members are looked up by name in member order; an array is an object that lacks
// every member. `read_member(i, value)` reads member i when it is there, so a present
// member's error comes before a missing earlier one.
template <class ReadMember>
std::optional<reader_error> read_members(const json& v, const record_desc& desc, ReadMember&& read_member) {
    if (!v.is_object() && !v.is_array()) {
        return value_error(reader_error_kind::wrong_type,
                           schema::wrong_type_text(schema::describe_value(v), desc.expected));
    }
    const member_desc* first_missing = nullptr;
    for (std::size_t i = 0; i < desc.members.size(); ++i) {
        const member_desc& m = desc.members[i];
        auto it = v.is_object() ? v.find(m.name) : v.end();
        if (it == v.end() || (m.optional && it->is_null())) {
            if (!m.optional && !first_missing) first_missing = &m;
            continue;
        }
        if (auto err = read_member(i, *it)) return err;
    }
    if (first_missing) {
        return value_error(reader_error_kind::missing_member,
                           schema::missing_member_text(first_missing->name));
    }
    return std::nullopt;
}

std::optional<reader_error> read_text(const json& v, std::string& out) {
    if (!v.is_string()) {
        return value_error(reader_error_kind::wrong_type,
                           schema::wrong_type_text(schema::describe_value(v), schema::expected_string));
    }
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

// A record whose members are all texts.
template <class Record>
read_result<Record> read_text_record(const json& v, const record_desc& desc) {
    Record rec;
    auto texts = schema::texts_of(rec);
    auto err = read_members(v, desc, [&](std::size_t i, const json& m) { return read_text(m, *texts[i]); });
    if (err) return *std::move(err);
    return rec;
}

}  // namespace

read_result<Data> parse_data(const json& value) {
    Data data;
    auto err = read_members(value, schema::data, [&](std::size_t i, const json& m) {
        return i == 0 ? schema::take(parse_conf(m), data.local_data)
                      : schema::take(parse_platform_info(m), data.server_data.emplace());
    });
    if (err) return *std::move(err);
    return data;
}

read_result<Conf> parse_conf(const json& value) { return read_text_record<Conf>(value, schema::conf); }

read_result<PlatformInfo> parse_platform_info(const json& value) {
    PlatformInfo info;
    auto parts = schema::parts_of(info);
    auto err = read_members(value, schema::platform_info, [&](std::size_t i, const json& m) {
        return schema::take(parse_version_info(m), *parts[i]);
    });
    if (err) return *std::move(err);
    return info;
}

read_result<VersionInfo> parse_version_info(const json& value) {
    return read_text_record<VersionInfo>(value, schema::version_info);
}

}  // namespace vnk::ui
