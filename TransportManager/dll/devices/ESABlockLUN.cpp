/*
 * Implements a LUN that the host sees as a block disk. Construction opens an ATA or SCSI
 * pass-through session and works out the LUN number from the registry, the ESA id, the unit's LUN
 * mapping page or ATA identify data. It then builds the LUN id from the unit's serial. Host-volume
 * work (labels, used capacity, unmounting, renaming, rescanning, waiting for a volume) goes
 * through the plug-and-play manager from context() and the HostDiskServices held in mHost.
 * Formatting either runs the host's tools or sends the unit a FAT32 format command, polls its
 * status and rescans the disk. Static iSCSI helpers log targets in and out through an initiator
 * control the caller passes in.
 */
#include "TransportManager/dll/devices/ESABlockLUN.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/HostVolumeQueries.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "platform/AtaSectorChannel.h"
#include "platform/ScsiPassThrough.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

using TransportManagerCommon::htonlx;
using TransportManagerCommon::ntohlx;

namespace {

// Product ids whose LUNs take their numbers from the LUN mapping page.
constexpr int kNembrelProducts[] = {8, 11};
// Arrays reached over the management link: their LUNs keep no session.
constexpr int kManagementLinkProducts[] = {16, 28};

// ATA identify data: the LUN number's two characters sit in word 18.
constexpr size_t kIdentifyLUNHigh = 37;
constexpr size_t kIdentifyLUNLow = 36;
// Identify data must reach at least byte 37 so that both LUN characters can be read.
constexpr size_t kIdentifyMinimum = 38;

// System operations of the unit's own FAT32 format.
constexpr uint8_t kOpOldFormat = 0x0C;
constexpr uint8_t kOpFormatStatus = 0x0E;
// The old format command sends a 16-byte block that starts zeroed; htonlx places the LUN number at
// offset 4.
constexpr uint16_t kOldFormatLength = 16;

// The unit keeps LUN names as big-endian 16-bit units in this partition
// format, else as 32-bit characters.
constexpr uint32_t kUnicodeNamePartitionFormat = 4;
// Either limit gives the name 128 bytes: 64 units of 2 bytes or 32 units of 4.
constexpr size_t kMaxNameUnits16 = 64;
constexpr size_t kMaxNameUnits32 = 32;

bool OneOf(int value, const int (&list)[2]) { return value == list[0] || value == list[1]; }

// Asks for the serial at most twice; the second request runs only when the first fails.
bool ReadSerial(ESASCSISession& session, ESAProtocol::ESADeviceSerial& serial)
{
    return session.getDeviceSerial(serial).IsSuccess() || session.getDeviceSerial(serial).IsSuccess();
}

}  // namespace

// ---------------------------------------------------------------- construction

ESABlockLUN::ESABlockLUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
                         const DriverConnection& driver, const std::wstring& registryKey, uint16_t registryLUN,
                         const HostDiskServices& host)
    : ESALUN(devicePath, esaID, bsdName, registryKey), mBSDName(bsdName), mHost(host)
{
    // The transport depends on the ESA id alone. A missing opener or a null channel leaves
    // mSession null, and everything after that treats the LUN as having no session.
    const bool ata = esaID.find(L"esata") != std::wstring::npos;
    if (ata) {
        if (driver.openAtaChannel)
            if (auto channel = driver.openAtaChannel())
                mSession = std::make_unique<ESASCSISession>(devicePath, std::move(channel));
    } else if (driver.openPassThrough) {
        if (auto passThrough = driver.openPassThrough())
            mSession = std::make_unique<ESASCSISession>(devicePath, std::move(passThrough));
    }
    // FireWire is detected from the device path, not the ESA id.
    if (mSession && devicePath.find(L"firewire") != std::wstring::npos)
        mSession->setUseSenseData(true);
    // This number is provisional: CommonConstruction may replace it from the mapping page or from
    // the identify data.
    mLUNNumber = LUNNumberFromIDs(esaID, registryLUN);
    CommonConstruction(ata);
}

