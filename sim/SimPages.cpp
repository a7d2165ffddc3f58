// The subpages of vendor mode page 0x3A as the unit serves and takes them.
// Every page starts with 0x7A (page 0x3A with the subpage-format bit), the
// subpage and the page length (the bytes after the length field, big-endian;
// the system-settings page alone carries it least significant byte first).
// The write-only LUN pages carry no header: their first four bytes are zero.
#include <algorithm>

#include "sim/detail/SimBytes.h"
#include "sim/detail/SimScsiCodes.h"
#include "sim/detail/SimUnitEngine.h"

namespace sim {

namespace {

// Builds the byte images of the vendor page 0x3A subpages from the unit's UnitModel for reads, and
// parses host writes of the writable subpages back into that same model. BuildPage dispatches each
// read subpage to a builder that sizes a zeroed buffer, stamps the header and fills fixed offsets.
// WritePage first checks the exact length and then the header of a written page before it changes
// any model field, and it reports each refusal through a sense code. Credential fields are
// XOR-scrambled with a keystream drawn from the model's Scrambler, so reads and writes use one
// routine in both directions.
constexpr uint8_t kPageByte = 0x7A;

constexpr size_t kSlotRecord = 72;
constexpr size_t kSlotRecord2 = 108;
constexpr size_t kLunRecord = 19;
constexpr size_t kDiskPackEntry = 57;
constexpr size_t kMaxDiskPacks = 12;
constexpr size_t kAdminPage = 520;
constexpr size_t kAdminField = 81;
constexpr size_t kChapField = 17;

// Returns a zero-filled page of the given total size with the standard header; the length field
// holds the size minus the four header bytes, e.g. Page(0x01, 28) stores 24.
Bytes Page(uint8_t subpage, size_t size)
{
    Bytes page(size);
    page.Put8(0, kPageByte);
    page.Put8(1, subpage);
    page.Put16(2, static_cast<uint16_t>(size - 4));
    return page;
}

// Each byte is XORed with the next state of an 8-bit linear congruential sequence started from
// mSeed, so running it twice with the same scrambler restores the input.
void Scramble(uint8_t* bytes, size_t count, const Scrambler& scrambler)
{
    uint8_t state = scrambler.mSeed;
    for (size_t i = 0; i < count; ++i) {
        state = static_cast<uint8_t>(state * scrambler.mMultiplier + scrambler.mIncrement);
        bytes[i] ^= state;
    }
}

// An 81- or 17-byte credential field: the text, NUL-padded, scrambled.
void PutScrambled(Bytes& page, size_t offset, size_t width, const std::string& text, const Scrambler& scrambler)
{
    // The copy stops at width - 1 bytes, so the last byte stays zero before scrambling; a 17-byte
    // field holds at most 16 characters.
    std::vector<uint8_t> field(width, 0);
    std::copy_n(text.begin(), std::min(text.size(), width - 1), field.begin());
    Scramble(field.data(), width, scrambler);
    page.PutBytes(offset, field.data(), width);
}

// Descrambles a copy, leaving the source page untouched, then reads text from all but the last
// byte of the field.
std::string GetScrambled(const uint8_t* bytes, size_t width, const Scrambler& scrambler)
{
    std::vector<uint8_t> field(bytes, bytes + width);
    Scramble(field.data(), width, scrambler);
    return GetText(field.data(), width - 1);
}

// An explicit status form of 16, 20 or 24 bytes wins; any other value falls back to a size derived
// from the firmware feature bits, with 16 as the default.
uint8_t StatusForm(const UnitModel& model)
{
    if (model.mStatusForm == 16 || model.mStatusForm == 20 || model.mStatusForm == 24)
        return static_cast<uint8_t>(model.mStatusForm);
    if ((model.mFirmware.mFeatures & 0x80000000u) && (model.mFirmware.mExtFeatures & 0x40))
        return 24;
    if (model.mFirmware.mFeatures & 0x200000u)
        return 20;
    return 16;
}

// Same pattern as StatusForm: 36 or 64 set explicitly wins, otherwise the 0x20000000 feature bit
// selects 64.
size_t CapacityForm(const UnitModel& model)
{
    if (model.mCapacityForm == 36 || model.mCapacityForm == 64)
        return model.mCapacityForm;
    return (model.mFirmware.mFeatures & 0x20000000u) ? 64 : 36;
}

std::string SlotIdentity(const Drive& drive)
{
    // Falls back to manufacturer and model joined by a space when the drive has no identity
    // string.
    return drive.mIdentity.empty() ? drive.mManufacturer + " " + drive.mModel : drive.mIdentity;
}

std::vector<uint8_t> ConfigurationPage(const UnitModel& model)
{
    // 28 bytes give a length field of 24; byte 5 and bytes 15 are left zero between the fields.
    Bytes page = Page(0x01, 28);
    page.Put8(4, model.mMaxSlots);
    page.Put8(6, model.mMaxLuns);
    page.Put64(7, model.mMaxLunSize);
    page.Put32(16, model.mDemoMode);
    page.Put32(20, model.mScaleFactor);
    page.Put32(24, model.mReadOnlyMode);
    return page.Take();
}

std::vector<uint8_t> CapacityPage(const UnitModel& model)
{
    // With size 64 the page length is 60 and the three extra counters fill bytes 36 to 59; bytes
    // 60 to 63 stay zero.
    const size_t size = CapacityForm(model);
    Bytes page = Page(0x02, size);
    const Capacity& capacity = model.mCapacity;
    page.Put64(4, capacity.mFreeProtected);
    page.Put64(12, capacity.mUsedProtected);
    page.Put64(20, capacity.mTotalProtected);
    page.Put64(28, capacity.mTotalUnprotected);
    if (size == 64) {
        page.Put64(36, capacity.mFreePT);
        page.Put64(44, capacity.mUsedPT);
        page.Put64(52, capacity.mTotalPT);
    }
    return page.Take();
}

std::vector<uint8_t> SlotPage(const UnitModel& model)
{
    const size_t count = model.mBays.size();
    // Each bay takes a 72-byte record after the count byte; three bays give 5 + 216 = 221 bytes
    // and a page length of 217.
    Bytes page = Page(0x03, 5 + kSlotRecord * count);
    page.Put8(4, static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Bay& bay = model.mBays[i];
        const size_t at = 5 + kSlotRecord * i;
        // Every record starts with its own length, the 70 bytes that follow the two length bytes.
        page.Put16(at, static_cast<uint16_t>(kSlotRecord - 2));
        page.Put8(at + 2, bay.mSlotId);
        // Empty bays still report their slot id and the empty-bay status, and their remaining
        // record bytes stay zero.
        page.Put8(at + 19, bay.mHasDrive ? bay.mStatus : bay.mEmptyStatus);
        if (!bay.mHasDrive)
            continue;
        page.Put64(at + 3, bay.mDrive.mTotalCapacity);
        page.Put64(at + 11, bay.mDrive.mManagedCapacity);
        page.PutText(at + 20, 32, bay.mDrive.mManufacturer);
        page.PutText(at + 52, 16, bay.mDrive.mModel);
    }
    return page.Take();
}

std::vector<uint8_t> SlotPage2(const UnitModel& model)
{
    const size_t count = model.mBays.size();
    // Unlike SlotPage, this layout has an eight-byte gap after the header, states the record size
    // at byte 9 and starts records at byte 12; two bays give 12 + 216 = 228 bytes.
    Bytes page = Page(0x35, 12 + kSlotRecord2 * count);
    page.Put8(8, static_cast<uint8_t>(count));
    page.Put8(9, static_cast<uint8_t>(kSlotRecord2));
    for (size_t i = 0; i < count; ++i) {
        const Bay& bay = model.mBays[i];
        const size_t at = 12 + kSlotRecord2 * i;
        page.Put8(at, bay.mSlotId);
        page.Put8(at + 1, bay.mHasDrive ? bay.mStatus : bay.mEmptyStatus);
        if (!bay.mHasDrive)
            continue;
        const Drive& drive = bay.mDrive;
        page.Put16(at + 2, drive.mErrorCount);
        page.Put32(at + 4, drive.mDiskState);
        page.Put8(at + 8, drive.mDiskType);
        page.Put8(at + 9, drive.mTemperature);
        page.Put8(at + 10, drive.mLifeRemaining);
        page.Put8(at + 11, drive.mSpare);
        // Each text field ends with a zero byte.
        page.PutText(at + 12, 43, SlotIdentity(drive));
        page.PutText(at + 56, 11, drive.mFirmwareRevision);
        page.PutText(at + 68, 23, drive.mSerial);
        page.Put64(at + 92, drive.mTotalCapacity);
        page.Put64(at + 100, drive.mManagedCapacity);
    }
    return page.Take();
}

std::vector<uint8_t> LunPage(const UnitModel& model)
{
    const size_t count = model.mLuns.size();
    // Same 19-byte record layout as LunPage2, but with used capacity in the last eight bytes.
    Bytes page = Page(0x04, 5 + kLunRecord * count);
    page.Put8(4, static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Lun& lun = model.mLuns[i];
        const size_t at = 5 + kLunRecord * i;
        page.Put16(at, static_cast<uint16_t>(kLunRecord - 2));
        page.Put8(at + 2, lun.mNumber);
        page.Put64(at + 3, lun.mTotalCapacity);
        page.Put64(at + 11, lun.mUsedCapacity);
    }
    return page.Take();
}

// Asked for with subpage 0x07; the unit answers with its own subpage byte.
std::vector<uint8_t> LunPage2(const UnitModel& model)
{
    const size_t count = model.mLuns.size();
    // The header carries the model's configured subpage byte rather than 0x07, so a host sees
    // whatever value the unit model sets.
    Bytes page = Page(model.mLunInfo2SubpageByte, 5 + kLunRecord * count);
    page.Put8(4, static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Lun& lun = model.mLuns[i];
        const size_t at = 5 + kLunRecord * i;
        page.Put16(at, static_cast<uint16_t>(kLunRecord - 2));
        page.Put8(at + 2, lun.mNumber);
        page.Put64(at + 3, lun.mTotalCapacity);
        page.Put8(at + 11, lun.mPartitionScheme);
        page.Put8(at + 12, lun.mPartitionCount);
        page.Put8(at + 13, lun.mFormatType);
        page.Put16(at + 14, lun.mUniqueId);
        // The model-wide next unique id is repeated in every record, not stored per LUN.
        page.Put16(at + 16, model.mNextUniqueLunId);
        page.Put8(at + 18, lun.mFlags);
    }
    return page.Take();
}

std::vector<uint8_t> SystemSettingsPage(const UnitModel& model)
{
    // Built by hand because the length byte order differs; 42 bytes give the length 38 that
    // WritePage later checks for with Header(page, 0x05, 38, 0).
    Bytes page(42);
    page.Put8(0, kPageByte);
    page.Put8(1, 0x05);
    page.Put8(2, 38);  // the page length, least significant byte first
    page.Put8(3, 0);
    page.Put32(4, model.mClock);
    // The signed offset is stored as its 16-bit pattern, and WritePage casts it back to int16_t.
    page.Put16(8, static_cast<uint16_t>(model.mGmtOffset));
    page.PutText(10, 32, model.mName);
    return page.Take();
}

std::vector<uint8_t> ProtocolVersionPage(const UnitModel& model)
{
    Bytes page = Page(0x06, 6);
    page.Put8(4, model.mProtocolMajor);
    page.Put8(5, model.mProtocolMinor);
    return page.Take();
}

std::vector<uint8_t> FirmwarePage(const UnitModel& model)
{
    const Firmware& firmware = model.mFirmware;
    // 314 bytes give a length of 310; bytes 198 to 201 and everything after byte 209 stay zero.
    Bytes page = Page(0x08, 314);
    page.Put8(4, firmware.mMajor);
    page.Put8(5, firmware.mMinor);
    page.Put16(6, static_cast<uint16_t>(firmware.mBuild));
    page.Put8(8, firmware.mUpgradeMajor);
    page.Put8(9, firmware.mUpgradeMinor);
    page.PutText(10, 32, firmware.mReleaseDate);
    page.PutText(42, 16, firmware.mArchitecture);
    // The product version text at the start of its 256-byte area; the binary
    // fields lie behind it inside the same area.
    page.PutText(58, 127, firmware.mProductVersion);
    page.Put32(186, firmware.mFeatures);
    page.Put32(190, model.mDemoMode);
    page.Put32(194, model.mScaleFactor);
    page.Put32(202, firmware.mExtFeatures);
    page.Put32(206, firmware.mBuild);
    return page.Take();
}

std::vector<uint8_t> StatusPage(const UnitModel& model)
{
    // Extra status words are appended only as the form grows, e.g. form 20 adds the
    // double-degraded count at 16 and form 24 also adds the event generation at 20.
    const uint8_t size = StatusForm(model);
    Bytes page = Page(0x09, size);
    page.Put32(4, model.mStatus);
    page.Put32(8, model.mRelayoutCount);
    page.Put32(12, model.mDiskPackStatus);
    if (size >= 20)
        page.Put32(16, model.mDoubleDegradedCount);
    if (size >= 24)
        page.Put32(20, model.mLatestEventGeneration);
    return page.Take();
}

std::vector<uint8_t> DiskPackPage(const UnitModel& model)
{
    // The page is always sized for twelve 57-byte entries (689 bytes) whatever the pack count;
    // packs beyond twelve are dropped and unused entries stay zero.
    Bytes page = Page(0x11, 5 + kDiskPackEntry * kMaxDiskPacks);
    const size_t count = std::min(model.mDiskPacks.size(), kMaxDiskPacks);
    page.Put8(4, static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const DiskPack& pack = model.mDiskPacks[i];
        const size_t at = 5 + kDiskPackEntry * i;
        page.Put16(at, pack.mNumber);
        // The slot id fills the low nibble and the pack flags the high nibble of a shared byte, so
        // higher slot bits and low flag bits are discarded.
        page.Put8(at + 2, static_cast<uint8_t>((pack.mSlotId & 0x0F) | (pack.mFlags & 0xF0)));
        page.Put64(at + 3, pack.mPackId);
        page.Put32(at + 11, pack.mGeneration);
        page.PutText(at + 15, 31, pack.mName);
        page.Put64(at + 47, pack.mTotalCapacity);
    }
    return page.Take();
}

// The administrator page as a read answers it: the user name, and a password
// field that never carries the password.
std::vector<uint8_t> AdminPage(const UnitModel& model, uint8_t subpage)
{
    // One layout serves subpages 0x00, 0x12 and 0x14, and the header echoes whichever was asked
    // for.
    Bytes page(kAdminPage);
    page.Put8(0, kPageByte);
    page.Put8(1, subpage);
    // 520 is 0x0208, the same two bytes that WritePage requires in the headers of subpages 0x12
    // and 0x14.
    page.Put16(2, static_cast<uint16_t>(kAdminPage));  // the whole size on this page
    page.Put8(4, 1);
    PutScrambled(page, 5, kAdminField, model.mAdminUser, model.mScrambler);
    // An empty text scrambled over the field yields the bare keystream, so the host still receives
    // a well-formed 81-byte field.
    PutScrambled(page, 86, kAdminField, std::string(), model.mScrambler);
    return page.Take();
}

std::vector<uint8_t> LunMappingPage(const UnitModel& model)
{
    // Always reports a single mapping; with no LUNs the number and unique id are all-ones instead
    // of zero.
    Bytes page = Page(0x15, 33);
    page.Put8(4, 1);
    if (!model.mLuns.empty()) {
        page.Put8(5, model.mLuns.front().mNumber);
        page.Put16(6, model.mLuns.front().mUniqueId);
    } else {
        page.Put8(5, 0xFF);
        page.Put16(6, 0xFFFF);
    }
    // A dedicated mapping serial takes precedence; when it is empty the unit serial is used.
    page.PutText(8, 24, model.mMappingSerial.empty() ? model.mSerial : model.mMappingSerial);
    return page.Take();
}

std::vector<uint8_t> OptionsPage(const UnitModel& model)
{
    const Options& options = model.mOptions;
    Bytes page = Page(0x30, 13);
    page.Put8(4, options.mYellowPercent);
    page.Put8(5, options.mRedPercent);
    // Packs three options into one byte: bit 6 for unprotected capacity, bit 4 for realtime
    // checking and the low nibble for the background check type, whose upper bits are lost.
    page.Put8(6, static_cast<uint8_t>((options.mUseUnprotectedCapacity ? 0x40 : 0) |
                                      (options.mRealtimeDataCheck ? 0x10 : 0) | (options.mBackgroundCheckType & 0x0F)));
    page.Put32(7, options.mBackgroundCheckParameter);
    page.Put8(11, options.mYellowTenths);
    page.Put8(12, options.mRedTenths);
    return page.Take();
}

std::vector<uint8_t> Options2Page(const UnitModel& model)
{
    const Options2& options = model.mOptions2;
    // Only bytes 4 to 41 are filled; the rest of the 512-byte page stays zero.
    Bytes page = Page(0x31, 512);
    page.Put64(4, options.mFeatureStates);
    page.Put16(12, options.mSpinDownDelay);
    page.Put32(14, options.mPort1.mAddress);
    page.Put32(18, options.mPort1.mSubnetMask);
    page.Put32(22, options.mPort1.mGateway);
    page.Put16(26, options.mPort1.mMTU);
    page.Put32(28, options.mPort2.mAddress);
    page.Put32(32, options.mPort2.mSubnetMask);
    page.Put32(36, options.mPort2.mGateway);
    page.Put16(40, options.mPort2.mMTU);
    return page.Take();
}

std::vector<uint8_t> NetworkInterfacesPage(const UnitModel& model)
{
    const NetworkInterfaces& interfaces = model.mNetworkInterfaces;
    // Interfaces sit at an 80-byte stride from byte 8, and 328 = 8 + 4 * 80 leaves room for four
    // of them.
    Bytes page = Page(0x32, 328);
    page.Put32(4, interfaces.mCount);
    for (size_t i = 0; i < interfaces.mInterfaces.size(); ++i) {
        const NetworkInterface& interface = interfaces.mInterfaces[i];
        for (size_t w = 0; w < interface.mWords.size(); ++w)
            page.Put32(8 + 80 * i + 4 * w, interface.mWords[w]);
        // The name sits 32 bytes into each interface slot, directly behind eight 32-bit words.
        page.PutText(40 + 80 * i, 32, interface.mName);
    }
    return page.Take();
}

std::vector<uint8_t> SystemInfoPage(const UnitModel& model)
{
    // Bytes 4 to 7 and 20 to 23 stay zero.
    Bytes page = Page(0x33, 24);
    page.Put32(8, model.mSystemInfo.mUpTime);
    page.Put32(12, model.mSystemInfo.mTemperature);
    page.Put32(16, model.mSystemInfo.mThird);
    return page.Take();
}

std::vector<uint8_t> PerformancePage(const UnitModel& model)
{
    const Performance& performance = model.mPerformance;
    Bytes page = Page(0x34, 32);
    page.Put16(6, performance.mForm);
    page.Put32(8, performance.mIops);
    page.Put32(12, performance.mReadThroughput);
    page.Put32(16, performance.mWriteThroughput);
    page.Put32(20, performance.mFourth);
    // The tier IOPS word at 24 is written only for forms above 1; for forms 0 and 1 those bytes
    // stay zero.
    if (performance.mForm > 1)
        page.Put32(24, performance.mTierIops);
    return page.Take();
}

std::vector<uint8_t> PowerSupplyPage(const UnitModel& model)
{
    const PowerSupplies& supplies = model.mPowerSupplies;
    Bytes page = Page(0x36, 45);
    // Two supplies: health words at 9 and 11, serials at 13 and 29, ending at byte 44.
    for (size_t i = 0; i < 2; ++i) {
        page.Put16(9 + 2 * i, supplies.mHealth[i]);
        page.PutText(13 + 16 * i, 16, supplies.mSerial[i]);
    }
    return page.Take();
}

std::vector<uint8_t> FanPage(const UnitModel& model)
{
    const Fan& fan = model.mFan;
    Bytes page = Page(0x37, 46);
    // The form word travels least significant byte first.
    page.Put8(4, static_cast<uint8_t>(fan.mForm));
    page.Put8(5, static_cast<uint8_t>(fan.mForm >> 8));
    page.PutText(8, 16, fan.mSerial);
    page.Put16(24, fan.mHealth);
    for (size_t i = 0; i < 4; ++i) {
        // Four fans: speeds fill bytes 26 to 41, and a 0 or 1 health flag for each fan fills bytes
        // 42 to 45.
        page.Put32(26 + 4 * i, fan.mRPM[i]);
        page.Put8(42 + i, fan.mRPMHealth[i] ? 1 : 0);
    }
    return page.Take();
}

std::vector<uint8_t> ControllerCardPage(const UnitModel& model)
{
    const ControllerCards& cards = model.mControllerCards;
    // Two cards with serials at 9 and 25, battery serials at 41 and 57 and health at 73 and 75,
    // followed by four port speeds from 77 to 84.
    Bytes page = Page(0x38, 85);
    page.Put8(8, cards.mCount);
    for (size_t i = 0; i < 2; ++i) {
        page.PutText(9 + 16 * i, 16, cards.mSerial[i]);
        page.PutText(41 + 16 * i, 16, cards.mBatterySerial[i]);
        page.Put16(73 + 2 * i, cards.mHealth[i]);
    }
    for (size_t j = 0; j < 4; ++j)
        page.Put16(77 + 2 * j, cards.mPortSpeed[j]);
    return page.Take();
}

std::vector<uint8_t> HardwareUnitsPage(uint8_t subpage, const HardwareUnits& units)
{
    // Shared by the expander (0x39) and battery (0x3A) pages; only the subpage byte and the source
    // data differ.
    Bytes page = Page(subpage, 45);
    page.Put8(8, units.mCount);
    for (size_t i = 0; i < 2; ++i) {
        page.PutText(9 + 16 * i, 16, units.mSerial[i]);
        page.Put16(41 + 2 * i, units.mHealth[i]);
    }
    return page.Take();
}

std::vector<uint8_t> KernelInterfacePage(const UnitModel& model)
{
    const KernelInterface& kernel = model.mKernelInterface;
    // Parameters are 10-byte entries (a 16-bit type and a 64-bit value) from byte 11, and 331
    // bytes give exactly 32 entries; byte 4 stays zero.
    Bytes page = Page(0x82, 331);
    page.Put16(5, kernel.mCount);
    page.Put16(7, kernel.mSecond);
    page.Put16(9, kernel.mThird);
    for (size_t k = 0; k < kernel.mParameters.size(); ++k) {
        page.Put16(11 + 10 * k, kernel.mParameters[k].mType);
        page.Put64(13 + 10 * k, kernel.mParameters[k].mValue);
    }
    return page.Take();
}

// Both length bytes are passed separately, so callers can check either byte order; all four header
// bytes must match exactly.
bool Header(const uint8_t* page, uint8_t subpage, uint8_t lengthHigh, uint8_t lengthLow)
{
    return page[0] == kPageByte && page[1] == subpage && page[2] == lengthHigh && page[3] == lengthLow;
}

// The LUN pages that the host writes: four zero bytes, then 1.
bool LunPageHeader(const uint8_t* page) { return !page[0] && !page[1] && !page[2] && !page[3] && page[4] == 1; }

// The name field of the LUN-name page.
std::wstring DecodeLunName(const uint8_t* field, size_t width, uint32_t partitionFormat)
{
    // The same 16-bit units that the extended LUN lists report: big-endian
    // with partition format 4, else little-endian.
    std::wstring name;
    // Reads whole 16-bit pairs only, so an odd final byte is ignored; the first zero unit ends the
    // name.
    for (size_t i = 0; i + 1 < width; i += 2) {
        const wchar_t unit = partitionFormat == 4 ? static_cast<wchar_t>((field[i] << 8) | field[i + 1])
                                                  : static_cast<wchar_t>(field[i] | (field[i + 1] << 8));
        if (!unit)
            break;
        name.push_back(unit);
    }
    return name;
}

}  // namespace

// Sets known to false and returns an empty vector for subpages without a builder, so callers can
// tell an unknown page from an empty one.
std::vector<uint8_t> UnitEngine::BuildPage(uint8_t subpage, bool& known)
{
    known = true;
    switch (subpage) {
    case 0x00:
    case 0x12:
    case 0x14:
        // A read of a fresh administrator record asks subpage 0.
        return AdminPage(mModel, subpage);
    case 0x01:
        return ConfigurationPage(mModel);
    case 0x02:
        return CapacityPage(mModel);
    case 0x03:
        return SlotPage(mModel);
    case 0x04:
        return LunPage(mModel);
    case 0x05:
        return SystemSettingsPage(mModel);
    case 0x06:
        return ProtocolVersionPage(mModel);
    case 0x07:
        return LunPage2(mModel);
    case 0x08:
        return FirmwarePage(mModel);
    case 0x09:
        return StatusPage(mModel);
    case 0x11:
        return DiskPackPage(mModel);
    case 0x15:
        return LunMappingPage(mModel);
    case 0x30:
        return OptionsPage(mModel);
    case 0x31:
        return Options2Page(mModel);
    case 0x32:
        return NetworkInterfacesPage(mModel);
    case 0x33:
        return SystemInfoPage(mModel);
    case 0x34:
        return PerformancePage(mModel);
    case 0x35:
        return SlotPage2(mModel);
    case 0x36:
        return PowerSupplyPage(mModel);
    case 0x37:
        return FanPage(mModel);
    case 0x38:
        return ControllerCardPage(mModel);
    case 0x39:
        return HardwareUnitsPage(0x39, mModel.mExpanders);
    // Subpage 0x3A here is the battery page, not the parent page code.
    case 0x3A:
        return HardwareUnitsPage(0x3A, mModel.mBatteries);
    case 0x82:
        return KernelInterfacePage(mModel);
    default:
        known = false;
        return {};
    }
}

// Returns true once the model is updated; on any refusal it returns false with sense.mCode set,
// and a length or header refusal also notes a protocol error.
bool UnitEngine::WritePage(uint8_t subpage, const uint8_t* page, size_t length, Sense& sense)
{
    // Each writable page has its one size; anything else is refused.
    auto sized = [&](size_t expected) {
        if (length == expected)
            return true;
        NoteProtocolErrorLocked("MODE SELECT of subpage " + std::to_string(subpage) + ": " + std::to_string(length) +
                                " bytes, the page has " + std::to_string(expected));
        sense.mCode = kParameterListLengthError;
        return false;
    };
    auto headed = [&](bool good) {
        if (good)
            return true;
        NoteProtocolErrorLocked("MODE SELECT of subpage " + std::to_string(subpage) + ": wrong page header");
        sense.mCode = kInvalidFieldInParameterList;
        return false;
    };
    auto refuse = [&](uint8_t code) {
        sense.mCode = code;
        return false;
    };

    switch (subpage) {
    case 0x05: {
        // The header must read 0x7A, 0x05, 38, 0, mirroring the little-endian length that
        // SystemSettingsPage sends.
        if (!sized(42) || !headed(Header(page, 0x05, 38, 0)))
            return false;
        mModel.mClock = Get32(page + 4);
        mModel.mGmtOffset = static_cast<int16_t>(Get16(page + 8));
        const std::string name = GetText(page + 10, 32);
        // A unit keeps its name when the host sends none.
        if (!name.empty())
            mModel.mName = name;
        return true;
    }
    case 0x0A: {
        // The 17-byte CHAP field occupies bytes 6 to 22 of the 24-byte page; page[5] selects the
        // LUN.
        if (!sized(24) || !headed(LunPageHeader(page)))
            return false;
        // An unknown LUN number leaves the model unchanged and fails with an invalid-field sense.
        Lun* lun = mModel.FindLun(page[5]);
        if (!lun)
            return refuse(kInvalidFieldInParameterList);
        lun->mChapSecret = GetScrambled(page + 6, kChapField, mModel.mScrambler);
        return true;
    }
    case 0x0B: {
        if (!sized(8) || !headed(LunPageHeader(page)))
            return false;
        Lun* lun = mModel.FindLun(page[5]);
        if (!lun)
            return refuse(kInvalidFieldInParameterList);
        lun->mSingleInitiator = page[6];
        return true;
    }
    case 0x0C: {
        // The count byte at page[5] is needed to work out the expected size, so a page under six
        // bytes is refused before the header or count is read.
        if (length < 6 || !headed(LunPageHeader(page)))
            return length < 6 ? refuse(kParameterListLengthError) : false;
        const size_t count = page[5];
        // For example a count of 2 requires exactly 6 + 24 = 30 bytes.
        if (!sized(6 + 12 * count))
            return false;
        // Entries of LUNs the unit does not have (deleted meanwhile) are skipped.
        for (size_t k = 0; k < count; ++k) {
            const uint8_t* entry = page + 6 + 11 * k;
            Lun* lun = mModel.FindLun(entry[0]);
            // An entry must match both the LUN number and its unique id, so an entry aimed at a
            // number since reused by another LUN is skipped as well.
            if (lun && lun->mUniqueId == Get16(entry + 1))
                lun->mHostUsedCapacity = Get64(entry + 3);
        }
        return true;
    }
    case 0x0D: {
        if (!sized(135) || !headed(LunPageHeader(page)))
            return false;
        Lun* lun = mModel.FindLun(page[5]);
        if (!lun)
            return refuse(kInvalidFieldInParameterList);
        // Keeps the raw name bytes next to the decoded text.
        lun->mNameField.assign(page + 6, page + 135);
        // The byte order of the name depends on the target LUN's own partition format.
        lun->mName = DecodeLunName(page + 6, 128, lun->mPartitionFormat);
        return true;
    }
    case 0x12: {
        // The length bytes 0x02, 0x08 match the whole-size 520 that AdminPage sends, and page[4]
        // must be 1.
        if (!sized(kAdminPage) || !headed(Header(page, 0x12, 0x02, 0x08) && page[4] == 1))
            return false;
        // Replaces both credentials at once; an empty name or password is stored as sent.
        mModel.mAdminUser = GetScrambled(page + 5, kAdminField, mModel.mScrambler);
        mModel.mAdminPassword = GetScrambled(page + 86, kAdminField, mModel.mScrambler);
        return true;
    }
    case 0x14: {
        if (!sized(kAdminPage) || !headed(Header(page, 0x14, 0x02, 0x08) && page[4] == 1))
            return false;
        // Every well-formed login attempt is counted, and failed attempts also raise the failure
        // counter.
        ++mModel.mLoginChecks;
        if (GetScrambled(page + 5, kAdminField, mModel.mScrambler) == mModel.mAdminUser &&
            GetScrambled(page + 86, kAdminField, mModel.mScrambler) == mModel.mAdminPassword)
            return true;
        ++mModel.mFailedLoginChecks;
        return refuse(kInvalidFieldInParameterList);
    }
    case 0x30: {
        // Header(0, 9) matches Page(0x30, 13), whose length is 13 - 4.
        if (!sized(13) || !headed(Header(page, 0x30, 0, 9)))
            return false;
        Options& options = mModel.mOptions;
        options.mYellowPercent = page[4];
        options.mRedPercent = page[5];
        options.mUseUnprotectedCapacity = (page[6] & 0x40) != 0;
        options.mRealtimeDataCheck = (page[6] & 0x30) != 0;
        options.mBackgroundCheckType = page[6] & 0x0F;
        options.mBackgroundCheckParameter = Get32(page + 7);
        options.mYellowTenths = page[11];
        options.mRedTenths = page[12];
        return true;
    }
    case 0x31: {
        // 0x01FC is 508, the length that Page(0x31, 512) produces.
        if (!sized(512) || !headed(Header(page, 0x31, 0x01, 0xFC)))
            return false;
        Options2& options = mModel.mOptions2;
        options.mFeatureStates = Get64(page + 4);
        options.mSpinDownDelay = Get16(page + 12);
        options.mPort1 = IscsiPort{Get32(page + 14), Get32(page + 18), Get32(page + 22), Get16(page + 26)};
        options.mPort2 = IscsiPort{Get32(page + 28), Get32(page + 32), Get32(page + 36), Get16(page + 40)};
        return true;
    }
    case 0x32: {
        // 0x0144 is 324, the length that Page(0x32, 328) produces.
        if (!sized(328) || !headed(Header(page, 0x32, 0x01, 0x44)))
            return false;
        NetworkInterfaces& interfaces = mModel.mNetworkInterfaces;
        interfaces.mCount = Get32(page + 4);
        // The host sends no names; the unit keeps its own.
        for (size_t i = 0; i < interfaces.mInterfaces.size(); ++i)
            for (size_t w = 0; w < 8; ++w)
                interfaces.mInterfaces[i].mWords[w] = Get32(page + 8 + 80 * i + 4 * w);
        return true;
    }
    default:
        // Any subpage not listed here, including read-only ones that BuildPage serves, is refused
        // as an invalid field in the command.
        return refuse(kInvalidFieldInCDB);
    }
}

}  // namespace sim
