/*
 * Checks how registry_key::open_local_machine reads the exported HKLM.reg file. The tests expect
 * that file to be found under vornakeep/ in the first XDG_CONFIG_DIRS entry that holds it. Each
 * test gets its own temporary root: an empty directory and a "first" directory, listed after a
 * relative entry. write_reg wraps a body in the regedit header and this key's section, and
 * write_raw writes any bytes as they are. The cases cover every value form and its text
 * conversion, case-insensitive key and value names, each way opening can fail, UTF-16LE and UTF-8
 * BOM files, and which directory takes precedence.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;

// The key below HKEY_LOCAL_MACHINE, written with backslashes as a .reg section header spells it.
// Tests lowercase it, or put it under another hive, to check how keys are matched.
const std::string key_path =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{6B2E94D1-7C35-4A8F-9E06-3D51C8A7F2B4}_is1";

// "ab" -> "61,00,62,00,00,00": ASCII text as regedit writes a hex(2) value.
std::string hex_utf16(const std::string& ascii) {
    // Each char becomes one little-endian code unit whose high byte is 00. A byte above 0x7F is
    // therefore taken as a Latin-1 code point and is not decoded.
    std::string out;
    char buf[8];
    for (char c : ascii) {
        std::snprintf(buf, sizeof buf, "%02x,00,", static_cast<unsigned char>(c));
        out += buf;
    }
    // The closing 00,00 is the terminating NUL unit. It has no trailing comma because a regedit
    // hex list ends on its last byte.
    return out + "00,00";
}

class registry_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name make the root unique per process and per test, so runs and
        // tests never share files.
        m_root =
            fs::temp_directory_path() / ("vnk-registry-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a crashed earlier run left under the same name.
        fs::remove_all(m_root);
        fs::create_directories(m_root / "empty");
        // "first" gets its vornakeep folder now, but the file only appears when a test writes it.
        fs::create_directories(m_root / "first" / "vornakeep");
        // A relative entry and a directory without the file come first and must be passed over.
        use_dirs("relative/dir:" + (m_root / "empty").string() + ":" + (m_root / "first").string());
    }
    void TearDown() override { fs::remove_all(m_root); }

    void use_dirs(const std::string& dirs) { m_dirs.set(dirs); }

    // An empty dir means "first". The file always lands at <dir>/vornakeep/HKLM.reg, and the
    // parent folders are created as needed.
    void write_raw(const std::string& bytes, const fs::path& dir = {}) {
        const auto target = (dir.empty() ? m_root / "first" : dir) / "vornakeep" / "HKLM.reg";
        fs::create_directories(target.parent_path());
        // Binary mode keeps the \r\n pairs, the BOMs and the UTF-16 bytes exactly as the test
        // spells them.
        std::ofstream(target, std::ios::binary) << bytes;
    }

    void write_reg(const std::string& body) {
        // The header, a blank line and the section line come first. The body must end each of its
        // own lines with \r\n.
        write_raw("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + key_path + "]\r\n" +
                  body);
    }

    fs::path m_root;
    // Starts out as an empty list. SetUp replaces it through use_dirs before any lookup runs.
    test::scoped_env m_dirs{"XDG_CONFIG_DIRS", ""};
};

TEST_F(registry_test, value_forms) {
    // The ';' line is a comment and must be skipped. "Bin" is split over two lines with a trailing
    // backslash, and the indented 03 continues the list. "Lone" holds an unpaired high surrogate
    // (d800) between A and B. "Pair" holds d83d followed by de00.
    write_reg(
        "; exported by hand\r\n"
        "\"Inno Setup CodeFile: GameDirectory\"=\"C:\\\\Program Files (x86)\\\\Vornakeep\"\r\n"
        "\"Empty\"=\"\"\r\n"
        "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
        "\"Expand\"=hex(2):" +
        hex_utf16("%USERPROFILE%\\V") +
        "\r\n"
        "\"Dword\"=dword:0000002a\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Bin\"=hex:01,02,\\\r\n"
        "  03\r\n"
        "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        "\"Lone\"=hex(2):41,00,00,d8,42,00,00,00,00,00\r\n"
        "\"Pair\"=hex(2):3d,d8,00,de,00,00\r\n"
        "@=\"default\"\r\n");

    struct row {
        const char* name;
        reg_type type;
        std::optional<std::string> text;  // nothing: read_string must fail
        std::vector<std::uint8_t> data;   // checked when not empty
    };
    // The second row checks that value names ignore case. "Empty" is stored as a single NUL code
    // unit. The unpaired surrogate in "Lone" reads as U+FFFD, while "Pair" combines into one
    // four-byte UTF-8 character. The last row reads the default value "@" by the empty name.
    const row rows[] = {
        {"Inno Setup CodeFile: GameDirectory", reg_type::sz, "C:\\Program Files (x86)\\Vornakeep", {}},
        {"inno setup codefile: GAMEDIRECTORY", reg_type::sz, "C:\\Program Files (x86)\\Vornakeep", {}},
        {"Empty", reg_type::sz, "", {0, 0}},
        {"Quote", reg_type::sz, "say \"hi\"", {}},
        {"Expand", reg_type::expand_sz, "%USERPROFILE%\\V", {}},
        {"Dword", reg_type::dword, std::nullopt, {0x2a, 0, 0, 0}},
        {"Multi", reg_type::multi_sz, std::nullopt, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
        {"Bin", reg_type::binary, std::nullopt, {1, 2, 3}},
        {"Qword", reg_type::qword, std::nullopt, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"Lone",
         reg_type::expand_sz,
         "A\xEF\xBF\xBD"
         "B",
         {}},
        {"Pair", reg_type::expand_sz, "\xF0\x9F\x98\x80", {}},
        {"", reg_type::sz, "default", {}},
    };

    auto key = registry_key::open_local_machine(key_path);
    ASSERT_TRUE(key) << key.error().text;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto value = key->read_value(r.name);
        ASSERT_TRUE(value) << value.error().text;
        EXPECT_EQ(value->type, r.type);
        // Text rows leave data empty, so only their type and text are compared. "Empty" lists its
        // bytes to show the stored terminator.
        if (!r.data.empty()) {
            EXPECT_EQ(value->data, r.data);
        }
        auto text = key->read_string(r.name);
        if (r.text) {
            ASSERT_TRUE(text) << text.error().text;
            EXPECT_EQ(*text, *r.text);
        } else {
            ASSERT_FALSE(text);
            // A non-string value must be refused, and the error must name its type, for example
            // the name reg_type_name gives for dword.
            EXPECT_NE(text.error().text.find(reg_type_name(r.type)), std::string::npos) << text.error().text;
        }
    }

    auto missing = key->read_string("Inno Setup CodeFile: LauncherDirectory");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("not found"), std::string::npos);

    // Once the key is closed, every read must fail, even for a value that exists.
    key->close();
    EXPECT_FALSE(key->read_string("Empty"));
}

TEST_F(registry_test, key_names_ignore_case_and_parents_exist) {
    write_reg("\"A\"=\"1\"\r\n");
    std::string lower = key_path;
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto key = registry_key::open_local_machine(lower);
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(key->read_string("a").value_or(""), "1");
    // The file has no section for this parent, yet the parent still opens because a key below it
    // exists.
    EXPECT_TRUE(registry_key::open_local_machine("SOFTWARE\\WOW6432Node"));
}

TEST_F(registry_test, the_key_cannot_be_opened) {
    struct row {
        const char* what;
        // Rows after the first replace the file, so no row sees another row's data.
        std::optional<std::string> file;  // nothing: no file at all
        std::string error_part;
    };
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    const row rows[] = {
        {"no file", std::nullopt, "no vornakeep/HKLM.reg"},
        {"other key only", header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"A\"=\"1\"\r\n",
         "does not exist"},
        {"same path in another hive", header + "[HKEY_CURRENT_USER\\" + key_path + "]\r\n\"A\"=\"1\"\r\n",
         "does not exist"},
        {"key deleted later",
         header + "[HKEY_LOCAL_MACHINE\\" + key_path + "]\r\n\"A\"=\"1\"\r\n" +
             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node]\r\n",
         "does not exist"},
        {"no header", "[HKEY_LOCAL_MACHINE\\" + key_path + "]\r\n", "line 1"},
        {"bad data", header + "[HKEY_LOCAL_MACHINE\\" + key_path + "]\r\n\"A\"=dword:xyz\r\n", "line 4"},
        {"empty file", "", "is empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Removing the folder first makes "no file" really have no file, whatever the row before
        // it wrote.
        fs::remove_all(m_root / "first" / "vornakeep");
        if (r.file) write_raw(*r.file);
        auto key = registry_key::open_local_machine(key_path);
        ASSERT_FALSE(key);
        EXPECT_NE(key.error().text.find(r.error_part), std::string::npos) << key.error().text;
    }
}

TEST_F(registry_test, utf16_and_utf8_bom_files) {
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" + key_path +
                             "]\r\n\"Inno Setup CodeFile: GameDirectory\"=\"D:\\\\Spiele\\\\Vorn\xC3\xA4keep "
                             "\xF0\x9F\x98\x80\"\r\n";
    // UTF-16LE with BOM, as regedit writes: encode the UTF-8 text above.
    std::string utf16 = "\xFF\xFE";
    // A minimal UTF-8 decoder that handles only the 1-byte, 2-byte and 4-byte sequences this text
    // holds: the a-umlaut and the emoji.
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t c;
        if (b < 0x80) {
            c = b;
            i += 1;
        } else if ((b >> 5) == 6) {
            c = ((b & 0x1F) << 6) | (text[i + 1] & 0x3F);
            i += 2;
        } else {
            c = ((b & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                (text[i + 3] & 0x3F);
            i += 4;
        }
        // Writes the low byte first, as little-endian order requires.
        auto unit = [&](char32_t u) {
            utf16 += static_cast<char>(u & 0xFF);
            utf16 += static_cast<char>(u >> 8);
        };
        // Worked example for U+1F600: subtracting 0x10000 gives 0xF600. 0xF600 >> 10 = 0x3D gives
        // D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    const std::string want = "D:\\Spiele\\Vorn\xC3\xA4keep \xF0\x9F\x98\x80";
    // Both encodings must give the same UTF-8 text, with the BOMs removed and the non-ASCII
    // characters kept.
    for (const auto& [what, bytes] :
         {std::pair{"utf-16le", utf16}, std::pair{"utf-8 bom", "\xEF\xBB\xBF" + text}}) {
        SCOPED_TRACE(what);
        write_raw(bytes);
        auto key = registry_key::open_local_machine(key_path);
        ASSERT_TRUE(key) << key.error().text;
        auto dir = key->read_string("Inno Setup CodeFile: GameDirectory");
        ASSERT_TRUE(dir) << dir.error().text;
        EXPECT_EQ(*dir, want);
    }
}

TEST_F(registry_test, the_first_directory_with_the_file_wins) {
    fs::create_directories(m_root / "second");
    // Unlike write_reg, these files have no blank line after the header, and they must still be
    // accepted.
    write_raw("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\" + key_path +
                  "]\r\n\"A\"=\"second\"\r\n",
              m_root / "second");
    write_raw("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\" + key_path +
              "]\r\n\"A\"=\"first\"\r\n");
    // The empty directory is skipped, and "first" wins because it comes before "second".
    use_dirs((m_root / "empty").string() + ":" + (m_root / "first").string() + ":" +
             (m_root / "second").string());
    EXPECT_EQ(registry_key::open_local_machine(key_path)->read_string("A").value_or(""), "first");
    // With the order reversed, the same two files give the other answer. This shows that list
    // order decides, not the directory names.
    use_dirs((m_root / "second").string() + ":" + (m_root / "first").string());
    EXPECT_EQ(registry_key::open_local_machine(key_path)->read_string("A").value_or(""), "second");
}

}  // namespace
}  // namespace vnk
