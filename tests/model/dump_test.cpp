/*
 * Pins the exact text that the model's dump functions produce for strings, records, optionals and
 * read results, in single-line and multi-line style. Records print as a type name followed by
 * braces holding member: value pairs. Optionals print as None or Some(...), and read results print
 * as Ok(...) or Err(ReaderError {...}). The multi-line style indents each level by four spaces and
 * ends every member with a comma. Several tests build their expected text from a simpler dump, so
 * that the forms stay tied to each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/model.hpp"

namespace {

using vnk::dump_style;

TEST(dump_test, quoted_escapes_quote_backslash_and_non_printable_characters) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"C:\\vnk\\game", R"("C:\\vnk\\game")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        // Format characters: zero-width space, byte-order mark, soft hyphen.
        {"a\xe2\x80\x8b b\xef\xbb\xbf c\xc2\xad", R"("a\u{200b} b\u{feff} c\u{ad}")"},
        // Line and paragraph separators, and space separators other than the plain space.
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
        {"a\xc2\xa0|\xe3\x80\x80|", R"("a\u{a0}|\u{3000}|")"},
        // Private use, in the BMP and in plane 16.
        {"\xee\x80\x80\xf4\x8f\xbf\xbd", R"("\u{e000}\u{10fffd}")"},
        // Unassigned: U+0378, a noncharacter, and a code point of an empty plane.
        {"\xcd\xb8\xef\xbf\xbf\xf3\xa0\x80\x80", R"("\u{378}\u{ffff}\u{e0000}")"},
        // Printable neighbours stay as they are: the last Latin-1 letter, a combining
        // accent, the hyphen after the zero-width characters, the last ideograph of its block.
        {"\xc3\xbf\xcc\x81\xe2\x80\x90\xe9\xbf\xbf", "\"\xc3\xbf\xcc\x81\xe2\x80\x90\xe9\xbf\xbf\""},
        {"'single' /solidus/", R"("'single' /solidus/")"},
        {"\xc3\xa9\xf0\x9f\x8e\xae", "\"\xc3\xa9\xf0\x9f\x8e\xae\""},
        {"bad \xff byte", R"("bad \xff byte")"},
        {"cut \xe2\x82", R"("cut \xe2\x82")"},
        {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
    };
    for (const auto& c : cases) {
        // Tracing the expected text names the failing row, since the loop itself gives no other
        // hint.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(vnk::quoted(c.in), c.out);
    }
    // A std::string argument must reach our function, not std::quoted.
    EXPECT_EQ(vnk::quoted(std::string("a\"b")), R"("a\"b")");
}

// Members print in declaration order on one line, separated by commas, with no comma after the
// last one. The embedded line feed shows that member values go through the same quoting as quoted.
TEST(dump_test, conf_single_line) {
    vnk::Conf conf{"https://u", "C:\\vnk", "", "p\n", "0.0.4", "windows", "Vornakeep"};
    EXPECT_EQ(vnk::dump_conf(conf),
              R"(Conf { url: "https://u", path: "C:\\vnk", release_version: "", patch_version: "p\n", )"
              R"(launcher_version: "0.0.4", system: "windows", name: "Vornakeep" })");
}

// Each VersionInfo carries distinct values, so a member printed under the wrong name or in the
// wrong record would change the text.
const vnk::PlatformInfo platform{{"1", "a", "10", "r"}, {"2", "b", "20", "p"}, {"3", "c", "30", "l"}};

TEST(dump_test, nested_record_in_both_forms) {
    EXPECT_EQ(
        vnk::dump_platform_info(platform),
        R"(PlatformInfo { release: VersionInfo { version: "1", sha256sum: "a", file_size: "10", )"
        R"(download_link: "r" }, patch: VersionInfo { version: "2", sha256sum: "b", file_size: "20", )"
        R"(download_link: "p" }, launcher: VersionInfo { version: "3", sha256sum: "c", file_size: "30", )"
        R"(download_link: "l" } })");

    vnk::Data data{{"u", "p", "r", "pv", "l", "s", "n"}, platform};
    // The multi-line form puts each member on its own line and indents nested records four more
    // spaces per level. It ends every member with a comma, the last one included, and a present
    // optional wraps its value in Some( on lines of its own.
    EXPECT_EQ(vnk::dump_data(data, dump_style::multi_line),
              R"(Data {
    local_data: Conf {
        url: "u",
        path: "p",
        release_version: "r",
        patch_version: "pv",
        launcher_version: "l",
        system: "s",
        name: "n",
    },
    server_data: Some(
        PlatformInfo {
            release: VersionInfo {
                version: "1",
                sha256sum: "a",
                file_size: "10",
                download_link: "r",
            },
            patch: VersionInfo {
                version: "2",
                sha256sum: "b",
                file_size: "20",
                download_link: "p",
            },
            launcher: VersionInfo {
                version: "3",
                sha256sum: "c",
                file_size: "30",
                download_link: "l",
            },
        },
    ),
})");
}

TEST(dump_test, none_and_some) {
    const std::optional<vnk::PlatformInfo> none;
    // An empty optional prints as None in both styles, with nothing to indent.
    EXPECT_EQ(vnk::dump_platform_info(none), "None");
    EXPECT_EQ(vnk::dump_platform_info(none, dump_style::multi_line), "None");

    // A default Conf prints each of its string members as an empty quoted string.
    vnk::Data data{{}, std::nullopt};
    EXPECT_EQ(vnk::dump_data(data), R"(Data { local_data: Conf { url: "", path: "", release_version: "", )"
                                    R"(patch_version: "", launcher_version: "", system: "", name: "" }, )"
                                    R"(server_data: None })");

    const std::optional<vnk::PlatformInfo> some = platform;
    // The single-line Some adds no spaces or comma around the inner dump.
    EXPECT_EQ(vnk::dump_platform_info(some), "Some(" + vnk::dump_platform_info(platform) + ")");
    const std::string multi = vnk::dump_platform_info(platform, dump_style::multi_line);
    // Builds the expected inner block by putting four spaces before the first line and after every
    // line feed, which shifts each line of the plain multi-line dump one level deeper.
    std::string indented = "    ";
    for (char c : multi) {
        indented += c;
        if (c == '\n') indented += "    ";
    }
    // The wrapper opens with Some( and a line feed, and closes at the outer level with a comma, a
    // line feed and the bracket.
    EXPECT_EQ(vnk::dump_platform_info(some, dump_style::multi_line), "Some(\n" + indented + ",\n)");
}

TEST(dump_test, ok_and_err_of_a_read) {
    vnk::read_result<vnk::GameInfo> ok = vnk::GameInfo{platform, platform};
    // A successful read prints its value wrapped in Ok( ), with the value's own dump unchanged.
    EXPECT_EQ(vnk::dump_read_result(ok), "Ok(" + vnk::dump_game_info(*ok) + ")");
    EXPECT_TRUE(
        vnk::dump_read_result(ok, dump_style::multi_line).starts_with("Ok(\n    GameInfo {\n        win: "));

    // The win member holds a string, x followed by an escaped quote, where a PlatformInfo record
    // is expected, so the read fails with a wrong-type error.
    vnk::read_result<vnk::GameInfo> err = vnk::parse_game_info("{\"win\": \"x\\\"\"}");
    ASSERT_FALSE(err);
    // Column 13 is the closing quote of that string: the value's opening quote is at column 9, x
    // at 10, and the escaped quote spans 11 and 12. The error text holds the raw value, so its
    // quote and backslash are escaped a second time when it is quoted.
    EXPECT_EQ(vnk::dump_read_result(err),
              R"(Err(ReaderError { kind: WrongType, text: "invalid type: string \"x\\\"\", expected )"
              R"(struct PlatformInfo at line 1 column 13", line: 1, column: 13 }))");
    EXPECT_EQ(vnk::dump_read_result(err, dump_style::multi_line),
              R"(Err(
    ReaderError {
        kind: WrongType,
        text: "invalid type: string \"x\\\"\", expected struct PlatformInfo at line 1 column 13",
        line: 1,
        column: 13,
    },
))");
    // Err( ) wraps the reader error's own dump unchanged, just as Ok( ) does for a value.
    EXPECT_EQ(vnk::dump_read_result(err), "Err(" + vnk::dump_reader_error(err.error()) + ")");
}

}  // namespace
