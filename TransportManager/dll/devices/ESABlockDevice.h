#pragma once
// The device of one storage unit that the host reaches through SCSI paths of
// the vendor's driver: USB, FireWire, eSATA and Thunderbolt units, and the
// iSCSI data LUNs of SAN units. The enumeration makes one for the first LUN of
// a unit, adds the unit's further LUNs to it and initialises it; from then on
// its poll thread asks it every period for its update document. The poll
// sweep reads the unit's status pages through the info cache, builds the
// update record, decorates it with what the host knows (volume labels, host
// used capacity, iSCSI login states), keeps it as the cached update and
// answers its XML. Beside the sweep the device pushes the host's used
// capacity to the unit (or lights its capacity LEDs), fixes the unit's dim
// level once, counts failed polls and disables itself when the unit stops
// answering. Its command handlers administer the unit (LUNs, CHAP secrets,
// the administrator account, the configuration, the dim level, drives) and
// the host's side of its LUNs (iSCSI logins, formatting and renaming their
// volumes). Its own dispatcher runs them, and the unit operations (firmware,
// erase, restart, standby and shutdown, the LUN resize, night mode), under
// the command lock.
//
// Locks: the base's (ESADevice.h). Every command, the poll included, runs
// under the command lock; the sweep takes the cached-update lock alone, the
// LUN-map lock only to copy the map, and the login-state lock only while it
// sets the LUNs' login states (never while it asks the host anything). The
// connected flag, the identity-reload flag and the resize counts are read by
// other threads and are atomic; the address list has a lock of its own; the
// rest of the own state belongs to the command-locked poll.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESAInfoCache.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "TransportManager/dll/protocol/scsi.h"

class ESABlockDevice : public ESADevice {
public:
    // Connection types, as "mConnectionType" carries them.
    enum EConnectionType : int32_t {
        kConnectionUnknown = 0,
        kConnectionUSB = 1,
        kConnectionFireWire = 2,
        kConnectionISCSI = 3,
        kConnectionESATA = 4,
        kConnectionManagementLink = 5,
        kConnectionThunderbolt = 6,
    };

    // The words of the lower-cased device path that give the connection type,
    // in the order they are tried.
    static constexpr const wchar_t* kUSBPathWord = L"/usb";
    static constexpr const wchar_t* kIOUSBPathWord = L"/iousb";
    static constexpr const wchar_t* kFireWirePathWord = L"firewire";
    static constexpr const wchar_t* kISCSIPathWord = L"iscsi";
    static constexpr const wchar_t* kESATAPathWord = L"esata";
    static constexpr const wchar_t* kThunderboltPathWord = L"thunderbolt";

    // The serial that a unit without one reports.
    static constexpr const wchar_t* kEmptySerial = L"000000000000";
    // The thread name is this followed by the ESA id.
    static constexpr const char* kThreadNamePrefix = "tESABlockDevice_";

