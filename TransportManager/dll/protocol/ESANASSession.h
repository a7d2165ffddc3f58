#pragma once
// The session of a NAS unit: one TCP command connection to the unit's command
// address, framed by _NetTMHeader. A login when the connection is made; a
// heartbeat (or a ping, for units that asked for it) every period on the
// session's own thread, which also notices a lost connection, reconnects and,
// when that fails, tells the NAS device to let go of the unit; ESA and sled
// commands that carry every NAS operation; TMCmd documents passed through to
// later units; and the challenge-response check of a user's login.
//
// One lock serialises every exchange on the socket, whole (a command with its
// reply, the firmware upload, the diagnostics download). Replies are awaited
// for a limited time: a unit that stops answering counts as a lost link, so a
// silent unit never holds the lock for ever.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/protocol/ESASession.h"
#include "TransportManager/dll/protocol/NASLinkPeers.h"
#include "TransportManager/dll/protocol/SessionPeers.h"
#include "TransportManager/dll/protocol/ProConfigInfo.h"
#include "TransportManager/dll/protocol/netprotocol.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class Buffer;
class TWFile;

class ESANASSession : public ESASession {
public:
    // ESA command codes (message type 3).
    enum ESACommand : uint8_t {
        kESAIdentify = 0,
        kESAInstallFirmware = 3,
        kESAStandby = 4,
        kESAUploadDiagnostics = 9,
        kESAFormat = 22,
        kESAShutdown = 34,
        kESARestart = 35,
        kESAForceUpdate = 37,
        kESASetDimLevel = 38,
        kESAGetDimLevel = 39,
        kESASetFeatureStates = 40,
        kESAGetDeviceConfigInfo = 41,
        kESASetDeviceConfigInfo = 42,
        kESARunCommand = 43,
        kESARepairFS = 44,
        kESAGetDemoMode = 45,
        kESASetFlashConfig = 46,
        kESASendTestEmail = 47,
        kESAGetSyncSummaryLog = 50,
        kESAGetSyncDetailedLog = 51,
        kESASyncShareNow = 52,
        kESAStopSync = 53,
        kESAForceRepairFS = 54,
        kESAWriteHostBuffer = 55,
        kESAReadHostBuffer = 56,
        kESAGetAppsStatus = 57,
        kESASendAppsAction = 58,
    };
    // Sled command codes (message type 4).
    enum SledCommand : uint8_t {
        kSledAuthenticate = 16,
        kSledSetTime = 17,
        kSledLogout = 36,
    };

    // The ESA command body: the code, then the unit's id NUL-padded, the last
    // byte always NUL.
    static constexpr uint32_t kESABodySize = 201;
    static constexpr uint32_t kLoginPayloadSize = 220;
    static constexpr uint32_t kChallengeSize = 130;
    static constexpr uint32_t kMaxChallengeSize = 8192;
    static constexpr uint32_t kFirmwareBlockSize = 4096;
    static constexpr uint32_t kDownloadPieceSize = 4096;
    // A reply announcing more than this is not a reply of this protocol.
    static constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;

    // The session's clocks; tests shorten them.
    struct Timing {
        unsigned mPeriod = 5000;          // heartbeat or ping, ms
        int mConnectSeconds = 10;         // connect limit
        unsigned mReplyLimit = 30000;     // every reply (login, commands, streams), ms
        unsigned mPingWait = 5000;        // one wait for a ping answer, ms
        unsigned mPingAttempts = 7;       // waits before a ping counts as lost
        unsigned mEndThreadWait = 2000;   // closeSession's wait for the thread, ms
    };

    // The command address and ping flag are the LUN's; the id is taken from
    // the LUN, and the NAS device registered under it is looked up once
    // through the peers (not owned; they outlive the session; null: no
    // device is found), which the test mail also asks.
    ESANASSession(ESANASLUNInterface* lun, const _NetAddress& commandAddress, bool pingSupport,
                  SessionPeers* peers = nullptr);
    ESANASSession(ESANASLUNInterface* lun, const _NetAddress& commandAddress, bool pingSupport,
                  const Timing& timing, SessionPeers* peers = nullptr);
    ~ESANASSession() override;
    ESANASSession(const ESANASSession&) = delete;
    ESANASSession& operator=(const ESANASSession&) = delete;

