#include "launcher/install.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "launcher/diag.hpp"
#include "launcher/download.hpp"
#include "launcher/unzip.hpp"
#include "model/model.hpp"
#include "platform/file.hpp"

namespace vnk {

namespace fs = std::filesystem;

namespace {

// The old game's name while the new one takes its place. It says that it is ours, so
// that a later run may remove it when this one was stopped before it could.
constexpr std::string_view set_aside_prefix = "vnk-old-game-";

bool is_set_aside_name(std::string_view name) {
    if (!name.starts_with(set_aside_prefix)) return false;
    name.remove_prefix(set_aside_prefix.size());
    return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

void remove_set_aside_games(const std::string& install_path) {
    std::error_code ec;
    for (fs::directory_iterator it(install_path, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_set_aside_name(it->path().filename().string())) continue;
        std::error_code ignored;  // one that cannot go now is tried again by the next run
        fs::remove_all(it->path(), ignored);
    }
}

result<bool> decompress_file(const event_sink& window, const std::string& install_path, const std::string& name,
                             const std::string& flavor) {
    diag("Updating: " + flavor + "\n\n");
    if (!is_plain_file_name(name)) return make_error("unusable archive name " + vnk::quoted(name));

    const fs::path install(install_path);
    fs::path dest_path;
    if (flavor == "release") {
        dest_path = install;
    } else if (flavor == "patch") {
        // Inside the install directory but outside `game`, so that a later release
        // replacing `game` keeps an applied patch.
        dest_path = install / "testing_chunks" / "Content" / "Paks";
    } else {
        diag("Flavor error\n");
        return false;
    }

    // A folder that cannot be made shows up as a failed write of the extraction.
    std::error_code ignored;
    fs::create_directories(dest_path, ignored);

    diag("decompress dest_path " + vnk::quoted(dest_path.string()) + "\n");
    diag("decompress flavor " + flavor + "\n");
    diag("decompress install_path " + install_path + "\n");
    diag("decompress name " + name + "\n");

    emit(window, "get_download", false);
    emit(window, "get_prog_text", "INSTALLING");
    emit(window, "playbtn", true);
    VNK_TRY(unzip(install / name, dest_path, window));
    emit(window, "get_prog_text", "");
    emit(window, "playbtn", false);
    return true;
}

result<void> install_game(const event_sink& window, const std::string& install_path, const std::string& name,
                          const std::string& flavor) {
    const fs::path install(install_path);
    const fs::path source = install / ("Vornakeep-" + name);
    if (flavor == "release" && is_plain_file_name(name)) {
        // Whatever an earlier, failed run left under the release's folder name must not
        // pass for this release: only what this extraction makes may become the game.
        remove_set_aside_games(install_path);
        std::error_code ec;
        fs::remove_all(source, ec);
        if (ec) return make_error("cannot clear " + source.string() + ": " + ec.message());
    }

    const bool extracted = VNK_TRY(decompress_file(window, install_path, name, flavor));
    if (!extracted) {
        diag("error decompressing\n\n");
        return {};
    }

    const fs::path game = install / "game";
    std::error_code ec;
    const bool source_is_folder = fs::symlink_status(source, ec).type() == fs::file_type::directory;

    // The old game only steps aside here; it is removed once the new one is in place,
    // so that a release that cannot take its place never leaves the player without one.
    diag("removing old game..." + vnk::quoted(game.string()) + "\n\n");
    fs::path aside;
    if (source_is_folder && fs::exists(fs::symlink_status(game, ec))) {
        aside = install / (std::string(set_aside_prefix) + random_hex());
        fs::rename(game, aside, ec);
        if (ec) aside.clear();
    }
    // Without a set-aside game nothing will be removed: there is none, it cannot be
    // moved, or there is nothing to take its place.
    if (aside.empty()) diag("error removing old game\n");

    diag("renaming ..." + vnk::quoted(source.string()) + "->" + vnk::quoted(game.string()) + "\n\n");
    std::string failure;
    if (!source_is_folder) {
        failure = "the archive made no folder " + source.string();
    } else if (fs::rename(source, game, ec); ec) {
        failure = "cannot move " + source.string() + " to " + game.string() + ": " + ec.message();
    }
    diag(failure.empty() ? "renamed ok\n" : "error renaming\n");

    if (!aside.empty() && failure.empty()) {
        fs::remove_all(aside, ec);
        diag(ec ? "error removing old game\n" : "old game removed\n");
    } else if (!aside.empty()) {
        fs::rename(aside, game, ec);
        if (ec) failure += "; the previous game stays in " + aside.string();
        diag("error removing old game\n");
    }

    const fs::path archive = install / name;
    diag("removing zip..." + vnk::quoted(archive.string()) + "\n\n");
    const bool removed = fs::remove(archive, ec) && !ec;
    diag(removed ? "zip removed\n" : "error removing zip\n");

    if (!failure.empty()) return make_error(failure);
    return {};
}

}  // namespace vnk
