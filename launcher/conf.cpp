/*
 * Finds the install directories in the installer's registry key, and loads, repairs and rewrites
 * the local configuration file vnk_conf.json. `start_conf_task` runs `load_local_conf` as a task
 * of its own, which holds the ConfState lock for the whole load, so other holders of that lock
 * only see the finished result. `write_local_conf` and the load's repair both write through
 * `replace_file`, whose leftovers `remove_conf_leftovers` clears. Each step prints its outcome as
 * a diagnostic line.
 */
#include "launcher/conf.hpp"

#include <filesystem>
#include <source_location>

#include "launcher/diag.hpp"
#include "platform/file.hpp"
#include "platform/registry.hpp"
#include "platform/utf8.hpp"

#ifndef VNK_UPDATE_HOST
#error "VNK_UPDATE_HOST must name the update server's host"
#endif

namespace vnk {

namespace fs = std::filesystem;

namespace {

constexpr const char* conf_file_name = "vnk_conf.json";

result<std::string> read_conf_text(const fs::path& path) {
    auto text = read_file(path);
    // A read failure passes through as it is; text that was read but is not valid UTF-8 is refused
    // before any parsing.
    if (!text) return text;
    if (!is_valid_utf8(*text)) return make_error("stream did not contain valid UTF-8");
    return text;
}

// The debug text of a registry read's outcome.
std::string dump_outcome(const result<std::string>& r) {
    return r ? "Ok(" + vnk::quoted(*r) + ")" : "Err(" + vnk::quoted(r.error().text) + ")";
}

}  // namespace

std::string default_update_url() { return std::string("https://") + VNK_UPDATE_HOST + "/launcher"; }

Conf default_conf(const std::string& dir, const std::string& version) {
    return Conf{
        .url = default_update_url(),
        .path = dir,
        .release_version = "",
        .patch_version = "",
        .launcher_version = version,
        .system = "windows",
        .name = "Vornakeep",
    };
}

std::pair<std::string, std::string> read_install_dirs() {
    auto key = registry_key::open_local_machine(install_key);
    if (!key) diag("Error getting registry keys " + key.error().text + "\n");
    // A key that failed to open turns every read into that failure, so both directories fall back
    // to c:\vnk.
    auto read = [&](const char* name) -> result<std::string> {
        if (!key) return key.error();
        return key->read_string(name);
    };
    auto launcher_dir = read(launcher_dir_value).value_or(fallback_dir);
    auto game_dir = read(game_dir_value).value_or(fallback_dir);
    // The values are read once more here, only for printing.
    diag("Install registry key: " + dump_outcome(read(launcher_dir_value)) + "\n");
    diag("Install registry key: " + dump_outcome(read(game_dir_value)) + "\n");
    if (key) key->close();
    return {std::move(launcher_dir), std::move(game_dir)};
}

join_handle start_conf_task(runtime& rt, ConfState conf, std::string dir, std::string version) {
    diag("----------- Loading local config ... ---------- \n\n");
    diag("version: " + vnk::quoted(version) + "\n");
    return rt.spawn_joinable(load_local_conf(std::move(dir), std::move(version), std::move(conf)));
}

asio::awaitable<void> load_local_conf(std::string dir, std::string version, ConfState conf) {
    auto state = co_await conf.lock();

    const auto file = (fs::path(dir) / conf_file_name).string();
    Conf loaded;
    // A missing or unreadable file is not an error: the defaults take its place, with `dir` as the
    // install path.
    if (auto text = read_conf_text(file); !text) {
        diag("Error loading local configuration " + text.error().text + " " + vnk::quoted(file) + "\n\n");
        loaded = default_conf(dir, version);
    } else if (auto parsed = parse_conf(*text); !parsed) {
        const auto here = std::source_location::current();
        diag("Installer path error..." + dump_reader_error(parsed.error()) + "\n");
        diag(parsed.error().text + " at launcher/conf.cpp:" + std::to_string(here.line()) + "\n");
        // A file that does not parse leaves the state as it was and skips the installer removal
        // and the rewrite below.
        co_return;
    } else {
        loaded = std::move(*parsed);
    }

    // Built as text: a leftover installer is named by the running version, in the
    // configuration's directory.
    const auto installer = loaded.path + static_cast<char>(fs::path::preferred_separator) + version + ".exe";
    diag("Installer path: " + vnk::quoted(installer) + "\n");
    // With path c:\vnk and version 0.0.4 on Windows this is c:\vnk\0.0.4.exe; when there is no
    // such file, the failed removal is only printed.
    if (auto removed = remove_file(installer); removed) {
        diag("Launcher installer removed\n");
    } else {
        diag("Couldnt remove launcher installer " + removed.error().text + "\n");
    }

    // The file's own value is always replaced by the running version.
    loaded.launcher_version = version;
    diag("Local config:\n " + dump_conf(loaded, dump_style::multi_line) + " \n\n");

    const bool system_was_empty = loaded.system.empty();
    // Only an empty system leads to the rewrite; any other value is kept as the file has it.
    if (system_was_empty) {
        loaded.system = "windows";
        diag("Os detected: " + dump_conf(*state) + " \n\n");
    }

    *state = std::move(loaded);

    if (system_was_empty) {
        diag("Updating OS info: " + dump_conf(*state) + " \n\n");
        const auto written =
            replace_file(fs::path(state->path) / conf_file_name, conf_to_pretty_json(*state));
        if (!written) {
            // The stage tells whether the new file could not be made or could not be filled.
            const char* what = written.error().stage == replace_stage::create ? "Error creating json file"
                                                                              : "Error writting json file";
            diag(std::string(what) + " " + written.error().text + "\n");
        }
    }
}

result<std::string> write_local_conf(Conf conf) {
    diag("UPDATING LOCAL CONF " + dump_conf(conf) + "\n");
    auto text = conf_to_pretty_json(conf);
    const auto target = fs::path(conf.path) / conf_file_name;
    diag("conf path " + vnk::quoted(target.string()) + "\n");
    // The old file stays whole until the new text is entirely on disk.
    const auto written = replace_file(target, text);
    // A failure to create the new file returns before the "Updating local conf" line; a later
    // write failure prints that line first.
    if (!written && written.error().stage == replace_stage::create) {
        diag("Error al crear el archivo JSON\n");
        return make_error("cannot create " + target.string() + ": " + written.error().text);
    }
    diag("Updating local conf: " + dump_conf(conf) + "\n");
    if (!written) {
        diag("Error writting json file " + written.error().text + "\n");
        return make_error("cannot write " + target.string() + ": " + written.error().text);
    }
    // The returned text is exactly what was written to disk.
    return text;
}

void remove_conf_leftovers(const std::string& dir) {
    remove_replace_leftovers(fs::path(dir) / conf_file_name);
}

}  // namespace vnk
