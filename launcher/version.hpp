#pragma once

// The launcher's own package version. Every use of the running version takes its text
// form from here.

#include <cstdint>
#include <string>

namespace vnk {

struct semantic_version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none
    friend bool operator==(const semantic_version&, const semantic_version&) = default;
};

// "major.minor.patch", then "-pre_release" and "+build" when present.
std::string to_string(const semantic_version& version);

// The package version, 0.0.4.
const semantic_version& package_version();

// Its text form, "0.0.4".
std::string running_version();

}  // namespace vnk