    // Polls in a row that find the unit unconnected before it is disabled.
    static constexpr int32_t kMaxFailedPolls = 4;
    // The capacity push is armed at most this often (seconds).
    static constexpr int64_t kCapacityArmSeconds = 31;
    // A unit needs at least this many bays in its slot pages.
    static constexpr unsigned kMinimumSlotCount = 4;
    // The dim level that a unit with none set gets.
    static constexpr uint16_t kDefaultDimLevel = 59;
    // Every LED of the capacity gauge.
    static constexpr uint16_t kAllCapacityLEDs = 1023;
    // Two polls closer than this (ms) with equal records send nothing new.
    static constexpr uint32_t kSamePollMilliseconds = 60;
    // Status bit of a unit that is read-only.
    static constexpr uint32_t kStatusReadOnly = 0x80000;
    // The extended slot rows of the update document.
    static constexpr uint32_t kExtFeatureExtendedSlots = 0x2;
    // Attempts, 2 s apart, to log a deleted LUN out.
    static constexpr int kDeleteLogoutAttempts = 6;
    static constexpr unsigned kDeleteLogoutWaitSeconds = 2;
    // Firmware with this feature keeps the front-panel dim level itself.
    static constexpr uint32_t kFeatureDimLevel = 0x80000;
    // Units whose extended features carry this assign the unique LUN ids
    // themselves, so a LUN the host does not see is still known by its row.
    static constexpr uint32_t kExtFeatureUnitAssignsIDs = 0x200;
    // Option state of the two-port iSCSI arrays' data ports.
    static constexpr uint64_t kFeatureStateIscsiPort = 0x8;
    // The settings value (default prefix) that keeps the dim level of the
    // units that do not keep it themselves; one value serves every device.
    static constexpr const wchar_t* kDimmingLevelKey = L"DimmingLevel";
    // The login looks this often, 1 s apart, for the LUN's target name: a
    // LUN just made appears in the unit's rows a poll later.
    static constexpr int kTargetNameAttempts = 15;
    static constexpr unsigned kTargetNameWaitMilliseconds = 1000;
    // Logins, 2 s apart, before a LUN of the two-port arrays is formatted.
    static constexpr int kFormatLoginAttempts = 6;
    static constexpr unsigned kFormatLoginWaitSeconds = 2;
    // Rounds of 1 s and a poll while the LUN to format has not appeared.
    static constexpr int kSanityCheckRounds = 120;
    // Ids from here on are unique LUN ids; smaller ones are positions.
    static constexpr uint16_t kFirstUniqueLUNID = 1000;
    // "No LUN number" and "no LUN to skip" of DoPartitionFormat.
    static constexpr uint32_t kAnyLUN = 0xFFFFFFFF;
    // The volume name of a LUN that the label list has no name for.
    static constexpr const wchar_t* kDefaultVolumeName = L"Movra";
    // Looks, 1 s apart, for the row of the LUN whose initiator rule is set:
    // a LUN just made appears in the unit's rows a poll later.
    static constexpr int kSingleInitiatorLooks = 120;
    static constexpr unsigned kSingleInitiatorWaitMilliseconds = 1000;
    // A resize waits this many passes per LUN, each a wait and a poll.
    static constexpr uint32_t kResizePassesPerLUN = 18;
    static constexpr unsigned kResizeWaitSeconds = 10;
    // Firmware that can switch the unit off rather than put it in standby.
    static constexpr uint32_t kFeatureShutdown = 0x8000;
    // The capacity-LED value that toggles the night mode, sent as it is.
    static constexpr uint16_t kNightModeLEDs = 128;
    // Format kinds of the format commands.
    static constexpr uint32_t kFormatFAT32 = 0;
    static constexpr uint32_t kFormatNTFS = 2;
    static constexpr uint32_t kFormatHFS = 4;
    static constexpr uint32_t kFormatEXT3 = 8;

    ESABlockDevice();
    ~ESABlockDevice() override;

    // ------------------------------------------------------------ life cycle
    // The base's, then the unit's identity and the poll thread; state 3
    // whatever the start answered. The start's answer; false, with nothing
    // started, when the base fails.
    bool InitializeDevice(const std::vector<ESALUN*>& luns) override;
    // Reads the unit's identity: protocol version, serial number, firmware
    // and configuration pages, the connection type. Without a SCSI session,
    // or when the configuration page fails, the next sweep reads it again.
    void LoadESADeviceInfo();
    // Nothing to check: success.
    TWXError CheckPortalInfo();
    // The thread's end: logs the management LUN out (two-port iSCSI arrays)
    // and tells the listeners that the device is gone, unless a resize runs.
    bool Finalize() override;
    // A device being removed deletes the LUN. Otherwise it counts towards a
    // running resize, joins the map, and the identity is read again.
    void AddESALUN(ESALUN* lun) override;
    // Sets the dim level of a unit without one to 59, once that works; then
    // the base's fix-up.
    void FixDeviceConfiguration() override;
    bool isConnected() override { return mConnected.load(); }
    TWXError ForceUpdate(EForceUpdateFlags flags) override;
    // The block device's dispatcher. A disabled device answers 1 and runs
    // nothing. Command 68 looks for its LUN's row without the command lock
    // (the poll goes on meanwhile) and takes the lock only to write the
    // unit's page; every other command runs whole under the command lock,
    // the block commands here and the rest through the base dispatcher.
    TWXError processCommand(TMCmd& cmd, std::string& reply) override;

    // ------------------------------------------------------------ the poll sweep
    // The sweep: identity reload, the poll (only while clients listen), the
    // failed-poll count, then the cached update's document when it changed,
    // is older than this second or the poll was forced; empty otherwise.
    std::wstring getESAUpdateXML() override;
    // One poll into the fresh record; on success the decorated copy becomes
    // the cached update.
    virtual bool doPoll(TM::ESAUpdate& update);
    // Sends the host's used capacity (or the capacity LEDs) when armed.
    void pushUsedCapacity();
    // Reads the pages in order and fills the record; the first failing read
    // ends the sweep with its code (7 without a SCSI session, 8 for a slot
    // page with too few bays).
    virtual TWXError doPollESAUpdate(TM::ESAUpdate& update);

