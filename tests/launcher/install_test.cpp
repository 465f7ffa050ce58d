/*
 * Tests install_game and decompress_file against zip archives built in a temporary install
 * directory that install_dir seeds with an old game folder. Each case compares the events sent,
 * the exact stdout log and the resulting directory tree. A release archive's top folder
 * Vornakeep-<name> replaces game: the old game is set aside, the new folder is renamed into place,
 * the set-aside copy is removed and the archive is deleted. A patch archive is unpacked under
 * testing_chunks/Content/Paks and kept. Unknown flavors and names that are not one plain path
 * component leave the tree untouched.
 */
#include "launcher/install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/archive_maker.hpp"
#include "tests/support/as_nobody.hpp"

namespace vnk {
namespace {

namespace fs = std::filesystem;
using namespace vnk::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr std::size_t mib = 1024 * 1024;

using event_list = std::vector<std::pair<std::string, json>>;

// Sent when an install starts, before the archive is opened; a missing archive still produces
// exactly these three events.
const event_list opening = {{"get_download", false}, {"get_prog_text", "INSTALLING"}, {"playbtn", true}};

// tmp is declared first, so it exists before path and text are built from it. The two seeded files
// let tests tell the old game from the new one.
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
    // data.pak is stored uncompressed while the client is compressed, so both extraction methods
    // are exercised.
    make_zip(dir.path / "1.2.0", {{"Vornakeep-1.2.0/", ""},
                                  {"Vornakeep-1.2.0/VNKClient.exe", client},
                                  {"Vornakeep-1.2.0/data.pak", data, method::store}});
    // Old games set aside by an earlier run go; folders that are not ours stay.
    write_file(dir.path / "game.old" / "mine.txt", "the user's own");
    // Only the set-aside folder with the hex-like suffix is deleted; vnk-old-game-mine shares the
    // prefix and still survives.
    write_file(dir.path / "vnk-old-game-mine" / "mine.txt", "the user's own");
    write_file(dir.path / "vnk-old-game-0123456789abcdef" / "old.txt", "left by a stopped run");
    event_log log;
    CaptureStdout();
    const auto r = install_game(log.sink(), dir.text, "1.2.0", "release");
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text;

    event_list expected = opening;
    // Three progress events for the three archive entries, ending at 100, then a cleared progress
    // text and playbtn false.
    for (unsigned p : {13u, 82u, 100u}) expected.emplace_back("prog", p);
    expected.emplace_back("get_prog_text", "");
    expected.emplace_back("playbtn", false);
    EXPECT_EQ(log.events, expected);

