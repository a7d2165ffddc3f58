// The scrambler, the administrator and LUN mapping pages, the write-only LUN
// pages and the unit configuration record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/ProConfigInfo.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TMShared/tmprefs.h"
#include "page_images.h"
#include "platform/Preferences.h"
#include "shared/VendorConstants.h"

namespace {

using namespace ESAProtocol;

// The key bytes the scrambler XORs in, worked out here from its definition.
std::vector<uint8_t> keyStream(size_t count)
{
    // This is a linear congruential step kept to one byte: each key byte is (previous * multiplier
    // + increment) mod 256. The seed itself is never emitted; the first key byte comes after one
    // step.
    std::vector<uint8_t> key;
    unsigned state = kScramblerSeed;
    for (size_t i = 0; i < count; ++i) {
        state = (state * kScramblerMultiplier + kScramblerIncrement) & 0xFF;
        key.push_back(static_cast<uint8_t>(state));
    }
    return key;
}

// The scrambler is its own inverse, so running it over a copied slice recovers the plain bytes
// that were scrambled at that offset.
std::vector<uint8_t> unscrambled(const std::vector<uint8_t>& bytes, size_t offset, size_t count)
{
    std::vector<uint8_t> block(bytes.begin() + offset, bytes.begin() + offset + count);
    simpleEncryptDecryptData(block.data(), static_cast<int32_t>(count));
    return block;
}

// This builds a zero-padded fixed-width field like the pages' text fields. The text must not be
// longer than width, or memcpy writes past the vector.
std::vector<uint8_t> field(const std::string& text, size_t width)
{
    std::vector<uint8_t> bytes(width, 0);
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

// =============================================================== scrambler

TEST(Scrambler, SettingsComeFromTheDefaults)
{
    // With no preference set, each setting takes its default constant.
    const ScramblerSettings settings = getScramblerSettings();
    EXPECT_EQ(settings.mSeed, kScramblerSeed);
    EXPECT_EQ(settings.mMultiplier, kScramblerMultiplier);
    EXPECT_EQ(settings.mIncrement, kScramblerIncrement);
}

TEST(Scrambler, SettingsOverrideTheDefaultsOneByteEach)
{
    // A fresh in-memory store keeps the preferences apart from other tests. SetStore returns the
    // store it replaces so that it can be put back at the end.
    auto previous = TMPrefs::SetStore(std::make_shared<platform::MemoryPreferences>());
    TMPrefs::SetPref(L"Software_Movra_TM_", L"ScramblerSeed", L"17");
    // The valid 17 is taken for the seed. 256 does not fit in a byte and "x" does not parse, so
    // both fall back to their defaults.
    TMPrefs::SetPref(L"Software_Movra_TM_", L"ScramblerMultiplier", L"256");  // not one byte: default
    TMPrefs::SetPref(L"Software_Movra_TM_", L"ScramblerIncrement", L"x");     // not a number: default
    const ScramblerSettings settings = getScramblerSettings();
    EXPECT_EQ(settings.mSeed, 17);
    EXPECT_EQ(settings.mMultiplier, kScramblerMultiplier);
    EXPECT_EQ(settings.mIncrement, kScramblerIncrement);

    // XORing a zero byte exposes the first key byte: one step from seed 17, which is (17 *
    // multiplier + increment) cut to a byte.
    uint8_t byte = 0;
    simpleEncryptDecryptData(&byte, 1);
    EXPECT_EQ(byte, static_cast<uint8_t>(17 * kScramblerMultiplier + kScramblerIncrement));
    TMPrefs::SetStore(previous);
}

TEST(Scrambler, XorsTheSequenceAndUndoesItself)
{
    // The block is 81 bytes, the width of one administrator text field.
    std::vector<uint8_t> block(81);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> original = block;
    const std::vector<uint8_t> key = keyStream(81);

    // Scrambling returns 0 for a positive count and XORs byte i with key byte i. Running it a
    // second time restores the block.
    EXPECT_EQ(simpleEncryptDecryptData(block.data(), 81), 0);
    for (size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(block[i], original[i] ^ key[i]) << i;
    simpleEncryptDecryptData(block.data(), 81);
    EXPECT_EQ(block, original);

    // A prefix scrambles the same alone as inside the longer block.
    std::vector<uint8_t> whole = original;
    // The key restarts from the seed on every call, so the first 17 bytes scramble the same alone
    // as they do inside the 81-byte block.
    std::vector<uint8_t> prefix(original.begin(), original.begin() + 17);
    simpleEncryptDecryptData(whole.data(), 81);
    simpleEncryptDecryptData(prefix.data(), 17);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), whole.begin()));

