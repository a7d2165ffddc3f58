#pragma once
// The base of every device kind (the host-attached block device, the
// multi-port array, the NAS device): one object stands for one unit. It owns
// the unit's LUNs and the list of LUNs taken out of service, the poll thread
// that runs one poll through the kind's command dispatcher every period, the
// cached update record (the last full state of the unit), the per-LUN iSCSI
// maps, the extended status and the flags that the kinds, the plug-and-play
// manager and the zombie sweep share.
//
// Locks, in the order in which they nest: the command lock (taken by the
// kinds' dispatchers around each command, the poll included), then the
// LUN-map lock, then either the removed-LUN lock or the login-state lock
// (ESADeviceLoginStates).
// The cached-update lock and the session-map lock are taken alone, with at
// most the command lock around them. The command lock also guards the
// firmware facts: the polls and commands that write them hold it, and so
// does every reader outside the dispatcher (ReadFirmwareInfo). Flags, the state and the poll stamp are
// single words read and written without a lock; a reader may see the value
// of the previous tick. The unit's identity (serial number and connection
// type) is read by the registry's threads while a poll may read it from the
// unit again: it is a record that never changes once published, replaced
// whole under a small lock of its own that nothing else is taken under, so
// that no reader waits for a poll and none sees half of a new identity.
//
// LUNs are kept under their lower-cased LUN id, and every lookup by id
// lower-cases the id first. The device owns every LUN it holds, in the map
// and in the removed list, until it is deleted; a LUN taken out of the map is
// kept alive in the removed list, so that a pointer handed out stays valid
// for the device's life.
//
// A kind's destructor ends polling (TerminatePolling) before its own parts
// die: the poll thread calls the kind's operations.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/ESAUpdate.h"
#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/ESADeviceDiagnostics.h"
#include "TransportManager/dll/devices/ESADeviceFirmware.h"
#include "TransportManager/dll/devices/ESADeviceLoginStates.h"
#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/devices/ESAStatusEx.h"
#include "TransportManager/dll/protocol/ProConfigInfo.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "shared/UThread.h"

class ESABlockLUN;
class ESASCSISession;
class ESASession;
class Buffer;

namespace ESAProtocol {
struct ESAPartitionFormatInfo;
}

// Who the unit is: its serial number (the product id and the model
// predicates come from it) and how the host reaches it ("mConnectionType").
struct ESADeviceIdentity {
    std::wstring mSerialNumber;
    int32_t mConnectionType = 0;
};

// An iSCSI session that this service logged a LUN into.
struct iSCSISessionInfo {
    uint32_t mSessionID = 0;
    std::wstring mSecret;
};

class ESADevice {
public:
    // The poll thread: every period one poll through the device's
    // dispatcher; the force-update event runs one at once.
    class ESADeviceThread : public UThread {
    public:
        explicit ESADeviceThread(ESADevice* device);
        ~ESADeviceThread() override;

        // Stamps the device as just polled.
        bool Initialize() override;
        // The poll tick: the next period, or kExitThread when the device is
        // disabled or stopped.
        unsigned HandleTimeoutEvent() override;
        // The force-update event runs one tick with the force flag set.
        bool HandleEvent(Event* event) override;
        bool Finalize() override;

        bool FireForceUpdateEvent();

    private:
        ESADevice* mDevice;
        Event* mForceUpdateEvent;
    };

    enum EForceUpdateFlags : uint32_t {
        kForceUpdateNone = 0,
        kForceUpdateAll = 1,
    };

    enum EState : int32_t {
        kStateConstructed = 0,
        kStateInitializing = 1,
        kStateIDSet = 2,
        kStatePolling = 3,
        kStateShutDown = 4,
        kStateStopped = 5,
        kStateInitFailed = 6,
    };

