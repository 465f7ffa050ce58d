/*
 * Describes the five records as data: each record's members sit in a constant array in member
 * order, and each record_desc pairs a record's name and its two error texts with that array. A
 * member that points to another record_desc nests that record, so readers and writers can walk the
 * nesting from `data` down to the text members. The text builders below form the diagnostic
 * messages that name these records and members.
 */
#include "model/schema.hpp"

#include <array>

namespace vnk::schema {

namespace {

constexpr std::array<member_desc, 4> version_info_members{{
    {"version"},
    {"sha256sum"},
    {"file_size"},
    {"download_link"},
}};

// The record pointers refer to the constants declared extern in the header and defined further
// down, so their order in this file does not matter.
constexpr std::array<member_desc, 3> platform_info_members{{
    {"release", &version_info},
    {"patch", &version_info},
    {"launcher", &version_info},
}};

constexpr std::array<member_desc, 2> game_info_members{{
    {"win", &platform_info},
    {"mac", &platform_info},
}};

constexpr std::array<member_desc, 7> conf_members{{
    {"url"},
    {"path"},
    {"release_version"},
    {"patch_version"},
    {"launcher_version"},
    {"system"},
    {"name"},
}};

// The only member marked optional; it nests PlatformInfo, not GameInfo.
constexpr std::array<member_desc, 2> data_members{{
    {"local_data", &conf},
    {"server_data", &platform_info, true},
}};

}  // namespace

const record_desc version_info{"VersionInfo", "struct VersionInfo", "struct VersionInfo with 4 elements",
                               version_info_members};
const record_desc platform_info{"PlatformInfo", "struct PlatformInfo", "struct PlatformInfo with 3 elements",
                                platform_info_members};
const record_desc game_info{"GameInfo", "struct GameInfo", "struct GameInfo with 2 elements",
                            game_info_members};
const record_desc conf{"Conf", "struct Conf", "struct Conf with 7 elements", conf_members};
// Data has an empty length text.
const record_desc data{"Data", "struct Data", "", data_members};

// Every number kind prints through dump(), so 42 gives "number 42", and a string gives "string "
// plus its quoted form.
std::string describe_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return v.get<bool>() ? "boolean true" : "boolean false";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number " + v.dump();
        case json::value_t::string:
            return "string " + quoted(v.get_ref<const std::string&>());
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        default:
            return "value";
    }
}

// For example, ("boolean true", expected_string) gives "invalid type: boolean true, expected a
// string".
std::string wrong_type_text(std::string_view found, std::string_view expected) {
    std::string t = "invalid type: ";
    t += found;
    t += ", expected ";
    t += expected;
    return t;
}

std::string missing_member_text(std::string_view member) {
    std::string t = "missing member `";
    t += member;
    t += '`';
    return t;
}

std::string repeated_member_text(std::string_view member) {
    std::string t = "repeated member `";
    t += member;
    t += '`';
    return t;
}

// For example, (3, version_info.length_text) gives "invalid length 3, expected struct VersionInfo
// with 4 elements".
std::string wrong_length_text(std::size_t found, std::string_view length_text) {
    std::string t = "invalid length ";
    t += std::to_string(found);
    t += ", expected ";
    t += length_text;
    return t;
}

}  // namespace vnk::schema
