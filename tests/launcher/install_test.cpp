#include "launcher/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/archive_maker.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;
using namespace vnk::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr std::size_t mib = 1024 * 1024;

using event_list = std::vector<std::pair<std::string, json>>;

const event_list opening = {{"get_download", false}, {"get_prog_text", "INSTALLING"}, {"playbtn", true}};

struct install_dir {
    temp_dir tmp;
    fs::path path = tmp.path() / "install";
    std::string text = path.string();

    install_dir() {
        write_file(path / "game" / "VNKClient.exe", "old client");
        write_file(path / "game" / "old.txt", "old");
    }
};

TEST(install_test, release_replaces_game_and_deletes_the_archive) {
    install_dir dir;
    const std::string client = pattern(3 * mib, 1);
    const std::string data = pattern(20 * mib, 2);
    make_zip(dir.path / "1.2.0", {{"Vornakeep-1.2.0/", ""},
                                  {"Vornakeep-1.2.0/VNKClient.exe", client},
                                  {"Vornakeep-1.2.0/data.pak", data, method::store}});
    write_file(dir.path / "game.old" / "mine.txt", "the user's own");
    event_log log;
    CaptureStdout();
    const auto r = install_game(log.sink(), dir.text, "1.2.0", "release");
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text;

    event_list expected = opening;
    for (unsigned p : {13u, 82u, 100u}) expected.emplace_back("prog", p);
    expected.emplace_back("get_prog_text", "");
    expected.emplace_back("playbtn", false);
    EXPECT_EQ(log.events, expected);

    const std::string q = "\"" + dir.text;
    EXPECT_EQ(out, "Updating: release\n\n"
                   "decompress dest_path " + q + "\"\n"
                   "decompress flavor release\n"
                   "decompress install_path " + dir.text + "\n"
                   "decompress name 1.2.0\n"
                   "removing old game..." + q + "/game\"\n\n"
                   "old game removed\n"
                   "renaming ..." + q + "/Vornakeep-1.2.0\"->" + q + "/game\"\n\n"
                   "renamed ok\n"
                   "removing zip..." + q + "/1.2.0\"\n\n"
                   "zip removed\n");
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"game", "game.old", "game.old/mine.txt", "game/VNKClient.exe",
                                                        "game/data.pak"}));
    EXPECT_TRUE(read_file(dir.path / "game" / "VNKClient.exe") == client);
    EXPECT_TRUE(read_file(dir.path / "game" / "data.pak") == data);
}

TEST(install_test, first_install_has_no_old_game_to_remove) {
    temp_dir tmp;
    const fs::path install = tmp.path() / "install";
    make_zip(install / "1.0", {{"Vornakeep-1.0/VNKClient.exe", "client"}});
    CaptureStdout();
    const auto r = install_game({}, install.string(), "1.0", "release");
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_NE(out.find("error removing old game\n" "renaming ..."), std::string::npos) << out;
    EXPECT_NE(out.find("renamed ok\n"), std::string::npos) << out;
    EXPECT_EQ(tree(install), (std::vector<std::string>{"game", "game/VNKClient.exe"}));
}

TEST(install_test, release_without_its_top_folder_keeps_the_old_game_and_fails) {
    install_dir dir;
    make_zip(dir.path / "2.0", {{"VNKClient.exe", "loose client"}});
    CaptureStdout();
    const auto r = install_game({}, dir.text, "2.0", "release");
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(r);

    std::size_t at = 0;
    for (const char* line : {"removing old game...", "old game removed\n", "renaming ...", "error renaming\n",
                             "removing zip...", "zip removed\n"}) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in:\n" << out;
    }
    // The loose entry lands beside the game; the game itself is as it was.
    EXPECT_EQ(tree(dir.path),
              (std::vector<std::string>{"VNKClient.exe", "game", "game/VNKClient.exe", "game/old.txt"}));
    EXPECT_EQ(read_file(dir.path / "game" / "VNKClient.exe"), "old client");
}

TEST(install_test, missing_archive_fails_after_the_opening_events) {
    install_dir dir;
    event_log log;
    CaptureStdout();
    const auto r = install_game(log.sink(), dir.text, "3.0", "release");
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(r);
    EXPECT_EQ(log.events, opening);
    EXPECT_EQ(out.find("removing"), std::string::npos) << out;
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"game", "game/VNKClient.exe", "game/old.txt"}));
}

TEST(install_test, unknown_flavor_extracts_nothing) {
    for (const std::string flavor : {"Release", "PATCH", "", "other"}) {
        SCOPED_TRACE(flavor);
        install_dir dir;
        make_zip(dir.path / "1.0", {{"Vornakeep-1.0/VNKClient.exe", "client"}});
        const auto before = tree(dir.path);
        event_log log;

        CaptureStdout();
        const auto d = decompress_file(log.sink(), dir.text, "1.0", flavor);
        EXPECT_EQ(GetCapturedStdout(), "Updating: " + flavor + "\n\nFlavor error\n");
        ASSERT_TRUE(d);
        EXPECT_FALSE(*d);

        CaptureStdout();
        EXPECT_TRUE(install_game(log.sink(), dir.text, "1.0", flavor));
        EXPECT_EQ(GetCapturedStdout(), "Updating: " + flavor + "\n\nFlavor error\nerror decompressing\n\n");

        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(tree(dir.path), before);
    }
}

TEST(install_test, archive_name_must_be_one_plain_component) {
    for (const std::string name : {"", ".", "..", "a/b", "a\\b", "c:x", "..\\1.0", "/1.0"}) {
        SCOPED_TRACE(name);
        install_dir dir;
        make_zip(dir.path / "1.0", {{"Vornakeep-1.0/VNKClient.exe", "client"}});
        const auto before = tree(dir.path);
        event_log log;

        for (const std::string flavor : {"release", "patch", "other"}) {
            CaptureStdout();
            EXPECT_FALSE(decompress_file(log.sink(), dir.text, name, flavor));
            EXPECT_EQ(GetCapturedStdout(), "Updating: " + flavor + "\n\n");
        }
        CaptureStdout();
        EXPECT_FALSE(install_game(log.sink(), dir.text, name, "release"));
        EXPECT_EQ(GetCapturedStdout(), "Updating: release\n\n");

        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(tree(dir.path), before);
    }
}

TEST(install_test, patch_lands_in_its_folder_and_keeps_the_archive) {
    install_dir dir;
    make_zip(dir.path / "p7", {{"pak01.pak", "one"}, {"sub/pak02.pak", "two"}});
    event_log log;
    CaptureStdout();
    const auto r = decompress_file(log.sink(), dir.text, "p7", "patch");
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(*r);

    const fs::path paks = dir.path / "testing_chunks" / "Content" / "Paks";
    EXPECT_NE(out.find("decompress dest_path \"" + paks.string() + "\"\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(paks / "pak01.pak"), "one");
    EXPECT_EQ(read_file(paks / "sub" / "pak02.pak"), "two");
    EXPECT_TRUE(fs::exists(dir.path / "p7"));
    EXPECT_EQ(read_file(dir.path / "game" / "old.txt"), "old");
    EXPECT_EQ(log.events.back(), (std::pair<std::string, json>{"playbtn", false}));
}

}  // namespace
}  // namespace vnk