    // Poll periods: normal, and while the unit is in demo mode.
    static constexpr unsigned kThreadTimeoutNormalMode = 5000;
    static constexpr unsigned kThreadTimeoutDemoMode = 250;
    // How long TerminatePolling waits for the poll thread.
    static constexpr unsigned kTerminateMilliseconds = 5000;
    // A device whose last poll is older than this is a zombie.
    static constexpr uint32_t kZombieMilliseconds = 300000;
    // The unit's clock is set about this often while it is connected...
    static constexpr unsigned kClockSetMilliseconds = 1800000;
    // ...and at the first connected poll, as the counter starts here.
    static constexpr int32_t kClockCounterStart = 1740000;
    static constexpr unsigned kDiskPackTries = 10;
    // The unique LUN id that RemoveAllLUNs excepts when it keeps none.
    static constexpr uint32_t kKeepNoLUN = 0xFFFFFFFF;

    // The device's clock and waits; tests hand in their own before the
    // device starts polling.
    struct Timing {
        // Now as a poll stamp: wall-clock seconds times 1000, wrapping in 32
        // bits.
        std::function<uint32_t()> pollStamp = &ESADevice::WallClockPollStamp;
        // Waits the number of seconds.
        std::function<void(unsigned)> sleepSeconds = &ESADevice::SleepSeconds;
        // Waits the number of milliseconds unless the process-wide stop ends
        // the wait: false when it did (or had already).
        std::function<bool(unsigned)> safeSleepMilliseconds = &UThread::SafeSleep;
        // Now in seconds since 1970 UTC: the host time that the unit's clock
        // is set to.
        std::function<time_t()> wallClock = &ESADevice::WallClockSeconds;
        // The period (ms) that the kinds start their poll thread with.
        unsigned pollPeriod = kThreadTimeoutNormalMode;
    };

    using LUNMap = std::map<std::wstring, std::unique_ptr<ESALUN>>;

    ESADevice();
    virtual ~ESADevice();
    ESADevice(const ESADevice&) = delete;
    ESADevice& operator=(const ESADevice&) = delete;

    // ------------------------------------------------------------ context
    // What the device reaches outside itself (not owned; it outlives the
    // device). The registry gives it as it makes the device, before
    // InitializeDevice; a device given none has every interface absent. Its
    // LUNs and sessions reach it through the device.
    void SetContext(const DeviceContext* context) { mContext.store(context); }
    const DeviceContext& context() const
    {
        const DeviceContext* context = mContext.load();
        return context ? *context : DeviceContext::None();
    }

    // ------------------------------------------------------------ life cycle
    // Takes the first LUN of the list into the map and the ESA id from it:
    // state 2 and true, or state 6 and false when the id comes out empty.
    virtual bool InitializeDevice(const std::vector<ESALUN*>& luns);
    // Starts the poll thread with the period.
    virtual bool Start(unsigned milliseconds, const std::string& threadName, bool waitForInit);
    // Called on the poll thread when it ends.
    virtual bool Finalize();
    virtual bool SignalTerminatePolling();
    // Ends the poll thread, waiting up to kTerminateMilliseconds.
    virtual bool TerminatePolling();
    // True when no LUN is left and no volume change runs.
    virtual bool ShouldRemoveDevice();
    // Disabled, shut down or stopped, or the poll thread is not running.
    bool IsDisabledOrStopped();
    // The zombie sweep's question; a zombie is disabled on the way.
    bool IsZombieDevice();
    // Deletes every LUN the device holds, in the map and in the removed list.
    void DeleteAllLUNs();
    // Closes what the removed LUNs hold open.
    virtual void CloseAllSessions();

