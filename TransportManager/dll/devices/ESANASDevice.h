#pragma once
// The device of one NAS unit. A NAS unit is not polled for its status: once
// network discovery has found it, the device opens a TCP connection to the
// unit's notify address and the unit pushes its status over it as framed XML
// documents. Each poll of the device thread reads one frame, passes the
// document through the share manager (which adds the console user's shares)
// and caches it; the cached document answers every status question without
// waiting for the stream. Commands go the other way, each through the one
// adapter that the device chose by the unit's product id, over the unit's
// command session, which the LUN makes when the first status document has
// arrived.
//
// Locks: the base's (ESADevice.h). The notify lock is held for the read of
// one frame, on the device thread only; nothing else takes it. The cached
// document is guarded by the base's cached-update lock, held only for a copy.
// The address lock guards the base's address list, never held while the
// unit is asked. The poll runs without the command lock, so that commands
// never wait for a status frame; only its configuration fix-up, while it
// has something left to do, takes it. The flags that other threads read
// (connected, failed reads) are atomic; the rest of the stream's state
// belongs to the device thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESANASAdapter.h"
#include "TransportManager/dll/protocol/NASLinkPeers.h"
#include "TransportManager/dll/protocol/netprotocol.h"
#include "shared/netsocket.h"

class Buffer;
class ESANASLUN;

class ESANASDevice : public ESADevice, public ESANASDeviceInterface {
public:
    // The connection type of the device, and the one its status rows carry.
    static constexpr int32_t kNASConnectionType = 5;
    static constexpr int32_t kNASUpdateConnectionType = 7;
    // The notify connection is given this long (seconds) at the start.
    static constexpr int kNotifyConnectSeconds = 2;
    // The thread name is this followed by the ESA id.
    static constexpr const char* kThreadNamePrefix = "tESANASDevice-";
    // Failed reads of the stream after which the device gives its unit up.
    static constexpr int32_t kMaxFailedReads = 4;
    // Receives of one payload; the frame is dropped when it is still short.
    static constexpr unsigned kMaxPayloadReceives = 5;
    // A frame announcing more than this is not one of the unit's.
    static constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;
    // The dim level that a first-generation unit without one gets.
    static constexpr long kDefaultDimLevel = 59;
    // The status-frame header.
    static constexpr size_t kHeaderSize = 16;
    static constexpr uint8_t kFrameStatus = 1;
    static constexpr uint8_t kFrameNoDocument = 2;

    ESANASDevice();
    ~ESANASDevice() override;

    // Where the adapter comes from; tests set their own before
    // InitializeDevice.
    void SetAdapterFactory(ESANASAdapterFactory factory) { mAdapterFactory = std::move(factory); }

    // ------------------------------------------------------------ life cycle
    // The base's, then the identity from the LUN, the notify connection, the
    // adapter of the product id and the poll thread: true and state 3, or
    // state 6 and false when the connection or the product id fails.
    bool InitializeDevice(const std::vector<ESALUN*>& luns) override;
    // Lets go of the unit in the share manager. True.
    bool Finalize() override;
    // Shuts the notify connection (which wakes a blocked read), then the
    // base's.
    bool SignalTerminatePolling() override;
    // NAS units have one LUN, which the enumeration never sees.
    void RefreshESAManagers(std::vector<std::wstring>&) override {}
    bool IsAutoDiscovered() override { return true; }
    // The adapter's eCmdForceUpdate first, then the base's forced poll.
    TWXError ForceUpdate(EForceUpdateFlags flags) override;

    // ------------------------------------------------------------ the status stream
    // One poll's read of the stream: the client document of the next status
    // frame; empty when there is nothing to report.
    std::wstring getESAUpdateXML() override;
    // What the dispatcher does with the poll record, without making one: it
    // writes no trace line for it and takes no lock (the poll waits for the
    // unit's next frame, and commands must not wait for that).
    void PollFromThread() override;
    // Makes the first "0" of the status document's serial "t" and a second
    // "0" after it "r", as the serials of the registry read.
    static void FixSerialNumber(Buffer& payload);
    // The dim level of a first-generation unit without one, once; then the
    // base's fix-up. Under the command lock until both are done; nothing
    // once they are.
    void FixDeviceConfiguration() override;
    // Pushes the cached document through the share manager to the listeners
    // at once.
    void doOutOfBandESAUpdate();

