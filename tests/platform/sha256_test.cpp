/*
 * Checks vnk::sha256_file three ways: against known digests, against the system sha256sum for a
 * file spanning several blocks at a range of block sizes, and against the system error texts for a
 * missing path and a directory. A digest is expected as 64 lowercase hex characters.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/process_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The system's sha256sum, as a second opinion.
std::string sha256sum_of(const fs::path& path) {
    // The path is wrapped in single quotes, which holds only while the scratch path contains no
    // quote of its own.
    std::string command = "sha256sum '" + path.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // The 65th byte stays zero, so the 64 hex characters read below always end in a terminator.
    char digest[65] = {};
    // Any failure empties the result. The caller's size check then stops the test instead of
    // comparing against a partial digest.
    if (!pipe || std::fread(digest, 1, 64, pipe) != 64) digest[0] = 0;
    if (pipe) ::pclose(pipe);
    return digest;
}

}  // namespace

TEST(sha256_test, known_digests_in_lowercase_hex) {
    vnk::test::scratch_dir dir;
    struct row {
        std::string data;
        std::string digest;
    };
    for (const auto& [data, digest] :
         {row{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
          row{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
          row{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}}) {
        SCOPED_TRACE(data);
        write(dir.path() / "f", data);
        auto r = vnk::sha256_file(dir.path() / "f");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, digest);
    }
}

TEST(sha256_test, block_size_does_not_change_the_digest_of_a_large_file) {
    vnk::test::scratch_dir dir;
    // Three full blocks plus 5 bytes, so the last read at the default block size is a partial one.
    std::string data(3 * vnk::sha256_block_size + 5, '\0');
    // A pattern that does not repeat every block, so data read at the wrong offset would change
    // the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const auto file = dir.path() / "archive.zip";
    write(file, data);
    const auto expected = sha256sum_of(file);
    ASSERT_EQ(expected.size(), 64u);
    for (std::size_t block :
         {std::size_t{7}, std::size_t{65536}, vnk::sha256_block_size, 16 * vnk::sha256_block_size}) {
        SCOPED_TRACE(block);
        auto r = vnk::sha256_file(file, block);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, expected);
    }
}

TEST(sha256_test, unreadable_paths_fail_with_the_system_text) {
    vnk::test::scratch_dir dir;
    auto missing = vnk::sha256_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    // The text is the system message followed by the errno in parentheses.
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    auto folder = vnk::sha256_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
}
