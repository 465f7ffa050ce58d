/*
 * Tests the asset packer in two layers. The first checks its pure functions: digests, base64url,
 * content-hashed served names, page placeholders and site assembly. The second runs the packer
 * executable against files in a temporary tree. The fixture makes a random root holding
 * dist/public before each test and removes it afterwards. run() shells out with stderr discarded
 * and returns the raw system() status, which is 0 only for a clean exit 0.
 */
#include "tools/pack.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using vnk::pack::input_file;

// content_hash is the first 8 bytes of SHA-256 as 16 hex digits; integrity is "sha384-" plus the
// unpadded-alphabet base64url of SHA-384, which here still fits without padding.
TEST(pack_test, digests_match_reference_values) {
    // Reference values from Python's hashlib and base64.urlsafe_b64encode.
    EXPECT_EQ(vnk::pack::content_hash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(vnk::pack::integrity("abc"),
              "sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP_W-2AhgcroefMI1i67KE0yCWn");
    struct {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vnk::pack::base64url(c.in), c.out);
    }
}

TEST(pack_test, served_names_carry_the_content_hash) {
    const std::string h = vnk::pack::content_hash("x");
    struct {
        // index.html at the top level and anything under snippets/ or public/ keep their names.
        // Others get "-hash" before the last extension, with "_bg.wasm" kept whole. "publicity.js"
        // is hashed because the folder must be followed by '/'.
        std::string in, out;
    } cases[] = {
        {"index.html", "index.html"},
        {"snippets/core.js", "snippets/core.js"},
        {"public/fondo.png", "public/fondo.png"},
        {"vnk-launcher-ui.js", "vnk-launcher-ui-" + h + ".js"},
        {"vnk-launcher-ui_bg.wasm", "vnk-launcher-ui-" + h + "_bg.wasm"},
        {"styles.css", "styles-" + h + ".css"},
        {"other.wasm", "other-" + h + ".wasm"},
        {"LICENSE", "LICENSE-" + h},
        {"publicity.js", "publicity-" + h + ".js"},
        {"fonts/a.b.woff", "fonts/a.b-" + h + ".woff"},
        {"nested/index.html", "nested/index-" + h + ".html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vnk::pack::served_path(c.in, "x"), c.out);
    }
    // The hash follows the content, so changed content gives a new name.
    EXPECT_NE(vnk::pack::served_path("a.js", "x"), vnk::pack::served_path("a.js", "y"));
}

TEST(pack_test, page_template_gets_names_and_digests) {
    // Placeholders become "/" plus the served name or an integrity value; "{{ not a placeholder
    // }}" lacks an href: or integrity: prefix and passes through untouched.
    std::vector<input_file> files{{"app.js", "js"}, {"public/logo.svg", "<svg/>"}};
    auto page = vnk::pack::render_page(
        "<script src=\"{{href:app.js}}\" integrity=\"{{integrity:app.js}}\"></script>"
        "<img src=\"{{href:public/logo.svg}}\">{{ not a placeholder }}",
        files);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(*page, "<script src=\"/app-" + vnk::pack::content_hash("js") + ".js\" integrity=\"" +
                         vnk::pack::integrity("js") +
                         "\"></script><img src=\"/public/logo.svg\">{{ not a placeholder }}");

    // The three cases are a file not in the build, a missing closing "}}", and an empty name,
    // which matches no file.
    for (const char* bad : {"{{href:missing.js}}", "{{integrity:app.js", "{{href:}}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vnk::pack::render_page(bad, files));
    }
}

TEST(pack_test, site_is_sorted_and_needs_a_page) {
    // Keys sort bytewise: "/a-<hash>.css" comes before "/index.html", which comes before
    // "/public/b.png". The rendered page holds the CSS's hashed href.
    auto site = vnk::pack::build_site({{"public/b.png", "b"}, {"index.html", "{{href:a.css}}"}, {"a.css", "a"}});
    ASSERT_TRUE(site) << site.error().text;
    ASSERT_EQ(site->size(), 3u);
    const std::string css = "/a-" + vnk::pack::content_hash("a") + ".css";
    EXPECT_EQ((*site)[0].key, css);
    EXPECT_EQ((*site)[1].key, "/index.html");
    EXPECT_EQ((*site)[1].content, css);
    EXPECT_EQ((*site)[2].key, "/public/b.png");

    // A build without index.html is refused.
    EXPECT_FALSE(vnk::pack::build_site({{"a.css", "a"}}));
}

class packer_run_test : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps parallel test runs from sharing a root.
        m_root = fs::temp_directory_path() / ("vnk-pack-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_root / "dist" / "public");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void put(const fs::path& rel, const std::string& content) {
        fs::create_directories((m_root / rel).parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before run().
        std::ofstream(m_root / rel, std::ios::binary) << content;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int run(const std::string& args) {
        return std::system((std::string(VNK_ASSET_PACKER) + " " + args + " 2>/dev/null").c_str());
    }

    fs::path m_root;
};

TEST_F(packer_run_test, writes_site_and_table) {
    // The wasm header holds NUL bytes, so the length is given explicitly; it carries binary
    // content through the site files and the generated table.
    std::string wasm("\0asm\x01\x00\x00\x00", 8);
    put("dist/index.html", "<link href=\"{{href:x_bg.wasm}}\">");
    put("dist/x_bg.wasm", wasm);
    put("dist/public/p.png", "png");
    const fs::path site = m_root / "site";
    ASSERT_EQ(run("--input " + (m_root / "dist").string() + " --site " + site.string() + " --cpp " +
                  (m_root / "t.cpp").string()),
              0);
    const std::string wasm_name = "x-" + vnk::pack::content_hash(wasm) + "_bg.wasm";
    EXPECT_EQ(read(site / "index.html"), "<link href=\"/" + wasm_name + "\">");
    EXPECT_EQ(read(site / wasm_name), wasm);
    EXPECT_EQ(read(site / "public" / "p.png"), "png");
    const std::string table = read(m_root / "t.cpp");
    // The generated table holds each key as a quoted literal and defines embedded_assets().
    EXPECT_NE(table.find("\"/" + wasm_name + "\""), std::string::npos);
    EXPECT_NE(table.find("embedded_assets()"), std::string::npos);

    // A second run replaces the tree it wrote: the stale hashed name goes away.
    put("dist/x_bg.wasm", wasm + "more");
    // This run has no --cpp, so only the site is rewritten.
    ASSERT_EQ(run("--input " + (m_root / "dist").string() + " --site " + site.string()), 0);
    EXPECT_FALSE(fs::exists(site / wasm_name));
}

TEST_F(packer_run_test, refuses_bad_input_and_spares_foreign_folders) {
    put("dist/index.html", "{{href:nope.js}}");
    put("mine/keep.txt", "keep");
    // The page names a missing file, so the run must fail and leave the foreign folder as it was.
    EXPECT_NE(run("--input " + (m_root / "dist").string() + " --site " + (m_root / "mine").string()), 0);
    EXPECT_NE(run("--input " + (m_root / "absent").string() + " --cpp " + (m_root / "t.cpp").string()), 0);
    EXPECT_NE(run("--input " + (m_root / "dist").string()), 0);
    // None of the failed runs may have written the table.
    EXPECT_FALSE(fs::exists(m_root / "t.cpp"));

    put("dist/index.html", "ok");
    // A successful run into a folder that already holds other files must keep those files.
    ASSERT_EQ(run("--input " + (m_root / "dist").string() + " --site " + (m_root / "mine").string()), 0);
    EXPECT_EQ(read(m_root / "mine" / "keep.txt"), "keep");
}

}  // namespace
