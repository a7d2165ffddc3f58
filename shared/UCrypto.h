#pragma once
// The service's keyed XOR cipher with a Base64 text form: a user's password
// sent to a NAS unit in answer to its challenge, and stored NAS logins. The
// keys are made at run time by the callers; a key is never traced.
//
// A block is 128 times a power of two bytes: a 16-bit length of the text
// (least significant byte first), the text, then pad bytes.
#include <cstddef>
#include <memory>
#include <string>

class Buffer;

class UCrypto {
public:
    virtual ~UCrypto() = default;

    // The longest text a block can carry: its length is 16 bits.
    static constexpr size_t kMaxTextLength = 65535;

    // The smallest of 128, 256, 512, ... not below length; 128 for 0 or less;
    // 0 when no such size exists.
    static size_t GetMultipleOf128(long long length);

    // XORs data, followed by pad bytes, with the repeated key into output.
    // outputLength must be GetMultipleOf128(dataLength). The same call
    // decrypts.
    static bool ProcessData(const unsigned char* data, size_t dataLength, unsigned char* output, size_t outputLength,
                            const unsigned char* key, size_t keyLength);

    // False, with output unchanged, for an empty key or a text of 65536 bytes
    // or more.
    static bool EncryptAndEncode(const std::string& text, const unsigned char* key, size_t keyLength,
                                 std::string& output);
    // False, with output unchanged, when the text is not a block made with
    // this key length or its stored length does not fit.
    static bool DecodeAndDecrypt(const std::string& text, const unsigned char* key, size_t keyLength,
                                 std::string& output);

    // One-shot digests of a buffer's bytes into a new 16-byte buffer; false
    // when an argument is null. Nothing in the service uses them.
    static bool GetHash_MD4(const Buffer* data, std::unique_ptr<Buffer>* digest);
    static bool GetHash_MD5(const Buffer* data, std::unique_ptr<Buffer>* digest);
};