    // ------------------------------------------------------------ the NAS link's peer
    // Shuts the notify connection in both directions. True.
    bool disconnect() override;
    bool isConnected() override { return mConnected.load(); }
    // The last status document as the unit sent it (serial fixed); empty
    // before the first one.
    std::string getCachedESAUpdateXML() override;
    void getCachedESAUpdateXML(std::string& xml) { xml = getCachedESAUpdateXML(); }
    bool IsDisabledOrStopped() override { return ESADevice::IsDisabledOrStopped(); }

    // ------------------------------------------------------------ cached status
    // A record with the name, serial and version of the cached document and
    // connection type 7; the record is left alone when there is no document.
    TM::ESAUpdate getCachedESAUpdate() override;
    void getCachedESAUpdate(TM::ESAUpdate& update) override;
    std::wstring Describe() override;
    using ESADevice::Describe;
    // The firmware facts from the cached document, then the base's answer.
    TWXError getESAFirmwareInfo(TM::FirmwareInfo* info, bool flag) override;
    // The unit's addresses from its network configuration, asked once per
    // call while none is known.
    TWXError GetIPAddresses(std::vector<std::wstring>& addresses) override;

    // ------------------------------------------------------------ the unit
    bool setESATime(uint32_t time, int16_t utcOffset) override;
    using ESADevice::setESATime;
    // Restarts are commands of the unit: 2.
    TWXError restartESA(bool force) override;
    TWXError uploadDiagnostics(const std::wstring& targetPath) override;
    TWXError getProConfig(TM::ProConfigInfo* info) override;
    TWXError setProConfig(TM::ProConfigInfo* info) override;
    // The device has no SCSI session.
    ESASession* getSession() override { return nullptr; }
    TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) override;
    TWXError modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer) override;
    bool IsSafeToShutdown() override { return true; }
    // The reset is a command of the unit.
    bool Reset() override { return false; }
    // The device thread's own events need nothing.
    bool HandleEvent(UThread::Event*) { return true; }

    // ------------------------------------------------------------ commands
    // (ESANASDeviceCommands.cpp) A disabled device answers 1 to everything
    // and sends nothing; the poll runs without the command lock, so that a
    // command never waits for a status frame; every other command holds it
    // throughout: the unit's own commands go straight to the adapter, the
    // power commands, the reset and the share commands are the device's, and
    // the rest go through the base dispatcher.
    TWXError processCommand(TMCmd& cmd, std::string& reply) override;
    // A shutdown or restart: refused with 28 while the unit says that it is
    // not safe (unless forced), then the unit's shares are unmounted and the
    // record goes to the unit. Once the unit took it, or the link is gone
    // with it, the device is disabled (state 4) and removed. The adapter's
    // result.
    TWXError Shutdown(TMCmd& cmd, std::string& reply);
    TWXError Restart(TMCmd& cmd, std::string& reply);
    // The unit's reset: shares unmounted, the record to the unit; done, the
    // unit's stored share settings go and the device is disabled and
    // removed. The status connection is shut either way. The adapter's
    // result.
    TWXError Reset(TMCmd& cmd);
    // 0 when forced or when the last status document's "MNASStatus" is not
    // 3 (a document without one reads 6); else 28.
    TWXError SafeToShutdown(bool force);
    // A record through the adapter with the reply (may be null: the adapter
    // then writes into a scratch string); 3 without an adapter.
    TWXError CmdPassThrough(TMCmd& cmd, std::string* reply);
    bool InstallFirmware(const std::wstring& path, std::wstring& installedPath) override;
    // Sends the image through the adapter, the firmware-install flag set
    // meanwhile.
    bool installFirmware(const std::wstring& imagePath) override;
    // The firmware platform name of the product id (the member text of its
    // image in a package); empty for a product id without one.
    static std::wstring FirmwarePlatformName(unsigned productID);
    TWXError SetAdmin(TMCmd& cmd) override;
    TWXError GetAdmin(TMCmd& cmd, std::string& reply) override;
    TWXError SetDimming(TMCmd& cmd) override;
    TWXError GetDimming(TMCmd& cmd, std::string& reply) override;
    // The unit checks the login; the share manager then stores it and mounts
    // the user's shares (25 when it cannot).
    TWXError DeviceLogin(TMCmd& cmd) override;
    // The share manager's logout; the unit is not told.
    TWXError DeviceLogout() override;
    TWXError Mount(TMCmd& cmd) override;
    TWXError Unmount(TMCmd& cmd) override;
    TWXError GetConfig(TMCmd& cmd, std::string& reply) override;
    // The adapter's configuration change; once the unit took it, a change of
    // the administrator account is followed on the host (updateCredentials)
    // and a change of the shares is pushed to the clients at once.
    TWXError SetConfig(TMCmd& cmd, std::string& reply) override;
    // Keeps the console user's stored login to the unit in step with a
    // changed administrator account ("TWXNasAdminConfig" in the
    // configuration document): renames the stored user, decrypts a new
    // password, and logs the console user out and in again. Runs with the
    // command lock held.
    void updateCredentials(const std::string& config);

    // ------------------------------------------------------------ for the share manager
    // Without the command lock; the unit's session keeps each exchange whole.
    // The unit's check of a user's password (entities in it decoded).
    TWXError authenticateUser(const std::wstring& user, const std::wstring& password);
    // The unit's administrator, shares and network configuration documents;
    // xml is set only on success.
    TWXError getAdminConfig(std::string& xml);
    TWXError getSharesConfig(std::string& xml);
    TWXError getNetworkConfig(std::string& xml);

    // The console user is logged in again this long after the logout of a
    // changed administrator account.
    static constexpr unsigned kReloginMilliseconds = 3000;
    // The credential key: this many characters of the serial from this
    // position, then the fixed bytes (GetNASCredentialKeyBytes).
    static constexpr size_t kCredentialKeySerialStart = 3;
    static constexpr size_t kCredentialKeySerialChars = 9;
    static constexpr size_t kCredentialKeySize = 16;
    // The unit's status while a shutdown or restart is not safe.
    static constexpr uint32_t kMNASStatusUnsafe = 3;
    // The status read when the document gives none.
    static constexpr uint32_t kMNASStatusUnknown = 6;

    // ------------------------------------------------------------ state
    ESANASAdapter* getAdapter() const { return mAdapter.get(); }
    ESANASLUN* getNASLUN();
    void getNotifyAddress(_NetAddress& address) const { address = mNotifyAddress; }
    int32_t getFailedReads() const { return mFailedReads.load(); }
    bool isCommandSessionStarted() const { return mCommandSessionStarted.load(); }
    bool isKindConfigurationFixed() const { return mKindConfigurationFixed; }
    // The status document as the clients get it: through the share manager,
    // or as it is without one.
    bool ManageDocument(const std::string& xml, std::wstring& out);

