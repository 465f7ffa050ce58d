/*
 * Streams one HTTP(S) response body into a file while sending progress events through the sink.
 * `download_file` checks the status, makes the directory and opens the file, then hands the body
 * to `receive_body` through a chunk source reading the same response. `receive_body` writes each
 * chunk and compares the byte count with the announced length; `download_file` closes the file
 * whatever that outcome is.
 */
#include "launcher/download.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "launcher/diag.hpp"
#include "model/model.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"

namespace vnk {

namespace {

void send_chunk_progress(const event_sink& window) { emit(window, "get_prog_text", json("DOWNLOADING")); }

}  // namespace

std::uint64_t download_percentage(double received, std::uint64_t announced) {
    double value = (received / static_cast<double>(announced)) * 100.0;
    // The negated test also sends NaN to 0, which a plain "value <= 0" test would let through.
    if (!(value > 0.0)) return 0;
    // Converting a double at or above 2^64 to uint64_t is undefined, so such values are clamped
    // first; 512 of 2048 bytes gives 0.25 * 100 = 25.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

bool is_plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

asio::awaitable<result<void>> receive_body(const event_sink& window, std::FILE* file,
                                           std::optional<std::uint64_t> announced, chunk_source next) {
    if (!announced) co_return make_error("the response announces no length");
    // A zero length succeeds at once without reading the body, and keeps the division in
    // download_percentage from seeing zero.
    if (*announced == 0) {
        diag("Size error ... \n\n");
        diag("File downloaded successfully. \n\n");
        co_return result<void>{};
    }

    double received_bytes = 0.0;
    std::uint64_t received_total = 0;
    // An empty optional ends the body; an item holding an error means the transfer broke.
    while (auto item = co_await next()) {
        if (!*item) {
            // The transfer broke: the file is short, which must not pass as success.
            diag("Error downloading chunks \n\n");
            co_return make_error("download broken off: " + item->error().text);
        }
        std::string_view chunk = **item;
        received_bytes += static_cast<double>(chunk.size());
        // The integer count gives an exact completeness check; the double only feeds the
        // percentage.
        received_total += chunk.size();
        std::uint64_t percentage = download_percentage(received_bytes, *announced);
        send_chunk_progress(window);
        emit(window, "prog", json(percentage));
        // The stream is unbuffered, so fwrite repeats partial writes and reports failure here.
        if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
            std::string reason = std::strerror(errno);
            diag("Error writing file: " + reason + " \n\n");
            co_return make_error("cannot write the file: " + reason);
        }
        send_chunk_progress(window);
        emit(window, "playbtn", json(true));
    }
    // Only a short body fails; more bytes than announced pass, with percentages above 100.
    if (received_total < *announced) {
        diag("Download incomplete: " + std::to_string(received_total) + " of " + std::to_string(*announced) +
             " bytes \n\n");
        co_return make_error("the body ended before the announced length");
    }
    diag("File downloaded successfully. \n\n");
    co_return result<void>{};
}

asio::awaitable<result<void>> download_file(event_sink window, std::string label, std::string link,
                                            std::string file_name, std::string directory) {
    diag("* Donloading:" + vnk::quoted(label) + " \n\n");
    diag("* Download link: " + vnk::quoted(link) + " \n\n");
    diag("* Version: " + vnk::quoted(file_name) + " \n\n");
    diag("* Path: " + vnk::quoted(directory) + " \n\n");
    emit(window, "get_download", json(true));

    auto response = co_await http_get(link);
    if (!response) {
        diag("Error requesting url: " + vnk::quoted(link) + " \n\n");
        co_return make_error("Error requesting url: " + vnk::quoted(link));
    }
    long status = response->status();
    if (status < 200 || status > 299) {
        diag("Request failed with status code: " + std::to_string(status) + " \n\n");
        co_return make_error("Request failed with status code: " + std::to_string(status));
    }

    diag("create_dir_all " + directory + "\n");
    std::error_code ec;
    // A directory that cannot be made is only printed; the open below then fails with its own
    // reason.
    std::filesystem::create_directories(directory, ec);
    if (ec) diag("   Couldnt create dir. " + ec.message() + " \n\n");
    else diag("   Created dir on path: " + vnk::quoted(directory) + " \n\n");

    // Checked before the join, so the joined path names an entry directly inside `directory`.
    if (!is_plain_file_name(file_name)) co_return make_error("not a plain file name: " + vnk::quoted(file_name));

    auto target = std::filesystem::path(directory) / file_name;
    file_handle file(std::fopen(target.c_str(), "wb"));
    if (!file) {
        std::string reason = std::strerror(errno);
        diag("Error creating file: " + reason + " \n\n");
        co_return make_error("Error creating file: " + reason);
    }
    diag("Creating file ... \n\n");
    // setvbuf must come before any other operation on the stream, so it directly follows the open.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    auto outcome = co_await receive_body(window, file.get(), response->content_length(),
                                         [&response]() { return response->next_chunk(); });
    // release hands the stream to fclose so the handle does not close it again; a close failure
    // only replaces a successful outcome, never an earlier error.
    if (std::fclose(file.release()) != 0 && outcome)
        co_return make_error(std::string("cannot close the file: ") + std::strerror(errno));
    co_return outcome;
}

}  // namespace vnk