// Takes the session ready-made and does no identification, so the LUN number, unique id and LUN id
// keep their defaults until someone sets them.
ESABlockLUN::ESABlockLUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
                         const std::wstring& registryKey, std::unique_ptr<ESASCSISession> session,
                         const HostDiskServices& host)
    : ESALUN(devicePath, esaID, bsdName, registryKey), mSession(std::move(session)), mBSDName(bsdName), mHost(host)
{
}

ESABlockLUN::~ESABlockLUN() = default;

// Example: an id "...esata&1A#..." gives 0x1A = 26 whatever registryLUN is; a registry number of
// 0x0105 gives 5, because only the low byte is kept.
uint8_t ESABlockLUN::LUNNumberFromIDs(const std::wstring& esaID, uint16_t registryLUN)
{
    uint16_t candidate = registryLUN;
    // eSATA ids carry the number in hexadecimal between "&" and "#".
    if (esaID.find(L"esata") != std::wstring::npos) {
        const size_t amp = esaID.find(L'&');
        const size_t hash = amp == std::wstring::npos ? std::wstring::npos : esaID.find(L'#', amp + 1);
        // wcstoul stops at the first non-hex character and gives 0 when there are no digits.
        if (hash != std::wstring::npos)
            candidate = static_cast<uint16_t>(std::wcstoul(esaID.substr(amp + 1, hash - amp - 1).c_str(), nullptr, 16));
    }
    if (candidate != kNoRegistryLUN)
        return static_cast<uint8_t>(candidate & 0xFF);

    UTrace::TraceSimple("ESABlockLUN::ESABlockLUN() - passed in LUN is -1");
    // The last "&...#" segment of the id names the LUN, as "lun_N#...",
    // "lunN#..." or plain hexadecimal.
    const size_t amp = esaID.rfind(L'&');
    const size_t start = amp == std::wstring::npos ? 1 : amp + 1;
    const size_t end = esaID.rfind(L'#');
    std::wstring digits;
    if (end != std::wstring::npos && end > start) {
        const std::wstring segment = esaID.substr(start, end - start);
        const size_t lun = segment.find(L"lun");
        if (lun != std::wstring::npos) {
            const size_t from = lun + 3 < segment.size() && segment[lun + 3] == L'_' ? 4 : 3;
            const size_t to = segment.find(L'#');
            if (to != std::wstring::npos && to > from)
                digits = segment.substr(from, to - from);
        } else {
            // A segment without "lun" is read whole as hexadecimal; for example "scsi&1f#x" gives
            // segment "1f", which is 31.
            digits = segment;
        }
    }
    // Empty or non-hex digits give 0, and the value is cut to its low byte.
    return static_cast<uint8_t>(std::wcstoul(digits.c_str(), nullptr, 16));
}

void ESABlockLUN::CommonConstruction(bool ataPassThrough)
{
    ESAProtocol::ESADeviceSerial serial;
    // The serial read here is reused below for the LUN id; a failure is traced and leaves
    // mSerialText empty.
    const bool serialRead = mSession && ReadSerial(*mSession, serial);
    if (!serialRead)
        UTrace::TraceError(L"ESABlockLUN::ESABlockLUN(%ls)", mDevicePath.c_str());
    mSerialText = serialRead ? toWideString(serial.getSerialNumber()) : std::wstring();
    const int product = ProductIDFromSerialNumber(mSerialText);

    // On mapping-page units a failed page read keeps the number from the ids and the default
    // unique id.
    if (OneOf(product, kNembrelProducts) || OneOf(product, kManagementLinkProducts)) {
        ESAProtocol::ESALUNMappingInfo mapping;
        if (mSession && mSession->getLUNMappingInfo(mapping).IsSuccess()) {
            mLUNNumber = mapping.getLUN();
            mUniqueLUNID = mapping.getUniqueLUNID();
        }
        // Built while the own session still stands, because getLUNID needs a session to read the
        // serial.
        getLUNID();
        // Only LUN 0 of such a unit talks to it; arrays are driven over
        // their management link.
        if (OneOf(product, kManagementLinkProducts) || mapping.getLUN() != 0)
            DropSession();
        // These LUNs skip the ATA and serial paths below; their number and ids are final at this
        // point.
        return;
    }

    // eSATA LUNs take their number from the ATA identify data; any failure drops the session, and
    // the number from the ids stays.
    if (ataPassThrough) {
        std::vector<uint8_t> identify;
        if (!mSession || !mSession->getATAIdentify(identify).IsSuccess()) {
            UTrace::TraceError(L"ESABlockLUN::ESABlockLUN esata device. devpath: %ls, getATAIdentify failed",
                               mDevicePath.c_str());
            DropSession();
            return;
        }
        if (identify.size() < kIdentifyMinimum) {
            UTrace::TraceError(L"ESABlockLUN::ESABlockLUN esata devpath: %ls, getATAIdentify short return. Returned: %d",
                               mDevicePath.c_str(), static_cast<int>(identify.size()));
            DropSession();
            return;
        }
        // Byte 37 then byte 36 form two decimal characters. For example '0' and '3' give "03", so
        // LUN 3; non-digits make strtol return 0. The same value also becomes the unique id.
        const char digits[3] = {static_cast<char>(identify[kIdentifyLUNHigh]),
                                static_cast<char>(identify[kIdentifyLUNLow]), '\0'};
        const long number = std::strtol(digits, nullptr, 10);
        mLUNNumber = static_cast<uint8_t>(number);
        mUniqueLUNID = static_cast<uint8_t>(number);
        getLUNID();
        return;
    }

    // Uses the serial already read to avoid a second request; without one, getLUNID tries again
    // through whatever session is left.
    if (serialRead)
        getLUNID(serial);
    else
        getLUNID();
}