private:
    // Shutdown and restart: the record and the name of its force flag.
    TWXError PowerCommand(TMCmd& cmd, const char* forceFlag);
    // A configuration document of the unit by a record of the id (with the
    // element of "Params" when one is named).
    TWXError ReadConfig(TMCmd::ECommands id, const char* parameter, std::string& xml);
    // The credential key of the unit's serial; false when the serial is too
    // short for one.
    bool CredentialKey(uint8_t (&key)[kCredentialKeySize]) const;

    // Step of the read after a payload that did not come whole, and after a
    // frame without a document: a lost connection clears the flag.
    void NoteReceiveError(int error);
    // A frame whose header is not the unit's: counted, and the link is
    // taken as lost.
    void CountBadFrame();
    // Ends the command sessions of the device's LUNs.
    void CloseCommandSessions();
    // The cached document, copied under the cached-update lock.
    std::string CachedXML();

    std::unique_ptr<ESANASAdapter> mAdapter;
    NetSocket mNotifySocket;
    _NetAddress mNotifyAddress;
    std::string mCachedXML;
    std::atomic<bool> mCommandSessionStarted{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mRemovalRequested{false};
    std::atomic<int32_t> mFailedReads{0};
    UThread::CriticalSection mNotifyLock{nullptr};
    UThread::CriticalSection mAddressLock{nullptr};
    ESANASAdapterFactory mAdapterFactory;
};
