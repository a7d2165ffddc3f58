/*
 * Produces benchmark inputs and a library-based reference writer. FilledUpdate fills one ESAUpdate
 * with a fixed, fully populated record. LibraryDocument writes such a record with pugixml as an
 * indented wide-character document. LibraryParseAndPrint re-parses a wide document and writes it
 * back unformatted. FilledDocument serialises the same record through ESAXML. Small helpers each
 * append one child element with its text, converting wide strings to UTF-8 and widening numbers to
 * 64 bits.
 */
#include "bench/BenchRecords.h"

#include <cstdio>
#include <cwchar>

#include "TMShared/ESAXML.h"

namespace bench {

namespace {

// Returns the new child so callers can nest further elements under it.
pugi::xml_node Add(pugi::xml_node parent, const char* name) { return parent.append_child(name); }

void Text(pugi::xml_node parent, const char* name, const std::wstring& value)
{
    // Wide text is converted with as_utf8 because the node text is set from a char string.
    parent.append_child(name).text().set(pugi::as_utf8(value).c_str());
}

void Text(pugi::xml_node parent, const char* name, const wchar_t* value)
{
    parent.append_child(name).text().set(pugi::as_utf8(value).c_str());
}

// Fixed-size text fields are turned into a string by TextOf and then written through the string
// overload.
template <size_t N>
void Text(pugi::xml_node parent, const char* name, const TM::FixedText<N>& value)
{
    Text(parent, name, TM::TextOf(value));
}

void Text(pugi::xml_node parent, const char* name, const char* value)
{
    parent.append_child(name).text().set(value);
}

// Every unsigned field widens to unsigned long long here. Signed fields go through Signed instead,
// so -1 is written as -1 and not as 18446744073709551615.
void Number(pugi::xml_node parent, const char* name, unsigned long long value)
{
    parent.append_child(name).text().set(value);
}

void Signed(pugi::xml_node parent, const char* name, long long value)
{
    parent.append_child(name).text().set(value);
}

pugi::xml_node Block(pugi::xml_node parent, unsigned index)
{
    // 16 bytes fit "n", the ten digits of the largest unsigned and the terminator, so the name is
    // never cut.
    char name[16];
    std::snprintf(name, sizeof name, "n%u", index);
    return parent.append_child(name);
}

}  // namespace

// Emits the fields in a fixed order: scalars, then the extended slots, then the LUNs, then the
// trailing sled and user fields. Element names are taken as written, not derived from the member
// names.
void LibraryDocument(const TM::ESAUpdate& u, std::wstring& out)
{
    pugi::xml_document document;
    // An XML declaration node carrying version and encoding attributes comes before the root.
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    pugi::xml_node root = Add(document, "ESATMUpdate");
    Text(root, "mESAUpdateSignature", u.mESAUpdateSignature);
    Number(root, "mESAUpdateVersion", u.mESAUpdateVersion);
    Number(root, "mESAUpdateSize", u.mESAUpdateSize);
    Text(root, "mESAID", u.mESAID);
    Text(root, "mSerial", u.mSerial);
    Text(root, "mName", u.mName);
    Text(root, "mVersion", u.mVersion);
    Text(root, "mReleaseDate", u.mReleaseDate);
    Text(root, "mArch", u.mArch);
    Number(root, "mFirmwareFeatures", u.mFirmwareFeatures);
    Number(root, "extFtr", u.mExtFtr);
    Number(root, "mFirmwareTestFeatures", u.mFirmwareTestFeatures);
    Number(root, "mFirmwareTestState", u.mFirmwareTestState);
    Number(root, "mFirmwareTestValue", u.mFirmwareTestValue);
    Number(root, "mStatus", u.mStatus);
    Number(root, "mRelayoutCount", u.mRelayoutCount);
    Number(root, "mDoubleDegradedCnt", u.mDoubleDegradedCnt);
    Number(root, "mLatestUELGenNumber", u.mLatestUELGenNumber);
    Number(root, "mTotalCapacityProtected", u.mTotalCapacityProtected);
    Number(root, "mUsedCapacityProtected", u.mUsedCapacityProtected);
    Number(root, "mFreeCapacityProtected", u.mFreeCapacityProtected);
    Number(root, "mTotalCapacityUnprotected", u.mTotalCapacityUnprotected);
    Number(root, "mUsedCapacityOS", u.mUsedCapacityOS);
    Number(root, "mTotalCapacityPT", u.mTotalCapacityPT);
    Number(root, "mUsedCapacityPT", u.mUsedCapacityPT);
    Number(root, "mYellowThreshold", u.mYellowThreshold);
    Number(root, "mRedThreshold", u.mRedThreshold);
    Number(root, "mUseUnprotectedCapacity", u.mUseUnprotectedCapacity);
    Number(root, "mRealTimeIntegrityChecking", u.mRealTimeIntegrityChecking);
    Number(root, "mStoredFirmwareTestState", u.mStoredFirmwareTestState);
    Number(root, "mStoredFirmwareTestValue", u.mStoredFirmwareTestValue);
    Number(root, "mDiskPackID", u.mDiskPackID);
    Text(root, "mMovraName", u.mMovraName);
    Signed(root, "mConnectionType", u.mConnectionType);

    // The count is written as given, before the slot blocks.
    Number(root, "mSlotCountExp", u.mSlotCountExp);
    pugi::xml_node slots = Add(root, "mSlotsExp");
    // The loop is bounded by both the count and kMaxSlots. A count above the array size writes
    // only kMaxSlots blocks, while mSlotCountExp still shows the larger number.
    for (unsigned i = 0; i < u.mSlotCountExp && i < TM::kMaxSlots; ++i) {
        const TM::SlotUpdate2& s = u.mSlotsExp[i];
        pugi::xml_node slot = Block(slots, i);
        Text(slot, "mESAID", s.mESAID);
        Number(slot, "mSlotNumber", s.mSlotNumber);
        Number(slot, "mStatus", s.mStatus);
        Number(slot, "mErrorCount", s.mErrorCount);
        Number(slot, "mDiskState", s.mDiskState);
        Number(slot, "mDiskType", s.mDiskType);
        Number(slot, "mTemperature", s.mTemperature);
        Text(slot, "mMake", s.mMake);
        Text(slot, "mDiskFwRev", s.mDiskFwRev);
        Text(slot, "mSerial", s.mSerial);
        Number(slot, "mManagedCapacity", s.mManagedCapacity);
        Number(slot, "mPhysicalCapacity", s.mPhysicalCapacity);
        Number(slot, "SSDLifeRemaining", s.mSSDLifeRemaining);
    }

    pugi::xml_node luns = Add(root, "mLUNUpdates");
    unsigned index = 0;
    // Blocks are numbered by position and cover every entry in the vector, regardless of
    // mLUNCount.
    for (const TM::LUNUpdate& l : u.mLUNUpdates) {
        pugi::xml_node lun = Block(luns, index++);
        Number(lun, "mLUN", l.mLUN);
        Number(lun, "mUniqueLUNID", l.mUniqueLUNID);
        Text(lun, "mTargetName", l.mTargetName);
        Text(lun, "mLUNName", l.mLUNName);
        Number(lun, "mMaximumLUNSize", l.mMaximumLUNSize);
        pugi::xml_node initiators = Add(lun, "mInitiatorNames");
        // One block is written per host name. A missing IP is written as 0, and IPs beyond the
        // number of host names are not written at all.
        for (size_t h = 0; h < l.mHostName.size(); ++h) {
            pugi::xml_node host = Block(initiators, static_cast<unsigned>(h));
            Text(host, "mHostName", l.mHostName[h]);
            Number(host, "mHostIP", h < l.mHostIP.size() ? l.mHostIP[h] : 0);
        }
        // The flag is written as 1 or 0.
        Number(lun, "ExtraInitatorInfo", l.mExtraInitatorInfo ? 1 : 0);
        Number(lun, "mUsedCapacityOS", l.mUsedCapacityOS);
        Number(lun, "mFlags", l.mFlags);
        Number(lun, "mPartitionCount", l.mPartitionCount);
        Number(lun, "mPartitionType", l.mPartitionType);
        Number(lun, "mPartitionFormat", l.mPartitionFormat);
        Number(lun, "mShareState", l.mShareState);
        Number(lun, "mNextAvailableID", l.mNextAvailableID);
        Number(lun, "mInitiatorCount", l.mInitiatorCount);
        Signed(lun, "mLoggedInState", l.mLoggedInState);
    }

    Number(root, "mFirmwareFeatureStates", u.mFirmwareFeatureStates);
    Number(root, "mLUNCount", u.mLUNCount);
    Number(root, "mMaxLUNs", u.mMaxLUNs);
    Text(root, "mSledName", u.mSledName);
    Text(root, "mSledVersion", u.mSledVersion);
    Number(root, "mSledStatus", u.mSledStatus);
    Text(root, "mSledSerial", u.mSledSerial);
    Number(root, "mDiskPackStatus", u.mDiskPackStatus);
    Text(root, "LoggedinUsername", u.mLoggedinUsername);

    WideWriter writer(out);
    // format_no_empty_element_tags writes an empty text as an open and close pair rather than a
    // self-closing tag.
    document.save(writer, "", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_wchar);
}


// Returns the same record on every call, so each iteration serialises identical input.
TM::ESAUpdate FilledUpdate()
{
    TM::ESAUpdate u;
    TM::SetText(u.mESAUpdateSignature, L"ESAINFO");
    u.mESAUpdateVersion = 1;
    u.mESAUpdateSize = 29172;
    u.mESAID = L"DX0000002200042_ESA";
    // Product id 0x022: a model with extended slot rows, here with 12 bays.
    TM::SetText(u.mSerial, L"DX0000002200042");
    TM::SetText(u.mName, L"Edit Suite 4");
    TM::SetText(u.mVersion, L"2.4.117");
    TM::SetText(u.mReleaseDate, L"2013-11-08");
    TM::SetText(u.mArch, L"armv5te");
    u.mFirmwareFeatures = 0x20804401;
    u.mFirmwareTestFeatures = 2;
    u.mExtFtr = 0x2;
    u.mStatus = 0x1;
    u.mRelayoutCount = 2;
    u.mLatestUELGenNumber = 40211;
    u.mTotalCapacityProtected = 21990232555520ULL;
    u.mUsedCapacityProtected = 9895604649984ULL;
    u.mFreeCapacityProtected = 12094627905536ULL;
    u.mTotalCapacityUnprotected = 23991418044416ULL;
    u.mUsedCapacityOS = 9000000000000ULL;
    u.mTotalCapacityPT = 1099511627776ULL;
    u.mUsedCapacityPT = 104857600ULL;
    u.mYellowThreshold = 850;
    u.mRedThreshold = 950;
    u.mUseUnprotectedCapacity = 1;
    u.mRealTimeIntegrityChecking = 1;
    u.mDiskPackID = 0x0123456789ABCDEFULL;
    TM::SetText(u.mMovraName, L"Edit Suite 4");
    u.mConnectionType = 2;

    // Both the plain and the extended slot arrays are filled for every one of kMaxSlots slots, and
    // both counts are set to match.
    u.mSlotCount = TM::kMaxSlots;
    u.mSlotCountExp = TM::kMaxSlots;
    for (int i = 0; i < TM::kMaxSlots; ++i) {
        wchar_t serial[24];
        // The number after the fixed prefix is i + 1, zero-padded to seven digits, so slot 0 ends
        // in 0000001. 24 wide characters hold the 8-character prefix, 7 digits and the terminator.
        std::swprintf(serial, 24, L"WD-WCAZA%07d", i + 1);
        TM::SlotUpdate& slot = u.mSlots[i];
        slot.mSlotNumber = static_cast<uint8_t>(i);
        slot.mStatus = 3;
        TM::SetText(slot.mESAID, u.mESAID);
        TM::SetText(slot.mMake, L"WDC");
        TM::SetText(slot.mModel, L"WD20EARS-00MVWB0");
        slot.mPhysicalCapacity = 2000398934016ULL;

        TM::SlotUpdate2& extended = u.mSlotsExp[i];
        TM::SetText(extended.mESAID, u.mESAID);
        extended.mSlotNumber = static_cast<uint8_t>(i);
        extended.mStatus = 3;
        extended.mErrorCount = static_cast<uint16_t>(i);
        extended.mDiskState = 0x10;
        // The first three slots get disk type 2 and the rest 0.
        extended.mDiskType = i < 3 ? 2 : 0;
        // Temperatures cycle through 33 to 37 across the slots.
        extended.mTemperature = static_cast<uint8_t>(33 + i % 5);
        extended.mSSDLifeRemaining = 100;
        TM::SetText(extended.mMake, L"WDC WD20EARS-00MVWB0");
        TM::SetText(extended.mDiskFwRev, L"80.00A80");
        TM::SetText(extended.mSerial, serial);
        extended.mPhysicalCapacity = 2000398934016ULL;
        extended.mManagedCapacity = 2000000000000ULL;
    }

    u.mFirmwareFeatureStates = 1;
    u.mMaxLUNs = 16;
    for (int i = 0; i < 8; ++i) {
        TM::LUNUpdate lun;
        lun.mLUN = static_cast<uint8_t>(i);
        lun.mUniqueLUNID = static_cast<uint16_t>(513 + i);
        lun.mTargetName = L"iqn.2004-01.com.example:dx0000002200042.lun" + std::to_wstring(i);
        lun.mLUNName = L"Media Volume " + std::to_wstring(i + 1);
        lun.mMaximumLUNSize = 2748779069440ULL;
        // Two host names and two IPs per LUN, so every initiator block gets its own IP rather than
        // the 0 fallback.
        lun.mHostName = {L"edit-bay-" + std::to_wstring(i), L"render-node-" + std::to_wstring(i)};
        lun.mHostIP = {0xC0A80A00u + static_cast<uint32_t>(i), 0xC0A80B00u + static_cast<uint32_t>(i)};
        lun.mFlags = 1;
        lun.mPartitionCount = 1;
        lun.mPartitionType = 2;
        lun.mPartitionFormat = 1;
        lun.mNextAvailableID = 521;
        lun.mUsedCapacityOS = 1236950581248ULL;
        lun.mInitiatorCount = 2;
        lun.mLoggedInState = 1;
        lun.mExtraInitatorInfo = true;
        u.mLUNUpdates.push_back(lun);
    }
    // The count is taken from the vector so it always matches the number of LUN blocks written.
    u.mLUNCount = static_cast<uint16_t>(u.mLUNUpdates.size());

    TM::SetText(u.mSledName, L"Sled A");
    TM::SetText(u.mSledVersion, L"1.2");
    u.mSledStatus = 1;
    // snprintf stops at the array size, so the text is cut if it is longer than the field.
    std::snprintf(u.mSledSerial, sizeof u.mSledSerial, "SL0000042");
    u.mDiskPackStatus = 0;
    u.mLoggedinUsername = L"admin";
    return u;
}

void LibraryParseAndPrint(const std::wstring& document, std::wstring& out)
{
    pugi::xml_document parsed;
    // The size is passed in bytes, which is the character count times sizeof(wchar_t). On a parse
    // failure the function returns and leaves out untouched.
    if (!parsed.load_buffer(document.data(), document.size() * sizeof(wchar_t), pugi::parse_default,
                            pugi::encoding_wchar))
        return;
    WideWriter writer(out);
    // format_raw writes the document with no indentation or line breaks.
    parsed.save(writer, "", pugi::format_raw, pugi::encoding_wchar);
}

std::wstring FilledDocument()
{
    ESAXML xml;
    // A failed serialisation yields an empty string.
    if (!xml.SerializeUpdate(FilledUpdate(), true))
        return std::wstring();
    std::wstring text;
    uint32_t bufferLength = 0;
    uint32_t dataLength = 0;
    // Only the text is used; the two lengths filled in by the call are discarded.
    xml.GetXMLBuffer(text, bufferLength, dataLength);
    return text;
}

}  // namespace bench
