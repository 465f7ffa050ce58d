/*
 * Exercises the JSON readers for Conf and GameInfo. Accepted inputs must yield exact records, and
 * rejected ones must yield an error of the right kind, whose text names the cause and whose line
 * is at least 1. A record may be an object with members in any order plus unknown members, or an
 * array of its members in declaration order, and the two forms mix at each nesting level. Helpers
 * build the valid texts and the matching values from short tags, and replace derives each faulty
 * input from a valid text.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/model.hpp"

namespace {

using vnk::reader_error_kind;

// A valid Conf object in declaration order that matches conf_value member for member; the doubled
// backslash in the JSON stands for a single backslash in the value.
const std::string conf_text =
    R"({"url":"https://u/launcher","path":"C:\\vnk","release_version":"1.2","patch_version":"p3",)"
    R"("launcher_version":"0.0.4","system":"windows","name":"Vornakeep"})";

const vnk::Conf conf_value{"https://u/launcher", "C:\\vnk", "1.2", "p3", "0.0.4", "windows", "Vornakeep"};

// size is raw JSON, not a string value: the default is the quoted text "10", so passing 10
// unquoted makes file_size a number. For v of wr, the version is wr and the link ends in /wr.
std::string version_text(const std::string& v, const std::string& size = R"("10")") {
    return R"({"version":")" + v + R"(","sha256sum":"ab","file_size":)" + size +
           R"(,"download_link":"https://d/)" + v + R"("})";
}

// Appends r, p and l to tag for the three VersionInfo records, so platform_text of w holds
// versions wr, wp and wl; platform_value builds the matching record.
std::string platform_text(const std::string& tag) {
    return R"({"release":)" + version_text(tag + "r") + R"(,"patch":)" + version_text(tag + "p") +
           R"(,"launcher":)" + version_text(tag + "l") + "}";
}

const std::string game_text = R"({"win":)" + platform_text("w") + R"(,"mac":)" + platform_text("m") + "}";

vnk::VersionInfo version_value(const std::string& v) { return {v, "ab", "10", "https://d/" + v}; }
vnk::PlatformInfo platform_value(const std::string& tag) {
    return {version_value(tag + "r"), version_value(tag + "p"), version_value(tag + "l")};
}

// Only the first occurrence of from is replaced. If from is absent, the test is marked failed and
// the text comes back unchanged, so a stale pattern shows up instead of quietly feeding in the
// valid text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct good_case {
    const char* what;
    std::string text;
};

TEST(read_test, conf_reads_in_any_order_form_and_with_other_members) {
    const good_case cases[] = {
        {"plain", conf_text},
        {"whitespace around", " \t\r\n" + conf_text + "\r\n\t "},
        {"reordered with other members",
         R"({"name":"Vornakeep","extra":{"deep":[1,2.5e3,{"x":null}],"url":5},"system":"windows",)"
         R"("launcher_version":"0.0.4","patch_version":"p3","extra":true,"release_version":"1.2",)"
         R"("URL":[],"path":"C:\\vnk","url":"https://u/launcher"})"},
        {"escaped member name", replace(conf_text, R"("url")", R"("\u0075rl")")},
        {"array form", R"(["https://u/launcher","C:\\vnk","1.2","p3","0.0.4","windows","Vornakeep"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = vnk::parse_conf(c.text);
        // ASSERT ends the test on failure and prints the reader's error text, so r is dereferenced
        // only when it holds a value.
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(*r, conf_value);
    }
}

TEST(read_test, game_info_reads_nested_forms_mixed_and_other_members_at_every_level) {
    // Writes win's release and launcher as arrays and its patch as an object, all inside an array
    // of three, so the forms mix within one record.
    const std::string win_as_arrays =
        R"([["wr","ab","10","https://d/wr"],)" + version_text("wp") + R"(,["wl","ab","10","https://d/wl"]])";
    // Each replace edits only its first match, so the extra members land at the top level, in
    // win's first VersionInfo, and in win's PlatformInfo.
    const good_case cases[] = {
        {"plain", game_text},
        {"other members everywhere",
         replace(replace(replace(game_text, R"({"win":)", R"({"top":{"a":[{}]},"win":)"),
                         R"("sha256sum":"ab",)", R"("sha256sum":"ab","extra":[[[]]],)"),
                 R"({"release":)", R"({"x":"y","release":)")},
        {"array and object forms mixed", R"([)" + win_as_arrays + "," + platform_text("m") + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = vnk::parse_game_info(c.text);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->win, platform_value("w"));
        EXPECT_EQ(r->mac, platform_value("m"));
    }
}

struct bad_case {
    const char* what;
    std::string text;
    reader_error_kind kind;
    // An empty piece always matches, because find of an empty string returns 0, so those rows
    // check only the kind.
    const char* names;  // a piece the error text must hold
};

template <class Parse>
void check_bad(Parse parse, const bad_case& c) {
    SCOPED_TRACE(c.what);
    auto r = parse(c.text);
    ASSERT_FALSE(r) << "read although it should fail";
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_NE(r.error().text.find(c.names), std::string::npos) << r.error().text;
    // Lines count from 1, and even an error for empty input must carry a line at or after the
    // first.
    EXPECT_GE(r.error().line, 1u);
}

TEST(read_test, conf_errors_name_the_kind_and_the_member) {
    // Removing the last member together with its leading comma keeps the object valid JSON, so
    // only the missing member is reported.
    const std::string without_name = replace(conf_text, R"(,"name":"Vornakeep")", "");
    // When several members are missing, the first one in declaration order, url, is named, and a
    // member repeated with an equal value is still rejected. An array of six is too short. An
    // eighth element counts as trailing text unless it is itself invalid JSON, in which case its
    // syntax error is reported instead. A byte-order mark or form feed is not whitespace, and bad
    // syntax inside a skipped member still fails the read.
    const bad_case cases[] = {
        {"lacks name", without_name, reader_error_kind::missing_member, "`name`"},
        {"lacks url and name", replace(without_name, R"("url":"https://u/launcher",)", ""),
         reader_error_kind::missing_member, "`url`"},
        {"member names are case-sensitive", replace(conf_text, R"("url")", R"("Url")"),
         reader_error_kind::missing_member, "`url`"},
        {"url twice with equal values",
         replace(conf_text, R"("path")", R"("url":"https://u/launcher","path")"),
         reader_error_kind::repeated_member, "`url`"},
        {"patch_version null", replace(conf_text, R"("p3")", "null"), reader_error_kind::wrong_type, "null"},
        {"patch_version number", replace(conf_text, R"("p3")", "3"), reader_error_kind::wrong_type,
         "number 3"},
        {"patch_version true", replace(conf_text, R"("p3")", "true"), reader_error_kind::wrong_type,
         "boolean true"},
        {"path object", replace(conf_text, R"("C:\\vnk")", R"({"a":"b"})"), reader_error_kind::wrong_type,
         "object, expected a string"},
        {"path array", replace(conf_text, R"("C:\\vnk")", R"(["C:"])"), reader_error_kind::wrong_type,
         "array, expected a string"},
        {"a string in the record's place", R"("conf")", reader_error_kind::wrong_type,
         R"(string "conf", expected struct Conf)"},
        {"a number in the record's place", "7", reader_error_kind::wrong_type, "expected struct Conf"},
        {"six strings", R"(["a","b","c","d","e","f"])", reader_error_kind::wrong_length,
         "6, expected struct Conf with 7 elements"},
        {"eight strings", R"(["a","b","c","d","e","f","g","h"])", reader_error_kind::not_json, "trailing"},
        {"eight elements, the extra one invalid JSON", R"(["a","b","c","d","e","f","g",nope])",
         reader_error_kind::not_json, "invalid literal"},
        {"seven strings, no closing bracket", R"(["a","b","c","d","e","f","g")", reader_error_kind::not_json,
         "end of input"},
        {"empty array", "[]", reader_error_kind::wrong_length, "0, expected struct Conf with 7 elements"},
        {"empty text", "", reader_error_kind::not_json, ""},
        {"only whitespace", " \n", reader_error_kind::not_json, ""},
        {"byte-order mark", "\xEF\xBB\xBF" + conf_text, reader_error_kind::not_json, ""},
        {"form feed before", "\f" + conf_text, reader_error_kind::not_json, ""},
        {"character after", conf_text + " x", reader_error_kind::not_json, "trailing"},
        {"second value after", conf_text + "{}", reader_error_kind::not_json, "trailing"},
        {"nul byte after", conf_text + std::string(1, '\0'), reader_error_kind::not_json, "trailing"},
        {"truncated", conf_text.substr(0, conf_text.size() - 1), reader_error_kind::not_json, ""},
        {"trailing comma", replace(conf_text, R"("Vornakeep"})", R"("Vornakeep",})"),
         reader_error_kind::not_json, ""},
        {"comment", replace(conf_text, R"({"url")", R"({/* c */"url")"), reader_error_kind::not_json, ""},
        {"raw control character in a string", replace(conf_text, "p3", "p\t3"), reader_error_kind::not_json,
         ""},
        {"unknown escape", replace(conf_text, "p3", R"(p\x3)"), reader_error_kind::not_json, ""},
        {"lone surrogate escape", replace(conf_text, "p3", R"(\ud800)"), reader_error_kind::not_json, ""},
        {"invalid UTF-8", replace(conf_text, "p3", "p\xff"), reader_error_kind::not_json, ""},
        {"bad JSON inside a skipped member", replace(conf_text, R"({"url")", R"({"x":[1,],"url")"),
         reader_error_kind::not_json, ""},
        {"single quotes", replace(conf_text, R"("p3")", "'p3'"), reader_error_kind::not_json, ""},
    };
    for (const auto& c : cases) check_bad(vnk::parse_conf, c);
}

