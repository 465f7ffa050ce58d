#include "tests/support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace vnk::test {
namespace {

// A throwaway certificate for 127.0.0.1 that no trust store knows.
std::pair<X509*, EVP_PKEY*> self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // The value 2 encodes X.509 version 3, which the extension added below needs.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // If the extension cannot be built, the certificate is still signed, just without an IP entry.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    X509_sign(cert, key, EVP_sha256());
    return {cert, key};
}

// httplib puts these connection details into the request's header list itself; filtering them
// keeps recorded headers to what the client sent.
bool added_by_server(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

test_server::test_server(server_tls tls) : m_tls(tls == server_tls::self_signed) {
    if (m_tls) {
        // The temporary certificate and key are freed right after the server is built from them.
        auto [cert, key] = self_signed();
        m_server = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    // Runs on a server thread before any route. It returns Unhandled so the registered route still
    // answers; the lock covers only the append, not the copying.
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        recorded_request r{req.method, req.target, req.version, {}};
        for (const auto& [name, value] : req.headers)
            if (!added_by_server(name)) r.headers.emplace_back(name, value);
        std::lock_guard lock(m_m);
        m_requests.push_back(std::move(r));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Listening starts here, not in start(), so the port is known and fixed once the constructor
    // returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
}

test_server::~test_server() {
    // Set before stop() so any serve_silent_body provider still looping ends and its worker thread
    // can finish.
    m_stopping->store(true);
    m_server->stop();
    // Only start() creates the thread, so a server never started has nothing to join.
    if (m_thread.joinable()) m_thread.join();
}

std::string test_server::url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

void test_server::serve(const std::string& path, int status, std::string body, std::string content_type) {
    m_server->Get(path, [status, body = std::move(body), content_type = std::move(content_type)](
                            const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, content_type.c_str());
    });
}

// With path "/r", hops 3 and target "/t": "/r" goes to "/r/1", "/r/1" to "/r/2", and "/r/2" to
// "/t". Zero hops registers nothing.
void test_server::redirect_chain(const std::string& path, int hops, const std::string& target) {
    for (int i = 0; i < hops; ++i) {
        std::string from = i == 0 ? path : path + "/" + std::to_string(i);
        std::string to = i + 1 == hops ? target : path + "/" + std::to_string(i + 1);
        m_server->Get(from, [to](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", to);
        });
    }
}

void test_server::serve_cut(const std::string& path, std::string body, std::size_t sent) {
    // Content-Length announces body.size(). With a 10-byte body and sent 4, the first call writes
    // bytes 0–3, and the next call at offset 4 returns false.
    m_server->Get(path, [body = std::move(body), sent](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= sent) return false;  // drops the connection
                                     sink.write(body.data() + offset, sent - offset);
                                     return true;
                                 });
    });
}

void test_server::serve_pattern(const std::string& path, std::uint64_t total, std::size_t piece) {
    m_server->Get(path, [this, total, piece](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            total, "application/octet-stream",
            [this, total, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Each call sends min(piece, remaining). With total 100000 and piece 65536, the
                // calls send 65536 and then 34464 bytes.
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - offset));
                std::string buf(n, '\0');
                for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(offset + i);
                // A failed write ends the response, so m_written counts only bytes the sink
                // accepted.
                if (!sink.write(buf.data(), n)) return false;
                m_written += n;
                return true;
            });
    });
}

void test_server::serve_silent_body(const std::string& path, std::uint64_t announced) {
    // The flag is captured through its own shared_ptr rather than through this.
    auto stopping = m_stopping;
    m_server->Get(path, [stopping, announced](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(announced, "application/octet-stream",
                                 [stopping](std::size_t, std::size_t, httplib::DataSink&) {
                                     // Polls every 10 ms. Returning false ends the response with
                                     // none of the announced body sent.
                                     while (!stopping->load())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     return false;
                                 });
    });
}

void test_server::start() {
    // listen_after_bind blocks on this thread until stop() is called.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // The socket already listens, so early clients queue; this only spares a race in stop().
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Returns a copy made under the lock, so a test can inspect it while handlers keep appending.
std::vector<recorded_request> test_server::requests() const {
    std::lock_guard lock(m_m);
    return m_requests;
}

int unused_port() {
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back
    // before the socket is closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vnk::test
