#pragma once

// A loopback HTTP(S) server for tests: it binds 127.0.0.1 on a free port, records the
// headers of every request and serves canned answers, redirects, bodies in a charset,
// and slow or cut bodies. Add routes first, then call start(); the destructor stops it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace vnk::test {

struct recorded_request {
    std::string method;
    std::string target;   // the request line's target as received
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
};

enum class server_tls { off, self_signed };

class test_server {
public:
    explicit test_server(server_tls tls = server_tls::off);
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port><path>" (or https).
    std::string url(const std::string& path) const;

    // Full access for routes the helpers below do not cover.
    httplib::Server& raw() { return *m_server; }

    // Answers GET `path` with the status, body and Content-Type.
    void serve(const std::string& path, int status, std::string body,
               std::string content_type = "application/json");
    // `hops` redirects from `path` ("<path>/1", "<path>/2", ...) ending in `target`.
    void redirect_chain(const std::string& path, int hops, const std::string& target);
    // Announces the whole of `body`, sends its first `sent` bytes and drops the connection.
    void serve_cut(const std::string& path, std::string body, std::size_t sent);
    // Sends `total` bytes of a repeating pattern in pieces of `piece` bytes, counting
    // what it has written in bytes_written().
    void serve_pattern(const std::string& path, std::uint64_t total, std::size_t piece = 64 * 1024);
    // Sends the head with a Content-Length and then nothing until the server stops.
    void serve_silent_body(const std::string& path, std::uint64_t announced);

    void start();

    std::vector<recorded_request> requests() const;
    std::uint64_t bytes_written() const { return m_written.load(); }

    // The byte at offset `i` of serve_pattern's body.
    static char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + i % 23); }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_tls = false;
    mutable std::mutex m_m;
    std::vector<recorded_request> m_requests;
    std::atomic<std::uint64_t> m_written{0};
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
};

// "/<i>", a path for the i-th case of a table.
inline std::string route(std::size_t i) {
    std::string path = "/";
    path += std::to_string(i);
    return path;
}

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int unused_port();

}  // namespace vnk::test