    // ------------------------------------------------------------ unit operations
    // The iSCSI administrator page: set the account, have the unit check a
    // login, read the user name. Each answers the session's code, 2 without a
    // SCSI session; the read answers 0 even when the page read failed (the
    // buffer then stays as it was).
    int processCmdSetiSCSIAdmin(const std::string& user, const std::string& password);
    int processCmdLoginAdmin(const std::string& user, const std::string& password);
    int processCmdGetiSCSIAdmin(char* userName, size_t size);
    // Lets the host give up the LUN, then asks the unit to delete it; the
    // deletion goes on when the host could not let go.
    bool DeleteUniqueLUN(uint16_t uniqueLUNID);
    // A command the caller built, through the device's SCSI session.
    bool sendCDB(const uint8_t* cdb, uint32_t cdbLength, TM::CDBTransferType direction, uint8_t* data,
                 uint32_t& length);
    // The first LUN's answer; 1 without a block LUN.
    TWXError safeEject(bool flag, std::wstring& failedVolumeName);
    // serial number + "/" + number + suffix.
    std::wstring generateRegKey(unsigned number, const std::wstring& suffix);

    // The connection type that the words of a device path give.
    static int32_t ConnectionTypeOfPath(const std::wstring& devicePath);
    // The capacity gauge for the host's used bytes of the total: one LED a
    // tenth, rounded; 0 for an unknown total.
    static uint16_t CapacityLEDMask(uint64_t usedBytes, uint64_t totalBytes);

