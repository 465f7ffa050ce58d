#pragma once

// Fixtures for tests of process control: a scratch folder, a record file that started
// programs write to, and a private desktop setup with a default application.
//
// The desktop setup for tests that open files: a default application for Windows
// executables (and for untyped files) whose command appends the opened path and its
// blocked-signal mask to a record file. Call `activate` in the process that opens,
// before its first GIO call: GIO reads these directories once.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vnk::test {

// A fresh folder under the system's temporary directory, removed with its content.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vnk-proc-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        m_path = pattern;
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The text of a file once it holds `lines` complete lines; what it holds after about ten
// seconds otherwise. Started programs run on their own, so their record comes later.
inline std::string wait_for_lines(const std::filesystem::path& file, std::size_t lines = 1) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

// For helper programs: appends one line on how this program was started to the file
// named by $VNK_HELPER_RECORD. False when there is nowhere to write.
inline bool record_start(int argc) {
    const char* record = std::getenv("VNK_HELPER_RECORD");
    if (!record) return false;
    std::string blocked = "?";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(line.find_first_not_of(" \t", 7));
    const char* marker = std::getenv("VNK_HELPER_MARKER");
    std::ofstream out(record, std::ios::app);
    out << "argc=" << argc << " cwd=" << std::filesystem::current_path().string() << " sigblk=" << blocked
        << " marker=" << (marker ? marker : "") << "\n";
    return bool(out);
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class default_app {
public:
    explicit default_app(const std::filesystem::path& root)
        : m_data(root / "data"), m_config(root / "config"), m_record(root / "opened.txt") {
        namespace fs = std::filesystem;
        fs::create_directories(m_data / "applications");
        fs::create_directories(m_config);
        auto opener = root / "opener.sh";
        std::ofstream(opener) << "#!/bin/sh\n"
                              << "printf '%s %s\\n' \"$1\" \"$(sed -n 's/^SigBlk:[[:space:]]*//p' "
                                 "/proc/$$/status)\" >> '"
                              << m_record.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        std::ofstream(m_data / "applications" / "vnk-test-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n"
            << "Exec=" << opener.string() << " %f\n"
            << "MimeType=application/x-ms-dos-executable;application/octet-stream;\n";
        std::ofstream(m_config / "mimeapps.list")
            << "[Default Applications]\n"
            << "application/x-ms-dos-executable=vnk-test-opener.desktop\n"
            << "application/octet-stream=vnk-test-opener.desktop\n";
    }

    void activate() const {
        ::setenv("XDG_DATA_HOME", m_data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    }

    const std::filesystem::path& record() const { return m_record; }

private:
    std::filesystem::path m_data;
    std::filesystem::path m_config;
    std::filesystem::path m_record;
};

}  // namespace vnk::test