    // ------------------------------------------------------------ LUNs
    // Takes the LUN (the device owns it from here on); a LUN already held
    // under the same id goes to the removed list first.
    virtual void AddESALUN(ESALUN* lun);
    // Moves the LUN to the removed list; with the flag, forces an update.
    void RemoveESALUN(ESALUN* lun, bool force);
    void SendLunToRemoveList(ESALUN* lun);
    // Moves every LUN but the block LUN with the unique id to the removed
    // list; that one stays in the map (kKeepNoLUN keeps none).
    void RemoveAllLUNs(uint32_t keepUniqueLUNID);
    // Drops the LUNs whose registry keys the enumeration no longer found;
    // the keys that some LUN of the device holds are erased from the list.
    virtual void RefreshESAManagers(std::vector<std::wstring>& registryKeys);
    // By position in map order; null outside the map.
    ESALUN* getESALUN(int position);
    // By id (any case); null for a null text.
    ESALUN* getESALUN(const wchar_t* id);
    // By id (any case): the LUN held under it, else the last LUN in map
    // order whose id holds the text; null when none.
    ESALUN* getESALUN(const std::wstring& id);
    // The first block LUN with the unique id; null when none.
    ESALUN* getESALUN(uint16_t uniqueLUNID);
    ESALUN* getESALUNFromPath(const std::wstring& registryKey);
    // Adds the registry key of each LUN, in map order, with whether the LUN
    // is a block LUN; a key already in the map keeps its mark.
    void CollectRegistryKeys(std::unordered_map<std::wstring, bool>& keys);
    // Whether some LUN's id holds the text.
    bool MatchesThisESA(const std::wstring& text);
    // The session of the first block LUN, in map order, that has one.
    virtual ESASession* getSession();
    // Whether the calling thread holds the LUN-map lock: a LUN that would ask
    // the device for its session must not do so from inside a walk of the map.
    bool holdsLUNMapLock() const { return pthread_equal(mLUNMapLock.GetOwner(), pthread_self()) != 0; }
    // The device path of the first LUN; empty without LUNs.
    std::wstring getDevicePath();
    unsigned getProductID();
    // The partitions of every block LUN's disk, in one byte; with the flag
    // as the registry's last enumeration counted them (the polls' figure).
    uint8_t getTotalPartitionCount(bool enumerated = false);
    // The host's used bytes over every block LUN; 0, with the capacities-
    // known flag cleared, when some LUN's figure is unknown.
    virtual uint64_t getTotalOSUsedCapacity();
    bool areCapacitiesKnown() const { return mCapacitiesKnown.load(); }
    // Tells the unit how much the host uses of each LUN (only the models
    // that take it).
    virtual bool setLUNUsedCapacity();
    // Unmounts the host volumes of every block LUN of the unit; 16 at the
    // first that fails. Forgets every login state.
    TWXError UnmountAllVolumes();

    // ------------------------------------------------------------ cached update
    virtual TM::ESAUpdate getCachedESAUpdate();
    virtual void getCachedESAUpdate(TM::ESAUpdate& update);
    // The unit's cached status document, UTF-8: the last one pushed
    // (getLastStatusXML). A NAS device keeps the document its unit sent
    // instead, which its share manager turns into the one pushed.
    virtual std::string getCachedESAUpdateXML();
    // The status document that the device last pushed to its listeners
    // (FireStatusDocument), exactly as they received it: its slot rows in
    // the form the kind pushes, with its extended status, type and model
    // (and a NAS unit's share rows). Empty until the unit's first status has
    // been pushed, so that a unit that has none yet is never reported as an
    // empty document. Command 48 answers it, and 85 for every unit.
    virtual std::string getLastStatusXML();
    bool getLUNUpdate(uint16_t uniqueLUNID, TM::LUNUpdate& row);
    // The row of the id, or the default row of an absent LUN.
    TM::LUNUpdate getLUNUpdate(uint16_t uniqueLUNID);
    // Copies the login states into the rows that have one.
    void UpdateLoginStates(std::vector<TM::LUNUpdate>& rows) { mLoginStates.Update(rows); }
    virtual uint64_t getTotalCapacityCache();
    virtual uint64_t getUsedCapacityCache();
    virtual uint64_t getOSUsedCapacityCache();
    virtual uint32_t getFirmwareFeaturesCache();
    virtual uint32_t getExtFirmwareFeaturesCache();
    virtual std::wstring Describe();
    // One line of a trace table: name, serial, firmware version, connection.
    virtual std::wstring Describe(const TM::ESAUpdate& update);

    // ------------------------------------------------------------ polling
    // Wakes the poll thread for one poll at once. Code 0.
    virtual TWXError ForceUpdate(EForceUpdateFlags flags);
    // The base dispatcher: a disabled device answers 1 and runs nothing; an
    // id it does not know answers 3.
    virtual TWXError processCommand(TMCmd& cmd, std::string& reply);
    // One poll: the next period, or kExitThread once the device is disabled.
    virtual unsigned DoTimeoutPolling();
    // The poll thread's tick: the poll record through the kind's dispatcher,
    // which takes the command lock and names the record in its trace lines.
    virtual void PollFromThread();
    // The kind's poll: refreshes the cached update and answers its document;
    // empty when there is nothing to send.
    virtual std::wstring getESAUpdateXML() = 0;
    virtual bool isConnected() = 0;
    // Sets the unit's clock to the host's time.
    virtual bool setESATime();
    unsigned GetThreadTimeout() const { return mESADeviceThread.GetTimeout(); }