    // Paths are printed quoted, so q is the opening quote plus the install path. The log shows the
    // old game set aside before the rename and removed only after renamed ok.
    const std::string q = "\"" + dir.text;
    EXPECT_EQ(out,
              "Updating: release\n\n"
              "decompress dest_path " +
                  q +
                  "\"\n"
                  "decompress flavor release\n"
                  "decompress install_path " +
                  dir.text +
                  "\n"
                  "decompress name 1.2.0\n"
                  "removing old game..." +
                  q +
                  "/game\"\n\n"
                  "renaming ..." +
                  q + "/Vornakeep-1.2.0\"->" + q +
                  "/game\"\n\n"
                  "renamed ok\n"
                  "old game removed\n"
                  "removing zip..." +
                  q +
                  "/1.2.0\"\n\n"
                  "zip removed\n");
    // tree lists relative paths sorted. Neither the archive nor the Vornakeep-1.2.0 folder
    // remains.
    EXPECT_EQ(tree(dir.path),
              (std::vector<std::string>{"game", "game.old", "game.old/mine.txt", "game/VNKClient.exe",
                                        "game/data.pak", "vnk-old-game-mine", "vnk-old-game-mine/mine.txt"}));
    // Using == inside EXPECT_TRUE keeps a failure from printing megabytes of file content.
    EXPECT_TRUE(read_file(dir.path / "game" / "VNKClient.exe") == client);
    EXPECT_TRUE(read_file(dir.path / "game" / "data.pak") == data);
}

TEST(install_test, first_install_has_no_old_game_to_remove) {
    temp_dir tmp;
    const fs::path install = tmp.path() / "install";
    make_zip(install / "1.0", {{"Vornakeep-1.0/VNKClient.exe", "client"}});
    CaptureStdout();
    // An empty sink is passed; install still works without anyone receiving events.
    const auto r = install_game({}, install.string(), "1.0", "release");
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text;
    // With no game folder to set aside, the removal error is printed and the rename goes ahead
    // anyway.
    EXPECT_NE(out.find("error removing old game\n" "renaming ..."), std::string::npos) << out;
    EXPECT_NE(out.find("renamed ok\n"), std::string::npos) << out;
    EXPECT_EQ(tree(install), (std::vector<std::string>{"game", "game/VNKClient.exe"}));
}

// Only a folder that this extraction made may become `game`; otherwise the old game
// stays where it was and the install fails.
TEST(install_test, a_release_that_cannot_take_the_place_keeps_the_old_game_and_fails) {
    struct row {
        const char* what;
        std::vector<zip_item> items;
        bool stale_folder;              // an earlier, failed run left a "Vornakeep-2.0" folder
        std::vector<std::string> left;  // beside `game` afterwards
    };
    // The third row expects no Vornakeep-2.0 in the final tree. A stale folder with the right name
    // is cleared, not renamed into game, when this extraction did not produce it.
    const row rows[] = {
        {"no top folder", {{"VNKClient.exe", "loose client"}}, false, {"VNKClient.exe"}},
        {"top entry a file", {{"Vornakeep-2.0", "a file"}}, false, {"Vornakeep-2.0"}},
        {"stale folder, no top folder", {{"VNKClient.exe", "loose client"}}, true, {"VNKClient.exe"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        install_dir dir;
        make_zip(dir.path / "2.0", r.items);
        if (r.stale_folder) write_file(dir.path / "Vornakeep-2.0" / "VNKClient.exe", "stale client");
        CaptureStdout();
        const auto result = install_game({}, dir.text, "2.0", "release");
        const std::string out = GetCapturedStdout();
        EXPECT_FALSE(result);

        std::size_t at = 0;
        // Each find starts where the last match was found, so the lines must appear in this order.
        // The archive is removed even though the install fails.
        for (const char* line : {"removing old game...", "error removing old game\n", "renaming ...",
                                 "error renaming\n", "removing zip...", "zip removed\n"}) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << " in order in:\n" << out;
        }
        EXPECT_EQ(out.find("old game removed"), std::string::npos) << out;
        std::vector<std::string> expected = r.left;
        for (const char* name : {"game", "game/VNKClient.exe", "game/old.txt"}) expected.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(dir.path), expected);
        EXPECT_EQ(read_file(dir.path / "game" / "VNKClient.exe"), "old client");
    }
}

// A set-aside old game with a file that cannot be removed: the failure is told, and the
// next install removes what is left of it, so old games do not pile up.
TEST(install_test, an_old_game_that_cannot_be_removed_is_reported_and_removed_later) {
    install_dir dir;
    // The user owns the install directory, but a folder inside the game is root's.
    write_file(dir.path / "game" / "locked" / "in_use.dat", "held");
    // chown to another user needs root. The install directory belongs to nobody, but the
    // root-owned locked folder keeps nobody from deleting in_use.dat.
    for (const auto& entry : fs::recursive_directory_iterator(dir.tmp.path()))
        ASSERT_EQ(::chown(entry.path().c_str(), test::nobody_id, test::nobody_id), 0);
    ASSERT_EQ(::chown(dir.tmp.path().c_str(), test::nobody_id, test::nobody_id), 0);
    ASSERT_EQ(::chown((dir.path / "game" / "locked").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((dir.path / "game" / "locked" / "in_use.dat").c_str(), 0, 0), 0);

    const auto install_as_nobody = [&](const std::string& version) {
        make_zip(dir.path / version, {{"Vornakeep-" + version + "/VNKClient.exe", "client " + version}});
        ::chown((dir.path / version).c_str(), test::nobody_id, test::nobody_id);
        const fs::path out = dir.tmp.path() / "out.txt";
        // run_as_nobody runs the install in a process as nobody and writes its stdout to out. An
        // empty code means it could not switch users.
        const auto code =
            test::run_as_nobody([&] { return install_game({}, dir.text, version, "release") ? 0 : 1; }, out);
        return std::make_pair(code, read_file(out));
    };
    const auto set_aside = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path))
            if (entry.path().filename().string().starts_with("vnk-old-game-"))
                names.push_back(entry.path().filename());
        return names;
    };

    const auto [code, out] = install_as_nobody("2.0");
    if (!code) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(*code, 0);
    // The rename succeeds and only the removal of the set-aside copy fails; the install still
    // exits with 0.
    EXPECT_NE(out.find("renamed ok\nerror removing old game\nremoving zip..."), std::string::npos) << out;
    EXPECT_EQ(read_file(dir.path / "game" / "VNKClient.exe"), "client 2.0");
    ASSERT_EQ(set_aside().size(), 1u);

    // Once the file is free again, each install leaves no old game behind.
    ASSERT_EQ(::chown((dir.path / set_aside()[0] / "locked").c_str(), test::nobody_id, test::nobody_id), 0);
    // Two more installs show that each one removes both the leftover and its own set-aside copy.
    for (const std::string version : {"3.0", "4.0"}) {
        SCOPED_TRACE(version);
        const auto [again, again_out] = install_as_nobody(version);
        EXPECT_EQ(again, 0);
        EXPECT_NE(again_out.find("renamed ok\nold game removed\n"), std::string::npos) << again_out;
        EXPECT_TRUE(set_aside().empty());
        EXPECT_EQ(read_file(dir.path / "game" / "VNKClient.exe"), "client " + version);
    }
}

