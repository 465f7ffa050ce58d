#pragma once

// The members of the five records as data, shared by the readers, the writers and the
// debug texts so that the one member order lives in one place. Internal to the model.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace vnk::schema {

struct record_desc;

struct member_desc {
    std::string_view name;
    // Null for a text member.
    const record_desc* record = nullptr;
    // Only `Data.server_data`: absent or null means none.
    bool optional = false;
};

struct record_desc {
    std::string_view name;
    std::string_view expected;     // wrong-type errors name it
    std::string_view length_text;  // length errors of the array form name it
    std::span<const member_desc> members;
};

extern const record_desc version_info;
extern const record_desc platform_info;
extern const record_desc game_info;
extern const record_desc conf;
extern const record_desc data;

// Records from JSON objects that a reader has already checked against the schema:
// every member present, every text a string.
Conf conf_from_checked(const json& v);
VersionInfo version_info_from_checked(const json& v);
PlatformInfo platform_info_from_checked(const json& v);
GameInfo game_info_from_checked(const json& v);
Data data_from_checked(const json& v);

// How a value found where another was expected is named in a wrong-type error.
std::string describe_value(const json& v);

std::string wrong_type_text(std::string_view found, std::string_view expected);
std::string missing_member_text(std::string_view member);
std::string repeated_member_text(std::string_view member);
std::string wrong_length_text(std::size_t found, std::string_view length_text);

inline constexpr std::string_view expected_string = "a string";

}  // namespace vnk::schema
