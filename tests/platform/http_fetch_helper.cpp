// Fetches one URL with the launcher's HTTP client and prints the body, or the error on
// standard error with exit code 1. Tests run it under an environment of their own: GIO
// reads its proxy settings once per process.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdio>

#include "platform/http.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    asio::io_context ioc;
    auto code = asio::co_spawn(
        ioc,
        [url = std::string(argv[1])]() -> asio::awaitable<int> {
            vnk::result<std::string> text = vnk::make_error("no response");
            auto response = co_await vnk::http_get(url);
            if (response)
                text = co_await response->text();
            else
                text = response.error();
            if (!text) {
                std::fprintf(stderr, "%s\n", text.error().text.c_str());
                co_return 1;
            }
            std::printf("%s\n", text->c_str());
            co_return 0;
        },
        asio::use_future);
    ioc.run();
    return code.get();
}
