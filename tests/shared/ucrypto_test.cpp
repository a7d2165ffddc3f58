/*
 * Checks UCrypto's keyed block encoding with Base64 wrapping, plus two digest helpers.
 * EncryptAndEncode lays out a two-byte length, the text and then a fixed pad in a block sized by
 * GetMultipleOf128. ProcessData XORs that block with the repeated key, and the result is
 * Base64-encoded. DecodeAndDecrypt reverses these steps and checks the stored length against the
 * block. The tests work the block layout out by hand, round-trip texts of many lengths, and check
 * that each refusal tried returns false and leaves the output string as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/Base64.h"
#include "shared/UCrypto.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace {

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

std::vector<unsigned char> DecodedBlock(const std::string& text)
{
    std::string bytes;
    EXPECT_EQ(Base64::Decode(text, bytes), Base64::kSuccess);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// In every case the result is the smallest power of two that is at least 128 and at least the
// length. For example, 129 gives 256, 300 gives 512 rather than 384, and 65537 gives 131072. Zero
// and negative lengths give 128.
TEST(UCrypto, GetMultipleOf128)
{
    struct Case {
        long long length;
        size_t size;
    } const cases[] = {
        {-5, 128}, {0, 128}, {1, 128}, {128, 128}, {129, 256}, {256, 256}, {300, 512}, {65537, 131072},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UCrypto::GetMultipleOf128(c.length), c.size) << c.length;
}

TEST(UCrypto, BlockLayoutByHand)
{
    // Length least significant byte first, the text, then the pad, all XORed
    // with the repeated key.
    const std::string text = "pw";
    std::string encoded;
    // A key length of 3 uses only kKey[0..2], so block byte 3 wraps back to kKey[0].
    ASSERT_TRUE(UCrypto::EncryptAndEncode(text, kKey, 3, encoded));
    const std::vector<unsigned char> block = DecodedBlock(encoded);
    ASSERT_EQ(block.size(), 128u);
    // The length 2 is split into low byte 0x02 and high byte 0x00.
    EXPECT_EQ(block[0], 0x02 ^ kKey[0]);
    EXPECT_EQ(block[1], 0x00 ^ kKey[1]);
    EXPECT_EQ(block[2], 'p' ^ kKey[2]);
    EXPECT_EQ(block[3], 'w' ^ kKey[0]);
    // The pad byte is taken at the block's own index. After a 2-byte text, the first pad byte used
    // is kCipherPad[4], not kCipherPad[0].
    for (size_t i = 4; i < 128; ++i)
        EXPECT_EQ(block[i], kCipherPad[i] ^ kKey[i % 3]) << i;

    // A length above 255 puts its high byte second.
    ASSERT_TRUE(UCrypto::EncryptAndEncode(std::string(0x1234, 'a'), kKey, 1, encoded));
    const std::vector<unsigned char> big = DecodedBlock(encoded);
    ASSERT_EQ(big.size(), 8192u);
    EXPECT_EQ(big[0], 0x34 ^ kKey[0]);
    EXPECT_EQ(big[1], 0x12 ^ kKey[0]);
}

TEST(UCrypto, OutputLengthsAndRoundTrips)
{
    // block is GetMultipleOf128(length + 2): 126 plus the two length bytes fills 128 exactly,
    // while 127 needs 256. text is 4 Base64 characters per 3 bytes, rounded up, so 128 bytes give
    // 172 and 131072 give 174764.
    struct Case {
        size_t length;
        size_t block;
        size_t text;
    } const cases[] = {
        {0, 128, 172}, {1, 128, 172}, {126, 128, 172}, {127, 256, 344}, {200, 256, 344}, {65535, 131072, 174764},
    };
    for (const Case& c : cases) {
        std::string plain(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i)
            plain[i] = static_cast<char>('A' + i % 26);
        std::string encoded;
        ASSERT_TRUE(UCrypto::EncryptAndEncode(plain, kKey, sizeof kKey, encoded)) << c.length;
        EXPECT_EQ(encoded.size(), c.text) << c.length;
        // The encoding never wraps into lines, even at 174764 characters.
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        EXPECT_EQ(DecodedBlock(encoded).size(), c.block);
        // back starts non-empty; the equality check below shows that decoding replaces its
        // contents rather than appending.
        std::string back = "unchanged?";
        ASSERT_TRUE(UCrypto::DecodeAndDecrypt(encoded, kKey, sizeof kKey, back)) << c.length;
        EXPECT_EQ(back, plain) << c.length;
    }
    // Non-ASCII text comes back byte for byte.
    std::string encoded;
    std::string back;
    ASSERT_TRUE(UCrypto::EncryptAndEncode("p\xc3\xa4ss'w\"rd", kKey, 5, encoded));
    ASSERT_TRUE(UCrypto::DecodeAndDecrypt(encoded, kKey, 5, back));
    EXPECT_EQ(back, "p\xc3\xa4ss'w\"rd");
    // A NUL inside the text ends what comes back.
    ASSERT_TRUE(UCrypto::EncryptAndEncode(std::string("ab\0cd", 5), kKey, 5, encoded));
    ASSERT_TRUE(UCrypto::DecodeAndDecrypt(encoded, kKey, 5, back));
    EXPECT_EQ(back, "ab");
}

TEST(UCrypto, ProcessDataIsItsOwnInverse)
{
    const unsigned char data[] = {1, 2, 3, 4, 5};
    unsigned char block[128];
    // Here ProcessData copies the 5 data bytes, fills the rest of the 128 with the pad, and XORs
    // everything; it adds no length prefix. XORing the whole block again restores that layout.
    ASSERT_TRUE(UCrypto::ProcessData(data, sizeof data, block, sizeof block, kKey, 4));
    unsigned char back[128];
    ASSERT_TRUE(UCrypto::ProcessData(block, sizeof block, back, sizeof back, kKey, 4));
    for (size_t i = 0; i < sizeof data; ++i)
        EXPECT_EQ(back[i], data[i]);
    for (size_t i = sizeof data; i < 128; ++i)
        EXPECT_EQ(back[i], kCipherPad[i]);

    unsigned char wrong[256];
    // For 5 bytes, an output of 256 (more than the 128 needed) and an output of 127 are both
    // refused, as are a zero key length and a null key.
    EXPECT_FALSE(UCrypto::ProcessData(data, sizeof data, wrong, 256, kKey, 4));
    EXPECT_FALSE(UCrypto::ProcessData(data, sizeof data, wrong, 127, kKey, 4));
    EXPECT_FALSE(UCrypto::ProcessData(data, sizeof data, block, sizeof block, kKey, 0));
    EXPECT_FALSE(UCrypto::ProcessData(data, sizeof data, block, sizeof block, nullptr, 4));
}

TEST(UCrypto, RefusalsLeaveTheOutputUnchanged)
{
    std::string out = "before";
    EXPECT_FALSE(UCrypto::EncryptAndEncode("x", kKey, 0, out));
    EXPECT_FALSE(UCrypto::EncryptAndEncode("x", nullptr, 4, out));
    // 65536 does not fit in the two-byte length, while 65535 above still round-trips.
    EXPECT_FALSE(UCrypto::EncryptAndEncode(std::string(65536, 'x'), kKey, 4, out));
    EXPECT_EQ(out, "before");

    std::string good;
    ASSERT_TRUE(UCrypto::EncryptAndEncode("secret", kKey, 4, good));
    EXPECT_FALSE(UCrypto::DecodeAndDecrypt(good, kKey, 0, out));

    // Decoded sizes that the cipher never makes.
    std::string odd;
    // Decoded sizes of 100 and 384 are not sizes that GetMultipleOf128 produces, so decoding
    // refuses them.
    Base64::Encode(std::string(100, 'z'), odd, false);
    EXPECT_FALSE(UCrypto::DecodeAndDecrypt(odd, kKey, 4, out));
    Base64::Encode(std::string(384, 'z'), odd, false);
    EXPECT_FALSE(UCrypto::DecodeAndDecrypt(odd, kKey, 4, out));
    // Empty input and text that is not Base64 are refused as well.
    EXPECT_FALSE(UCrypto::DecodeAndDecrypt("", kKey, 4, out));
    EXPECT_FALSE(UCrypto::DecodeAndDecrypt("not base64 at all!", kKey, 4, out));
    EXPECT_EQ(out, "before");

    // A stored length beyond the block.
    std::vector<unsigned char> plain = {0xFF, 0x00};
    // The length bytes 0xFF, 0x00 read as 255, but a 128-byte block holds at most 126 text bytes,
    // so decoding fails.
    std::vector<unsigned char> block(128);
    ASSERT_TRUE(UCrypto::ProcessData(plain.data(), plain.size(), block.data(), block.size(), kKey, 4));
    std::string text;
    Base64::Encode(std::string(block.begin(), block.end()), text, false);
    EXPECT_FALSE(UCrypto::DecodeAndDecrypt(text, kKey, 4, out));
    EXPECT_EQ(out, "before");
    // Length 126 fills a 128-byte block exactly.
    plain = {126, 0};
    // 126 'q' bytes after the two length bytes leave no room for a pad, and the whole text comes
    // back.
    plain.resize(128, 'q');
    ASSERT_TRUE(UCrypto::ProcessData(plain.data(), plain.size(), block.data(), block.size(), kKey, 4));
    Base64::Encode(std::string(block.begin(), block.end()), text, false);
    EXPECT_TRUE(UCrypto::DecodeAndDecrypt(text, kKey, 4, out));
    EXPECT_EQ(out, std::string(126, 'q'));
}

TEST(UCrypto, Digests)
{
    // digest is filled by the first call and replaced by the second.
    Buffer data(3);
    std::memcpy(data.get(), "abc", 3);
    std::unique_ptr<Buffer> digest;
    ASSERT_TRUE(UCrypto::GetHash_MD5(&data, &digest));
    // Each digest is 16 bytes, compared against fixed expected values. A null input or a null
    // output pointer makes the call return false.
    ASSERT_EQ(digest->mSize, 16u);
    const unsigned char md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                   0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::vector<unsigned char>(digest->get(), digest->get() + 16), std::vector<unsigned char>(md5, md5 + 16));
    ASSERT_TRUE(UCrypto::GetHash_MD4(&data, &digest));
    const unsigned char md4[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                   0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
    EXPECT_EQ(std::vector<unsigned char>(digest->get(), digest->get() + 16), std::vector<unsigned char>(md4, md4 + 16));
    EXPECT_FALSE(UCrypto::GetHash_MD5(nullptr, &digest));
    EXPECT_FALSE(UCrypto::GetHash_MD4(&data, nullptr));
}

}  // namespace