    // ESASession slots.
    bool openSession() override;
    bool closeSession() override;
    TWXError formatESA() override;
    TWXError identifyESA() override;
    TWXError identifyESA(uint32_t interval) override;
    TWXError installFirmware(const std::wstring& esaID, const std::wstring& imagePath, SessionPeers* peers) override;
    TWXError uploadDiagnostics(const std::wstring& targetPath) override;
    TWXError setFlashConfig(uint16_t length, const uint8_t* bytes) override;
    TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) override;
    TWXError setDimLevel(uint16_t level) override;
    TWXError getDimLevel(uint16_t& level) override;
    TWXError getDemoMode(uint32_t& demoValue, uint32_t& scaleFactor) override;
    TWXError setDemoMode(uint32_t value) override;
    TWXError writeHostBuffer(const std::string& text) override;
    TWXError readHostBuffer(std::string& text) override;

    // The link.
    bool restartSession();
    bool ConnectToDevice();
    // One heartbeat tick: the next period, or UThread::kExitThread.
    unsigned DoTimeoutEvent();
    bool sendHeartbeat();
    bool pingDevice();
    // One exchange of message type 3 or 4. The reply's status byte goes to
    // status; with reply given, a payload comes back as a new Buffer.
    TWXError sendCommand(uint8_t type, uint8_t code, const std::string& id, uint8_t& status,
                         const Buffer* data = nullptr, std::unique_ptr<Buffer>* reply = nullptr);
    // True when the exchange went through; the status is the caller's to judge.
    bool sendSledCommand(uint8_t code, uint8_t& status, const Buffer* data = nullptr,
                         std::unique_ptr<Buffer>* reply = nullptr);
    // A TMCmd document (message type 10), sent with its NUL.
    TWXError sendTMCmd(const std::string& xml, std::string& reply, uint32_t& status, bool noWait);
    // The login element's text is handed to the unit as it is and never traced.
    TWXError authenticate(const std::string& login);
    TWXError logout();

    // Further NAS operations.
    TWXError standby();
    TWXError shutdown();
    TWXError restart();
    TWXError forceUpdate();
    TWXError repairFS();
    TWXError forceRepairFS();
    TWXError syncShareNow();
    TWXError stopSync();
    TWXError getDeviceConfigInfo(TM::ProConfigInfo& record);
    TWXError setDeviceConfigInfo(const TM::ProConfigInfo& record);
    TWXError setFeatureStates(uint64_t states);
    // The payload comes back as a new NUL-terminated array of length bytes
    // (the NUL not counted); both are set only when the reply has a payload.
    TWXError getConfigData(uint8_t code, std::unique_ptr<char[]>& data, uint32_t& length);
    TWXError getMovraSyncSummaryLog(std::unique_ptr<char[]>& data, uint32_t& length);
    TWXError setNASConfig(uint8_t code, const std::string& text, std::unique_ptr<char[]>& data, uint32_t& length);
    TWXError getMovraAppsStatus(std::string& text);
    TWXError sendMovraAppsAction(const std::string& action, std::string& text);
    TWXError getMovraSyncDetailedLog(const std::wstring& path);
    // The same into a file the caller opened for writing (one it made new,
    // so that a path from a client never writes over what is there).
    TWXError getMovraSyncDetailedLog(TWFile& file);
    TWXError sendTestEmail(const std::string& text, std::string& reply);
    TWXError setESATime(uint32_t time, int16_t gmtOffset);
    TWXError sendESACommand(uint8_t code, const std::string& id, uint8_t& status, const Buffer* data,
                            std::unique_ptr<Buffer>* reply);

    bool isConnected() const { return mConnected.load(); }
    bool isConnecting() const { return mConnecting.load(); }
    bool isBusy() const { return mBusy.load(); }
    const std::wstring& getID() const { return mID; }
    bool getPingSupport() const { return mPingSupport; }
    const _NetAddress& getCommandAddress() const { return mCommandAddress; }
    ESANASDeviceInterface* getDevice() const { return mDevice; }

    class NASHeartbeatThread : public UThread {
    public:
        explicit NASHeartbeatThread(ESANASSession* session) : mSession(session) {}
        ~NASHeartbeatThread() override;

        unsigned HandleTimeoutEvent() override;
        bool Initialize() override;
        bool Finalize() override;

    private:
        ESANASSession* mSession;
    };

