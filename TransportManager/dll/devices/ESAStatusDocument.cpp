#include "TransportManager/dll/devices/ESAStatusDocument.h"

namespace ESAStatusDocument {

namespace {

// Used capacity in percent of the size, rounded to the nearest whole number
// with halves up; no overflow for any pair of 64-bit values.
unsigned __int128 PercentUsed(uint64_t used, uint64_t size)
{
    unsigned __int128 twice = static_cast<unsigned __int128>(used) * 200 + size;
    return twice / (static_cast<unsigned __int128>(size) * 2);
}

}  // namespace

// The const lookup: the appending form must never be reached from here.
UXMLNode Child(const UXMLNode& node, const char* name) { return node[name]; }

uint64_t ReadUINT64(const UXMLNode& node, const char* name) { return Child(node, name).GetNodeUINT64(); }

uint32_t Read32(const UXMLNode& node, const char* name) { return static_cast<uint32_t>(ReadUINT64(node, name)); }

uint8_t Read8(const UXMLNode& node, const char* name) { return static_cast<uint8_t>(ReadUINT64(node, name)); }

std::wstring ReadText(const UXMLNode& node, const char* name) { return Child(node, name).GetNodeTextW(); }

void ReadSlotRecord(const UXMLNode& slot, bool extended, TM::SlotUpdate2& record)
{
    record.mSlotNumber = Read8(slot, "mSlotNumber");
    record.mStatus = Read8(slot, "mStatus");
    record.mPhysicalCapacity = ReadUINT64(slot, "mPhysicalCapacity");
    if (extended) {
        record.mErrorCount = static_cast<uint16_t>(ReadUINT64(slot, "mErrorCount"));
        record.mDiskState = Read32(slot, "mDiskState");
        record.mDiskType = Read8(slot, "mDiskType");
        record.mTemperature = Read8(slot, "mTemperature");
        TM::SetText(record.mMake, ReadText(slot, "mMake"));
        TM::SetText(record.mDiskFwRev, ReadText(slot, "mDiskFwRev"));
        TM::SetText(record.mSerial, ReadText(slot, "mSerial"));
        record.mManagedCapacity = ReadUINT64(slot, "mManagedCapacity");
    } else {
        TM::SetText(record.mESAID, ReadText(slot, "mESAID"));
        TM::SetText(record.mMake, ReadText(slot, "mMake"), 32);
    }
}

bool IsVolumeUsageProduct(int productID) { return productID == 9 || productID == 12 || productID == 32; }

VolumeUsage CheckVolumeUsage(const UXMLNode& root)
{
    VolumeUsage usage;
    uint64_t count = ReadUINT64(root, "mLUNCount");
    UXMLNode luns = Child(root, "mLUNUpdates");
    UXMLNode lun;
    uint64_t looked = 0;
    for (bool more = luns.GetFirstChild(lun); more && looked < count; more = luns.GetNextChild(lun), ++looked) {
        uint64_t size = ReadUINT64(lun, "mMaximumLUNSize");
        if (size != 0 && PercentUsed(ReadUINT64(lun, "mUsedCapacityOS"), size) > kVolumeUsageLimit) {
            usage.over = true;
            usage.lastOverLabel = L"Volume" + std::to_wstring(ReadUINT64(lun, "mLUN") + 1) + L" ";
        } else {
            usage.allOver = false;
        }
    }
    return usage;
}

}  // namespace ESAStatusDocument
