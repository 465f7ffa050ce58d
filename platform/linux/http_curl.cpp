#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/http.hpp"

namespace vnk {

namespace detail {

// Shared by the coroutine side and the thread that drives the transfer. Every field
// below the mutex is guarded by it, except the driver's own parsing state.
struct http_transfer {
    std::mutex m;
    bool head_ready = false;
    long status = 0;
    std::optional<std::uint64_t> length;
    std::string content_type;
    std::string body;       // bytes not yet handed to the consumer
    std::string delivered;  // the chunk the consumer holds now
    bool finished = false;
    std::optional<std::string> failure;
    bool failure_reported = false;
    bool paused = false;     // the driver has paused the transfer
    bool resume = false;     // the consumer asks the driver to go on
    bool unbounded = false;  // text(): the whole body is wanted
    bool abandoned = false;  // the response was dropped
    CURLM* multi = nullptr;  // set while the driver runs, for wakeups
    std::condition_variable driver_cv;  // a paused driver waits on it
    std::function<void()> waiter;

    // Driver thread only: the hop being sent and the header block being read.
    std::string hop_url;
    long block_status = 0;
    std::string block_location;
    bool block_redirect = false;  // the block ended as a redirect that will be followed
    std::string next_url;         // where that redirect leads, resolved against `hop_url`
    bool block_chunked = false;
    std::optional<std::uint64_t> block_length;
    std::string block_content_type;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point pending_since;  // when `body` last became non-empty

    // Called with the lock held; hands the waiter back for calling after unlock.
    std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }

    void publish_head() {
        head_ready = true;
        status = block_status;
        length = block_chunked ? std::nullopt : block_length;
        content_type = block_content_type;
    }

    void wake_driver() {
        driver_cv.notify_one();
        if (multi) curl_multi_wakeup(multi);
    }
};

}  // namespace detail

