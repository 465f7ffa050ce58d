#include "launcher/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "launcher/commands.hpp"
#include "launcher/conf.hpp"
#include "launcher/diag.hpp"
#include "launcher/download.hpp"
#include "launcher/install.hpp"
#include "model/model.hpp"
#include "platform/file.hpp"
#include "platform/sha256.hpp"

namespace vnk {

namespace fs = std::filesystem;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A server text becomes a file name only when it cannot reach outside the install directory.
result<void> check_name(const std::string& name) {
    if (is_plain_file_name(name)) return {};
    return make_error("unusable file name from the server: " + quoted(name));
}

// A downloaded file is used only when its content is the one the server announced.
result<void> check_digest(const fs::path& file, const VersionInfo& item) {
    auto digest = sha256_file(file);
    if (!digest)
        return make_error("cannot compute the digest of " + quoted(file.string()) + ": " +
                          digest.error().text);
    if (!equal_ignoring_case(*digest, item.sha256sum))
        return make_error("digest mismatch for " + quoted(file.string()) + ": " + *digest);
    return {};
}

std::string dir_error_text(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category()
               ? os_error_text(ec.value())
               : ec.message();
}

// The text after the last "/" of a link; all of it without one, empty when it ends in "/".
std::string last_segment(const std::string& link) {
    auto slash = link.rfind('/');
    return slash == std::string::npos ? link : link.substr(slash + 1);
}

// The run's state: the held Conf, the values fixed when the run began and the lock on
// the install directory once taken.
struct run {
    const event_sink& window;
    Conf& conf;
    const PlatformInfo server;
    const std::string entry_release;
    const std::string entry_patch;
    std::optional<file_lock> install_lock{};
};

constexpr const char* lock_file_name = "vnk_update.lock";

// Two launchers on one install directory must not update it together: one would move its
// extracted folder to `game` while the other still extracts into it. The lock is taken
// before the run's first change to the directory and held to its end, and it shuts out
// other processes too. A directory where not even the lock file can be made (missing, or
// not writable) is worked on unlocked, as nothing can be installed there anyway.
result<void> hold_install_dir(run& r) {
    if (r.install_lock) return {};
    auto taken = file_lock::try_take(fs::path(r.conf.path) / lock_file_name);
    if (!taken) {
        if (taken.error().kind != lock_failure::busy) return {};
        diag("Another update is running\n");
        return make_error("the install directory is locked by another update");
    }
    r.install_lock.emplace(std::move(*taken));
    // What a run stopped halfway left behind; now that no other run works here, ours
    // can go.
    remove_conf_leftovers(r.conf.path);
    remove_set_aside_games(r.conf.path);
    return {};
}

asio::awaitable<error> self_update(run& r) {
    diag("STATUS: Launcher is out of date. Updating... \n\n");
    const VersionInfo& launcher = r.server.launcher;
    const std::string name = last_segment(launcher.download_link);
    if (auto ok = check_name(name); !ok) co_return ok.error();
    const std::string installer = r.conf.path + std::string(1, fs::path::preferred_separator) + name;

    struct stat st {};
    const bool dir_found = ::stat(r.conf.path.c_str(), &st) == 0;
    if (dir_found) {
        diag("Launcher dir found... \n");
    } else {
        diag("Launcher must be updated but launcher dir was not found...\n");
        diag("Creating launcher dir...\n");
        std::error_code ec;
        fs::create_directories(r.conf.path, ec);
        if (ec) {
            const std::string text = dir_error_text(ec);
            diag("error create_dir_all  " + text + " \n\n");
            co_return make_error("error create_dir_all  " + text);
        }
    }

    if (auto held = hold_install_dir(r); !held) co_return held.error();
    auto downloaded = co_await download_file(r.window, "launcher", launcher.download_link, name, r.conf.path);
    if (!downloaded) co_return downloaded.error();
    if (auto ok = check_digest(installer, launcher); !ok) co_return ok.error();

    auto written = write_local_conf(clone_conf(r.conf));
    if (dir_found)
        diag("update: " + quoted(written ? *written : std::string()) + "\n");
    else if (!written)
        co_return written.error();

    diag("Ejecutar instalador\n");
    run_exe_and_exit(installer);
}

// Downloads a release or patch archive named by its version and checks its digest.
asio::awaitable<result<void>> fetch_archive(run& r, const char* label, const VersionInfo& item) {
    auto downloaded = co_await download_file(r.window, label, item.download_link, item.version, r.conf.path);
    if (!downloaded) co_return downloaded.error();
    co_return check_digest(fs::path(r.conf.path) / item.version, item);
}

// An archive already in place is used when its length and digest are the server's.
bool reusable_archive(const fs::path& archive, const VersionInfo& release) {
    std::error_code ec;
    if (!fs::exists(archive, ec)) return false;
    diag("file exists verifying...\n\n");
    auto size = get_file_size(archive);
    if (!size) return false;
    diag("file size is: " + std::to_string(*size) + "\n\n");
    auto expected = parse_file_size(release.file_size);
    if (!expected) return false;
    diag("file size should be: " + std::to_string(*expected) + "\n\n");
    if (*size != *expected || !check_digest(archive, release)) return false;
    diag("file ok not downloading...\n\n");
    return true;
}

// Both release roads end alike: the archive becomes `game`, then the version is recorded.
result<void> install_release(run& r, const VersionInfo& release, std::string_view done_line) {
    auto installed = install_game(r.window, r.conf.path, release.version, "release");
    if (!installed) return installed;
    diag(std::string(done_line));
    r.conf.release_version = release.version;
    return {};
}

asio::awaitable<result<void>> fresh_install(run& r) {
    const VersionInfo& release = r.server.release;
    diag("STATUS: Game is not installed! \n\n");
    diag(" Select instalation folder. \n\n");
    if (auto ok = check_name(release.version); !ok) co_return ok.error();

    std::error_code ec;
    fs::create_directories(r.conf.path, ec);
    if (ec) co_return make_error(dir_error_text(ec));
    if (auto held = hold_install_dir(r); !held) co_return held;

    diag("Updating local conf with release version " + quoted(release.version) + "\n");
    diag(" Preparing last release ... \n\n");
    if (!reusable_archive(fs::path(r.conf.path) / release.version, release)) {
        auto fetched = co_await fetch_archive(r, "release", release);
        if (!fetched) co_return fetched;
    }
    co_return install_release(r, release, " Game succesfully installed! \n\n");
}

asio::awaitable<result<void>> new_release(run& r) {
    const VersionInfo& release = r.server.release;
    diag("STATUS: There is a new release. Updating ... \n\n");
    if (auto ok = check_name(release.version); !ok) co_return ok;
    if (auto held = hold_install_dir(r); !held) co_return held;
    diag("Downloading last release ... \n\n");
    auto fetched = co_await fetch_archive(r, "release", release);
    if (!fetched) co_return fetched;
    co_return install_release(r, release, "Game succesfully updated!\n");
}

asio::awaitable<result<void>> new_patch(run& r) {
    const VersionInfo& patch = r.server.patch;
    diag("STATUS: There is a new patch. Updating ... \n\n");
    if (auto ok = check_name(patch.version); !ok) co_return ok;
    if (auto held = hold_install_dir(r); !held) co_return held;
    diag("Downloading last patch... \n\n");
    auto fetched = co_await fetch_archive(r, "patch", patch);
    if (!fetched) co_return fetched;
    auto extracted = decompress_file(r.window, r.conf.path, patch.version, "patch");
    if (!extracted) co_return extracted.error();
    diag("Game succesfully patched!\n");
    r.conf.patch_version = patch.version;
    co_return result<void>{};
}

// Ends the process, or returns why it could not finish.
error finish(run& r) {
    if (auto held = hold_install_dir(r); !held) return held.error();
    diag("Updating local conf! \n\n");
    // Without the record the next start would not know what is installed, and would
    // fetch it again; what is installed stays, and a rerun records it.
    if (auto written = write_local_conf(clone_conf(r.conf)); !written) return written.error();
    diag("STATUS: Everything updated! \n\n");
    emit(r.window, "get_button", "PLAY");
    emit(r.window, "get_download", false);
    restart_launcher();
    exit_app();
}

}  // namespace

