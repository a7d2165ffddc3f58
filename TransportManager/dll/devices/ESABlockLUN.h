#pragma once
// A LUN that the host sees as a disk through the vendor's SCSI driver. The
// LUN works out its number and the unit's unique id for it, usually owns a
// session to the unit, and answers for the host volumes that live on its
// disk: their names and the space the host uses on them, unmounting them,
// partitioning, formatting and renaming the disk with the host's tools (or
// asking the unit to format it), rescanning the disk and waiting for a new
// volume. It also logs iSCSI targets in and out through the initiator
// control.
//
// The disk is named by its BSD name, the disk's kernel name on this host
// ("sdb"). How many volumes are mounted from it, their references and the
// partition count come from the plug-and-play manager (PNPManagerServices);
// the volumes themselves, the tools and the waits from the host services,
// the real ones unless a test sets others.
//
// A LUN has no lock of its own: its device's command lock and LUN-map lock
// keep its callers apart.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/devices/FormatMac.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/netprotocol.h"

namespace platform {
class AtaSectorChannel;
class ScsiPassThrough;
}  // namespace platform

class IScsiControlServices;

class ESABlockLUN : public ESALUN {
public:
    static constexpr uint8_t kNoLUNNumber = 255;
    static constexpr uint16_t kNoUniqueLUNID = 0xFFFF;
    // The registry's LUN number when it has none.
    static constexpr uint16_t kNoRegistryLUN = 0xFFFF;
    static constexpr uint32_t kNoSession = 0xFFFFFFFF;
    // The iSCSI port when the login names an address of its own.
    static constexpr uint16_t kISCSIPort = 3260;
    // A logout that leaves the session standing is tried this many times.
    static constexpr int kMaxLogoutPasses = 10;

    // Firmware feature bits that change how a disk is formatted.
    static constexpr uint32_t kFeatureFormatStatus = 0x20;
    static constexpr uint32_t kFeaturePartitionFormat = 0x100;
    static constexpr uint32_t kFeatureSkipFileSystemStep = 0x400000;

    // The unit's answer to the format status while it is still formatting.
    static constexpr uint32_t kFormatStillRunning = 16;
    static constexpr unsigned kFormatStatusQueries = 48;
    static constexpr unsigned kFormatStatusSeconds = 5;
    static constexpr unsigned kRescanAttempts = 15;
    static constexpr unsigned kRescanWaitSeconds = 2;
    static constexpr unsigned kPartitionWaitSeconds = 10;
    static constexpr unsigned kPartitionWaitPasses = 601;

    // How the LUN reaches the unit's driver: the transports it can open. A
    // LUN whose ESA id holds "esata" talks ATA sectors, any other SCSI
    // pass-through. A missing or failing opener leaves the LUN without a
    // session.
    struct DriverConnection {
        std::function<std::unique_ptr<platform::ScsiPassThrough>()> openPassThrough;
        std::function<std::unique_ptr<platform::AtaSectorChannel>()> openAtaChannel;
    };