void ESABlockLUN::DropSession()
{
    // Cleared before the release so keepsOwnSession tells callers that this LUN depends on its
    // device's session.
    mKeepsOwnSession = false;
    mSession.reset();
}

void ESABlockLUN::Close()
{
    if (mSession)
        mSession->close();
}

ESASCSISession* ESABlockLUN::getSession() const
{
    if (mSession)
        return mSession.get();
    // The device's session is used only when it is an ESASCSISession; for any other kind the
    // dynamic_cast gives null.
    if (mDevice)
        return dynamic_cast<ESASCSISession*>(mDevice->getSession());
    return nullptr;
}

// ---------------------------------------------------------------- LUN id

std::wstring ESABlockLUN::getLUNID()
{
    // Cached: once built, the id stays the same even if setLUNNumber later changes the number.
    if (!mLUNID.empty())
        return mLUNID;
    // The device's session is found under its LUN-map lock, which a walk of
    // the map already holds.
    if (!mSession && mDevice && mDevice->holdsLUNMapLock())
        return mLUNID;
    // Every failure returns the empty id, so a later call tries again.
    ESASCSISession* session = getSession();
    if (!session)
        return mLUNID;
    ESAProtocol::ESADeviceSerial serial;
    if (!ReadSerial(*session, serial)) {
        UTrace::TraceError("ESABlockLUN::getLUNID() - failed to get the serial number");
        return mLUNID;
    }
    return getLUNID(serial);
}

std::wstring ESABlockLUN::getLUNID(const ESAProtocol::ESADeviceSerial& serial)
{
    if (!mLUNID.empty())
        return mLUNID;
    wchar_t number[8];
    // Example: serial "ABC12" with LUN number 7 gives "abc12_007"; the default 255 gives
    // "abc12_255", which still fits the 8-character buffer.
    std::swprintf(number, 8, L"_%03d", static_cast<int>(mLUNNumber));
    mLUNID = Utils::ToLowerWide(toWideString(serial.getSerialNumber()) + number);
    return mLUNID;
}

// ---------------------------------------------------------------- host volumes

int ESABlockLUN::RefreshVolumeReferences(bool alsoLogicalVolumes)
{
    PNPManagerServices* manager = context().registry();
    // Without a manager the count is 0, so a non-empty cached list is fetched again as empty.
    int count = manager ? manager->GetFSMountedVolNum(this) : 0;
    // Looking the volumes up may cost a walk of every logical volume; the
    // count says whether anything changed.
    if (mVolumeReferences.empty() || count != mMountedVolumeCount) {
        // Example: two volumes are cached and the manager now counts three, so the list is fetched
        // again and its size, not the manager's count, becomes mMountedVolumeCount.
        mVolumeReferences = manager ? manager->GetFSVolumeRefNum(this, alsoLogicalVolumes) : std::vector<int>();
        count = static_cast<int>(mVolumeReferences.size());
    }
    mMountedVolumeCount = count;
    return count;
}