    // ------------------------------------------------------------ unit
    virtual bool identifyESA();
    virtual bool identifyESA(uint32_t interval);
    // The unit's disk-pack id, asked until found and then kept; 0 when none.
    virtual uint64_t getDiskpackID();
    // The base logs nothing in: code 1.
    virtual TWXError iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool flag, std::wstring& out);
    // The base knows no addresses: code 3.
    virtual TWXError GetIPAddresses(std::vector<std::wstring>& addresses);

    // ------------------------------------------------------------ unit operations
    // Operations that answer false, or a code other than 0, without the
    // session they need trace "<operation>() - No session found".
    // Renames the unit (at most 32 characters are kept) and sets its clock
    // on the way; true without writing when the unit has the name already.
    virtual bool setESAName(const std::wstring& name);
    // Sets the unit's clock (seconds since 1970 UTC) and its offset from UTC
    // (minutes east); true without writing when the unit has both already.
    virtual bool setESATime(uint32_t time, int16_t utcOffset);
    // The kind's restart of the unit; the force flag skips its safety check.
    virtual TWXError restartESA(bool force) = 0;
    virtual TWXError powerOffESA();
    // Unmounts the host volumes of every LUN (a failure does not stop it),
    // then erases the unit.
    virtual bool formatESA();
    virtual bool partitionFormatESA(ESAProtocol::ESAPartitionFormatInfo& info);
    // The kind's firmware installation from an image or a package; the path
    // of the image that was installed comes back in installedPath.
    virtual bool InstallFirmware(const std::wstring& path, std::wstring& installedPath) = 0;
    // Sends the image to the unit; the firmware-install flag is set meanwhile
    // (ESADeviceFirmware).
    virtual bool installFirmware(const std::wstring& imagePath);
    virtual TWXError uploadDiagnostics(const std::wstring& targetPath);
    // The diagnostics archive of the unit at the path (ESADeviceDiagnostics).
    TWXError uploadDiagnosticsFiles(const std::wstring& archivePath) { return mDiagnostics.UploadFiles(archivePath); }
    TWXError uploadMultiFileDiagnostics(const std::wstring& archivePath)
    {
        return mDiagnostics.UploadMultiFile(archivePath);
    }
    TWXError uploadLegacyDiagnosticsFile(const std::wstring& archivePath)
    {
        return mDiagnostics.UploadLegacyFile(archivePath);
    }
    virtual bool setFlashConfig(uint16_t length, const uint8_t* bytes);
    // The unit's option flags and iSCSI port settings. get: 7 without a SCSI
    // session, 1 for a null record, else the page read's code. set: every
    // failure is 0x80000000; after a write the plug-and-play manager learns
    // the first port's settings (or the link-local defaults).
    virtual TWXError getProConfig(TM::ProConfigInfo* info);
    virtual TWXError setProConfig(TM::ProConfigInfo* info);
    static constexpr uint32_t kProConfigFailed = 0x80000000;
    // The active firmware of the last firmware page read; switches the poll
    // period by its demo state. Always 0.
    virtual TWXError getESAFirmwareInfo(TM::FirmwareInfo* info, bool flag);
    // 250 ms while the unit is in demo mode, 5000 ms otherwise.
    void UpdateDemoModeThreadTimeout(uint32_t demoValue);
    // The unit's demo value and scale factor (0 and 1 when it does not say).
    bool GetDemoMode(uint32_t& demoValue, uint32_t& scaleFactor);
    bool SetDemoMode(uint32_t demoValue, uint32_t scaleFactor);
    // Sets the spin-down delay of units that take one to 14 once; does
    // nothing once that has worked or is not needed.
    virtual void FixDeviceConfiguration();
    bool isBaseConfigurationFixed() const { return mBaseConfigurationFixed; }
    // 0, or 1 for anything that went wrong.
    virtual TWXError readHostBuffer(std::string& text);
    virtual TWXError writeHostBuffer(const std::string& text);
    static constexpr size_t kMaxHostBufferText = 32767;

    // The kind's command pass-through and mode sense. length is the buffer's
    // size on entry and the bytes placed on return.
    virtual TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) = 0;
    virtual TWXError modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer) = 0;

    // ------------------------------------------------------------ reply documents
    // Each answers its document in the reply: 7 without a SCSI session, the
    // page read's code, 9 when the document cannot be made.
    virtual TWXError GetSysInfo(std::string& reply);
    virtual TWXError GetPerformance(std::string& reply);
    virtual TWXError GetFanInfo(std::string& reply);
    virtual TWXError GetPowerInfo(std::string& reply);
    virtual TWXError GetControllerCard(std::string& reply);
    virtual TWXError GetExpanderCard(std::string& reply);
    virtual TWXError GetCacheBattery(std::string& reply);
    // The "FirmwareInfo" document of the active firmware.
    virtual TWXError GetFirmwareInfo(TMCmd& cmd, std::string& reply);
    // The same for a reader outside the dispatcher (the daily update check):
    // waits for the command lock, so that it never reads the firmware facts
    // while a poll or a command changes them.
    TWXError ReadFirmwareInfo(std::string& reply);

    // ------------------------------------------------------------ kind commands
    // The commands that every kind answers in its own way; the base
    // dispatcher hands them on.
    virtual TWXError SetAdmin(TMCmd& cmd) = 0;
    virtual TWXError GetAdmin(TMCmd& cmd, std::string& reply) = 0;
    virtual TWXError SetDimming(TMCmd& cmd) = 0;
    virtual TWXError GetDimming(TMCmd& cmd, std::string& reply) = 0;
    virtual TWXError DeviceLogin(TMCmd& cmd) = 0;
    virtual TWXError DeviceLogout() = 0;
    virtual TWXError Mount(TMCmd& cmd) = 0;
    virtual TWXError Unmount(TMCmd& cmd) = 0;
    virtual TWXError GetConfig(TMCmd& cmd, std::string& reply) = 0;
    virtual TWXError SetConfig(TMCmd& cmd, std::string& reply) = 0;
    virtual bool IsSafeToShutdown() = 0;
    // Erases the unit and forgets it.
    virtual bool Reset() = 0;
    virtual bool IsAutoDiscovered() = 0;

    // ------------------------------------------------------------ saved iSCSI logins
    // Logins that this service made are kept in the settings store under
    // kSavedLoginsPrefix + serial number, one value per unique LUN id (its
    // decimal text), holding the CHAP secret scrambled (TMPrefs::Obscure):
    // ESADeviceLoginStates.
    static constexpr const wchar_t* kSavedLoginsPrefix = ESADeviceLoginStates::kSavedLoginsPrefix;
    // The most bytes a saved secret takes, scrambled.
    static constexpr size_t kSavedSecretBytes = ESADeviceLoginStates::kSavedSecretBytes;
    // The management LUN of the two-port iSCSI arrays: never saved.
    static constexpr uint16_t kManagementUniqueLUNID = 1000;
    // Whether the session map holds the LUN.
    bool iSCSILoggedIn(uint16_t uniqueLUNID);
    // Rewrites the saved logins from the session map; nothing while they
    // are being restored.
    void iSCSISaveLoggedinStates() { mLoginStates.Save(); }
    // Logs the saved logins in again (once, after the first good poll). A
    // login that fails is forgotten and mailed as a one-shot alert keyed by
    // the ESA id + "TARGET". Always true.
    bool iSCSILoadLoggedinStates() { return mLoginStates.Load(); }
    // Lets the initiator drop its cached sessions of this unit's targets that
    // are no longer logged in.
    void iSCSIRefreshTargetStatus();
    // Asks the LUNs in turn to log out until one does; the last answer, 0
    // without LUNs.
    TWXError iSCSILogoutPro(bool flag);
    // The base keeps no persistent targets: true.
    virtual bool RemovePersistentTarget(const std::wstring& targetName);

    // ------------------------------------------------------------ models
    virtual bool isIscsiMovraSan();
    virtual bool isCorrin();
    virtual bool isLoma();
    virtual bool isPelvar();
    virtual bool isIscsiNembrel();
    virtual bool isQ720i();
    virtual bool isQ730i();
    virtual bool isK3300i();
    virtual bool isTarrow();
    virtual bool isDunmore();
    virtual bool isHexamoth();
    virtual bool isWenlow();
    virtual bool isQuindle();

    // ------------------------------------------------------------ state
    const std::wstring& getESAID() const { return mESAID; }
    // The identity as last published; any thread may ask.
    std::shared_ptr<const ESADeviceIdentity> getIdentity() const;
    std::wstring getSerialNumber() const { return getIdentity()->mSerialNumber; }
    int32_t getConnectionType() const { return getIdentity()->mConnectionType; }
    int32_t getState() const { return mState.load(); }
    void setState(int32_t state) { mState.store(state); }
    bool isDisabled() const { return mDisabled.load(); }
    void setDisabled(bool disabled) { mDisabled.store(disabled); }
    bool isSuspended() const { return mSuspended.load(); }
    void setSuspended(bool suspended) { mSuspended.store(suspended); }
    bool isVolumeChangeInProgress() const { return mVolumeChange.load(); }
    void setVolumeChangeInProgress(bool running) { mVolumeChange.store(running); }
    bool isFirmwareInstalling() const { return mFirmware.IsInstalling(); }
    // The removal mark: answers the previous value, so that of two removals
    // only one goes on.
    bool exchangeRemovalInProgress(bool removing) { return mRemovalInProgress.exchange(removing); }
    bool isRemovalInProgress() const { return mRemovalInProgress.load(); }
    uint32_t getPollStamp() const { return mPollStamp.load(); }
    bool isForcedPoll() const { return mForceUpdate.load(); }

    void SetTiming(const Timing& timing) { mTiming = timing; }
    static uint32_t WallClockPollStamp();
    static time_t WallClockSeconds();
    static void SleepSeconds(unsigned seconds);
    // The clock interval is fixed once per process; tests start afresh.
    static void ResetClockIntervalForTests();

