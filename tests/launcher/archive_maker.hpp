#pragma once

// Helpers for tests that need real ZIP archives: a temporary folder, archives written
// by libzip, Python's zipfile or Info-ZIP, byte patches for damaged archives, and a
// sink that records events.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>
#include <zip.h>

#include "launcher/events.hpp"

namespace vnk::testing {

namespace fs = std::filesystem;

class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "vnk-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string data(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

inline void write_file(const fs::path& path, std::string_view data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

enum class method { deflate, store };

struct zip_item {
    std::string name;  // ending in "/" makes a folder entry
    std::string data;
    method how = method::deflate;
};

// Writes the archive with libzip; names go in as they are (no flag for plain ASCII).
inline void make_zip(const fs::path& path, const std::vector<zip_item>& items) {
    fs::create_directories(path.parent_path());
    if (items.empty()) {
        // libzip writes no file for an archive without entries: the bare end record.
        write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr) << "zip_open " << code;
    for (const auto& item : items) {
        if (!item.name.empty() && item.name.back() == '/') {
            ASSERT_GE(zip_dir_add(za, item.name.c_str(), 0), 0) << zip_strerror(za);
            continue;
        }
        zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t index = zip_file_add(za, item.name.c_str(), src, 0);
        ASSERT_GE(index, 0) << item.name << ": " << zip_strerror(za);
        const zip_int32_t cm = item.how == method::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), cm, 1), 0);
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Replaces every occurrence of `from` by `to` (same length) in the file's bytes, so
// that a name or a header can be damaged in both of its copies.
inline void patch_bytes(const fs::path& path, std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = read_file(path);
    std::size_t at = 0;
    int hits = 0;
    while ((at = bytes.find(from, at)) != std::string::npos) {
        bytes.replace(at, from.size(), to);
        at += to.size();
        ++hits;
    }
    ASSERT_GT(hits, 0) << "nothing to patch";
    write_file(path, bytes);
}

// Runs a shell command in the test's folder; the tools come from the setup script.
inline void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Runs a Python script, for archives libzip does not write (ZIP64, bzip2, UTF-8 flag).
inline void python(const fs::path& dir, const std::string& script) {
    write_file(dir / "make.py", script);
    // Debian's interpreter when it is there: version-manager shims cost a second a call.
    run("cd '" + dir.string() + "' && py=/usr/bin/python3 && { [ -x $py ] || py=python3; } && $py make.py");
    fs::remove(dir / "make.py");
}

// Data that deflate does not shrink to nothing, so reads are real work.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

struct event_log {
    std::vector<std::pair<std::string, json>> events;

    event_sink sink() {
        return [this](std::string_view name, const json& payload) { events.emplace_back(name, payload); };
    }

    std::vector<unsigned> progress() const {
        std::vector<unsigned> out;
        for (const auto& [name, payload] : events)
            if (name == "prog") out.push_back(payload.get<unsigned>());
        return out;
    }
};

// Every path under the folder, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vnk::testing