std::wstring ESABlockLUN::getLUNLabels(bool alsoLogicalVolumes)
{
    // Without a device path there is no disk, so the labels are cleared rather than left stale.
    if (mDevicePath.empty()) {
        mLabels.clear();
        return mLabels;
    }
    std::wstring joined;
    try {
        RefreshVolumeReferences(alsoLogicalVolumes);
        for (int reference : mVolumeReferences) {
            platform::HostVolume volume;
            // Reference 0, a volume the host no longer resolves, and a nameless volume are all
            // skipped, so there can be fewer names than references.
            if (reference == 0 || !mHost.disks->Volume(reference, volume) || volume.name.empty())
                continue;
            if (!joined.empty())
                joined += L", ";
            joined += toWideString(volume.name);
        }
    } catch (const std::exception&) {
        UTrace::TraceError("ESABlockLUN::getLUNLabels Exception\n");
    }
    mLabels = joined;
    return mLabels;
}

uint8_t ESABlockLUN::getPartitionCount()
{
    PNPManagerServices* manager = context().registry();
    return manager ? manager->getPartitionCount(mDevicePath, mBSDName) : 0;
}

uint8_t ESABlockLUN::getEnumeratedPartitionCount()
{
    PNPManagerServices* manager = context().registry();
    return manager ? manager->getEnumeratedPartitionCount(mDevicePath, mBSDName) : 0;
}

uint64_t ESABlockLUN::getOSUsedCapacity()
{
    // Cleared first so that every early return reports the figure as unread.
    mHostCapacityValid = false;
    // The unit keeps one figure a LUN; a disk split into volumes has none.
    if (mMountedVolumeCount > 1)
        return 0;
    // With no device path the last figure is returned and stays marked unread.
    if (mDevicePath.empty())
        return mHostUsedCapacity;
    try {
        const int count = RefreshVolumeReferences(false);
        platform::HostVolume volume;
        uint64_t total = 0;
        uint64_t free = 0;
        // The refreshed count is checked again because it may have grown past one since
        // mMountedVolumeCount was tested above. Sizes answers 0 on success, and only then is the
        // figure marked valid.
        if (!mVolumeReferences.empty() && count <= 1 && mHost.disks->Volume(mVolumeReferences.front(), volume) &&
            mHost.disks->Sizes(volume, total, free) == 0) {
            mHostCapacityValid = true;
            // Equal figures (an empty or unreadable volume) keep the last one.
            if (total > free)
                mHostUsedCapacity = total - free;
        }
    } catch (const std::exception&) {
        UTrace::TraceError("ESABlockLUN::getOSUsedCapacity Exception");
    }
    return mHostUsedCapacity;
}

// Example: labels "Data, Backup" are split at the comma and leading blanks are trimmed; each name
// then unmounts at most one matching volume of this disk or of its logical volume.
bool ESABlockLUN::unmountVolumes(std::wstring& failedName)
{
    if (mDevicePath.empty())
        return true;
    const std::wstring labels = getLUNLabels(true);
    const std::string disk = toNarrowString(mBSDName);
    const std::string logical = toNarrowString(mLogicalVolumeBSDName);

    size_t begin = 0;
    // The <= lets the piece after the last comma be read; begin passes the size only after that
    // piece.
    while (begin <= labels.size()) {
        size_t end = labels.find(L',', begin);
        if (end == std::wstring::npos)
            end = labels.size();
        std::wstring piece = labels.substr(begin, end - begin);
        begin = end + 1;
        // Only leading whitespace is trimmed. On an all-blank piece find_first_not_of gives npos,
        // which is capped at the size, so the piece is emptied and skipped.
        piece.erase(0, std::min(piece.find_first_not_of(L" \t\r"), piece.size()));
        if (piece.empty())
            continue;
        for (const platform::HostVolume& volume : mHost.disks->Volumes()) {
            // Only this disk's own volumes: a volume of the same name on
            // another disk or on a server stays.
            if (!HostVolumeQueries::IsVolumeOnDisk(*mHost.disks, volume, disk, logical) ||
                toWideString(volume.name) != piece)
                continue;
            // The first failed unmount ends the whole walk and leaves any later names mounted.
            const int error = mHost.disks->Unmount(volume);
            if (error != 0) {
                failedName = piece;
                UTrace::TraceError(L"ESABlockLUN::unmountVolumes - Failed to unmount [%ls].  Error [%d]", piece.c_str(),
                                   error);
                return false;
            }
            UTrace::TraceSimple(L"ESABlockLUN::unmountVolumes FSUnmountVolumeSync of [%ls] succeeded", piece.c_str());
            // Only the first volume that matches a name is unmounted.
            break;
        }
    }
    return true;
}