private:
    // Holds the session lock for one exchange, with the busy flag set.
    class ExchangeLock {
    public:
        explicit ExchangeLock(ESANASSession& session) : mSession(session)
        {
            mSession.mLock.Lock();
            mSession.mBusy.store(true);
        }
        ~ExchangeLock()
        {
            mSession.mBusy.store(false);
            mSession.mLock.Unlock();
        }
        ExchangeLock(const ExchangeLock&) = delete;
        ExchangeLock& operator=(const ExchangeLock&) = delete;

    private:
        ESANASSession& mSession;
    };

    // One rule of the result of an ESA command: how the exchange, the status
    // and the payload make the operation's result.
    enum class Rule { kR1, kR2, kR3, kR4, kR5 };

    // A simple command of type 3 with the session's id: the data (may be
    // null) and, when asked, the payload.
    TWXError RunESACommand(uint8_t code, Rule rule, const Buffer* data = nullptr,
                           std::unique_ptr<Buffer>* reply = nullptr);
    TWXError RunTextCommand(uint8_t code, Rule rule, const std::string& text,
                            std::unique_ptr<Buffer>* reply = nullptr);
    static TWXError ApplyRule(Rule rule, const TWXError& exchange, uint8_t status, const Buffer* payload);

    TWXError doInstallFirmware(const std::wstring& esaID, const std::wstring& imagePath, SessionPeers* peers);
    TWXError doUploadDiagnosticsOrLog(uint8_t code, const std::wstring& path);
    TWXError doUploadDiagnosticsOrLog(uint8_t code, TWFile& file);
    bool SendFirmwareBlocks(TWFile& file, uint64_t size, const std::wstring& esaID, int& error, SessionPeers* peers);
    void FireFirmwareProgress(const std::wstring& esaID, int progress, SessionPeers* peers);

    // The socket calls of an exchange. Each keeps the error number in error
    // (ETIMEDOUT when the limit passed) and answers whether the whole length
    // went through.
    bool SendAll(const void* data, uint64_t length, int& error);
    // The parts of one message in one write (a header followed by a second
    // small write would wait for the peer's acknowledgement); the index of
    // the part that did not go out whole, or the count of parts when all did.
    struct Part {
        const void* mData;
        uint64_t mLength;
    };
    size_t SendParts(std::initializer_list<Part> parts, int& error);
    bool ReceiveAll(void* buffer, uint64_t length, int& error);
    // A reply header and its announced payload (bounded); false on a short
    // read, a wrong tag or a length beyond the bound, which give the link up
    // (the next byte could not be told from a header any more).
    bool ReceiveHeader(_NetTMHeader& header, int& error);
    bool ReceivePayload(const _NetTMHeader& header, std::unique_ptr<Buffer>& payload, int& error);
    // Reads the announced bytes off the link.
    bool Discard(uint64_t length, int& error);
    // The link is no good any more: the socket closes and the connected flag
    // goes, so that commands fail at once and the next tick reconnects.
    void GiveUpLink();
    // The error numbers after which a command exchange counts the link lost.
    static bool IsLinkLoss(int error);
    int SendSeconds() const;

    std::unique_ptr<NASHeartbeatThread> mThread;
    _NetAddress mCommandAddress;
    NetSocket mSocket;
    UThread::CriticalSection mLock;
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mConnecting{false};
    std::atomic<bool> mBusy{false};
    std::wstring mID;
    bool mPingSupport;
    ESANASDeviceInterface* mDevice = nullptr;
    Timing mTiming;
    // What the session asks above it (not owned); null: no one.
    SessionPeers* mPeers = nullptr;
};