    // Thrown by partition when a single-LUN format finds partitions on the
    // disk; the format command catches it and fails.
    class PartitionsPresent : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Makes the LUN as the enumeration finds it: the session over the
    // driver, then the LUN number and unique id from the registry's number,
    // the ESA id, the unit's LUN mapping page or its ATA identify data, and
    // the LUN id from the unit's serial.
    ESABlockLUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
                const DriverConnection& driver, const std::wstring& registryKey, uint16_t registryLUN,
                const HostDiskServices& host = DefaultHostDiskServices());
    ~ESABlockLUN() override;

    // Closes the own session, when there is one.
    void Close() override;

    // The own session; else the device's session when it is a SCSI session;
    // else null.
    ESASCSISession* getSession() const;
    // The session the LUN owns; null when it has none.
    ESASCSISession* getOwnSession() const { return mSession.get(); }
    bool keepsOwnSession() const { return mKeepsOwnSession; }

    // The LUN id: the unit's serial, lower-cased, and "_" with the LUN number
    // in three digits. Built once, from the own session's serial or else the
    // device's; empty while no serial can be read.
    std::wstring getLUNID() override;
    // The same from a serial already read.
    std::wstring getLUNID(const ESAProtocol::ESADeviceSerial& serial);

    uint8_t getLUNNumber() const { return mLUNNumber; }
    void setLUNNumber(uint8_t number) { mLUNNumber = number; }
    uint16_t getUniqueLUNID() const { return mUniqueLUNID; }
    // The device's poll writes the id it reads from the unit.
    void setUniqueLUNID(uint16_t id) { mUniqueLUNID = id; }
    const std::wstring& getBSDName() const { return mBSDName; }
    // The logical volume built on the disk, as the manager found it.
    const std::wstring& getLogicalVolumeBSDName() const { return mLogicalVolumeBSDName; }
    void setLogicalVolumeBSDName(const std::wstring& name) { mLogicalVolumeBSDName = name; }
    // The unit serial read when the LUN was made; empty when it could not be.
    const std::wstring& getSerialText() const { return mSerialText; }
    // Host volumes found on the disk at the last look.
    int getMountedVolumeCount() const { return mMountedVolumeCount; }
    const std::wstring& getLabels() const { return mLabels; }

    // ------------------------------------------------------------ host volumes
    // The names of the host volumes on the disk, joined by ", "; the list of
    // volumes is looked up again only when their number changed. With the
    // flag the volumes of a logical volume built on the disk count too.
    std::wstring getLUNLabels(bool alsoLogicalVolumes);
    // The partition count of the disk.
    virtual uint8_t getPartitionCount();
    // The count as the registry's last enumeration found it (the polls').
    virtual uint8_t getEnumeratedPartitionCount();
    // Bytes that the host's file system uses on the LUN; whether the figure
    // was read is isHostCapacityValid afterwards. 0 when the disk holds more
    // than one volume; the last figure when the sizes cannot be read.
    virtual uint64_t getOSUsedCapacity();
    bool isHostCapacityValid() const { return mHostCapacityValid; }
    // Unmounts the host volumes of the disk that carry its labels; false,
    // with the name of the volume that stayed mounted, at the first failure.
    virtual bool unmountVolumes(std::wstring& failedName);
    bool offlineUnwantedVolumes();
    // Renames the disk's volume (and, on units that keep LUN names, the
    // unit's name for the LUN); true when the host's rename succeeded.
    bool renameVolume(const std::wstring& newName);
    // Waits (10 s, then up to 601 s) until the disk shows a volume.
    bool WaitTillPartitionVisible();
    // Unmounts, then asks the kernel to read the disk's partition table again,
    // up to 15 times 2 s apart.
    bool rescanPartitions();

    // ------------------------------------------------------------ formatting
    // With checkExisting, throws PartitionsPresent when the disk has
    // partitions. With format and a known LUN number, erases the disk and
    // makes its volume with the name; true when that succeeded.
    bool partition(bool checkExisting, bool format, const std::wstring& volumeName, uint32_t unused);
    // Kind 0: the unit formats the LUN as FAT32 and the disk is rescanned;
    // any other kind: the host's tools erase the disk and make a journaled
    // HFS+ volume. 0 on success, 16 when the volumes would not unmount, 1
    // otherwise.
    TWXError DoPartitionFormatLUN(const std::wstring& volumeName, bool doAllLUNs, uint32_t formatKind,
                                  uint32_t firmwareFeatures);
    bool partitionFormatESA(const ESAProtocol::ESAPartitionFormatInfo& info);
    // A system operation through the session of the device's own LUN (the
    // block device's command path); false without such a LUN or session.
    bool ExecCmd(uint8_t operation, TM::CDBTransferType direction, uint16_t length, uint8_t* data);

    TWXError formatVDS(uint32_t, const std::wstring&) { return TWXError(kTWXNotSupported); }
    TWXError safeEject(bool, const std::wstring&) { return TWXError(kTWXBusyVolume); }
    TWXError Offline() { return TWXError(kTWXNotImplemented); }
    TWXError Online() { return TWXError(kTWXNotImplemented); }
    int enumMountPoints(const std::wstring&, bool) { return 0; }
    int format(const std::wstring&, const std::wstring&) { return 0; }

    // ------------------------------------------------------------ iSCSI
    // (The static logout by target name hides the base's logout by device
    // path; ESALUN::iSCSILogout reaches that one.)
    // Logs the initiator into the target: at the portal (host order) when
    // address is all ones, else at address (host order) on port 3260, with
    // the text after the target name's last "." as CHAP user. sessionID is
    // all ones unless the login succeeded. Each of these goes through the
    // initiator control given (the caller's context's); without one every
    // request is refused.
    static TWXError iSCSILogin(IScsiControlServices* control, const std::wstring& targetName,
                               const _NetAddress& portal, const wchar_t* secret, uint32_t unused, uint32_t& sessionID,
                               uint32_t address);
    // Logs every session of the target out: 0 when none is left, 16 when a
    // logout failed or sessions remain after kMaxLogoutPasses passes.
    static TWXError iSCSILogout(IScsiControlServices* control, const std::wstring& targetName, bool flag);
    // The initiator's logged-in session of the target; kNoSession when none.
    static uint32_t getSession(IScsiControlServices* control, const std::wstring& targetName);

    // The host services the LUN's disk work uses.
    void setHostDiskServices(const HostDiskServices& host) { mHost = host; }

protected:
    // A LUN over the given session that works out nothing itself (kinds and
    // tests set its numbers).
    ESABlockLUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
                const std::wstring& registryKey, std::unique_ptr<ESASCSISession> session,
                const HostDiskServices& host = DefaultHostDiskServices());

    std::unique_ptr<ESASCSISession> mSession;
    uint8_t mLUNNumber = kNoLUNNumber;
    uint16_t mUniqueLUNID = kNoUniqueLUNID;
    bool mKeepsOwnSession = true;
    std::wstring mLabels;
    // The last getOSUsedCapacity read the volume's sizes.
    bool mHostCapacityValid = false;
    std::wstring mSerialText;
    int mMountedVolumeCount = 0;
    std::wstring mBSDName;
    std::wstring mLogicalVolumeBSDName;
    std::vector<int> mVolumeReferences;
    HostDiskServices mHost;

private:
    // The LUN number the registry and the ESA id give.
    static uint8_t LUNNumberFromIDs(const std::wstring& esaID, uint16_t registryLUN);
    // Reads the identity from the unit once the session stands.
    void CommonConstruction(bool ataPassThrough);
    void DropSession();
    // Refreshes the reference list when the number of volumes changed;
    // answers the count.
    int RefreshVolumeReferences(bool alsoLogicalVolumes);
    void Sleep(unsigned seconds);
    // The unit formats the LUN (format kind 0).
    TWXError FormatThroughUnit(const std::wstring& volumeName, uint32_t firmwareFeatures);
};
