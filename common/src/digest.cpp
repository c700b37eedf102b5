/*
 * Computes MD5 digests as lower-case hex text through OpenSSL's EVP interface, either of bytes in
 * memory or of a file read in 64 KiB chunks. Both paths turn the raw digest into text through Hex.
 * Md5OfBytes gives an empty string on failure, while Md5OfFile returns a failure status carrying
 * the errno text.
 */
#include "sandock/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace sandock {

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each byte becomes two hex digits, high nibble first: 0x3f gives "3f", so a 16-byte MD5 digest
// gives 32 characters.
std::string Hex(const unsigned char* data, unsigned len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

}  // namespace

std::string Md5OfBytes(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr)) return "";
    return Hex(digest, len);
}

IoResult<std::string> Md5OfFile(const std::string& path, bool noFollow) {
    // With noFollow, O_NOFOLLOW makes the open fail when the last path component is a symbolic
    // link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return IoStatus::Failure(std::strerror(errno), errno);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::vector<char> buffer(1 << 16);
    while (ok) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried; a read of 0 bytes ends the loop at end of file, and a
        // read error clears ok.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    // Saved before close, which may overwrite errno.
    int readErrno = errno;
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ok || !EVP_DigestFinal_ex(ctx.get(), digest, &len))
        return IoStatus::Failure(std::strerror(readErrno), readErrno);
    return Hex(digest, len);
}

}  // namespace sandock