protected:
    // The diagnostics archive asks the device for its session.
    friend class ESADeviceDiagnostics;
    // The saved logins are the session map's; restoring them waits as the
    // device's clock says.
    friend class ESADeviceLoginStates;

    // The kinds' firmware installation (ESADeviceFirmware). An image (a path holding ".qlf") is
    // sent as it is; from a package (".zip" or ".qlz") the member whose name
    // holds the member text is unpacked into the all-users upgrade folder, a
    // nested ".qlz" package in turn (ESADeviceFirmware::kMaxNestedPackages
    // levels at most), and
    // sent; an empty member text installs nothing from a package. The image
    // goes to the unit through installFirmware. Every file unpacked on the
    // way is deleted afterwards, the caller's own file never; the upgrade
    // folder goes when it is left empty. installedPath is the image that was
    // sent. kind names the device class in the traces.
    bool InstallFirmwareFrom(const std::wstring& path, const std::wstring& member, const char* kind,
                             std::wstring& installedPath)
    {
        return mFirmware.InstallFrom(path, member, kind, installedPath);
    }
    // The device class that the traces of the hardware documents (GetSysInfo
    // and its six siblings) name; a kind that answers them as its own names
    // itself.
    virtual const char* HardwareTraceClass() const { return "ESADevice"; }
    // Command 27 ("Params"/"Path"): the client's file is read as the
    // client's user (ClientFiles) into a private copy, which the kind's
    // InstallFirmware then installs, so that the service never opens the
    // client's path as root; a file that is no regular file, that the user
    // may not read or that is larger than ESADeviceFirmware::kMaxFirmwareFileBytes
    // answers 1 at
    // once. The copy is made before the lock is taken (when one is given),
    // so a slow or refused file never holds the unit's other commands. The
    // reply is the installed image: the client's own path when the file was
    // an image.
    TWXError InstallClientFirmware(const TMCmd& cmd, std::string& reply, UThread::CriticalSection* lock)
    {
        return mFirmware.InstallClientFile(cmd, reply, lock);
    }

    // The kind's session as a SCSI session; null when it is not one.
    ESASCSISession* getSCSISession();
    uint32_t Now() const { return mTiming.pollStamp(); }
    // Publishes a new identity whole; the setters of one field keep the
    // other as last published.
    void setIdentity(ESADeviceIdentity identity);
    void setSerialNumber(const std::wstring& serialNumber);
    void setConnectionType(int32_t connectionType);
    // Finishes the status document (ESAStatusDocument::Finish: extended
    // status, type and model) and hands it to the listeners under the
    // device's ESA id. Every document of every kind leaves the device here.
    void FireStatusDocument(const std::wstring& xml, bool force);

    // Declared first, so that it is the last member to go.
    ESADeviceThread mESADeviceThread;
    ESAProtocol::ESAFirmwareInfo mFirmwareInfo;
    ESAProtocol::ESAConfigurationInfo mConfigurationInfo;

    LUNMap mLUNMap;
    UThread::CriticalSection mLUNMapLock;
    std::list<std::unique_ptr<ESALUN>> mRemovedLUNs;
    UThread::CriticalSection mRemovedLUNsLock;
    TM::ESAUpdate mCachedUpdate;
    // The text of the last status document pushed; empty before the first.
    // Only the text is kept, not the tree it was written from: it is all
    // that 48 and 85 answer, and a unit's memory stays what its record
    // needs. Guarded, as the cached update is, by the cached-update lock.
    std::string mLastStatusText;
    UThread::CriticalSection mCachedUpdateLock;

    std::wstring mESAID;
    int32_t mPageCounter = 0;
    std::map<uint16_t, iSCSISessionInfo> mSessionMap;
    UThread::CriticalSection mSessionMapLock;
    int32_t mClockCounter = kClockCounterStart;
    std::atomic<bool> mCapacitiesKnown{true};
    // The login states and the saved logins.
    ESADeviceLoginStates mLoginStates{*this};
    std::atomic<bool> mRemovalInProgress{false};
    std::vector<std::wstring> mIPAddresses;
    std::atomic<bool> mDisabled{false};
    uint16_t mLUNIDCounter = 0;
    std::atomic<bool> mVolumeChange{false};
    bool mKindConfigurationFixed = false;
    bool mBaseConfigurationFixed = false;
    std::atomic<uint32_t> mPollStamp{0};
    std::atomic<bool> mForceUpdate{false};
    std::atomic<int32_t> mState{kStateConstructed};
    UThread::CriticalSection mCommandLock;
    ESAStatusEx mStatusEx;
    ESADeviceDiagnostics mDiagnostics{*this};
    // The firmware installation and the firmware-install flag.
    ESADeviceFirmware mFirmware{*this};
    std::atomic<uint64_t> mDiskPackID{0};
    std::atomic<bool> mSuspended{false};

    Timing mTiming;

