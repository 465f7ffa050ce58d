#include "launcher/install.hpp"

#include <filesystem>
#include <system_error>

#include "launcher/diag.hpp"
#include "launcher/download.hpp"
#include "launcher/unzip.hpp"
#include "model/model.hpp"

namespace vnk {

namespace fs = std::filesystem;

namespace {

// `base`, or `base` with a number added, whichever names nothing yet; empty when all
// are taken. A folder found under such a name may be the user's own and is left alone.
fs::path unused_name(const fs::path& base) {
    std::error_code ec;
    for (int n = 0; n < 1000; ++n) {
        fs::path candidate = base;
        if (n > 0) {
            candidate += ".";
            candidate += std::to_string(n);
        }
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    return {};
}

}  // namespace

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
    const bool extracted = VNK_TRY(decompress_file(window, install_path, name, flavor));
    if (!extracted) {
        diag("error decompressing\n\n");
        return {};
    }

    const fs::path install(install_path);
    const fs::path source = install / ("Vornakeep-" + name);
    const fs::path game = install / "game";
    std::error_code ec;

    // The old game only steps aside here; it is removed once the new one is in place,
    // so that a release that cannot take its place never leaves the player without one.
    diag("removing old game..." + vnk::quoted(game.string()) + "\n\n");
    fs::path aside;
    bool set_aside = false;
    if (fs::exists(fs::symlink_status(game, ec))) {
        aside = unused_name(install / "game.old");
        if (!aside.empty()) {
            fs::rename(game, aside, ec);
            set_aside = !ec;
        }
    }
    diag(set_aside ? "old game removed\n" : "error removing old game\n");

    diag("renaming ..." + vnk::quoted(source.string()) + "->" + vnk::quoted(game.string()) + "\n\n");
    std::error_code rename_ec;
    fs::rename(source, game, rename_ec);
    std::string failure;
    if (!rename_ec) {
        diag("renamed ok\n");
        if (set_aside) fs::remove_all(aside, ec);
    } else {
        diag("error renaming\n");
        failure = "cannot move " + source.string() + " to " + game.string() + ": " + rename_ec.message();
        if (set_aside) {
            fs::rename(aside, game, ec);
            if (ec) failure += "; the previous game stays in " + aside.string();
        }
    }

    const fs::path archive = install / name;
    diag("removing zip..." + vnk::quoted(archive.string()) + "\n\n");
    const bool removed = fs::remove(archive, ec) && !ec;
    diag(removed ? "zip removed\n" : "error removing zip\n");

    if (!failure.empty()) return make_error(failure);
    return {};
}

}  // namespace vnk
