#pragma once
// The unit commands that the host-attached block device and the multi-port
// array answer alike through their SCSI session: drive insert and remove,
// the command and mode-sense pass-through, and the front-panel dim level.
// Each device looks its session up and writes its own function traces; the
// bodies here take the session (null when the device has none) and the
// texts that differ between the two kinds.
//
// No state and no lock: the device's command lock keeps its commands apart.
#include <cstdint>
#include <string>

#include "TMShared/CommandTable.h"
#include "TMShared/TWXError.h"

class Buffer;
class ESASCSISession;
class TMCmd;

namespace ESAUnitCommands {

// Firmware with this feature keeps the front-panel dim level itself.
constexpr uint32_t kFeatureDimLevel = 0x80000;
// The settings value (default prefix) that keeps the dim level of the units
// that do not keep it themselves; one value serves every device.
constexpr const wchar_t* kDimmingLevelKey = L"DimmingLevel";

// The numbers that both kinds' LUN, login and drive commands read: a LUN by
// its unique id (16 bits on the wire), and a bay, whose number goes to the
// unit in one byte.
constexpr CommandParam kUniqueLUNIDParam = Required("UniqueLUNID", kUInt16Param);
constexpr CommandParam kMountIDParam = Required("MountID", kUInt16Param);
constexpr CommandParam kSlotIDParam = Required("SlotID", kByteParam);
// The new name of a LUN's host volume; the host cuts it to what the volume
// takes.
constexpr CommandParam kVolumeNameParam = Required("Name", kTextParam);

// "SlotID" inserted or removed; the unit's answer as the reply. kTWXFailed
// without a session or when the unit refuses.
TWXError InsertRemoveDrive(ESASCSISession* session, bool insert, TMCmd& cmd, std::string& reply);

// The pass-through of a unit command and of a mode sense; without a session
// the text is traced and the answer is kTWXDeviceNotAvailable.
TWXError RunEsaCommand(ESASCSISession* session, const char* noSessionText, uint16_t length, const uint8_t* command,
                       Buffer& reply);
TWXError ModeSense(ESASCSISession* session, const char* noSessionText, uint8_t page, uint8_t subpage,
                   uint16_t& length, uint8_t* buffer);

// Sets "Value" as the dim level; the host keeps it too for a unit without
// kFeatureDimLevel. kTWXFailed without a session.
TWXError SetDimLevel(ESASCSISession* session, uint32_t features, TMCmd& cmd);
// How the two kinds word a dim-level reply.
struct DimLevelReplies {
    // A level the host never stored reads "0" (else empty).
    bool mUnstoredIsZero;
    // A failed read from the unit replies "0" (else nothing).
    bool mFailedReadIsZero;
};
// The level the host keeps, for a unit without kFeatureDimLevel.
TWXError StoredDimLevel(const DimLevelReplies& replies, std::string& reply);
// The level the unit keeps; kTWXFailed without a session.
TWXError ReadDimLevel(ESASCSISession* session, const DimLevelReplies& replies, std::string& reply);

}  // namespace ESAUnitCommands