namespace {

using detail::http_transfer;
using clock = std::chrono::steady_clock;

constexpr std::size_t http_wake_size = 256 * 1024;
constexpr auto http_wake_delay = std::chrono::milliseconds(20);
constexpr int http_max_redirects = 9;

template <class T, void (*Free)(T*)>
struct handle {
    T* p;
    explicit handle(T* ptr) : p(ptr) {}
    ~handle() {
        if (p) Free(p);
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
};
void free_multi(CURLM* m) { curl_multi_cleanup(m); }
using easy_handle = handle<CURL, curl_easy_cleanup>;
using multi_handle = handle<CURLM, free_multi>;
using url_handle = handle<CURLU, curl_url_cleanup>;

bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::string_view header_value(std::string_view line, std::size_t name_len) {
    auto v = line.substr(name_len);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location value names, relative to the URL it came from; none when
// it names none.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    url_handle u(curl_url());
    if (!u.p) return std::nullopt;
    constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (curl_url_set(u.p, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.p, CURLUPART_URL, location.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.p, CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string resolved(out);
    curl_free(out);
    return resolved;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<http_transfer*>(user);
    std::string_view line(data, size * count);
    t.last_activity = clock::now();

    if (line.starts_with("HTTP/")) {
        t.block_status = 0;
        t.block_location.clear();
        t.block_redirect = false;
        t.block_chunked = false;
        t.block_length.reset();
        t.block_content_type.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = line.substr(sp + 1);
            std::from_chars(code.data(), code.data() + code.size(), t.block_status);
        }
    } else if (line == "\r\n" || line == "\n") {
        // Interim answers and redirects that will be followed are not the final head.
        bool interim = t.block_status >= 100 && t.block_status < 200;
        if (interim) return size * count;
        if (is_redirect(t.block_status) && !t.block_location.empty()) {
            if (auto next = resolve(t.hop_url, t.block_location)) {
                t.next_url = std::move(*next);
                t.block_redirect = true;
                return size * count;
            }
        }
        std::function<void()> wake;
        {
            std::lock_guard lock(t.m);
            if (!t.head_ready) t.publish_head();
            wake = t.take_waiter();
        }
        if (wake) wake();
    } else if (iequals_prefix(line, "location:")) {
        t.block_location = header_value(line, 9);
    } else if (iequals_prefix(line, "content-length:")) {
        auto v = header_value(line, 15);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && end == v.data() + v.size()) t.block_length = n;
    } else if (iequals_prefix(line, "transfer-encoding:")) {
        auto v = header_value(line, 18);
        for (std::size_t i = 0; i + 7 <= v.size(); ++i)
            if (iequals_prefix(v.substr(i), "chunked")) t.block_chunked = true;
    } else if (iequals_prefix(line, "content-type:")) {
        t.block_content_type = header_value(line, 13);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<http_transfer*>(user);
    std::size_t n = size * count;
    // The body of a redirect is read, so the connection stays usable, and dropped.
    if (t.block_redirect) return n;
    std::function<void()> wake;
    {
        std::lock_guard lock(t.m);
        if (t.abandoned) return 0;
        bool new_head = !t.head_ready;
        if (new_head) t.publish_head();
        // Hold about one chunk: once it is full, the transfer waits for the consumer.
        if (!t.unbounded && !t.body.empty() && t.body.size() + n > http_chunk_limit) {
            t.paused = true;
            wake = t.take_waiter();
            if (wake) wake();
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!t.unbounded && t.body.capacity() < http_chunk_limit) t.body.reserve(http_chunk_limit);
        if (t.body.empty()) t.pending_since = clock::now();
        t.body.append(data, n);
        // Waking the consumer for every small piece (TLS records are 16 KiB) costs more than
        // the piece is worth: it is woken once enough has gathered, or by the driver after
        // `http_wake_delay` (see drive), so progress still moves on a slow link.
        if (new_head || (!t.unbounded && t.body.size() >= http_wake_size)) wake = t.take_waiter();
    }
    t.last_activity = clock::now();
    if (wake) wake();
    return n;
}

// The options that every hop shares; the URL and the proxy are set per hop.
void configure(CURL* easy, http_transfer& t, const http_options& options, char* errbuf) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by `drive`, which chooses the proxy again for each hop;
    // libcurl would keep the first hop's proxy for the whole chain.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Our choice of proxy is final: an empty exception list (and an empty proxy for a
    // direct hop) keeps libcurl from consulting the environment on its own.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A peer that vanished ends the connection with an error instead of a silent hang.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

std::string describe(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    return text;
}

enum class hop_end { done, failed, abandoned };

// Runs the exchange of one hop to its end; a failure's text goes to `failure`.
hop_end perform(http_transfer& t, CURL* easy, CURLM* multi, const http_options& options, const char* errbuf,
                std::optional<std::string>& failure) {
    t.last_activity = clock::now();
    for (;;) {
        bool unpause = false;
        {
            // A paused transfer waits here for the consumer, not in libcurl's poll,
            // which would keep reporting the unread socket and spin.
            std::unique_lock lock(t.m);
            t.driver_cv.wait(lock, [&] { return !t.paused || t.resume || t.abandoned; });
            if (t.abandoned) return hop_end::abandoned;
            if (t.resume) {
                t.resume = false;
                unpause = std::exchange(t.paused, false);
            }
        }
        if (unpause) {
            t.last_activity = clock::now();
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            if (msg->data.result == CURLE_OK) return hop_end::done;
            failure = describe(msg->data.result, errbuf);
            return hop_end::failed;
        }

        int wait_ms = 1000;
        std::function<void()> wake;
        {
            std::lock_guard lock(t.m);
            if (t.paused) continue;
            if (t.waiter && !t.body.empty() && !t.unbounded) {
                auto waited = clock::now() - t.pending_since;
                if (waited >= http_wake_delay)
                    wake = t.take_waiter();
                else
                    wait_ms = static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(http_wake_delay - waited).count());
            }
        }
        if (wake) wake();
        if (options.stall_timeout.count() > 0) {
            auto idle = clock::now() - t.last_activity;
            if (idle >= options.stall_timeout) {
                failure = "no data received for " + std::to_string(options.stall_timeout.count()) + " ms";
                return hop_end::failed;
            }
            auto left_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(options.stall_timeout - idle);
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left_ms.count() + 1));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
}

// Runs one request to its end on the calling thread, following its redirects.
void drive(std::shared_ptr<http_transfer> t, std::string url, http_options options) {
    std::optional<std::string> failure;
    long final_status = 0;
    {
        char errbuf[CURL_ERROR_SIZE] = {};
        easy_handle easy(curl_easy_init());
        multi_handle multi(curl_multi_init());
        if (!easy.p || !multi.p) {
            failure = "could not create an HTTP client";
        } else {
            configure(easy.p, *t, options, errbuf);
            {
                std::lock_guard lock(t->m);
                t->multi = multi.p;
            }
            // One easy handle carries every hop, so a hop back to a host already reached
            // over the same route reuses its connection.
            for (int redirects = 0;; ++redirects) {
                // Each hop takes the proxy its own URL calls for: a redirect may cross a
                // NO_PROXY entry or change the scheme.
                auto proxy = proxy_for(url, process_env, desktop_proxy);
                t->hop_url = url;
                t->block_redirect = false;
                errbuf[0] = '\0';
                curl_easy_setopt(easy.p, CURLOPT_URL, url.c_str());
                curl_easy_setopt(easy.p, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
                curl_multi_add_handle(multi.p, easy.p);
                auto end = perform(*t, easy.p, multi.p, options, errbuf, failure);
                curl_easy_getinfo(easy.p, CURLINFO_RESPONSE_CODE, &final_status);
                curl_multi_remove_handle(multi.p, easy.p);
                if (end != hop_end::done || !t->block_redirect) break;
                if (redirects == http_max_redirects) {
                    auto limit = "Maximum (" + std::to_string(http_max_redirects) + ") redirects followed";
                    failure = describe(CURLE_TOO_MANY_REDIRECTS, limit.c_str());
                    break;
                }
                if (auto next = parse_http_url(t->next_url); !next) {
                    failure = "redirect to " + t->next_url + " refused: " + next.error().text;
                    break;
                }
                url = std::move(t->next_url);
            }
            {
                std::lock_guard lock(t->m);
                t->multi = nullptr;
            }
        }
    }
    std::function<void()> wake;
    {
        std::lock_guard lock(t->m);
        // A transfer that ended without a body still has its head.
        if (!t->head_ready && !failure && !t->abandoned) {
            if (t->block_status == 0) t->block_status = final_status;
            t->publish_head();
        }
        t->finished = true;
        t->failure = std::move(failure);
        wake = t->take_waiter();
    }
    if (wake) wake();
}

// Suspends the coroutine until `ready()` holds; the driver re-checks through the waiter.
template <class Ready>
asio::awaitable<void> wait_for(http_transfer& t, Ready ready) {
    {
        std::lock_guard lock(t.m);
        if (ready()) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        bool now_ready = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
            [&t, &ready, ex](auto handler) {
                std::unique_lock lock(t.m);
                if (ready()) {
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
                    return;
                }
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
                t.waiter = [h, work]() { asio::post(work, [h]() { std::move (*h)(false); }); };
            },
            asio::use_awaitable);
        if (now_ready) co_return;
        std::lock_guard lock(t.m);
        if (ready()) co_return;
    }
}

// Counts the transfer threads still running. At exit it waits briefly for them, so a
// thread winding down a dropped transfer does not race the TLS library's own cleanup.
class driver_registry {
public:
    ~driver_registry() {
        std::unique_lock lock(m_m);
        m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_running == 0; });
    }
    void enter() {
        std::lock_guard lock(m_m);
        ++m_running;
    }
    void leave() {
        std::lock_guard lock(m_m);
        if (--m_running == 0) m_cv.notify_all();
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    int m_running = 0;
};

driver_registry& ensure_curl_global() {
    static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)ready;
    // Made after the library's initialisation, so it is destroyed before its cleanup.
    static driver_registry registry;
    return registry;
}

}  // namespace

