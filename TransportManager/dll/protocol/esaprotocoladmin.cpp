/*
 * Builds and reads the administration pages (administrator login, LUN mapping, CHAP secret,
 * single-initiator flag, used capacities, LUN names) and the byte scrambler their secret text
 * fields pass through. The scrambler's three bytes are read from the settings store on each call,
 * so scrambled fields only match between ends using the same values. Text is held in terminated
 * arrays through storeText and takeText and written into zeroed page fields with putText. The
 * administrator and LUN-mapping generators write the page byte and subpage; the CHAP,
 * single-initiator, used-capacity and LUN-name generators fill bytes from 4 on and leave the first
 * four zero. Used capacity and LUN name refuse parse with invalid-argument.
 */
#include "TransportManager/dll/protocol/esaprotocoladmin.h"

#include <cstring>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/protocol/detail/esaprotocolhelpers.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace ESAProtocol {

using namespace detail;
using TransportManagerCommon::htonsx;
using TransportManagerCommon::ntohsx;

namespace {

// What the trace shows in place of a password or a secret.
constexpr const char* kMasked = "*****";

// Unscrambles a copy of a scrambled field and keeps its text; the clear copy
// does not outlive the call.
template <size_t N>
void takeScrambledText(char (&field)[N], const uint8_t* source)
{
    uint8_t clear[N];
    std::memcpy(clear, source, N);
    // Scrambling and unscrambling are the same XOR pass, so running it over a scrambled copy
    // restores the text.
    simpleEncryptDecryptData(clear, static_cast<int32_t>(N));
    takeText(field, clear, N);
    std::memset(clear, 0, N);
}

}  // namespace

// =============================================================== scrambler

ScramblerSettings getScramblerSettings()
{
    // The units' values may differ from the shipped defaults: each can be
    // set in the settings store; a value that is not one byte keeps the default.
    auto byteSetting = [](const wchar_t* name, unsigned char fallback) {
        // Falls back to the shipped default when the store has no such setting.
        uint64_t value = TMPrefs::GetPrefNumberWithDefault(TMPrefs::kDefaultPrefix, name, fallback);
        // A stored value above one byte, e.g. 300, is ignored in favour of the default rather than
        // cut to its low byte.
        return value <= 0xFF ? static_cast<unsigned char>(value) : fallback;
    };
    return ScramblerSettings{byteSetting(L"ScramblerSeed", kScramblerSeed),
                             byteSetting(L"ScramblerMultiplier", kScramblerMultiplier),
                             byteSetting(L"ScramblerIncrement", kScramblerIncrement)};
}

int simpleEncryptDecryptData(uint8_t* data, int32_t length)
{
    // A zero or negative length changes nothing and is returned as given; a null buffer with a
    // positive length returns 0 untouched.
    if (length <= 0)
        return length;
    if (!data)
        return 0;
    // Read again on every call, so a changed setting takes effect on the next field.
    const ScramblerSettings settings = getScramblerSettings();
    uint8_t state = settings.mSeed;
    for (int32_t i = 0; i < length; ++i) {
        // An 8-bit linear congruential sequence, state = state * multiplier + increment modulo
        // 256, starting from the seed; with seed 1, multiplier 3 and increment 5 the bytes are
        // XORed with 8, 29, 92 and so on.
        state = static_cast<uint8_t>(state * settings.mMultiplier + settings.mIncrement);
        data[i] ^= state;
    }
    // Any positive length returns 0.
    return 0;
}

// ========================================================= administrator

TWXError ESAiSCSIAdmin::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    // Both scrambled fields are read from their fixed offsets: user name at byte 5, password at
    // byte 86.
    if (!fits(data, length, 167))
        return kTWXBufferTooSmall;
    takeScrambledText(mUserName, data + 5);
    takeScrambledText(mPassword, data + 86);
    return kTWXSuccess;
}