// Same as unmountVolumes, without the name of the failed volume.
bool ESABlockLUN::offlineUnwantedVolumes()
{
    std::wstring failedName;
    return unmountVolumes(failedName);
}

bool ESABlockLUN::renameVolume(const std::wstring& newName)
{
    // Refreshes mLabels and the volume references before the host rename.
    getLUNLabels(false);
    // The host rename decides the result; the unit's name update below is tried regardless, and
    // its failure is only traced.
    const int status = RenameMacDiskWithDefaults(toNarrowString(mBSDName).c_str(), toNarrowString(newName).c_str(), mHost);

    // Units that keep LUN names learn the new one too.
    ESASCSISession* session = mDevice && mDevice->isIscsiNembrel()
                                  ? dynamic_cast<ESASCSISession*>(mDevice->getSession())
                                  : nullptr;
    // The device session is used only when isIscsiNembrel is true and the session is an
    // ESASCSISession.
    if (session) {
        ESAProtocol::ESASetLUNName page;
        page.setLUN(mLUNNumber);
        uint8_t* field = page.getName();
        TM::LUNUpdate row;
        // When the update row for this unique id reports partition format 4, the name goes as
        // 16-bit units, high byte first ('A' becomes 0x00 0x41, and characters above 0xFFFF lose
        // their high bits). Otherwise, including when no row is found, each character is copied as
        // 4 bytes in the host's byte order.
        if (mDevice->getLUNUpdate(mUniqueLUNID, row) && row.mPartitionFormat == kUnicodeNamePartitionFormat) {
            // Names longer than the limit are cut.
            const size_t units = std::min(newName.size(), kMaxNameUnits16);
            for (size_t i = 0; i < units; ++i) {
                const uint16_t unit = static_cast<uint16_t>(newName[i] & 0xFFFF);
                field[2 * i] = static_cast<uint8_t>(unit >> 8);
                field[2 * i + 1] = static_cast<uint8_t>(unit & 0xFF);
            }
        } else {
            const size_t units = std::min(newName.size(), kMaxNameUnits32);
            for (size_t i = 0; i < units; ++i) {
                const uint32_t unit = static_cast<uint32_t>(newName[i]);
                std::memcpy(field + 4 * i, &unit, sizeof unit);
            }
        }
        if (!session->setLUNName(page).IsSuccess())
            UTrace::TraceError("ESABlockLUN::renameVolume() - setLUNName command failed");
    }
    // Only a successful host rename updates the cached labels.
    if (status == 0)
        mLabels = newName;
    return status == 0;
}

void ESABlockLUN::Sleep(unsigned seconds)
{
    // Host services may supply their own wait, in milliseconds; otherwise the platform sleep takes
    // seconds.
    if (mHost.sleepMilliseconds)
        mHost.sleepMilliseconds(seconds * 1000);
    else
        TWX_Sleep(seconds);
}