TEST(read_test, game_info_errors_reach_into_the_nested_records) {
    // Errors deep in the nesting keep their own kind and name the innermost member or record
    // expected. With two release members, an incomplete first one fails on its missing version
    // before the repeat is reached, while a complete first one lets the repeat be reported. Two
    // empty objects in an array fail on the first one's missing version rather than on the length.
    // A five-string VersionInfo array fails as trailing text after its fourth element.
    const bad_case cases[] = {
        {"file_size a number", replace(game_text, R"("file_size":"10")", R"("file_size":10)"),
         reader_error_kind::wrong_type, "number 10, expected a string"},
        {"mac missing", R"({"win":)" + platform_text("w") + "}", reader_error_kind::missing_member, "`mac`"},
        {"mac lacks a member of a VersionInfo",
         R"({"win":)" + platform_text("w") + R"(,"mac":)" +
             replace(platform_text("m"), R"("sha256sum":"ab",)", "") + "}",
         reader_error_kind::missing_member, "`sha256sum`"},
        {"release missing before patch", R"({"win":{"launcher":)" + version_text("l") + "}}",
         reader_error_kind::missing_member, "`release`"},
        {"win a string", replace(game_text, R"({"win":{)", R"({"win":"w","x":{)"),
         reader_error_kind::wrong_type, R"(string "w", expected struct PlatformInfo)"},
        {"win null", R"({"win":null})", reader_error_kind::wrong_type, "null, expected struct PlatformInfo"},
        {"release a number", R"({"win":{"release":1}})", reader_error_kind::wrong_type,
         "expected struct VersionInfo"},
        {"repeated release", replace(game_text, R"({"release":)", R"({"release":{},"release":)"),
         reader_error_kind::missing_member, "`version`"},
        {"repeated release, complete first",
         replace(game_text, R"({"release":)", R"({"release":)" + version_text("x") + R"(,"release":)"),
         reader_error_kind::repeated_member, "`release`"},
        {"platform array too short", R"({"win":[{},{}]})", reader_error_kind::missing_member, "`version`"},
        {"platform array of two", R"({"win":[)" + version_text("a") + "," + version_text("b") + "]}",
         reader_error_kind::wrong_length, "2, expected struct PlatformInfo with 3 elements"},
        {"version array of five", R"({"win":[["a","b","c","d","e"]]})", reader_error_kind::not_json,
         "trailing"},
        {"game array of one", "[" + platform_text("w") + "]", reader_error_kind::wrong_length,
         "1, expected struct GameInfo with 2 elements"},
        {"HTML page", "<html><body>Not Found</body></html>", reader_error_kind::not_json, ""},
    };
    for (const auto& c : cases) check_bad(vnk::parse_game_info, c);
}

