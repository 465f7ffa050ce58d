/*
 * Computes the SHA-256 of a file's content by streaming it through an OpenSSL digest context in
 * fixed-size reads, then writes the digest out as lowercase hex. The descriptor and the context
 * are held by owning wrappers, so each early error return releases them.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/file.hpp"
#include "platform/linux/fd.hpp"
#include "platform/sha256.hpp"

namespace vnk {

namespace {

struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

result<std::string> sha256_file(const std::filesystem::path& path, std::size_t block_size) {
    fd_holder file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return make_error(os_error_text(errno));
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return make_error("SHA-256 is not available");

    // A block_size of 0 falls back to sha256_block_size; a zero-length buffer would make the first
    // read return 0 and hash nothing.
    std::vector<unsigned char> block(block_size == 0 ? sha256_block_size : block_size);
    for (;;) {
        ssize_t got = ::read(file.fd, block.data(), block.size());
        if (got < 0) {
            // A read interrupted by a signal is retried instead of reported.
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            return make_error("SHA-256 update failed");
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return make_error("SHA-256 final failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // Each byte becomes two digits, high nibble first, so a 32-byte digest gives 64 characters;
    // 0x3f gives "3f".
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace vnk