result<std::uint64_t> get_file_size(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    off_t end = ::lseek(fd, 0, SEEK_END);
    int err = errno;
    ::close(fd);
    if (end < 0) return make_error(os_error_text(err));
    return static_cast<std::uint64_t>(end);
}

std::optional<std::uint64_t> parse_file_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

asio::awaitable<error> check_game_status(event_sink window, ConfState conf, ServerState server) {
    // Held for the whole run; a failed run releases ServerState, then ConfState.
    auto held = co_await lock_both(conf, server);
    if (!held.server->has_value()) co_return make_error("no server config");

    Conf& c = *held.conf;
    run r{window, c, **held.server, c.release_version, c.patch_version};
    const std::string local_launcher_version = c.launcher_version;
    const std::string updated_launcher_version = r.server.launcher.version;

    diag("Checking game status ... \n\n");
    diag("local_launcher_version " + local_launcher_version + " updated_launcher_version " +
         updated_launcher_version + "\n\n");

    if (local_launcher_version != updated_launcher_version) co_return co_await self_update(r);

    if (r.entry_release.empty()) {
        if (auto ok = co_await fresh_install(r); !ok) co_return ok.error();
    } else if (r.entry_release != r.server.release.version) {
        if (auto ok = co_await new_release(r); !ok) co_return ok.error();
    }
    if (r.entry_patch != r.server.patch.version) {
        if (auto ok = co_await new_patch(r); !ok) co_return ok.error();
    }
    co_return finish(r);
}

asio::awaitable<std::string> download_file_new(event_sink window, ConfState conf, ServerState server) {
    // Only a failure comes back; its reason is not passed on.
    (void)co_await check_game_status(std::move(window), std::move(conf), std::move(server));
    co_return "Error";
}

}  // namespace vnk