private:
    std::atomic<const DeviceContext*> mContext{nullptr};
    // Publishes a copy of the identity as last published, changed.
    void changeIdentity(const std::function<void(ESADeviceIdentity&)>& change);
    // Held only to copy or swap the pointer.
    mutable std::mutex mIdentityLock;
    std::shared_ptr<const ESADeviceIdentity> mIdentity = std::make_shared<const ESADeviceIdentity>();
    // The LUN-map key of a LUN id.
    static std::wstring LUNKey(const std::wstring& lunID);
    // Stores the LUN under the key and takes ownership of it; a different
    // LUN held under the key goes to the removed list. The caller holds the
    // LUN-map lock.
    void StoreLUNLocked(const std::wstring& key, ESALUN* lun);
    // One field of the cached update, read under its lock.
    template <class Field>
    Field CachedField(Field TM::ESAUpdate::*field);
    // Sets the unit's clock when the interval has passed.
    void CountClockPoll();
    // The base dispatcher's halves of the command pass-through and the mode
    // sense: arguments from the record, the kind's operation, the reply.
    TWXError runEsaCommand(TMCmd& cmd, std::string& reply);
    TWXError modeSense(TMCmd& cmd, std::string& reply);
    // The offset from UTC, in minutes east, of the host's zone at the time.
    static int16_t HostUTCOffset(time_t time);
};
