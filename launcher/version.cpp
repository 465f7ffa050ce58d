/*
 * Turns the package version into text; running_version applies to_string to the one static version
 * that package_version builds on its first call.
 */
#include "launcher/version.hpp"

namespace vnk {

std::string to_string(const semantic_version& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    // Pre-release comes before build, so 1.2.3 with "rc1" and "b7" gives "1.2.3-rc1+b7"; an empty
    // part adds nothing.
    if (!version.pre_release.empty()) text += "-" + version.pre_release;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

const semantic_version& package_version() {
    // The numbers come from the project's version in the top-level CMakeLists.txt.
    static const semantic_version version{VNK_VERSION_MAJOR, VNK_VERSION_MINOR, VNK_VERSION_PATCH, {}, {}};
    return version;
}

std::string running_version() { return to_string(package_version()); }

}  // namespace vnk
