// The web UI's reader: a `Data` from the JSON value of the `leptos_data` reply.

#include "model/model.hpp"
#include "model/schema.hpp"

namespace vnk {

namespace {

using schema::member_desc;
using schema::record_desc;

reader_error value_error(reader_error_kind kind, std::string text) {
    return reader_error{kind, std::move(text), 0, 0};
}

// Members are looked up by name in member order; an array is an object that lacks
// every member. Present members are read before a missing one is reported.
read_result<json> read_value(const json& v, const record_desc& desc) {
    if (!v.is_object() && !v.is_array()) {
        return value_error(reader_error_kind::wrong_type,
                           schema::wrong_type_text(schema::describe_value(v), desc.expected));
    }
    json out = json::object();
    const member_desc* first_missing = nullptr;
    for (const member_desc& m : desc.members) {
        auto it = v.is_object() ? v.find(m.name) : v.end();
        if (it == v.end() || (m.optional && it->is_null())) {
            if (!m.optional && !first_missing) first_missing = &m;
            out[m.name] = nullptr;
            continue;
        }
        if (m.record) {
            auto r = read_value(*it, *m.record);
            if (!r) return std::move(r).error();
            out[m.name] = std::move(*r);
        } else if (it->is_string()) {
            out[m.name] = *it;
        } else {
            return value_error(reader_error_kind::wrong_type,
                               schema::wrong_type_text(schema::describe_value(*it), schema::expected_string));
        }
    }
    if (first_missing) {
        return value_error(reader_error_kind::missing_member,
                           schema::missing_member_text(first_missing->name));
    }
    return out;
}

}  // namespace

read_result<Data> parse_data(const json& value) {
    try {
        auto v = read_value(value, schema::data);
        if (!v) return std::move(v).error();
        return schema::data_from_checked(*v);
    } catch (const std::exception& e) {
        return value_error(reader_error_kind::not_json, e.what());
    }
}

}  // namespace vnk