TWXError ESAiSCSIAdmin::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, 167))
        return kTWXBufferTooSmall;
    std::memset(buffer, 0, capacity);
    // The login-check flag picks the subpage, and the choice is kept in mSubPage as well.
    mSubPage = mLoginCheck ? kLoginCheckSubPage : kSetSubPage;
    buffer[0] = kESAModePageByte;
    buffer[1] = mSubPage;
    // This page's length field holds the whole size.
    htonsx(kSize, buffer + 2);
    buffer[4] = 1;
    // At most kTextField - 1 text bytes go in, so each field keeps a zero at its end before the
    // whole field, padding included, is scrambled.
    putText(buffer + 5, kTextField - 1, mUserName);
    putText(buffer + 86, kTextField - 1, mPassword);
    simpleEncryptDecryptData(buffer + 5, kTextField);
    simpleEncryptDecryptData(buffer + 86, kTextField);
    return kTWXSuccess;
}

void ESAiSCSIAdmin::print() const
{
    UTrace::TraceSimple("ESAModePageiSCSIAdminStruct:");
    UTrace::TraceSimple("\tUser Name: %s", mUserName);
    // The password is never traced, only the mask.
    UTrace::TraceSimple("\tPassword:  %s", kMasked);
}

void ESAiSCSIAdmin::setUserName(const char* name) { storeText(mUserName, name); }

void ESAiSCSIAdmin::setPassword(const char* password) { storeText(mPassword, password); }

// =========================================================== LUN mapping

TWXError ESALUNMappingInfo::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    // The header is checked before any field, so a wrong page leaves the record unchanged.
    if (!checkHeader("ESALUNMappingInfo", data, kSubPage))
        return kTWXInvalidArgument;
    mLUN = data[5];
    // LUN at byte 5, the 16-bit unique id at bytes 6 and 7, serial text from byte 8.
    mUniqueLUNID = ntohsx(data + 6);
    takeText(mSerial, data + 8, 25);
    return kTWXSuccess;
}

TWXError ESALUNMappingInfo::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    buffer[4] = 1;
    buffer[5] = mLUN;
    htonsx(mUniqueLUNID, buffer + 6);
    // At most 24 serial bytes go out from byte 8; the rest of the field stays zero.
    putText(buffer + 8, 24, mSerial);
    return kTWXSuccess;
}

void ESALUNMappingInfo::print() const
{
    UTrace::TraceSimple("ESALUNMappingInfo:");
    UTrace::TraceSimple("\tlun: %d", mLUN);
    UTrace::TraceSimple("\tuniqueLUNID:  %d", mUniqueLUNID);
}

void ESALUNMappingInfo::setSerial(const char* serial) { storeText(mSerial, serial); }

// ================================================================== CHAP

TWXError ESASetCHAP::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, 23))
        return kTWXBufferTooSmall;
    // LUN at byte 5 and the scrambled secret from byte 6.
    mLUN = data[5];
    takeScrambledText(mCHAPSecret, data + 6);
    return kTWXSuccess;
}

TWXError ESASetCHAP::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, 23))
        return kTWXBufferTooSmall;
    std::memset(buffer, 0, capacity);
    buffer[4] = 1;
    buffer[5] = mLUN;
    // The same pattern as the administrator page: text to kSecretField - 1 bytes, then the whole
    // field scrambled.
    putText(buffer + 6, kSecretField - 1, mCHAPSecret);
    simpleEncryptDecryptData(buffer + 6, kSecretField);
    return kTWXSuccess;
}

void ESASetCHAP::print() const
{
    UTrace::TraceSimple("\tlun: %d", mLUN);
    UTrace::TraceSimple("\tCHAP:  %s", kMasked);
}

void ESASetCHAP::setCHAPSecret(const char* secret) { storeText(mCHAPSecret, secret); }

// ====================================================== single initiator

TWXError ESASetSingleInitiator::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, 7))
        return kTWXBufferTooSmall;
    mLUN = data[5];
    // The flag byte is taken as sent, not reduced to 0 or 1.
    mEnforceSingleInitiator = data[6];
    return kTWXSuccess;
}

