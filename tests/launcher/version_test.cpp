/*
 * Checks that the package reports version 0.0.4, both as a record and as text. It also checks that
 * the text form appends the pre-release after a hyphen and the build after a plus, each only when
 * non-empty.
 */
#include "launcher/version.hpp"

#include <gtest/gtest.h>

TEST(version_test, package_version_is_0_0_4_with_its_text_form) {
    EXPECT_EQ(vnk::package_version(), (vnk::semantic_version{0, 0, 4, "", ""}));
    EXPECT_EQ(vnk::running_version(), "0.0.4");
}

TEST(version_test, text_form_adds_pre_release_and_build_only_when_present) {
    struct row {
        vnk::semantic_version version;
        const char* text;
    };
    for (const auto& [version, text] :
         {row{{1, 20, 300, "", ""}, "1.20.300"}, row{{1, 0, 0, "rc.1", ""}, "1.0.0-rc.1"},
          row{{1, 0, 0, "", "build.5"}, "1.0.0+build.5"},
          row{{2, 1, 0, "beta", "sha.1f"}, "2.1.0-beta+sha.1f"}}) {
        EXPECT_EQ(vnk::to_string(version), text);
    }
}
