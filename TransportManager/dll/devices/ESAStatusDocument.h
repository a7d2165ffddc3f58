#pragma once
// The status document ("ESATMUpdate") of a device: the one step that
// finishes it at the end of a poll, and the readers for the code that follows
// a device from document to document (the extended status and the alert
// state). A missing element reads as empty text or 0, and a reader never adds
// an element to the document it reads.
#include <cstdint>
#include <memory>
#include <string>

#include "TMShared/ESAUpdate.h"
#include "TMShared/StatusDocument.h"
#include "shared/UXMLDocument.h"

class ESAStatusEx;

namespace ESAStatusDocument {

// What the listeners get for a document that a poll made: the text parsed
// once, the extended status folded in (statusEx follows the device from
// document to document), the device's type and model added, and the text
// written once from that tree. A text that does not parse goes on as it came
// (narrowed to UTF-8), without a tree, and changes no extended status.
std::shared_ptr<const TM::StatusDocument> Finish(const std::wstring& xml, ESAStatusEx& statusEx);

// Sets "mDeviceType" and "mModel" from the product id of "mSerial", and
// "mConnectionType" to the network-attached type for units of that kind:
// an element that is there is overwritten in place, a missing one appended.
void AddDeviceType(UXMLNode& root);

// The first element child of that name; an empty node when there is none.
UXMLNode Child(const UXMLNode& node, const char* name);
uint64_t ReadUINT64(const UXMLNode& node, const char* name);
// The low bits of the number.
uint32_t Read32(const UXMLNode& node, const char* name);
uint8_t Read8(const UXMLNode& node, const char* name);
std::wstring ReadText(const UXMLNode& node, const char* name);
// The element with its children, as markup; empty for an empty node.
std::string MarkupOf(const UXMLNode& node);

// The fields of one child of "mSlotsExp" that the readers use, each looked
// up once.
class SlotRow {
public:
    explicit SlotRow(const UXMLNode& slot);

    uint64_t PhysicalCapacity() const;
    // Refreshes a bay record. The extended form reads every drive field but
    // the id; the basic form reads the bay number, status, id, make (at most
    // 32 characters, the width of a basic bay) and capacity, and leaves the
    // rest as it was. Texts are cut to their fields.
    void Read(bool extended, TM::SlotUpdate2& record) const;

    enum Field {
        kESAID,
        kSlotNumber,
        kStatus,
        kErrorCount,
        kDiskState,
        kDiskType,
        kTemperature,
        kMake,
        kDiskFwRev,
        kSerial,
        kManagedCapacity,
        kPhysicalCapacity,
        kFieldCount
    };

private:
    UXMLNode mFields[kFieldCount];
};

// SlotRow(slot).Read(extended, record).
void ReadSlotRecord(const UXMLNode& slot, bool extended, TM::SlotUpdate2& record);

// The transactional tier wants 3 solid-state and 3 other drives; only drives
// in these states count.
inline bool IsCountedDriveStatus(uint8_t status) { return status == 3 || status == 4 || status == 5 || status == 8; }
inline bool IsSolidState(uint8_t diskType) { return diskType == 2 || diskType == 3; }

// The models whose volume usage the service watches (9, 12 and 32).
bool IsVolumeUsageProduct(int productID);

// Volumes used more than this many percent are over the limit.
inline constexpr unsigned kVolumeUsageLimit = 95;

struct VolumeUsage {
    // Some volume is over the limit.
    bool over = false;
    // No volume looked at is at or under it (true when there are none).
    bool allOver = true;
    // "Volume" followed by the LUN number plus 1 and a blank, of the last
    // volume found over the limit; empty when none is.
    std::wstring lastOverLabel;
};

// Looks at the rows of "mLUNUpdates", no more of them than "mLUNCount"
// says. Usage is rounded to a whole percentage, halves up; a volume whose
// size is 0 is under the limit.
VolumeUsage CheckVolumeUsage(const UXMLNode& root);

}  // namespace ESAStatusDocument