bool ESABlockLUN::WaitTillPartitionVisible()
{
    // Waits 10 s, then checks up to 601 times 1 s apart, about 611 s at worst; progress is traced
    // every 10 passes.
    Sleep(kPartitionWaitSeconds);
    for (unsigned pass = 1; pass <= kPartitionWaitPasses; ++pass) {
        // Logical volumes are not counted here; any non-empty name list counts as visible.
        const std::wstring labels = getLUNLabels(false);
        if (!labels.empty()) {
            UTrace::TraceSimple("ESABlockLUN::WaitTillPartitionVisible() - Waiting done.");
            UTrace::TraceSimple("ESABlockLUN::WaitTillPartitionVisible() - LUN label = %s",
                                toNarrowString(labels).c_str());
            return true;
        }
        Sleep(1);
        if (pass % 10 == 0)
            UTrace::TraceSimple("ESABlockLUN::WaitTillPartitionVisible() - %d seconds", static_cast<int>(pass));
    }
    UTrace::TraceSimple("ESABlockLUN::WaitTillPartitionVisible() - Waited for 10 minutes already.  Abort.");
    return false;
}

bool ESABlockLUN::rescanPartitions()
{
    const std::string disk = toNarrowString(mBSDName);
    const std::string path = "/dev/" + disk;
    try {
        std::wstring failedName;
        // The kernel reads a partition table again only while no partition
        // of the disk is in use.
        unmountVolumes(failedName);
        // The result of the first unmount is ignored. Each failed rescan unmounts again and waits
        // 2 s, so 15 attempts take about 30 s at most.
        for (unsigned attempt = 0; attempt < kRescanAttempts; ++attempt) {
            // Rescan answers 0 on success.
            if (mHost.tools->Rescan(disk) == 0) {
                UTrace::TraceSimple("ESABlockLUN::rescanPartitions - Found raw disk %s.  Mount the disk.\n", path.c_str());
                return true;
            }
            UTrace::TraceSimple(
                "ESABlockLUN::rescanPartitions - Failed to find raw disk %s, fd=%d, waitSeconds=%d.  Unmount and try again.\n",
                path.c_str(), -1, static_cast<int>(attempt * kRescanWaitSeconds));
            unmountVolumes(failedName);
            Sleep(kRescanWaitSeconds);
        }
    } catch (const std::exception&) {
        UTrace::TraceError("ESABlockLUN::rescanPartitions Exception");
    }
    return false;
}

// ---------------------------------------------------------------- formatting

bool ESABlockLUN::partition(bool checkExisting, bool format, const std::wstring& volumeName, uint32_t)
{
    // This check throws instead of returning false, so PartitionsPresent reaches the caller.
    if (checkExisting) {
        const uint8_t count = getPartitionCount();
        if (count != 0) {
            UTrace::TraceError("ESABlockLUN::partition %s already has %d partitions.", toNarrowString(mBSDName).c_str(),
                               static_cast<int>(count));
            throw PartitionsPresent("the disk already has partitions");
        }
    }
    // Without format, or with an unknown LUN number (255), nothing is erased and the result is
    // false even when the check passed.
    if (!format || mLUNNumber == kNoLUNNumber)
        return false;
    // Both values come from the device and default to off without one; the cached firmware
    // features decide whether the skip-file-system flag is passed.
    const bool fixedSize = mDevice && mDevice->isIscsiMovraSan();
    const uint32_t features = mDevice ? mDevice->getFirmwareFeaturesCache() : 0;
    // The console user is for the server form, which this host has not.
    return FormatMacDiskWithDefaults(toNarrowString(mBSDName).c_str(), toNarrowString(volumeName).c_str(), fixedSize,
                                     nullptr, (features & kFeatureSkipFileSystemStep) != 0, mHost) == 0;
}

bool ESABlockLUN::partitionFormatESA(const ESAProtocol::ESAPartitionFormatInfo& info)
{
    ESASCSISession* session = getSession();
    return session && session->partitionFormatESA(info).IsSuccess();
}

bool ESABlockLUN::ExecCmd(uint8_t operation, TM::CDBTransferType direction, uint16_t length, uint8_t* data)
{
    // Goes through the block device's command path; false without a device.
    return mDevice && ESABlockDevice::ExecCmd(*mDevice, operation, direction, length, data);
}

