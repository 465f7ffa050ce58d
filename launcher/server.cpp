/*
 * Fetches the version answer from the configured URL, parses it and stores its `win` part in
 * ServerState, logging each step. fetch_server_data works under both locks; request_server_data
 * runs it as a separate task so a thrown exception becomes an error result; retry_request repeats
 * that up to three times.
 */
#include "launcher/server.hpp"

#include <exception>
#include <string>
#include <thread>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "launcher/diag.hpp"
#include "launcher/runtime.hpp"
#include "model/model.hpp"

namespace vnk {

namespace {

std::string dump_outcome(const result<void>& r) {
    // Renders an outcome for the log: success as Ok(()), an error as Err with its text quoted.
    return r ? "Ok(())" : "Err(" + vnk::quoted(r.error().text) + ")";
}

}  // namespace

http_options version_request_options() {
    http_options options;
    options.stall_timeout = std::chrono::seconds(60);
    return options;
}

asio::awaitable<result<void>> fetch_server_data(ServerState server, ConfState conf) {
    // Both locks stay held through request and parse, so other tasks on either state wait until
    // this run ends.
    auto held = co_await lock_both(conf, server);
    std::string url = held.conf->url;
    diag("Requesting server data from: " + url + " \n\n");

    auto response = co_await http_get(url, version_request_options());
    if (!response) {
        diag("Error sending request: " + response.error().text + " \n. Couldnt get game info.\n\n");
        co_return response.error();
    }
    // Whatever the status code: the body decides.
    diag("Server response OK!  \n\n");

    std::string body;
    auto text = co_await response->text();
    if (text) {
        body = std::move(*text);
        diag("server response: " + vnk::quoted(body) + ". \n\n");
    } else {
        diag("Error getting response text " + text.error().text + " \n.\n");
        // An unreadable body leaves its error text as the body, so the parser still runs and its
        // verdict decides the outcome.
        body = text.error().text;
    }

    auto parsed = parse_game_info(body);
    diag("Parsed server response: " + dump_read_result(parsed, dump_style::multi_line) + " \n\n");
    // A parse failure returns before the assignment, leaving the previous ServerState value in
    // place.
    if (!parsed) co_return make_error(parsed.error().text);

    *held.server = std::move(parsed->win);
    diag("Filtered server data: " + dump_platform_info(*held.server, dump_style::multi_line) + "\n\n");
    diag("------------ Launcher ready!   ----------- \n\n");
    co_return result<void>{};
}

asio::awaitable<result<void>> request_server_data(ConfState conf, ServerState server) {
    diag("Requesting server data from the native side\n\n");
    auto executor = co_await asio::this_coro::executor;
    // as_tuple hands back the child's exception as a value instead of rethrowing it, so it can be
    // logged and returned.
    auto [e, outcome] = co_await asio::co_spawn(executor, fetch_server_data(server, conf),
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (e) {
        std::string reason = detail::exception_text(e);
        diag("ERROR: " + reason + "\n");
        co_return make_error(std::move(reason));
    }
    diag("inner_result " + dump_outcome(outcome) + "\n");
    co_return outcome;
}

asio::awaitable<void> retry_request(event_sink window, ConfState conf, ServerState server,
                                    std::chrono::milliseconds pause) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Attempts left after this one: 2 after the first failure, 0 after the third.
        int remaining = 3 - attempt;
        if (co_await request_server_data(conf, server)) {
            diag("Server data on retry ok...\n");
            co_return;
        }
        diag("Server unreachable retrying. Retrying attempts: " + std::to_string(remaining) + "\n");
        emit(window, "retry", json("Connection error... Retrying attempts: " + std::to_string(remaining)));
        // Blocks this worker on purpose; no lock is held here.
        std::this_thread::sleep_for(pause);
    }
    // Sent only once all three attempts failed; a success returns earlier.
    emit(window, "retry", json("Connection error. Try again later!"));
}

}  // namespace vnk
