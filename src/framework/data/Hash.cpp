/*
 * Computes MD5 digests with OpenSSL's EVP interface and returns them as hexadecimal text. Memory
 * and files take the same path: newMD5Context prepares a context, the bytes are fed in, and finish
 * closes the digest and formats it. Files are fed in blocks, so their size does not affect memory
 * use.
 */
#include "framework/data/Hash.h"

#include "framework/data/Hex.h"
#include "platform/FileSystem.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <memory>

namespace tessaline {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

DigestContext newMD5Context()
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A context that cannot be initialised is dropped, so callers need only test the pointer.
    if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        context.reset();
    return context;
}

// Gives an empty string on failure. The context takes no more data after this call.
std::string finish(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1)
        return {};
    return Hex::hexValue(digest, length);
}

} // namespace

std::string Hash::MD5Hash(const std::uint8_t* bytes, std::size_t size)
{
    DigestContext context = newMD5Context();
    if (!context || EVP_DigestUpdate(context.get(), bytes, size) != 1)
        return {};
    return finish(context.get());
}

std::string Hash::MD5Hash(std::string_view text)
{
    std::size_t length = text.find('\0');
    if (length == std::string_view::npos)
        length = text.size();
    return MD5Hash(reinterpret_cast<const std::uint8_t*>(text.data()), length);
}

std::optional<std::string> Hash::fileHashAtPath(const std::string& path)
{
    const int descriptor = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK);
    FILE* opened = descriptor >= 0 ? ::fdopen(descriptor, "rb") : nullptr;
    // A failed fdopen leaves the descriptor open and ours to close; after success, fclose closes
    // it along with the stream.
    if (!opened && descriptor >= 0)
        ::close(descriptor);
    std::unique_ptr<FILE, int (*)(FILE*)> file(opened, std::fclose);
    if (!file)
        return std::nullopt;
    DigestContext context = newMD5Context();
    if (!context)
        return std::nullopt;
    unsigned char block[1 << 16];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, file.get());
        if (got > 0 && EVP_DigestUpdate(context.get(), block, got) != 1)
            return std::nullopt;
        // A short read means end of file or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes needs a second read, which returns 0.
        if (got < sizeof block) {
            if (std::ferror(file.get()))
                return std::nullopt;
            break;
        }
    }
    return finish(context.get());
}

} // namespace tessaline