TWXError ESASetSingleInitiator::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, 7))
        return kTWXBufferTooSmall;
    std::memset(buffer, 0, capacity);
    buffer[4] = 1;
    buffer[5] = mLUN;
    buffer[6] = mEnforceSingleInitiator;
    return kTWXSuccess;
}

void ESASetSingleInitiator::print() const
{
    UTrace::TraceSimple("ESASetSingleInitiator:");
    UTrace::TraceSimple("\tlun: %d", mLUN);
    UTrace::TraceSimple("\tenforceSingleInitiator:  %d", mEnforceSingleInitiator);
}

// ========================================================= used capacity

TWXError ESASetUsedCapacity::parse(const ESAProtocolVersion*, const uint8_t*, uint32_t) { return kTWXInvalidArgument; }

TWXError ESASetUsedCapacity::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    // The needed size grows with the entry count, so it is computed from the current list.
    if (!fits(buffer, capacity, calculateModePageSize(version)))
        return kTWXBufferTooSmall;
    std::memset(buffer, 0, capacity);
    buffer[4] = 1;
    // Byte 5 holds the entry count; each entry then takes 11 bytes: LUN, 16-bit unique id, then
    // the 64-bit used capacity most significant byte first.
    buffer[5] = static_cast<uint8_t>(mUsedCapacities.size());
    uint8_t* p = buffer + 6;
    for (const UsedCapacityInfo& entry : mUsedCapacities) {
        p[0] = entry.mLUN;
        htonsx(entry.mUniqueLUNID, p + 1);
        putLongLong(entry.mUsedCapacity, p + 3);
        p += 11;
    }
    return kTWXSuccess;
}

uint16_t ESASetUsedCapacity::calculateModePageSize(const ESAProtocolVersion*) const
{
    // 12 bytes are reserved per entry while generate writes 11, so the image ends in zero bytes,
    // e.g. two entries give 6 + 24 = 30 with entries in bytes 6 to 27.
    return static_cast<uint16_t>(6 + 12 * mUsedCapacities.size());
}

void ESASetUsedCapacity::print() const
{
    UTrace::TraceSimple("ESASetUsedCapacity:");
    int index = 0;
    for (const UsedCapacityInfo& entry : mUsedCapacities) {
        UTrace::TraceSimple("\tusedCapacities[%d]:", index++);
        UTrace::TraceSimple("\tlun: %d", entry.mLUN);
        UTrace::TraceSimple("\tuniqueLUNID:  %d", entry.mUniqueLUNID);
        // The line has always shown the low 32 bits.
        UTrace::TraceSimple("\tusedCapacity:  %d", static_cast<int>(static_cast<uint32_t>(entry.mUsedCapacity)));
    }
}

bool ESASetUsedCapacity::addUsedCapacity(uint8_t lun, uint16_t uniqueLUNID, uint64_t usedCapacity)
{
    // A full list refuses the entry and is left unchanged.
    if (mUsedCapacities.size() >= kMaxEntries)
        return false;
    mUsedCapacities.push_back(UsedCapacityInfo{lun, uniqueLUNID, usedCapacity});
    return true;
}

// ============================================================== LUN name

TWXError ESASetLUNName::parse(const ESAProtocolVersion*, const uint8_t*, uint32_t) { return kTWXInvalidArgument; }

TWXError ESASetLUNName::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    std::memset(buffer, 0, capacity);
    buffer[4] = 1;
    buffer[5] = mLUN;
    // The name is copied as its raw fixed-width field, with no terminator required.
    std::memcpy(buffer + 6, mName, kNameField);
    return kTWXSuccess;
}

void ESASetLUNName::print() const
{
    // The name may fill all kNameField bytes, so a terminated copy is traced instead.
    char name[kNameField + 1] = {};
    std::memcpy(name, mName, kNameField);
    UTrace::TraceSimple("ESASetLUNName:");
    UTrace::TraceSimple("\tLUN: %d", mLUN);
    UTrace::TraceSimple("\tName: %s", name);
}

}  // namespace ESAProtocol