TEST(install_test, missing_archive_fails_after_the_opening_events) {
    install_dir dir;
    event_log log;
    CaptureStdout();
    const auto r = install_game(log.sink(), dir.text, "3.0", "release");
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(r);
    EXPECT_EQ(log.events, opening);
    // The archive is missing, so nothing is set aside, renamed or removed.
    EXPECT_EQ(out.find("removing"), std::string::npos) << out;
    EXPECT_EQ(tree(dir.path), (std::vector<std::string>{"game", "game/VNKClient.exe", "game/old.txt"}));
}

TEST(install_test, unknown_flavor_extracts_nothing) {
    // Flavor matching is case-sensitive and exact: "Release" and "PATCH" are refused like "other".
    for (const std::string flavor : {"Release", "PATCH", "", "other"}) {
        SCOPED_TRACE(flavor);
        install_dir dir;
        make_zip(dir.path / "1.0", {{"Vornakeep-1.0/VNKClient.exe", "client"}});
        const auto before = tree(dir.path);
        event_log log;

        CaptureStdout();
        const auto d = decompress_file(log.sink(), dir.text, "1.0", flavor);
        EXPECT_EQ(GetCapturedStdout(), "Updating: " + flavor + "\n\nFlavor error\n");
        // An unknown flavor is not an error: decompress_file returns a value holding false.
        ASSERT_TRUE(d);
        EXPECT_FALSE(*d);

        CaptureStdout();
        // install_game still returns success and only prints "error decompressing". No events are
        // sent, so the flavor is checked before the opening events.
        EXPECT_TRUE(install_game(log.sink(), dir.text, "1.0", flavor));
        EXPECT_EQ(GetCapturedStdout(), "Updating: " + flavor + "\n\nFlavor error\nerror decompressing\n\n");

        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(tree(dir.path), before);
    }
}

TEST(install_test, archive_name_must_be_one_plain_component) {
    // Covers empty and dot names, both separators, a drive-like prefix, a backslash parent
    // reference and an absolute path.
    for (const std::string name : {"", ".", "..", "a/b", "a\\b", "c:x", "..\\1.0", "/1.0"}) {
        SCOPED_TRACE(name);
        install_dir dir;
        make_zip(dir.path / "1.0", {{"Vornakeep-1.0/VNKClient.exe", "client"}});
        const auto before = tree(dir.path);
        event_log log;

        for (const std::string flavor : {"release", "patch", "other"}) {
            CaptureStdout();
            // These names fail for every flavor, including the unknown one, and no "Flavor error"
            // is printed, so the name is checked before the flavor.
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

    // A patch is unpacked under testing_chunks/Content/Paks with its subfolders kept. The archive
    // and game stay as they were, and the last event is playbtn false.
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
