/*
 * Turns a unit's XML status text into a shared status document and reads typed fields out of
 * status trees. Finish parses the text, lets ESAStatusEx update the root, adds the device type and
 * model found from the serial, and serializes the tree again. Text that does not parse is kept as
 * is, narrowed, without a tree. The Read helpers go through Child, so missing nodes or parents
 * read as zero or empty. SlotRow fetches a slot's fields in one FindChildren pass and maps them to
 * a record. CheckVolumeUsage flags LUNs whose used share exceeds kVolumeUsageLimit.
 */
#include "TransportManager/dll/devices/ESAStatusDocument.h"

#include "TransportManager/dll/devices/ESAStatusEx.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/util.h"

namespace ESAStatusDocument {

namespace {

// Used capacity in percent of the size, rounded to the nearest whole number
// with halves up; no overflow for any pair of 64-bit values.
unsigned __int128 PercentUsed(uint64_t used, uint64_t size)
{
    // Computes (used*200 + size) / (2*size), which is 100*used/size rounded with halves up.
    // Example: used 1, size 8 gives 208/16 = 13 (12.5 rounded up). 128 bits hold used*200 for any
    // 64-bit used.
    unsigned __int128 twice = static_cast<unsigned __int128>(used) * 200 + size;
    return twice / (static_cast<unsigned __int128>(size) * 2);
}

}  // namespace

std::shared_ptr<const TM::StatusDocument> Finish(const std::wstring& xml, ESAStatusEx& statusEx)
{
    auto tree = std::make_unique<UXMLDocument>();
    // Unparsable text, or text without a root, becomes a document of the original text only.
    if (!tree->LoadXML(xml) || !tree->mRoot.IsValid())
        return std::make_shared<const TM::StatusDocument>(toNarrowString(xml));
    // ESAStatusEx sees the root before the type fields are added, and the serialized text includes
    // both changes.
    statusEx.Update(tree->mRoot);
    AddDeviceType(tree->mRoot);
    std::string text;
    tree->GetXML(text);
    return std::make_shared<const TM::StatusDocument>(std::move(tree), std::move(text));
}

void AddDeviceType(UXMLNode& root)
{
    UXMLNode serial;
    // A root without mSerial gives product id 0.
    const int productID = root.GetChild("mSerial", serial) ? ProductIDFromSerialNumber(serial.GetNodeText()) : 0;
    if (ProductModels::isNetworkAttached(productID))
        root["mConnectionType"].SetNodeValue(ProductModels::kNetworkAttachedConnectionType);
    const int deviceType = ProductModels::DeviceTypeOf(productID);
    root["mDeviceType"].SetNodeValue(deviceType);
    // The model name is the table entry at the device-type index.
    root["mModel"].SetNodeValue(ProductModels::kModelNames[deviceType]);
}

// The const lookup: the appending form must never be reached from here. A
// missing parent (a record without "Params", an answer without details) is
// read as missing too, without a trace.
UXMLNode Child(const UXMLNode& node, const char* name) { return node.IsValid() ? node[name] : UXMLNode(); }

uint64_t ReadUINT64(const UXMLNode& node, const char* name) { return Child(node, name).GetNodeUINT64(); }

uint32_t Read32(const UXMLNode& node, const char* name) { return static_cast<uint32_t>(ReadUINT64(node, name)); }

uint8_t Read8(const UXMLNode& node, const char* name) { return static_cast<uint8_t>(ReadUINT64(node, name)); }

std::wstring ReadText(const UXMLNode& node, const char* name) { return Child(node, name).GetNodeTextW(); }

std::string MarkupOf(const UXMLNode& node) { return node.IsValid() ? node.GetXMLText() : std::string(); }

namespace {

// In the order of the extended rows, which is how the rows are looked up.
const char* const kSlotFieldNames[SlotRow::kFieldCount] = {
    "mESAID",     "mSlotNumber", "mStatus", "mErrorCount",      "mDiskState",        "mDiskType",
    "mTemperature", "mMake",     "mDiskFwRev", "mSerial", "mManagedCapacity", "mPhysicalCapacity",
};

}  // namespace

SlotRow::SlotRow(const UXMLNode& slot) { slot.FindChildren(kSlotFieldNames, kFieldCount, mFields); }

uint64_t SlotRow::PhysicalCapacity() const { return mFields[kPhysicalCapacity].GetNodeUINT64(); }

void SlotRow::Read(bool extended, TM::SlotUpdate2& record) const
{
    // The casts keep the low bits: a slot number of 300 is stored as 44.
    record.mSlotNumber = static_cast<uint8_t>(mFields[kSlotNumber].GetNodeUINT64());
    record.mStatus = static_cast<uint8_t>(mFields[kStatus].GetNodeUINT64());
    record.mPhysicalCapacity = PhysicalCapacity();
    // Extended rows fill the disk details. Basic rows fill only the id and the make, the make with
    // a limit of 32.
    if (extended) {
        record.mErrorCount = static_cast<uint16_t>(mFields[kErrorCount].GetNodeUINT64());
        record.mDiskState = static_cast<uint32_t>(mFields[kDiskState].GetNodeUINT64());
        record.mDiskType = static_cast<uint8_t>(mFields[kDiskType].GetNodeUINT64());
        record.mTemperature = static_cast<uint8_t>(mFields[kTemperature].GetNodeUINT64());
        TM::SetText(record.mMake, mFields[kMake].GetNodeTextW());
        TM::SetText(record.mDiskFwRev, mFields[kDiskFwRev].GetNodeTextW());
        TM::SetText(record.mSerial, mFields[kSerial].GetNodeTextW());
        record.mManagedCapacity = mFields[kManagedCapacity].GetNodeUINT64();
    } else {
        TM::SetText(record.mESAID, mFields[kESAID].GetNodeTextW());
        TM::SetText(record.mMake, mFields[kMake].GetNodeTextW(), 32);
    }
}

void ReadSlotRecord(const UXMLNode& slot, bool extended, TM::SlotUpdate2& record)
{
    SlotRow(slot).Read(extended, record);
}

bool IsVolumeUsageProduct(int productID) { return productID == 9 || productID == 12 || productID == 32; }

VolumeUsage CheckVolumeUsage(const UXMLNode& root)
{
    static const char* const kRootNames[] = {"mLUNUpdates", "mLUNCount"};
    static const char* const kRowNames[] = {"mLUN", "mMaximumLUNSize", "mUsedCapacityOS"};
    UXMLNode fields[2];
    root.FindChildren(kRootNames, 2, fields);
    VolumeUsage usage;
    // mLUNCount bounds the loop, and fewer mLUN children end it sooner.
    uint64_t count = fields[1].GetNodeUINT64();
    const UXMLNode& luns = fields[0];
    UXMLNode lun;
    UXMLNode row[3];
    uint64_t looked = 0;
    for (bool more = luns.GetFirstChild(lun); more && looked < count; more = luns.GetNextChild(lun), ++looked) {
        lun.FindChildren(kRowNames, 3, row);
        uint64_t size = row[1].GetNodeUINT64();
        // A LUN with zero size never counts as over and clears allOver.
        if (size != 0 && PercentUsed(row[2].GetNodeUINT64(), size) > kVolumeUsageLimit) {
            usage.over = true;
            // The label is 1-based: mLUN 0 gives "Volume1 ". Each over LUN overwrites it, so the
            // last one found is kept.
            usage.lastOverLabel = L"Volume" + std::to_wstring(row[0].GetNodeUINT64() + 1) + L" ";
        } else {
            usage.allOver = false;
        }
    }
    return usage;
}

}  // namespace ESAStatusDocument