    // A zero or negative count changes nothing and is returned as given. A null block with a
    // positive count returns 0.
    EXPECT_EQ(simpleEncryptDecryptData(block.data(), 0), 0);
    EXPECT_EQ(simpleEncryptDecryptData(block.data(), -5), -5);
    EXPECT_EQ(block, original);
    EXPECT_EQ(simpleEncryptDecryptData(nullptr, 4), 0);
}

// =========================================================== administrator

TEST(iSCSIAdmin, GeneratesTheScrambledAccount)
{
    // Before generate the sub-page type is still 0; generate sets it to 0x12.
    ESAiSCSIAdmin admin;
    EXPECT_EQ(admin.getSubPageType(), 0);
    admin.setUserName("admin");
    admin.setPassword("s3cret");
    std::vector<uint8_t> buffer = markedBuffer(520);
    ASSERT_EQ(admin.calculateModePageSize(nullptr), 520);
    ASSERT_EQ(admin.generate(nullptr, buffer.data(), 520).GetCode(), 0u);
    EXPECT_EQ(admin.getSubPageType(), 0x12);

    // Five header bytes come first. The user name follows at 5 and the password at 86, each 81
    // bytes and each scrambled from key byte 0. Everything from 167 to 519 (353 bytes) is zeroed.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5),
              (std::vector<uint8_t>{0x7A, 0x12, 0x02, 0x08, 0x01}));
    const std::vector<uint8_t> key = keyStream(81);
    const std::vector<uint8_t> name = field("admin", 81);
    const std::vector<uint8_t> password = field("s3cret", 81);
    for (size_t i = 0; i < 81; ++i) {
        ASSERT_EQ(buffer[5 + i], name[i] ^ key[i]) << i;
        ASSERT_EQ(buffer[86 + i], password[i] ^ key[i]) << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 167, buffer.end()), std::vector<uint8_t>(353, 0));

    ESAiSCSIAdmin read;
    // Parsing the generated page unscrambles both fields back to the plain texts.
    ASSERT_EQ(read.parse(nullptr, buffer.data(), 520).GetCode(), 0u);
    EXPECT_STREQ(read.getUserName(), "admin");
    EXPECT_STREQ(read.getPassword(), "s3cret");
}

TEST(iSCSIAdmin, ALoginCheckUsesSubpage14)
{
    ESAiSCSIAdmin admin;
    // Turning on the login check switches byte 1 and the stored sub-page type from 0x12 to 0x14.
    // Bytes 2 and 3 stay as on the normal page.
    admin.setLoginCheck(true);
    std::vector<uint8_t> buffer(520);
    ASSERT_EQ(admin.generate(nullptr, buffer.data(), 520).GetCode(), 0u);
    EXPECT_EQ(buffer[1], 0x14);
    EXPECT_EQ(buffer[2], 0x02);
    EXPECT_EQ(buffer[3], 0x08);
    EXPECT_EQ(admin.getSubPageType(), 0x14);
}

TEST(iSCSIAdmin, CutsLongTextsToEightyCharacters)
{
    ESAiSCSIAdmin admin;
    // The setter cuts the 90-character name to 80. The 81-character password is cut as well, but
    // that only shows once the page is generated.
    admin.setUserName(std::string(90, 'u').c_str());
    admin.setPassword(std::string(81, 'p').c_str());
    EXPECT_EQ(std::string(admin.getUserName()), std::string(80, 'u'));
    std::vector<uint8_t> buffer(520);
    ASSERT_EQ(admin.generate(nullptr, buffer.data(), 520).GetCode(), 0u);
    // Each 81-byte field holds at most 80 characters followed by a zero.
    EXPECT_EQ(unscrambled(buffer, 5, 81), field(std::string(80, 'u'), 81));
    EXPECT_EQ(unscrambled(buffer, 86, 81), field(std::string(80, 'p'), 81));
}