TEST(read_test, the_first_error_wins_and_carries_its_position) {
    // A wrong type on line 2 comes before the syntax error and the missing members after it.
    auto r = vnk::parse_conf("{\n  \"url\": 1,\n  \"path\": }");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, reader_error_kind::wrong_type);
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 10u);

    // The repeated member fails at its name, before its value is read.
    r = vnk::parse_conf("{\n  \"url\": \"a\",\n  \"url\": nonsense");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, reader_error_kind::repeated_member);
    EXPECT_EQ(r.error().line, 3u);
    // Column 7 is the closing quote of the second url name, after two spaces and the name at
    // columns 3 to 7; the same position is also written into the error text.
    EXPECT_EQ(r.error().column, 7u);
    EXPECT_NE(r.error().text.find("line 3 column 7"), std::string::npos) << r.error().text;

    // A raw line feed inside a string is the last byte of its line.
    r = vnk::parse_conf("{\"url\": \"a\n\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, reader_error_kind::not_json);
    EXPECT_EQ(r.error().line, 1u);
    EXPECT_EQ(r.error().column, 11u);

    // Missing members are reported at the closing brace.
    r = vnk::parse_conf("{\"url\": \"a\"\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, reader_error_kind::missing_member);
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 1u);
}

TEST(read_test, deeply_nested_other_members_are_skipped_without_exhausting_the_stack) {
    // Two hundred thousand opening and closing brackets form the value of one unknown member, and
    // the read must still succeed and yield the full Conf.
    const std::size_t depth = 200000;
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    auto r = vnk::parse_conf(replace(conf_text, R"({"url")", R"({"deep":)" + deep + R"(,"url")"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, conf_value);

    // The same depth left unclosed must end as a not_json error rather than a crash.
    auto bad = vnk::parse_conf(R"({"deep":)" + std::string(depth, '['));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, reader_error_kind::not_json);
}

}  // namespace
