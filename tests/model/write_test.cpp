/*
 * Checks the JSON writers. The pretty `Conf` text must match byte for byte, the compact `Data`
 * text must keep member order and write absent server data as null, pretty text must read back to
 * an equal `Conf`, and bytes that are not UTF-8 must be written without an exception.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/model.hpp"

namespace {

TEST(write_test, pretty_conf_text_is_exact) {
    // The members cover the forward slash, backslashes and quotes, the named control escapes,
    // other control bytes and 0x7f, an embedded NUL kept by passing the length 7, and multi-byte
    // UTF-8.
    const vnk::Conf conf{"https://u/launcher?a=1/b",
                         "C:\\Program Files\\vnk\\",
                         "say \"hi\"",
                         "line\nbreak\ttab\rcr\bbs\fff",
                         std::string("\x01\x1f\x7f", 3),
                         std::string("nul\0end", 7),
                         "Vornakeep \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae"};
    const std::string expected =
        "{\n"
        "  \"url\": \"https://u/launcher?a=1/b\",\n"
        "  \"path\": \"C:\\\\Program Files\\\\vnk\\\\\",\n"
        "  \"release_version\": \"say \\\"hi\\\"\",\n"
        "  \"patch_version\": \"line\\nbreak\\ttab\\rcr\\bbs\\fff\",\n"
        "  \"launcher_version\": \"\\u0001\\u001f\x7f\",\n"
        "  \"system\": \"nul\\u0000end\",\n"
        "  \"name\": \"Vornakeep \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae\"\n"
        "}";
    EXPECT_EQ(vnk::conf_to_pretty_json(conf), expected);
}

TEST(write_test, compact_data_reply_keeps_member_order_and_writes_null) {
    vnk::Data data{{"u", "p", "r", "pv", "l", "s", "n"}, std::nullopt};
    // Members follow declaration order with no spaces in between, and the empty optional is
    // written as `null`.
    EXPECT_EQ(data_to_json(data).dump(),
              R"({"local_data":{"url":"u","path":"p","release_version":"r","patch_version":"pv",)"
              R"("launcher_version":"l","system":"s","name":"n"},"server_data":null})");

    data.server_data =
        vnk::PlatformInfo{{"1", "a1", "11", "d1"}, {"2", "a2", "22", "d2"}, {"3", "a3", "33", "d\\3"}};
    EXPECT_EQ(data_to_json(data).dump(),
              R"({"local_data":{"url":"u","path":"p","release_version":"r","patch_version":"pv",)"
              R"("launcher_version":"l","system":"s","name":"n"},"server_data":{)"
              R"("release":{"version":"1","sha256sum":"a1","file_size":"11","download_link":"d1"},)"
              R"("patch":{"version":"2","sha256sum":"a2","file_size":"22","download_link":"d2"},)"
              R"("launcher":{"version":"3","sha256sum":"a3","file_size":"33","download_link":"d\\3"}}})");
}

TEST(write_test, pretty_text_reads_back_as_the_same_conf) {
    std::string every_control;
    // Collects all 32 control bytes from 0 through 0x1f. The loop stops at 0x20, so the `char`
    // never needs to reach beyond its range.
    for (char c = 0; c < 0x20; ++c) every_control += c;
    const std::string texts[] = {
        "",
        "\"quoted\" and \\back\\slashes\\",
        every_control + "\x7f",
        "C:\\vnk\\game\\VNKClient.exe",
        "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xae\xef\xbb\xbf",
        "/\\/\u2028",
    };
    for (const auto& t : texts) {
        // Quoting makes the control bytes in a failing case readable in the trace.
        SCOPED_TRACE(vnk::quoted(t));
        // Each member gets a different mix of `t`, so confusing two members shows even when `t` is
        // empty.
        vnk::Conf conf{t, t + "p", "r" + t, t, t + t, "s", t};
        auto back = vnk::parse_conf(vnk::conf_to_pretty_json(conf));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, conf);
    }
}

TEST(write_test, texts_that_are_not_utf8_are_written_not_thrown) {
    vnk::Conf conf{};
    conf.path = "C:\\\xff\xfe";
    std::string text = vnk::conf_to_pretty_json(conf);
    // Each of the two invalid bytes becomes one three-byte replacement sequence, and the backslash
    // before them is doubled.
    EXPECT_NE(text.find("\"path\": \"C:\\\\\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << text;
    // The text written from bad bytes must still parse.
    EXPECT_TRUE(vnk::parse_conf(text));
}

}  // namespace