TEST(iSCSIAdmin, ReadsAnyHeaderAndRefusesShortBuffers)
{
    // A reply whose blocks are not terminated still yields 80 characters.
    std::vector<uint8_t> page(167, 0);
    // The name block has no zero byte anywhere, yet parsing stops at 80 characters. Header bytes 0
    // to 4 are all zero and are still accepted.
    std::vector<uint8_t> name(81, 'n');
    std::vector<uint8_t> password = field("pw", 81);
    simpleEncryptDecryptData(name.data(), 81);
    simpleEncryptDecryptData(password.data(), 81);
    std::copy(name.begin(), name.end(), page.begin() + 5);
    std::copy(password.begin(), password.end(), page.begin() + 86);

    ESAiSCSIAdmin admin;
    ASSERT_EQ(admin.parse(nullptr, page.data(), 167).GetCode(), 0u);
    EXPECT_EQ(std::string(admin.getUserName()), std::string(80, 'n'));
    EXPECT_STREQ(admin.getPassword(), "pw");
    // Parse and generate both need the 167 bytes up to the end of the password. At 166 both fail
    // with 13, and generate leaves the buffer as it was.
    EXPECT_EQ(admin.parse(nullptr, page.data(), 166).GetCode(), 13u);
    std::vector<uint8_t> buffer = markedBuffer(166);
    EXPECT_EQ(admin.generate(nullptr, buffer.data(), 166).GetCode(), 13u);
    EXPECT_EQ(buffer, markedBuffer(166));
}

// ============================================================= LUN mapping

TEST(LUNMappingInfo, ParsesTheHandWrittenPage)
{
    // Byte 5 is the LUN (3), bytes 6 and 7 are a big-endian unique ID (0x002A = 42), and the
    // serial text starts at 8.
    PageImage page(33);
    page.at(0, {0x7A, 0x15, 0x00, 0x1D, 0x01, 0x03, 0x00, 0x2A}).text(8, "DX1234567890123");
    ESALUNMappingInfo mapping;
    ASSERT_EQ(mapping.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(mapping.getLUN(), 3);
    EXPECT_EQ(mapping.getUniqueLUNID(), 42);
    EXPECT_STREQ(mapping.getSerial(), "DX1234567890123");

    auto buffer = markedBuffer(33);
    ASSERT_EQ(mapping.generate(nullptr, buffer.data(), 33).GetCode(), 0u);
    // Generating from the parsed values rebuilds the same 33 bytes, header included.
    EXPECT_EQ(buffer, page.bytes());

    PageImage longSerial(33);
    // 25 'S' bytes from offset 8 come back as 24 characters, so the serial is cut at 24.
    longSerial.at(0, {0x7A, 0x15}).fill(8, 25, 'S');
    ASSERT_EQ(mapping.parse(nullptr, longSerial.data(), longSerial.size()).GetCode(), 0u);
    EXPECT_EQ(std::string(mapping.getSerial()), std::string(24, 'S'));
}

TEST(LUNMappingInfo, RefusesAWrongHeaderAndAShortPage)
{
    PageImage page(33);
    page.at(0, {0x7A, 0x16, 0x00, 0x1D, 0x01, 0x03, 0x00, 0x2A});
    ESALUNMappingInfo mapping;
    // Byte 1 0x16 instead of 0x15 fails with 2, and the LUN and ID keep their defaults of 255 and
    // 0xFFFF.
    EXPECT_EQ(mapping.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_EQ(mapping.getLUN(), 255);
    EXPECT_EQ(mapping.getUniqueLUNID(), 0xFFFF);
    page.at(1, {0x15});
    // With the header corrected, 32 bytes are still one short, so the parse fails with 13 and
    // stores no field.
    EXPECT_EQ(mapping.parse(nullptr, page.data(), 32).GetCode(), 13u);
    EXPECT_EQ(mapping.getLUN(), 255);
}

// ======================================================== write-only pages

TEST(SetCHAP, WritesTheScrambledSecretWithoutAHeader)
{
    ESASetCHAP chap;
    EXPECT_EQ(chap.getLUN(), 255);
    chap.setLUN(4);
    // The setter cuts the 20-character secret to 16.
    chap.setCHAPSecret("abcdefghijklmnopqrst");
    EXPECT_STREQ(chap.getCHAPSecret(), "abcdefghijklmnop");
    auto buffer = markedBuffer(24);
    ASSERT_EQ(chap.generate(nullptr, buffer.data(), 24).GetCode(), 0u);
    // There is no page header: bytes 0 to 3 are zero, byte 4 is 0x01 and byte 5 is the LUN. The
    // secret follows at 6 to 22 as a 17-byte scrambled field (16 characters plus a zero), and byte
    // 23 is zeroed.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x01, 0x04}));
    EXPECT_EQ(buffer[23], 0x00);
    const std::vector<uint8_t> key = keyStream(17);
    const std::vector<uint8_t> secret = field("abcdefghijklmnop", 17);
    for (size_t i = 0; i < 17; ++i)
        ASSERT_EQ(buffer[6 + i], secret[i] ^ key[i]) << i;

    ESASetCHAP read;
    // Parsing needs 23 bytes, the end of the secret field. With 22, both parse and generate fail.
    ASSERT_EQ(read.parse(nullptr, buffer.data(), 23).GetCode(), 0u);
    EXPECT_EQ(read.getLUN(), 4);
    EXPECT_STREQ(read.getCHAPSecret(), "abcdefghijklmnop");
    EXPECT_EQ(read.parse(nullptr, buffer.data(), 22).GetCode(), 13u);
    EXPECT_EQ(chap.generate(nullptr, buffer.data(), 22).GetCode(), 13u);
    EXPECT_EQ(chap.getSubPageType(), 0x0A);
}

TEST(SetSingleInitiator, WritesItsEightBytes)
{
    ESASetSingleInitiator single;
    EXPECT_EQ(single.getLUN(), 255);
    // Both fields default to 255 until set.
    EXPECT_EQ(single.getEnforceSingleInitiator(), 255);
    single.setLUN(5);
    single.setEnforceSingleInitiator(1);
    auto buffer = markedBuffer(8);
    ASSERT_EQ(single.generate(nullptr, buffer.data(), 8).GetCode(), 0u);
    // Byte 5 is the LUN, byte 6 the enforce flag, and byte 7 is zeroed. A 6-byte buffer is
    // refused.
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x00}));
    EXPECT_EQ(single.generate(nullptr, buffer.data(), 6).GetCode(), 13u);

    // Parse reads the first seven bytes, so a seven-byte page is enough and six bytes fail.
    const PageImage page{0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00};
    ASSERT_EQ(single.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(single.getLUN(), 2);
    EXPECT_EQ(single.getEnforceSingleInitiator(), 0);
    EXPECT_EQ(single.parse(nullptr, page.data(), 6).GetCode(), 13u);
}