    // ------------------------------------------------------------ block commands
    // The handlers of the block device's commands. Each reads its arguments
    // from the record's "Params" children (a missing one reads as 0 or the
    // empty text, numbers are cut to the width of their field), writes the
    // reply text only where it says so, and answers the command's code.
    // Without a SCSI session: 2 for the administrator page, the unique id and
    // CHAP, 12 for the pass-through and mode sense, 1 for the others.
    //
    // The unit's iSCSI administrator account: set it (Username, Password),
    // read its user name into a "Params"/"Admin"/"Username" document, have
    // the unit check a login; the block device keeps no login, so a logout
    // answers 0.
    TWXError SetAdmin(TMCmd& cmd) override;
    TWXError GetAdmin(TMCmd& cmd, std::string& reply) override;
    TWXError DeviceLogin(TMCmd& cmd) override;
    TWXError DeviceLogout() override;
    // Makes a LUN of Size bytes with Flags. Units that assign ids (the two-
    // port arrays and extended feature 0x200) give the id; for the others
    // it is the LUN id counter, which moves on even when the unit refuses.
    // The reply is the id either way; 1 when the unit refused.
    TWXError CreateLUN(TMCmd& cmd, std::string& reply);
    // The unit's next unique LUN id, in decimal.
    TWXError GetNextUniqueLUNID(TMCmd& cmd, std::string& reply);
    // Deletes the LUN of UniqueLUNID: 0, or 1 when it could not.
    TWXError DeleteLUN(TMCmd& cmd);
    // Gives the LUN of UniqueLUNID the CHAP secret Password (16 characters
    // kept): 2 when no row of the cached update has the id.
    TWXError SetCHAP(TMCmd& cmd);
    // Renames the host volume of the LUN of UniqueLUNID to Name: 1 when the
    // host sees no such LUN or the rename failed.
    TWXError RenameVolume(TMCmd& cmd);
    // The front-panel dim level (Value). Kept by the unit when its firmware
    // has kFeatureDimLevel; for the others a level set is also kept in the
    // settings store, and that stored level ("0" when none) is what Get
    // answers.
    TWXError SetDimming(TMCmd& cmd) override;
    TWXError GetDimming(TMCmd& cmd, std::string& reply) override;
    // Logs the initiator into the LUN of MountID with Password as secret, or
    // out of it (forgetting the login).
    TWXError Mount(TMCmd& cmd) override;
    TWXError Unmount(TMCmd& cmd) override;
    // The unit's options and iSCSI ports as a "Config" document with the
    // sections that "Params" names ("General", "Network"); 1 when it names
    // neither. On the two-port arrays "Interface0" is the second port and
    // "Interface1" the first.
    TWXError GetConfig(TMCmd& cmd, std::string& reply) override;
    // Reads a document from the text of "Params" whose root holds "Config"
    // and writes its "General" and "Network" sections to the unit (one
    // record write) and its "Admin" account; 9 for a text that does not
    // parse. The reply is never written.
    TWXError SetConfig(TMCmd& cmd, std::string& reply) override;
    // The unit's kernel-interface page as an "Info" document.
    TWXError GetKernelInterfaceInfo(TMCmd& cmd, std::string& reply);
    // Formats the host volume of the LUN of UniqueLUNID as FormatType with
    // the labels of Name; on the two-port arrays the LUN is logged in for
    // it first (10 when that fails six times) and out again afterwards.
    TWXError FormatLUN(TMCmd& cmd);
    // Takes the drive of bay SlotID in or gives it up; the reply is the
    // unit's answer word.
    TWXError insertDrive(TMCmd& cmd, std::string& reply);
    TWXError removeDrive(TMCmd& cmd, std::string& reply);
    // The kinds' halves of the command pass-through and the mode sense.
    TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) override;
    TWXError modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer) override;

    // ------------------------------------------------------------ block operations
    // Logs the initiator into the target of the LUN's row (looked for up to
    // 15 times, 1 s apart, while the row has not appeared; the process-wide
    // stop ends the looking) at its remembered portal, and records and saves
    // the login. USB units have no targets: 0 at once. 20 when no row names
    // a target, 1 when no portal is known, else the initiator's code. The
    // flag and the path are not used; the secret never reaches a trace.
    TWXError iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool flag, std::wstring& path) override;
    // False on a two-port array while a host is logged into one of its LUNs.
    bool IsSafeToShutdown() override;
    // Whether the LUN (a unique id from 1000 up, else a position in the LUN
    // map) may be formatted: 27 when it does not appear within 120 rounds of
    // 1 s and a poll, or is no block LUN; 19 while it has partitions.
    TWXError PreFormatSanityCheck(uint16_t id);
    // Formats the chosen LUNs of this unit, naming them in turn from the
    // comma-separated labels (blanks, tabs and CRs before a label dropped,
    // "Movra" once they are used up). With doAllLUNs every LUN but the one
    // of skipUniqueLUNID; else only the LUN of lunNumber (and LUNs without a
    // number), and nothing while the unit's disks have partitions when no
    // number is given. A LUN that fails does not stop the others: the code
    // is the first failure's, 0 when all succeeded, 1 when nothing was
    // formatted or a label is empty at the end of the list.
    TWXError DoPartitionFormat(const std::wstring& labels, bool doAllLUNs, uint32_t fileSystemType,
                               uint32_t lunNumber, uint32_t skipUniqueLUNID);

    // ------------------------------------------------------------ unit operations of the dispatcher
    // Installs firmware from an image or a package (InstallFirmwareFrom),
    // the member named for the unit's product id.
    bool InstallFirmware(const std::wstring& path, std::wstring& installedPath) override;
    // The text that names the firmware image of the product id among a
    // package's members; empty for a product id without one.
    static std::wstring FirmwareMemberText(unsigned productID);
    // Erases the unit (the arrays log every LUN out first) and has the
    // registry remove the device; false when the erase failed.
    bool Reset() override;
    // 14 when unsafe and not forced, 1 without a session, 16 when a host
    // volume stays mounted; else the unit's or the logout's answer.
    TWXError restartESA(bool force) override;
    // The unit's standby operation: 1 without a SCSI session.
    TWXError standBy();
    // Unmounts the unit's host volumes (16 and the volume's name when one
    // stays mounted), sends the power-off when a shutdown is asked and the
    // firmware can, then logs out and sends the standby as the model needs.
    TWXError standDownESA(bool shutdown, std::wstring& failedVolumeName);
    // The stand-down (a shutdown for kShutdownTypeShutdown, else a standby);
    // a successful one disables the device.
    TWXError unmountAndStandbyESA(std::wstring& failedVolumeName,
                                  ESATransportManagerServices::EShutdownType type);
    // Logs the initiator out of the LUN's target (the management LUN's for
    // kManagementUniqueLUNID) after unmounting its volumes; USB units have no
    // targets: 0 at once. With forget the session entry and the saved login
    // go whatever the logout answered.
    virtual TWXError iSCSILogout(uint16_t uniqueLUNID, bool forget);
    // Logs out every block LUN but LUN 0, last in map order first; the first
    // error stops the walk and is the answer.
    TWXError iSCSILogoutAll(bool forget);
    // A system operation through the session of the device's own LUN (the
    // block LUN held under the ESA id); false without it, or when anything
    // throws.
    bool ExecCmd(uint8_t operation, TM::CDBTransferType direction, uint16_t length, uint8_t* data);
    static bool ExecCmd(ESADevice& device, uint8_t operation, TM::CDBTransferType direction, uint16_t length,
                        uint8_t* data);
    // Re-lays the unit out when the LUN count or size differs from what it
    // has (waiting, with polls, for the new LUNs to appear), then formats
    // every LUN but the excluded one with the labels: 16 when a volume stays
    // mounted, 1 when the unit refuses the resize or the LUNs do not come
    // back in time, else the format's answer.
    TWXError ResizePartitionFormat(uint32_t lunSizeTB, uint32_t lunCount, const std::wstring& labels,
                                   uint32_t formatKind, uint32_t excludedUniqueLUNID);
    // The configuration page's summary, read from the unit (zeros when it
    // cannot be read).
    std::unique_ptr<TM::ConfigInfo> GetConfigInfo();
    // The unit's resize operation: false without a SCSI session.
    bool ResizeLUNs(uint32_t lunSizeTB);
    // The resize's wait list: the counts of expected and arrived LUNs.
    bool addESAToResizeWaitlist(uint32_t unused, uint32_t expectedCount);
    bool hasESAFoundAllResizeLUNs(bool& foundAll);
    void removeESAFromResizeWaitlist();
    // The addresses of the unit's iSCSI ports, asked of the unit once and
    // then kept for the device's life.
    TWXError GetIPAddresses(std::vector<std::wstring>& addresses) override;
    // Found by network discovery: iSCSI or management-link units other than
    // the SAN family.
    bool IsAutoDiscovered() override;
    // Switches the front panel's night mode: 7 without a SCSI session.
    virtual TWXError ToggleNightMode();
    // Block units keep no event logs: 3.
    TWXError GetEventLogs(TMCmd& cmd, std::string& reply);

    // ------------------------------------------------------------ state
    int32_t getFailedPollCount() const { return mFailedPollCount; }
    bool isUpdateReady() const { return mUpdateReady.load(); }
    bool isDeviceInfoReloadPending() const { return mDeviceInfoReload.load(); }
    bool isKindConfigurationFixed() const { return mKindConfigurationFixed; }
    uint32_t getResizeFoundCount() const { return mResizeFoundCount.load(); }