TWXError ESABlockLUN::DoPartitionFormatLUN(const std::wstring& volumeName, bool doAllLUNs, uint32_t formatKind,
                                           uint32_t firmwareFeatures)
{
    // PartitionsPresent from partition is not caught here. With doAllLUNs the check for existing
    // partitions is skipped.
    if (formatKind != 0) {
        // The host's tools always make journaled HFS+, whatever the kind; a
        // single-LUN format refuses a disk that already has partitions.
        return partition(!doAllLUNs, true, volumeName, 0) ? TWXError(kTWXSuccess) : TWXError(kTWXFailed);
    }
    return FormatThroughUnit(volumeName, firmwareFeatures);
}

TWXError ESABlockLUN::FormatThroughUnit(const std::wstring& volumeName, uint32_t firmwareFeatures)
{
    UTrace::TraceSimple("ESABlockLUN::DoPartitionFormat: Unmounting volume.");
    std::wstring failedName;
    // Nothing is sent unless every named volume unmounts; otherwise the busy-volume code is
    // returned.
    if (!unmountVolumes(failedName)) {
        UTrace::TraceError("ESABlockLUN::DoPartitionFormat: Failed to unmount volume.");
        return TWXError(kTWXBusyVolume);
    }

    bool sent;
    if (firmwareFeatures & kFeaturePartitionFormat) {
        // The unit takes the bare name, without the "Drive: " in front.
        std::wstring name = volumeName;
        // Example: "E: Photos" and "E:Photos" both become "Photos"; the first colon decides where
        // the cut is.
        size_t cut = name.find(L": ");
        if (cut != std::wstring::npos) {
            name.erase(0, cut + 2);
        } else if ((cut = name.find(L':')) != std::wstring::npos) {
            name.erase(0, cut + 1);
        }
        UTrace::TraceSimple("ESABlockLUN::DoPartitionFormat: Send fat32 format command.");
        ESAProtocol::ESAPartitionFormatInfo info;
        info.fill(mLUNNumber, toNarrowString(name));
        sent = partitionFormatESA(info);
    } else {
        UTrace::TraceSimple("ESABlockLUN::DoPartitionFormat: Send old fat32 format command.");
        uint8_t data[kOldFormatLength] = {};
        htonlx(mLUNNumber, data + 4);
        sent = ExecCmd(kOpOldFormat, TM::kCDBTransferDataOut, kOldFormatLength, data);
    }
    uint32_t result = 0;
    // A failed send is recorded but does not stop the status queries or the rescan below.
    if (!sent) {
        UTrace::TraceError("ESABlockLUN::DoPartitionFormat: fat32 format command failed.");
        result = 1;
    }

    // Without the status feature, rescan stays true whatever the send did.
    const bool queriable = (firmwareFeatures & kFeatureFormatStatus) != 0;
    bool rescan = true;
    if (queriable) {
        // Up to 48 queries 5 s apart, 240 s in all. A failed query or answer 16 keeps polling; if
        // all 48 pass that way, result stays as the send left it.
        for (unsigned query = 1; query <= kFormatStatusQueries; ++query) {
            Sleep(kFormatStatusSeconds);
            uint8_t status[4] = {};
            if (!ExecCmd(kOpFormatStatus, TM::kCDBTransferDataIn, sizeof status, status)) {
                UTrace::TraceError("ESABlockLUN::DoPartitionFormat: Format command status query failed. Trying multiple "
                                   "times just to be sure.");
                continue;
            }
            // The 4-byte answer is read with ntohlx: 0 means success, 16 means still running, and
            // any other value means failure.
            const uint32_t answer = ntohlx(status);
            if (answer == kFormatStillRunning) {
                UTrace::TraceSimple("ESABlockLUN::DoPartitionFormat: The device needs more time.  Waited for %d seconds.",
                                    static_cast<int>(query * kFormatStatusSeconds));
                continue;
            }
            if (answer == 0) {
                UTrace::TraceSimple("ESABlockLUN::DoPartitionFormat: Format command succeeded.");
                result = 0;
            } else {
                UTrace::TraceError("ESABlockLUN::DoPartitionFormat: Format command failed, error=%d.",
                                   static_cast<int>(answer));
                result = 1;
            }
            break;
        }
        // With status reporting, the rescan runs only when result is 0.
        rescan = result == 0;
    }
    UTrace::TraceSimple("ESABlockLUN::DoPartitionFormat: features=0x%x, formatCmdStatusQueriable=%d, "
                        "FormatSucceeded=%d, doRescanAndWait=%d.",
                        firmwareFeatures, queriable ? 1 : 0, result == 0 ? 1 : 0, rescan ? 1 : 0);
    if (rescan) {
        // Example: no feature bits and a failed send leave sent and queriable both false, so
        // result is 1 even when the rescan finds the disk.
        const bool rescanned = rescanPartitions();
        // A unit that took no format command and cannot report one has
        // formatted nothing, whatever the disk looks like afterwards.
        result = rescanned && (sent || queriable) ? 0 : 1;
    }
    return TWXError(result);
}

