#pragma once
// A LUN that the host sees as a disk through the vendor's SCSI driver: what
// its device relies on. The LUN knows its number and the unit's unique id
// for it, usually owns a session to the unit, and answers for the host
// volumes that live on its disk (their used space, their partitions,
// unmounting them); those answers come from the host and are the kind's.
//
// A LUN has no lock of its own: its device's command lock and LUN-map lock
// keep its callers apart.
#include <cstdint>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"

class ESABlockLUN : public ESALUN {
public:
    static constexpr uint8_t kNoLUNNumber = 255;
    static constexpr uint16_t kNoUniqueLUNID = 0xFFFF;

    // The LUN owns the session it is given (null: none of its own).
    ESABlockLUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
                const std::wstring& registryKey, std::unique_ptr<ESASCSISession> session);
    ~ESABlockLUN() override;

    // Closes the own session, when there is one.
    void Close() override;

    // The own session; else the device's session when it is a SCSI session;
    // else null.
    ESASCSISession* getSession() const;
    // The session the LUN owns; null when it has none.
    ESASCSISession* getOwnSession() const { return mSession.get(); }
    // The initiator's session id of the target when the initiator holds a
    // logged-in session for it; else kNoInitiatorSession.
    static uint32_t getSession(const std::wstring& targetName);
    static constexpr uint32_t kNoInitiatorSession = 0xFFFFFFFF;

    uint8_t getLUNNumber() const { return mLUNNumber; }
    void setLUNNumber(uint8_t number) { mLUNNumber = number; }
    uint16_t getUniqueLUNID() const { return mUniqueLUNID; }
    // The device's poll writes the id it reads from the unit.
    void setUniqueLUNID(uint16_t id) { mUniqueLUNID = id; }
    const std::wstring& getBSDName() const { return mBSDName; }

    // Bytes that the host's file system uses on the LUN; whether the figure
    // was read is isHostCapacityValid afterwards.
    virtual uint64_t getOSUsedCapacity() = 0;
    bool isHostCapacityValid() const { return mHostCapacityValid; }
    // Unmounts the host volumes of the LUN's disk; false, with the name of
    // the volume that stayed mounted, at the first failure.
    virtual bool unmountVolumes(std::wstring& failedName) = 0;
    // The partition count of the LUN's disk.
    virtual uint8_t getPartitionCount() = 0;

protected:
    std::unique_ptr<ESASCSISession> mSession;
    uint8_t mLUNNumber = kNoLUNNumber;
    uint16_t mUniqueLUNID = kNoUniqueLUNID;
    // The last getOSUsedCapacity read the volume's sizes.
    bool mHostCapacityValid = false;
    std::wstring mBSDName;
};
