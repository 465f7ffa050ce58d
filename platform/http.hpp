#pragma once

// HTTP GET for the version request and the downloads.
//
// Every call makes its own client: nothing (connection, cookie, cache) is shared between
// requests. The request is HTTP/1.1 with exactly the headers Host and `Accept: */*`;
// TLS is verified against the system trust store with host-name checks; redirects are
// followed up to nine in a row and the tenth fails the request; each hop, a redirect
// included, takes the proxy that its own URL calls for (see `proxy_for`).
//
// The transfer runs on a thread of its own, outside the caller's executor: a coroutine
// waiting for the head or for the next chunk is suspended and no worker thread waits
// inside the transfer. Body bytes pass through a bounded hand-over of about one chunk;
// while the consumer does not ask for more, the transfer is paused.
//
//     auto response = co_await vnk::http_get(url);          // result<http_response>
//     if (!response) ...                                     // no answer: error text
//     response->status();                                    // final status code
//     response->content_length();                            // announced length or none
//     while (auto chunk = co_await response->next_chunk()) { // optional<result<string_view>>
//         if (!*chunk) ...                                   // the transfer failed; the
//     }                                                      // stream ends after it
//
// Use either `text()` or `next_chunk()` on one response, not both.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "model/result.hpp"

namespace vnk {

namespace detail {
struct http_transfer;
}

struct http_options {
    // Time allowed to set up the connection (TCP and TLS).
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // The request fails when no byte arrives for this long while the transfer is not
    // paused for the consumer. Zero waits as long as the connection stays open.
    std::chrono::milliseconds stall_timeout{0};
};

// Largest chunk `next_chunk` hands over at once (a single piece from the transport may
// exceed it when nothing else is waiting).
inline constexpr std::size_t http_chunk_limit = 1024 * 1024;

class http_response {
public:
    explicit http_response(std::shared_ptr<detail::http_transfer> transfer);
    http_response(http_response&&) noexcept;
    http_response& operator=(http_response&&) noexcept;
    http_response(const http_response&) = delete;
    http_response& operator=(const http_response&) = delete;
    // Abandons a transfer that has not ended yet.
    ~http_response();

    // The status code of the final response, after the redirects that were followed.
    long status() const;
    // Content-Length of the final response; none when it names no length (or the body
    // is sent in chunked encoding).
    std::optional<std::uint64_t> content_length() const;

    // The whole body as UTF-8 text, decoded from the charset that Content-Type names
    // (UTF-8 when it names none or one that is not supported); malformed bytes become
    // U+FFFD. Fails when the transfer fails.
    asio::awaitable<result<std::string>> text();

    // The next piece of the body: whatever has arrived since the last call, up to
    // `http_chunk_limit`. A failed transfer yields one error item; then, and at the end
    // of the body, none. The bytes stay valid until the next call (two buffers take
    // turns, so a download allocates nothing per chunk).
    asio::awaitable<std::optional<result<std::string_view>>> next_chunk();

private:
    std::shared_ptr<detail::http_transfer> m_transfer;
};

// Sends the GET request and waits for the head of the final response. Fails when no
// response arrives: a URL that is not an "http" or "https" URL with a host (checked before
// anything is sent), a name that does not resolve, a refused connection, a TLS failure,
// too many redirects or one to another scheme, a proxy failure.
asio::awaitable<result<http_response>> http_get(std::string url, http_options options = {});

// The scheme (lower case) and host (lower case, IPv6 without brackets) of a URL.
struct http_url_parts {
    std::string scheme;
    std::string host;
};

// The parts of a URL that `http_get` accepts: scheme "http" or "https" and a host;
// an error for any other URL.
result<http_url_parts> parse_http_url(std::string_view url);

// Reads one environment variable; none when it is unset.
using env_lookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a URL, chosen from the environment: HTTP_PROXY or http_proxy for "http"
// URLs (ignored when REQUEST_METHOD is set, as under CGI, where HTTP_PROXY comes from a
// client's header), HTTPS_PROXY or https_proxy for "https" URLs, else ALL_PROXY or
// all_proxy; none when NO_PROXY or no_proxy names the host ("*", a host or domain
// suffix, an IP address or an address block in CIDR form). Empty variables count as unset.
std::optional<std::string> choose_proxy(std::string_view url, const env_lookup& env);

// The process environment, for `choose_proxy`.
std::optional<std::string> process_env(const char* name);

// Asks the desktop's proxy settings for a URL's proxy; none means a direct connection.
using desktop_lookup = std::function<std::optional<std::string>(std::string_view url)>;

// The proxy for one hop of a request. While one of the proxy variables that
// `choose_proxy` reads is in effect, the environment decides alone (so HTTP_PROXY on its
// own leaves "https" URLs direct); otherwise the desktop's settings decide, and NO_PROXY
// or no_proxy still names exceptions.
std::optional<std::string> proxy_for(std::string_view url, const env_lookup& env,
                                     const desktop_lookup& desktop);

// The desktop's proxy settings through GIO's default proxy resolver: the first http,
// https or SOCKS proxy that it lists for the URL; none for "direct://" or a failed lookup.
// The lookup may block (a PAC script, a settings service), so call it on the transfer's
// own thread.
std::optional<std::string> desktop_proxy(std::string_view url);

// Decodes `bytes` from `charset` to UTF-8 with U+FFFD for malformed input; an empty or
// unsupported charset decodes as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value, or empty.
std::string charset_of(std::string_view content_type);

}  // namespace vnk
