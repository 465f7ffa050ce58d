/*
 * Round-trips the model's reply records through their JSON writers and `parse_data`, then checks
 * what the reader tolerates and how it fails. `reply` builds a well-formed reply from the shared
 * `conf` and `platform`, and each error case changes one part of a fresh copy. Failures are
 * checked by `reader_error_kind` and by a substring that the error text must contain, so the
 * messages must name the JSON type found and the member or struct expected. The last test calls
 * the `vnk::ui` readers for the nested records directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/model.hpp"

namespace {

using vnk::json;
using vnk::reader_error_kind;

// Seven distinct texts, so a reader that put one member's value into another member would fail the
// equality checks.
const vnk::Conf conf{"u", "C:\\vnk", "r", "pv", "0.0.4", "windows", "Vornakeep"};
// Three records of four texts each, all distinct across records, so a reader that mixed up
// release, patch and launcher would fail the comparison.
const vnk::PlatformInfo platform{{"1", "a", "10", "r"}, {"2", "b", "20", "p"}, {"3", "c", "30", "l"}};

// With `with_server` false the writer emits `server_data` as null, which is the base that most
// error cases change.
json reply(bool with_server) {
    return vnk::data_to_json(vnk::Data{conf, with_server ? std::optional(platform) : std::nullopt});
}

TEST(read_value_test, reads_what_the_native_side_writes) {
    // Covers both shapes of reply: one without server data and one with it.
    for (bool with_server : {false, true}) {
        SCOPED_TRACE(with_server);
        vnk::Data data{conf, with_server ? std::optional(platform) : std::nullopt};
        // Reads the json value the writer produced, with no text step in between.
        auto back = vnk::parse_data(vnk::data_to_json(data));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, data);
        // The page hands over the value parsed from the compact text.
        back = vnk::parse_data(json::parse(vnk::data_to_json(data).dump()));
        // A plain assert, without the error text that the first read streams on failure.
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
}

// A null `server_data` and an absent one must both read as no server data, while unknown members
// at the top, inside `local_data` and two levels down in `patch` are skipped.
TEST(read_value_test, server_data_absent_or_null_is_none_and_other_members_are_ignored) {
    json absent = reply(false);
    // Builds a reply with no `server_data` member at all, as opposed to one set to null.
    absent.erase("server_data");
    json extras = reply(true);
    extras["more"] = {1, 2};
    extras["local_data"]["extra"] = nullptr;
    extras["server_data"]["patch"]["x"] = json::object();
    // Runs both the null and the absent form through the same checks.
    for (const json& v : {reply(false), absent}) {
        auto r = vnk::parse_data(v);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_FALSE(r->server_data);
        EXPECT_EQ(r->local_data, conf);
    }
    // Extra members must not change the result: the record still equals `platform`.
    auto r = vnk::parse_data(extras);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->server_data, platform);
}

// Each case names the error kind it expects and a substring of its text, such as the member in
// backquotes or the JSON type found followed by the expected type.
TEST(read_value_test, errors_name_the_kind_and_the_member) {
    struct bad_case {
        const char* what;
        json value;
        reader_error_kind kind;
        const char* names;
    };
    // Starts from a new `reply` each call, so one case's change never reaches another.
    auto with = [](bool server, auto&& change) {
        json v = reply(server);
        change(v);
        return v;
    };
    const bad_case cases[] = {
        {"local_data absent", with(false, [](json& v) { v.erase("local_data"); }),
         reader_error_kind::missing_member, "`local_data`"},
        {"local_data null", with(false, [](json& v) { v["local_data"] = nullptr; }),
         reader_error_kind::wrong_type, "null, expected struct Conf"},
        {"a text member null", with(false, [](json& v) { v["local_data"]["system"] = nullptr; }),
         reader_error_kind::wrong_type, "null, expected a string"},
        {"a text member a number", with(true, [](json& v) { v["server_data"]["patch"]["file_size"] = 20; }),
         reader_error_kind::wrong_type, "number 20, expected a string"},
        {"local_data an array lacks every member",
         with(false,
              [](json& v) {
                  // A JSON array has no members, so its elements are not read by position: the
                  // first member the reader looks for, `url`, is reported as missing.
                  v["local_data"] = {"u", "p"};
              }),
         reader_error_kind::missing_member, "`url`"},
        {"a later wrong type before an earlier missing member",
         with(false,
              [](json& v) {
                  // `url` is removed and `name` becomes a boolean, yet the expected error is the
                  // wrong type, so a wrong type is reported ahead of a member that is missing
                  // earlier in the record.
                  v["local_data"].erase("url");
                  v["local_data"]["name"] = true;
              }),
         reader_error_kind::wrong_type, "boolean true"},
        {"server_data a string", with(false, [](json& v) { v["server_data"] = "none"; }),
         reader_error_kind::wrong_type, "expected struct PlatformInfo"},
        {"server_data empty", with(false, [](json& v) { v["server_data"] = json::object(); }),
         reader_error_kind::missing_member, "`release`"},
        {"a VersionInfo null", with(true, [](json& v) { v["server_data"]["launcher"] = nullptr; }),
         reader_error_kind::wrong_type, "expected struct VersionInfo"},
        {"the reply undefined", json(), reader_error_kind::wrong_type, "null, expected struct Data"},
        {"the reply a text", json("Error"), reader_error_kind::wrong_type, "expected struct Data"},
        {"the reply an array", json::array(), reader_error_kind::missing_member, "`local_data`"},
    };
    // Each case must fail with the listed kind, and its text must contain the listed substring.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = vnk::parse_data(c.value);
        ASSERT_FALSE(r);
        // Streams the actual error text, so a kind mismatch shows the whole message.
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
        EXPECT_NE(r.error().text.find(c.names), std::string::npos) << r.error().text;
    }
}

// Each nested reader must read back exactly what its own writer wrote.
TEST(read_value_test, the_nested_readers_read_their_own_records) {
    auto conf_back = vnk::ui::parse_conf(vnk::conf_to_json(conf));
    ASSERT_TRUE(conf_back) << conf_back.error().text;
    EXPECT_EQ(*conf_back, conf);
    auto platform_back = vnk::ui::parse_platform_info(vnk::platform_info_to_json(platform));
    ASSERT_TRUE(platform_back) << platform_back.error().text;
    EXPECT_EQ(*platform_back, platform);
    auto version_back = vnk::ui::parse_version_info(vnk::version_info_to_json(platform.patch));
    ASSERT_TRUE(version_back) << version_back.error().text;
    EXPECT_EQ(*version_back, platform.patch);

    // A success becomes the text "read", which contains none of the expected substrings, so a
    // reader that wrongly accepts its input fails the check.
    auto error_of = [](const auto& r) { return r ? std::string("read") : r.error().text; };
    const struct {
        const char* what;
        std::string error;
        const char* names;
    } cases[] = {
        {"Conf from a text", error_of(vnk::ui::parse_conf(json("c"))), "expected struct Conf"},
        {"PlatformInfo from a number", error_of(vnk::ui::parse_platform_info(json(3))),
         "expected struct PlatformInfo"},
        {"VersionInfo from null", error_of(vnk::ui::parse_version_info(json())),
         "expected struct VersionInfo"},
        {"VersionInfo with version alone", error_of(vnk::ui::parse_version_info(json{{"version", "1"}})),
         "`sha256sum`"},
    };
    // With `version` alone the reader reports `sha256sum`, the next member in order, which shows
    // it stops at the first missing member.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
    }
}

}  // namespace