TEST(SetUsedCapacity, WritesTwelveBytesAnEntry)
{
    ESASetUsedCapacity used;
    ASSERT_TRUE(used.addUsedCapacity(0, 1, 0x0102030405060708ull));
    ASSERT_TRUE(used.addUsedCapacity(1, 0x0203, 4096));
    ASSERT_TRUE(used.addUsedCapacity(7, 0xFFFF, 0));
    // The size counts 6 bytes plus 12 per entry: 6 + 3 * 12 = 42.
    ASSERT_EQ(used.calculateModePageSize(nullptr), 42);
    auto buffer = markedBuffer(42);
    ASSERT_EQ(used.generate(nullptr, buffer.data(), 42).GetCode(), 0u);
    // Byte 5 holds the entry count. Each entry is written as 11 bytes: the LUN, a big-endian
    // 16-bit value and a big-endian 64-bit capacity. The entries end at byte 39, and the last
    // three bytes are zeroed.
    const std::vector<uint8_t> expected{
        0x00, 0x00, 0x00, 0x00, 0x01, 0x03,
        0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
        0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
        0x07, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00};
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(used.generate(nullptr, buffer.data(), 41).GetCode(), 13u);
    // This page is write-only, so parse fails with 2.
    EXPECT_EQ(used.parse(nullptr, buffer.data(), 42).GetCode(), 2u);
}

