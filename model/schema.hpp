#pragma once

// The members of the five records as data, shared by the readers, the writers and the
// debug texts so that the one member order lives in one place. Internal to the model.

#include <array>
#include <cstddef>
#include <optional>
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

// The members of a record in member order, for the readers to fill; they line up
// with the member lists above.
inline std::array<std::string*, 7> texts_of(Conf& c) {
    return {&c.url, &c.path, &c.release_version, &c.patch_version, &c.launcher_version, &c.system, &c.name};
}
inline std::array<std::string*, 4> texts_of(VersionInfo& v) {
    return {&v.version, &v.sha256sum, &v.file_size, &v.download_link};
}
inline std::array<VersionInfo*, 3> parts_of(PlatformInfo& p) { return {&p.release, &p.patch, &p.launcher}; }
inline std::array<PlatformInfo*, 2> parts_of(GameInfo& g) { return {&g.win, &g.mac}; }

// A nested reader's record into its member, or its error.
template <class T>
std::optional<reader_error> take(read_result<T>&& r, T& out) {
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return std::nullopt;
}

// How a value found where another was expected is named in a wrong-type error.
std::string describe_value(const json& v);

std::string wrong_type_text(std::string_view found, std::string_view expected);
std::string missing_member_text(std::string_view member);
std::string repeated_member_text(std::string_view member);
std::string wrong_length_text(std::size_t found, std::string_view length_text);

inline constexpr std::string_view expected_string = "a string";

}  // namespace vnk::schema
