// The MD4 one-shot is deprecated in OpenSSL 3 but still built into libcrypto;
// the provider form would need the legacy provider loaded.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "shared/UCrypto.h"

#include <openssl/md4.h>
#include <openssl/md5.h>

#include <vector>

#include "shared/Base64.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace {

// The pad table must be exactly one 128-byte block, so the pad index i % kPadSize lines up with
// every block size GetMultipleOf128 gives.
constexpr size_t kPadSize = sizeof kCipherPad;
static_assert(kPadSize == 128);

}  // namespace

size_t UCrypto::GetMultipleOf128(long long length)
{
    size_t size = 128;
    if (length <= 0)
        return size;
    const auto wanted = static_cast<unsigned long long>(length);
    // Doubles from 128 until length is reached; e.g. 300 goes 128, 256, 512 and answers 512. The
    // guard answers 0 before a doubling could overflow size_t.
    while (size < wanted) {
        if (size > static_cast<size_t>(-1) / 2)
            return 0;
        size <<= 1;
    }
    return size;
}

bool UCrypto::ProcessData(const unsigned char* data, size_t dataLength, unsigned char* output, size_t outputLength,
                          const unsigned char* key, size_t keyLength)
{
    const size_t required = GetMultipleOf128(static_cast<long long>(dataLength));
    if (required == 0 || outputLength != required) {
        UTrace::TraceError("UCrypto::ProcessData() - outData buffer must be multiples of 128");
        return false;
    }
    if (!key || keyLength == 0 || !output || (!data && dataLength > 0)) {
        UTrace::TraceError("UCrypto::ProcessData() - missing data, output or key");
        return false;
    }
    for (size_t i = 0; i < outputLength; ++i) {
        // Pad bytes are taken at their block position: with 5 data bytes, output bytes 5 to 127
        // use pad bytes 5 to 127, and byte 128 of a larger block wraps to pad byte 0. When
        // decrypting, dataLength already equals the block size, so no pad is added.
        const unsigned char source = i < dataLength ? data[i] : kCipherPad[i % kPadSize];
        output[i] = source ^ key[i % keyLength];
    }
    return true;
}

bool UCrypto::EncryptAndEncode(const std::string& text, const unsigned char* key, size_t keyLength,
                               std::string& output)
{
    if (!key || keyLength == 0) {
        UTrace::TraceError("UCrypto::EncryptAndEncode() - the key is empty");
        return false;
    }
    if (text.size() > kMaxTextLength) {
        UTrace::TraceError("UCrypto::EncryptAndEncode() - text of %zu bytes does not fit the block", text.size());
        return false;
    }
    std::vector<unsigned char> plain;
    plain.reserve(text.size() + 2);
    // The length goes in low byte first, e.g. 300 bytes as 0x2C then 0x01; the kMaxTextLength
    // check keeps it within these two bytes.
    plain.push_back(static_cast<unsigned char>(text.size() & 0xFF));
    plain.push_back(static_cast<unsigned char>(text.size() >> 8));
    plain.insert(plain.end(), text.begin(), text.end());

    // The two length bytes plus the text decide the block: 300 bytes of text make 302, padded to
    // 512.
    std::vector<unsigned char> block(GetMultipleOf128(static_cast<long long>(plain.size())));
    if (!ProcessData(plain.data(), plain.size(), block.data(), block.size(), key, keyLength))
        return false;

    // Twice the block plus 4 is more than Base64 needs (512 bytes take 684 characters); Encode
    // writes the real length back into size.
    std::string encoded(block.size() * 2 + 4, '\0');
    size_t size = encoded.size();
    if (Base64::Encode(block.data(), block.size(), encoded.data(), size, false) != Base64::kSuccess)
        return false;
    encoded.resize(size);
    output = std::move(encoded);
    return true;
}

bool UCrypto::DecodeAndDecrypt(const std::string& text, const unsigned char* key, size_t keyLength,
                               std::string& output)
{
    if (!key || keyLength == 0) {
        UTrace::TraceError("UCrypto::DecodeAndDecrypt() - the key is empty");
        return false;
    }
    // A malformed text decodes to nothing, which the cipher then refuses.
    std::vector<unsigned char> decoded(text.size());
    // Base64 decoding only shrinks, so the text's length is enough room; decodedLength comes back
    // as the bytes actually written.
    size_t decodedLength = decoded.size();
    Base64::Decode(text.data(), text.size(), decoded.data(), decodedLength);

    std::vector<unsigned char> block(decodedLength);
    // ProcessData refuses any decoded size that is not itself 128 times a power of two, which also
    // ensures block[0] and block[1] exist below.
    if (!ProcessData(decoded.data(), decodedLength, block.data(), block.size(), key, keyLength))
        return false;

    const size_t length = block[0] | (static_cast<size_t>(block[1]) << 8);
    if (block.size() < length + 2) {
        UTrace::TraceError("UCrypto::DecodeAndDecrypt() - bad data size");
        return false;
    }
    const char* start = reinterpret_cast<const char*>(block.data() + 2);
    size_t used = 0;
    // The text ends at the stored length or at its first zero byte, whichever comes first.
    while (used < length && start[used] != '\0')
        ++used;
    output.assign(start, used);
    return true;
}

namespace {

template <typename Digest>
bool OneShot(const Buffer* data, std::unique_ptr<Buffer>* digest, Digest function)
{
    if (!data || !digest)
        return false;
    auto out = std::make_unique<Buffer>(16);
    if (!out->get())
        return false;
    // A buffer without bytes hashes as empty input, while the digest function still gets a valid
    // pointer.
    static const unsigned char kNothing = 0;
    function(data->get() ? data->get() : &kNothing, data->get() ? data->mSize : 0, out->get());
    *digest = std::move(out);
    return true;
}

}  // namespace

bool UCrypto::GetHash_MD4(const Buffer* data, std::unique_ptr<Buffer>* digest)
{
    return OneShot(data, digest, [](const unsigned char* d, size_t n, unsigned char* md) { MD4(d, n, md); });
}

bool UCrypto::GetHash_MD5(const Buffer* data, std::unique_ptr<Buffer>* digest)
{
    return OneShot(data, digest, [](const unsigned char* d, size_t n, unsigned char* md) { MD5(d, n, md); });
}