TEST(SetUsedCapacity, HoldsAtMost255Entries)
{
    ESASetUsedCapacity used;
    for (unsigned i = 0; i < 255; ++i)
        ASSERT_TRUE(used.addUsedCapacity(static_cast<uint8_t>(i), 0, i));
    // The 256th entry is refused and the list keeps 255, the most the one count byte can hold.
    EXPECT_FALSE(used.addUsedCapacity(0, 0, 0));
    EXPECT_EQ(used.getUsedCapacities().size(), 255u);
    std::vector<uint8_t> buffer(used.calculateModePageSize(nullptr));
    ASSERT_EQ(buffer.size(), 6u + 12 * 255);
    ASSERT_EQ(used.generate(nullptr, buffer.data(), static_cast<uint32_t>(buffer.size())).GetCode(), 0u);
    EXPECT_EQ(buffer[5], 255);
    // With entries 11 bytes apart, the last entry's LUN (254) sits at 6 + 11 * 254.
    EXPECT_EQ(buffer[6 + 11 * 254], 254);
}

TEST(SetLUNName, CarriesTheNameFieldUnchanged)
{
    ESASetLUNName name;
    EXPECT_EQ(name.getLUN(), 255);
    // The name field starts zeroed.
    EXPECT_EQ(name.getName()[0], 0);
    name.setLUN(2);
    // Big-endian 16-bit units of "Ab", and a last byte that is not 0.
    uint8_t* field = name.getName();
    field[0] = 0x00;
    field[1] = 'A';
    field[2] = 0x00;
    field[3] = 'b';
    field[128] = 0x7F;
    auto buffer = markedBuffer(135);
    ASSERT_EQ(name.generate(nullptr, buffer.data(), 135).GetCode(), 0u);
    PageImage expected(135);
    // The 129-byte field is copied unchanged to bytes 6 to 134, last byte included. It follows the
    // same 0x01 and LUN pair at bytes 4 and 5 as the other write-only pages.
    expected.at(4, {0x01, 0x02, 0x00, 'A', 0x00, 'b'}).at(134, {0x7F});
    EXPECT_EQ(buffer, expected.bytes());
    // 134 bytes is one short of the page. Parse fails with 2 because the page is write-only.
    EXPECT_EQ(name.generate(nullptr, buffer.data(), 134).GetCode(), 13u);
    EXPECT_EQ(name.parse(nullptr, buffer.data(), 135).GetCode(), 2u);
    EXPECT_EQ(name.getSubPageType(), 0x0D);
}

// ============================================================ configuration

TEST(ProConfigInfo, SwapsToTheWireAndBack)
{
    TM::ProConfigInfo info;
    info.mLeadingByte = 0x5A;
    info.mFeatureOnOffStates = 0x0102030405060708ull;
    info.mSpinDownDelay = 0x0A0B;
    info.mKAISCSI_IPAddress = 0xC0A8010A;
    info.mKAISCSI_SubnetMask = 0xFFFFFF00;
    info.mKAISCSI_Gateway = 0xC0A80101;
    info.mKAISCSIMTU = 1500;
    info.mKAISCSI_IPAddress2 = 0x0A000005;
    info.mKAISCSI_SubnetMask2 = 0xFF000000;
    info.mKAISCSI_Gateway2 = 0x0A000001;
    info.mKAISCSIMTU2 = 9000;
    const TM::ProConfigInfo original = info;

    // HToN rewrites each multi-byte field in place as big-endian.
    info.HToN();
    // The expected bytes are each field in big-endian order as declared: 1 + 8 + 2 + 4 * 3 + 2 + 4
    // * 3 + 2 = 39.
    const std::vector<uint8_t> wire{0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0xC0, 0xA8,
                                    0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x05, 0xDC, 0x0A,
                                    0x00, 0x00, 0x05, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x23, 0x28};
    // The struct is 39 bytes with no padding, so its memory can be copied directly onto the wire.
    ASSERT_EQ(sizeof info, wire.size());
    std::vector<uint8_t> bytes(sizeof info);
    std::memcpy(bytes.data(), &info, sizeof info);
    EXPECT_EQ(bytes, wire);

    // A second HToN swaps back and restores the host values byte for byte.
    info.HToN();
    EXPECT_EQ(std::memcmp(&info, &original, sizeof info), 0);
    // Copy assignment must carry every byte as well.
    TM::ProConfigInfo assigned;
    assigned = original;
    EXPECT_EQ(std::memcmp(&assigned, &original, sizeof info), 0);
}

}  // namespace