http_response::http_response(std::shared_ptr<detail::http_transfer> transfer)
    : m_transfer(std::move(transfer)) {}
http_response::http_response(http_response&&) noexcept = default;
http_response& http_response::operator=(http_response&& other) noexcept {
    if (this != &other) {
        http_response dropped(std::move(*this));
        m_transfer = std::move(other.m_transfer);
    }
    return *this;
}

http_response::~http_response() {
    if (!m_transfer) return;
    std::lock_guard lock(m_transfer->m);
    m_transfer->abandoned = true;
    m_transfer->wake_driver();
}

long http_response::status() const {
    std::lock_guard lock(m_transfer->m);
    return m_transfer->status;
}

std::optional<std::uint64_t> http_response::content_length() const {
    std::lock_guard lock(m_transfer->m);
    return m_transfer->length;
}

asio::awaitable<result<std::string>> http_response::text() {
    auto& t = *m_transfer;
    {
        std::lock_guard lock(t.m);
        t.unbounded = true;
        if (t.paused) {
            t.resume = true;
            t.wake_driver();
        }
    }
    co_await wait_for(t, [&] { return t.finished; });
    std::lock_guard lock(t.m);
    if (t.failure) co_return make_error(*t.failure);
    co_return decode_text(t.body, charset_of(t.content_type));
}

asio::awaitable<std::optional<result<std::string_view>>> http_response::next_chunk() {
    auto& t = *m_transfer;
    co_await wait_for(t, [&] { return !t.body.empty() || t.finished; });
    std::lock_guard lock(t.m);
    if (!t.body.empty()) {
        // The consumer is done with the previous chunk: its buffer is filled next.
        std::swap(t.body, t.delivered);
        t.body.clear();
        if (t.paused && !t.resume) {
            t.resume = true;
            t.wake_driver();
        }
        co_return result<std::string_view>(std::string_view(t.delivered));
    }
    if (t.failure && !t.failure_reported) {
        t.failure_reported = true;
        co_return result<std::string_view>(make_error(*t.failure));
    }
    co_return std::nullopt;
}

asio::awaitable<result<http_response>> http_get(std::string url, http_options options) {
    auto& registry = ensure_curl_global();
    if (auto parts = parse_http_url(url); !parts) co_return parts.error();
    auto t = std::make_shared<http_transfer>();
    registry.enter();
    std::thread([&registry, t, url = std::move(url), options]() mutable {
        drive(std::move(t), std::move(url), options);
        registry.leave();
    }).detach();
    co_await wait_for(*t, [&] { return t->head_ready || t->finished; });
    {
        std::lock_guard lock(t->m);
        if (!t->head_ready) co_return make_error(t->failure.value_or("no response"));
    }
    co_return http_response(std::move(t));
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
    std::string from = charset.empty() ? "UTF-8" : std::string(charset);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);

    std::string out;
    out.reserve(bytes.size());
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[4096];
    for (;;) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t r =
            in_left ? iconv(cd, &in, &in_left, &o, &o_left) : iconv(cd, nullptr, nullptr, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        // A malformed or cut-off sequence: one replacement character, then go on after
        // the offending byte.
        if ((errno == EILSEQ || errno == EINVAL) && in_left > 0) {
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
            continue;
        }
        break;
    }
    iconv_close(cd);
    return out;
}

}  // namespace vnk