protected:
    // The cached update's disk-pack status.
    uint32_t CachedDiskPackStatus();
    // The unit takes the drive of the record's bay in, or gives it up.
    TWXError InsertRemoveDrive(bool insert, TMCmd& cmd, std::string& reply);
    // Builds the update document of the record; empty when it cannot.
    static std::wstring SerializeUpdateXML(const TM::ESAUpdate& update);

    // The last poll succeeded.
    std::atomic<bool> mConnected{true};
    // Polls in a row that found the unit unconnected.
    int32_t mFailedPollCount = 0;
    // The saved iSCSI logins were restored.
    bool mLoggedInStatesLoaded = false;
    // When the capacity push was last armed (seconds).
    int64_t mCapacityArmTime = 0;
    bool mCapacityPushPending = false;
    // The identity must be read again before the next poll.
    std::atomic<bool> mDeviceInfoReload{false};
    // A poll has filled the cached update.
    std::atomic<bool> mUpdateReady{false};
    // LUNs that arrived during a resize, and how many it waits for.
    std::atomic<uint32_t> mResizeFoundCount{0};
    std::atomic<uint32_t> mResizeExpectedCount{0};
    ESAInfoCache mInfoCache;
    // Guards the address list (mIPAddresses) once it is asked for.
    UThread::CriticalSection mAddressLock;

private:
    // The block device's part in the shared page sequence of a poll.
    class PollPolicy;

    // Command 68: the initiator rule of the LUN in "UniqueLUNID" set to
    // "Value" once its row is known.
    TWXError ForceSingleInitiator(TMCmd& cmd);
    // Hands a caught exception to the transport manager.
    void LogException();
};