// ---------------------------------------------------------------- iSCSI

TWXError ESABlockLUN::iSCSILogin(IScsiControlServices* control, const std::wstring& targetName,
                                 const _NetAddress& portal, const wchar_t* secret, uint32_t, uint32_t& sessionID,
                                 uint32_t address)
{
    const std::string target = toNarrowString(targetName);
    UTrace::TraceSimple("ESABlockLUN::iSCSILogin - Logging into target %s", target.c_str());
    // Example: target "iqn.host.store" gives CHAP user "store"; a name without a dot is used whole
    // as the user.
    const size_t dot = target.rfind('.');
    const std::string user = dot == std::string::npos ? target : target.substr(dot + 1);
    const std::string chapSecret = secret ? toNarrowString(secret) : std::string();
    uint32_t portalAddress;
    uint16_t portalPort;
    // Both forms are put into network order with htonl and htons before the login.
    if (address == 0xFFFFFFFF) {
        portalAddress = htonl(portal.mAddress);
        portalPort = htons(portal.mPort);
    } else {
        portalAddress = htonl(address);
        portalPort = htons(kISCSIPort);
    }
    // Reset before the call and again on failure, so a failed login leaves no stale id.
    sessionID = kNoSession;
    uint32_t connectionID = 0;
    // Without a control the login fails with kTWXFailed and no request is made.
    const TWXError result = control ? control->LoginTarget(portalAddress, portalPort, target, user, chapSecret,
                                                           sessionID, connectionID)
                                    : TWXError(kTWXFailed);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESABlockLUN::iSCSILogin - Failed to log into target");
        sessionID = kNoSession;
    }
    return result;
}

uint32_t ESABlockLUN::getSession(IScsiControlServices* control, const std::wstring& targetName)
{
    int status = 0;
    uint32_t sessionID = kNoSession;
    // Only status 1 counts as logged in; any other status, or a failed query, gives kNoSession.
    if (control && control->QuerySessionStatusByTargetName(toNarrowString(targetName), status, sessionID) &&
        status == 1)
        return sessionID;
    return kNoSession;
}

TWXError ESABlockLUN::iSCSILogout(IScsiControlServices* control, const std::wstring& targetName, bool flag)
{
    const std::string target = toNarrowString(targetName);
    TWXError result(kTWXSuccess);
    // An initiator that keeps a session it will not release would keep the
    // caller here for ever.
    for (int pass = 0;; ++pass) {
        const uint32_t sessionID = getSession(control, targetName);
        // getSession already answers kNoSession without a control, so this check only guards the
        // calls below; the result then stays at success.
        if (sessionID == kNoSession || !control)
            return result;
        if (pass == kMaxLogoutPasses) {
            UTrace::TraceError("ESABlockLUN::iSCSILogout - target %s still has a session after %d logouts",
                               target.c_str(), kMaxLogoutPasses);
            return TWXError(kTWXBusyVolume);
        }
        // A successful logout goes straight to the next pass, which looks for another session.
        if (control->Logout(sessionID, flag))
            continue;
        int status = 0;
        uint32_t reported = kNoSession;
        // On failure the session is queried again and the reported id is logged out. If that also
        // fails, the busy code is recorded but the loop continues, and the code is still returned
        // even if later passes clear every session.
        if (!control->QuerySessionStatusByTargetName(target, status, reported) || !control->Logout(reported, flag))
            result = TWXError(kTWXBusyVolume);
    }
}
