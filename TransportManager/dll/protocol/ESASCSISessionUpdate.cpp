// The client records made from the parsed pages: the update record with its
// slot and LUN rows, and the compact LUN records.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"

namespace {

// Written into the header of each update record, together with the version and size that follow.
constexpr wchar_t kUpdateSignature[] = L"ESAINFO";
constexpr uint32_t kUpdateVersion = 1;
// Stored as it stands in the record's size field by constructHSESAUpdate; nothing here derives it
// from the record type.
constexpr uint16_t kUpdateSize = 29172;
// A row with this format is not reported.
constexpr uint32_t kUnreportedFormat = 32;
// Each LUN row in constructHSESAUpdate starts in this logged-in state, and none of the row
// constructors here changes it.
constexpr int32_t kInitialLoggedInState = 2;
// Rows built from the basic LUN page or from LUNInfoEx get this partition type; rows from the
// second LUN page take the unit's scheme instead.
constexpr uint32_t kNoPartitionType = 0xFFFFFFFF;
// Rows from the basic LUN page get this format, which differs from kUnreportedFormat, so those
// rows are always kept.
constexpr uint32_t kShortListFormat = 64;
// LUN row caps: 255 with either host-side list, otherwise 16 when the firmware has kFeature16LUNs,
// else 8.
constexpr uint32_t kMaxLUNsExtended = 255;
constexpr uint32_t kMaxLUNs16 = 16;
constexpr uint32_t kMaxLUNs = 8;
// Bits tested in the firmware's feature table: one raises the cap to 16 LUNs, the other selects
// the second LUN page over the basic one.
constexpr uint32_t kFeature16LUNs = 0x4000;
constexpr uint32_t kFeatureLUNInfo2 = 0x400;
// The width of the vendor column of a normalised make.
constexpr size_t kVendorWidth = 9;
// Untrimmed manufacturer texts are kept to this many characters.
constexpr size_t kMaxRawMake = 127;

// One prefix rule for normalizeDiskMake. The prefix is matched case-sensitively at the start of
// the trimmed text, which is why both spellings of one maker appear. A model start of 0 keeps the
// whole text, prefix included, as the model.
struct VendorRule {
    const char* mPrefix;
    const char* mVendor;  // null: the first characters of the text as written
    size_t mModelFrom;    // the model starts at this character; 0: the whole text
};

// First match wins.
const VendorRule kVendorRules[] = {
    {"WDC ", "WDC", 4},         {"SAMSUNG ", "SAMSUNG", 8}, {"ST", "SEAGATE", 0},
    {"HITACHI ", nullptr, 8},   {"Hitachi ", nullptr, 8},   {"HDT", "HITACHI", 0},
    {"OCZ", "OCZ", 0},          {"M4-CT", "Crucial", 8},    {"Crucial", "Crucial", 8},
    {"SMART ", "SMART", 6},     {"SanDisk ", "SanDisk", 8}, {"HGST ", "HGST", 5},
    {"MAXTOR ", "MAXTOR", 7},
};

// Removes only leading spaces, tabs, CR and LF, and keeps trailing ones; an all-blank text gives
// an empty string.
std::string TrimLeading(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// rfind from position 0 can only match at the very start, so this is a prefix test; an empty
// prefix always matches.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Fills a fixed row field from a narrow page field of at most width bytes
// (up to its first zero), as SetText of its wide form does: an ASCII text
// goes straight in, another through the UTF-8 conversion (empty when it is
// not UTF-8). With asciiOnly the text ends at its first byte of 0x80 or
// above, as the basic slot page's texts do.
template <size_t N>
void SetFromNarrow(TM::FixedText<N>& field, const char* text, size_t width, size_t maxChars, bool asciiOnly = false)
{
    // Counts the leading ASCII bytes, stopping at the width, at a zero or at the first byte of
    // 0x80 or above.
    size_t length = 0;
    while (length < width && text[length] != '\0' && static_cast<unsigned char>(text[length]) < 0x80)
        ++length;
    // The direct copy is taken when the whole width was ASCII or the scan stopped on a zero;
    // otherwise it stopped on a high byte, and without asciiOnly the text goes to the conversion
    // below.
    if (asciiOnly || length == width || text[length] == '\0') {
        wchar_t wide[N];
        // Capped by maxChars and by the row buffer less one. For example, a make field of width 33
        // with maxChars 32 and no zero gives 32 characters.
        const size_t count = std::min({length, maxChars, N - 1});
        // Every copied byte is below 0x80, so widening it to wchar_t keeps its value.
        std::copy(text, text + count, wide);
        field.Assign(std::wstring_view(wide, count));
        return;
    }
    // strnlen stops at the width, so a field without a zero is read no further than its width
    // bytes.
    TM::SetText(field, toWideString(std::string(text, strnlen(text, width))), maxChars);
}

void CopyNarrow(char* field, size_t fieldSize, const std::string& text)
{
    // Zero-filled first and copied to at most fieldSize - 1 bytes, so the field always ends in a
    // zero and a longer text is cut.
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

}  // namespace

std::string ESASCSISession::normalizeDiskMake(const std::string& manufacturer, const std::string& serial,
                                              uint8_t diskType)
{
    // Only disk types 0, 2 and 4 are normalised; any other type gets the manufacturer text back
    // unchanged, neither trimmed nor cut.
    if (diskType != 0 && diskType != 2 && diskType != 4)
        return manufacturer;
    const std::string text = TrimLeading(manufacturer);
    const std::string trimmedSerial = TrimLeading(serial);

    std::string vendor;
    std::string model;
    bool found = false;
    for (const VendorRule& rule : kVendorRules) {
        if (!StartsWith(text, rule.mPrefix))
            continue;
        // Without a fixed vendor the first seven characters of the trimmed text are used, so
        // "HITACHI XYZ" gives "HITACHI". No vendor is longer than seven characters.
        vendor = rule.mVendor ? rule.mVendor : text.substr(0, 7);
        // A text that ends at or before the model start gives an empty model.
        model = rule.mModelFrom < text.size() ? text.substr(rule.mModelFrom) : std::string();
        if (rule.mModelFrom == 0)
            model = text;
        found = true;
        break;
    }
    // Some drives of that maker report a bare model; their serial gives them away.
    if (!found && StartsWith(text, "D2") && StartsWith(trimmedSerial, "OCZ")) {
        vendor = "OCZ";
        model = text;
        found = true;
    }
    // Unmatched texts keep their leading blanks and are cut to kMaxRawMake characters.
    if (!found)
        return manufacturer.substr(0, kMaxRawMake);

    // Everything from the first "SATA" to the end is cut, so "ABC SATA 3" becomes "ABC " with its
    // trailing space. The SMART vendor's models keep it.
    if (vendor != "SMART") {
        const size_t sata = model.find("SATA");
        if (sata != std::string::npos)
            model.erase(sata);
    }
    std::string make = vendor;
    // Vendors are at most seven characters, so the model always starts in column 10. For example,
    // "WDC WD10EZEX" becomes "WDC" plus six spaces plus "WD10EZEX".
    if (make.size() < kVendorWidth)
        make.append(kVendorWidth - make.size(), ' ');
    return make + model;
}

// Fills one row from the basic slot page. Its make and model are copied as raw ASCII, up to 32 and
// 16 characters, and are not normalised.
void ESASCSISession::constructHSSlotUpdate(TM::SlotUpdate& row, const ESAProtocol::ESASlotInfoStruct& slot,
                                           const std::wstring& esaID)
{
    row.mSlotNumber = slot.getSlotID();
    row.mStatus = slot.getSlotStatus();
    TM::SetText(row.mESAID, esaID, 199);
    SetFromNarrow(row.mMake, slot.getDiskManufacturer(), 33, 32, true);
    SetFromNarrow(row.mModel, slot.getDiskModel(), 17, 16, true);
    row.mPhysicalCapacity = slot.getTotalCapacity();
}

void ESASCSISession::constructHSSlot2Update(TM::SlotUpdate2& row, const ESAProtocol::ESASlotInfoStruct2& slot,
                                            const std::wstring& esaID)
{
    row.mSlotNumber = slot.getSlotID();
    row.mStatus = slot.getSlotStatus();
    row.mErrorCount = slot.getErrorCount();
    row.mDiskState = slot.getDiskState();
    row.mDiskType = slot.getDiskType();
    row.mTemperature = slot.getTemperature();
    row.mSSDLifeRemaining = slot.getLifeRemaining();
    row.mSpare = slot.getSpare2();
    // Unlike the basic page, these texts may hold UTF-8 and are converted when they are not plain
    // ASCII.
    SetFromNarrow(row.mDiskFwRev, slot.getDiskFirmwareRevision(), 11, 11);
    SetFromNarrow(row.mSerial, slot.getDiskSerialNumber(), 23, 23);
    TM::SetText(row.mESAID, esaID, 199);
    row.mPhysicalCapacity = slot.getTotalCapacity();
    row.mManagedCapacity = slot.getManagedCapacity();
    // The raw manufacturer is normalised with the serial and disk type, then widened and stored in
    // at most 43 characters.
    const std::string make = normalizeDiskMake(slot.getDiskManufacturer(), slot.getDiskSerialNumber(),
                                               slot.getDiskType());
    TM::SetText(row.mMake, toWideString(make), 43);
}

// The basic page has no unique ID or partition data, so the LUN number doubles as the unique ID
// and a single unpartitioned entry is reported.
void ESASCSISession::constructHSLUNUpdate(TM::LUNUpdate& row, const ESAProtocol::ESALUNInfoStruct& lun)
{
    row.mLUN = lun.getLUNID();
    row.mUniqueLUNID = lun.getLUNID();
    row.mMaximumLUNSize = lun.getTotalCapacity();
    row.mPartitionCount = 1;
    row.mPartitionType = kNoPartitionType;
    row.mPartitionFormat = kShortListFormat;
}

void ESASCSISession::constructHSLUNUpdate(TM::LUNUpdate& row, const ESAProtocol::ESALUNInfo2Struct& lun)
{
    row.mLUN = lun.getLUNID();
    // A unique ID of zero falls back to the LUN number.
    row.mUniqueLUNID = lun.getUniqueLUNID() ? lun.getUniqueLUNID() : lun.getLUNID();
    row.mMaximumLUNSize = lun.getTotalCapacity();
    row.mPartitionCount = lun.getPartitionCount();
    row.mPartitionType = lun.getPartitionScheme();
    row.mPartitionFormat = lun.getFormatType();
    row.mNextAvailableID = lun.getNextAvailableID();
    row.mFlags = lun.getFlags();
}

void ESASCSISession::constructHSLUNUpdate(TM::LUNUpdate& row, const TM::LUNInfoEx& lun)
{
    // Only the low 16 bits of the unique ID are kept. When those are zero, as with 0x10000, the
    // LUN number is used instead.
    const auto uniqueID = static_cast<uint16_t>(lun.mUniqueLUNID & 0xFFFF);
    row.mLUN = lun.mLUN;
    row.mUniqueLUNID = uniqueID ? uniqueID : lun.mLUN;
    row.mPartitionCount = 1;
    row.mPartitionType = kNoPartitionType;
    row.mNextAvailableID = 0;
    row.mFlags = lun.mFlags;
    row.mPartitionFormat = lun.mPartitionFormat;
    row.mUsedCapacityOS = lun.mUsedCapacityOS;
    row.mMaximumLUNSize = lun.mMaximumLUNSize;
    row.mInitiatorCount = lun.mInitiatorCount;
    row.mTargetName = toWideString(lun.getTargetName());
    row.mLUNName = lun.getLUNName();
}

void ESASCSISession::constructHSLUNUpdate(TM::LUNUpdate& row, const TM::LUNInfoEx2& lun)
{
    // The embedded LUNInfoEx fills the shared fields, and only the initiator data is added on top.
    constructHSLUNUpdate(row, lun.mLUNInfo);
    row.mHostName = lun.mInitiatorNames;
    row.mHostIP = lun.mInitiatorAddresses;
    row.mExtraInitatorInfo = lun.mExtraInitiatorInfo;
}

// Fills each section of the record from the already-parsed pages in sources. nextAvailableID is
// only raised, to the largest value any examined LUN row carries, so the caller's value survives
// when it is higher.
void ESASCSISession::constructHSESAUpdate(TM::ESAUpdate& update, uint16_t& nextAvailableID,
                                          const ESAUpdateSources& sources)
{
    const std::wstring& esaID = sources.mESAID;
    const ESAProtocol::ESAStatusInfo& status = sources.mStatus;
    const ESAProtocol::ESASystemSettings& settings = sources.mSettings;
    const ESAProtocol::ESAFirmwareInfo& firmware = sources.mFirmware;
    const ESAProtocol::ESAOptions& options = sources.mOptions;
    const ESAProtocol::ESACapacityInfoPT& capacity = sources.mCapacity;
    const ESAProtocol::ESASlotInfo& slots = sources.mSlots;
    const ESAProtocol::ESASlotInfo2& slots2 = sources.mSlots2;
    const ESAProtocol::ESALUNInfo& luns = sources.mLUNs;
    const ESAProtocol::ESALUNInfo2& luns2 = sources.mLUNs2;
    const std::vector<TM::LUNInfoEx>& lunsEx = sources.mLUNsEx;
    const std::vector<TM::LUNInfoEx2>& lunsEx2 = sources.mLUNsEx2;
    const bool useExtendedList = sources.mUseExtendedList;
    const bool useSecondList = sources.mUseSecondList;

    // Header and status.
    TM::SetText(update.mESAUpdateSignature, kUpdateSignature);
    update.mESAUpdateVersion = kUpdateVersion;
    update.mESAUpdateSize = kUpdateSize;
    update.mESAID = esaID;
    TM::SetText(update.mSerial, sources.mSerial, 15);
    // The same device name goes into two fields with different caps, 254 and 32 characters.
    TM::SetText(update.mName, settings.getDeviceName(), 254);
    TM::SetText(update.mMovraName, settings.getDeviceName(), 32);
    update.mStatus = status.getStatus();
    update.mRelayoutCount = status.getRelayoutCount();
    update.mDoubleDegradedCnt = status.getDoubleDegradedCount();
    update.mLatestUELGenNumber = status.getLatestUELGenNumber();
    update.mDiskPackStatus = status.getDiskPackStatus();

    // Firmware.
    TM::SetText(update.mVersion, firmware.getVersion(), 19);
    TM::SetText(update.mReleaseDate, firmware.getReleaseDate(), 31);
    CopyNarrow(update.mProductVersion, sizeof update.mProductVersion, firmware.getProductVersion());
    TM::SetText(update.mArch, firmware.getArchitecture(), 16);
    update.mFirmwareFeatures = firmware.getFeatureTable();
    update.mExtFtr = firmware.getExtFeatureTable();
    update.mFirmwareTestFeatures = static_cast<uint8_t>(firmware.getDemoModeSupport());

    // Options: thresholds as hundredths of a percent (85.5 % is 8505).
    update.mYellowThreshold = static_cast<uint16_t>(options.getYellowAlertThresholdTenths() +
                                                    100 * options.getYellowAlertThreshold());
    update.mRedThreshold =
        static_cast<uint16_t>(options.getRedAlertThresholdTenths() + 100 * options.getRedAlertThreshold());
    update.mUseUnprotectedCapacity = options.getUseUnprotectedCapacity() ? 1 : 0;
    update.mRealTimeIntegrityChecking = options.getRealtimeDataCheck() ? 1 : 0;

    // Capacities.
    update.mTotalCapacityProtected = capacity.getTotalCapacityProtected();
    update.mUsedCapacityProtected = capacity.getUsedCapacityProtected();
    update.mFreeCapacityProtected = capacity.getFreeCapacityProtected();
    update.mTotalCapacityUnprotected = capacity.getTotalCapacityUnprotected();
    update.mTotalCapacityPT = capacity.getTotalCapacityPT();
    update.mUsedCapacityPT = capacity.getUsedCapacityPT();
    // The host's used capacity is clamped to the protected total, so it never exceeds it.
    update.mUsedCapacityOS = std::min(capacity.getTotalCapacityProtected(), sources.mHostUsedCapacity);

    // Slots.
    const unsigned slotCount = std::min<unsigned>(slots.getSlotCount(), TM::kMaxSlots);
    update.mSlotCount = static_cast<uint16_t>(slotCount);
    for (unsigned i = 0; i < slotCount; ++i)
        constructHSSlotUpdate(update.mSlots[i], *slots.getSlot(i), esaID);
    const unsigned slotCount2 = std::min<unsigned>(slots2.getSlotCount(), TM::kMaxSlots);
    update.mSlotCountExp = static_cast<uint16_t>(slotCount2);
    for (unsigned i = 0; i < slotCount2; ++i)
        constructHSSlot2Update(update.mSlotsExp[i], *slots2.getSlot(i), esaID);

    // LUNs: one source gives both the count and the rows.
    const uint32_t features = firmware.getFeatureTable();
    if (useExtendedList || useSecondList)
        update.mMaxLUNs = kMaxLUNsExtended;
    else
        update.mMaxLUNs = (features & kFeature16LUNs) ? kMaxLUNs16 : kMaxLUNs;

    size_t candidates;
    // The source is chosen in this order: the extended list, then the second list, then the second
    // page when the firmware bit is set, then the basic page. The row loop below repeats the same
    // choice.
    if (useExtendedList)
        candidates = lunsEx.size();
    else if (useSecondList)
        candidates = lunsEx2.size();
    else if (features & kFeatureLUNInfo2)
        candidates = luns2.getLUNCount();
    else
        candidates = luns.getLUNCount();

    update.mLUNUpdates.clear();
    // The cap limits rows examined, not rows kept. For example, with 10 candidates, a cap of 8 and
    // 2 unreported rows among the first 8, 6 rows are kept and the last 2 candidates are never
    // looked at.
    for (size_t k = 0; k < candidates && k < update.mMaxLUNs; ++k) {
        TM::LUNUpdate row;
        // Each constructor below overwrites this format, so a row is dropped only when its own
        // source reports format 32.
        row.mPartitionFormat = kUnreportedFormat;
        row.mLoggedInState = kInitialLoggedInState;
        if (useExtendedList)
            constructHSLUNUpdate(row, lunsEx[k]);
        else if (useSecondList)
            constructHSLUNUpdate(row, lunsEx2[k]);
        else if (features & kFeatureLUNInfo2)
            constructHSLUNUpdate(row, *luns2.getLUN(static_cast<unsigned>(k)));
        else
            constructHSLUNUpdate(row, *luns.getLUN(static_cast<unsigned>(k)));
        // Taken before the format filter, so an unreported row still raises nextAvailableID.
        if (row.mNextAvailableID > nextAvailableID)
            nextAvailableID = row.mNextAvailableID;
        if (row.mPartitionFormat != kUnreportedFormat)
            update.mLUNUpdates.push_back(std::move(row));
    }
    // Counts only the kept rows, which can be fewer than the rows examined.
    update.mLUNCount = static_cast<uint16_t>(update.mLUNUpdates.size());
    update.mFirmwareFeatureStates = sources.mOptions2.getFeatureOnOffStates();
}

// ---------------------------------------------------------------------------
// Compact records

void ESASCSISession::constructHSLUNInfo(TM::LUNInfo& info, const ESAProtocol::ESALUNInfoStruct& lun,
                                        const std::wstring& esaID)
{
    // The record is reset first, so any field not set below keeps the type's default.
    info = TM::LUNInfo();
    // The LUN number is written as decimal text, cut to the field with a zero at its end.
    std::snprintf(info.mLUN, sizeof info.mLUN, "%u", static_cast<unsigned>(lun.getLUNID()));
    // The ESA ID is narrowed, then cut to the field with a zero at its end.
    CopyNarrow(info.mESAID, sizeof info.mESAID, toNarrowString(esaID));
    info.mTotalCapacity = lun.getTotalCapacity();
    info.mUsedCapacity = lun.getUsedCapacity();
    // A unit that reports more used than total has no free space, not 2^64 bytes of it.
    info.mFreeCapacity =
        lun.getTotalCapacity() > lun.getUsedCapacity() ? lun.getTotalCapacity() - lun.getUsedCapacity() : 0;
}

void ESASCSISession::constructHSLUNInfo2(TM::LUNInfo2& info, const ESAProtocol::ESALUNInfo2Struct& lun,
                                         const std::wstring& esaID)
{
    info = TM::LUNInfo2();
    std::snprintf(info.mLUN, sizeof info.mLUN, "%u", static_cast<unsigned>(lun.getLUNID()));
    CopyNarrow(info.mESAID, sizeof info.mESAID, toNarrowString(esaID));
    info.mTotalCapacity = lun.getTotalCapacity();
    info.mPartitionCount = lun.getPartitionCount();
    info.mPartitionScheme = lun.getPartitionScheme();
    info.mFormatType = lun.getFormatType();
}

// The same fields as constructHSLUNInfo2, but without the ESA ID.
void ESASCSISession::constructHSLUNInfo3(TM::LUNInfo3& info, const ESAProtocol::ESALUNInfo2Struct& lun)
{
    info = TM::LUNInfo3();
    std::snprintf(info.mLUN, sizeof info.mLUN, "%u", static_cast<unsigned>(lun.getLUNID()));
    info.mTotalCapacity = lun.getTotalCapacity();
    info.mPartitionCount = lun.getPartitionCount();
    info.mPartitionScheme = lun.getPartitionScheme();
    info.mFormatType = lun.getFormatType();
}

void ESASCSISession::constructHSLUNInfo4(TM::LUNInfo4& info, const ESAProtocol::ESALUNInfo2Struct& lun)
{
    info = TM::LUNInfo4();
    info.mLUN = lun.getLUNID();
    // As in the row constructor, a zero unique ID falls back to the LUN number.
    info.mUniqueLUNID = lun.getUniqueLUNID() ? lun.getUniqueLUNID() : lun.getLUNID();
    info.mTotalCapacity = lun.getTotalCapacity();
    info.mPartitionCount = lun.getPartitionCount();
    info.mPartitionScheme = lun.getPartitionScheme();
    info.mFormatType = lun.getFormatType();
    info.mNextAvailableID = lun.getNextAvailableID();
}
