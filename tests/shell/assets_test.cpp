/*
 * Checks the embedded asset table against the fixture site on disk. It also checks how find_asset
 * falls back to a page for a path, how asset_bytes decompresses a Brotli entry and checks it
 * against the recorded size, how content_type picks a type from the content before the extension,
 * and how request_path strips the query and fragment and percent-decodes a path.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using vnk::asset_entry;
using vnk::shell::find_asset;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(assets_test, every_key_yields_the_bytes_of_its_file) {
    const fs::path site = VNK_FIXTURE_SITE;
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(site)) {
        if (e.is_regular_file() && e.path().filename() != ".vnk-site") {
            // A key is "/" plus the path relative to the site, with forward slashes. The .vnk-site
            // marker file is not an asset.
            on_disk.insert((fs::path("/") / fs::relative(e.path(), site)).generic_string());
        }
    }
    std::set<std::string> keys;
    for (const auto& entry : vnk::embedded_assets()) {
        SCOPED_TRACE(std::string(entry.key));
        keys.insert(std::string(entry.key));
        auto bytes = vnk::shell::asset_bytes(entry);
        ASSERT_TRUE(bytes) << bytes.error().text;
        // Dropping the leading '/' lets the key join onto the site folder.
        EXPECT_EQ(*bytes, read(site / std::string(entry.key.substr(1))));
        // The lookup must return the entry's own address in the table, not a copy.
        EXPECT_EQ(find_asset(vnk::embedded_assets(), entry.key), &entry);
    }
    // Set equality fails both on an asset the table lacks and on a key with no file behind it.
    EXPECT_EQ(keys, on_disk);
    EXPECT_TRUE(keys.count("/public/noext"));  // a binary of all 256 byte values survives the table
}

TEST(assets_test, paths_fall_back_to_the_page) {
    auto table = vnk::embedded_assets();
    struct {
        std::string path, key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index", "/index.html"},
        {"/missing.js", "/index.html"},
        {"/public", "/index.html"},
        {"/public/about", "/public/about.html"},
        {"/public/docs", "/public/docs/index.html"},
        {"/public/docs/", "/public/docs/index.html"},
        {"/public/logo.svg", "/public/logo.svg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const asset_entry* e = find_asset(table, c.path);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->key, c.key);
    }
    // An empty table has nothing to fall back to.
    EXPECT_EQ(find_asset({}, "/"), nullptr);
}

TEST(assets_test, broken_stream_is_an_error) {
    // The fields are the key, the compressed bytes and the decompressed size.
    asset_entry bad{"/x.js", "not brotli at all", 10};
    EXPECT_FALSE(vnk::shell::asset_bytes(bad));
    // A stream that is whole but longer than the recorded size is refused too.
    const asset_entry& good = *find_asset(vnk::embedded_assets(), "/public/noext");
    // The stream decompresses to one byte more than the recorded size, and that must count as an
    // error.
    asset_entry short_size{good.key, good.brotli, good.size - 1};
    EXPECT_FALSE(vnk::shell::asset_bytes(short_size));
}

TEST(assets_test, content_types_from_content_then_extension) {
    const fs::path site = VNK_FIXTURE_SITE;
    struct {
        std::string key;
        std::string content;
        std::string type;
    } cases[] = {
        {"/index.html", "<!doctype html>", "text/html"},
        {"/a.js", "export {}", "text/javascript"},
        {"/a.css", "body{}", "text/css"},
        {"/m_bg.wasm", read(site / "public" / "c.bmp"), "image/bmp"},  // the content wins
        {"/blob", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
        {"/public/logo.svg", "<svg/>", "image/svg+xml"},
        {"/public/a.png", read(site / "public" / "a.png"), "image/png"},
        {"/public/b", read(site / "public" / "b.webp"), "image/webp"},
        {"/public/c.bmp", "", "image/bmp"},
        {"/public/x.WEBP", "", "image/webp"},
        {"/unknown", "text", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(vnk::shell::content_type(c.key, c.content), c.type);
    }
}

TEST(assets_test, request_paths_lose_query_and_escapes) {
    struct {
        std::string in, out;
    } cases[] = {
        {"/index.html?case=a", "/index.html"},
        {"/a%20b.png#x", "/a b.png"},
        {"/bad%zz", "/bad%zz"},
        {"/end%4", "/end%4"},
        {"/%41", "/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vnk::shell::request_path(c.in), c.out);
    }
}

}  // namespace
