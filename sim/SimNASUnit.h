#pragma once
// A simulated NAS unit, for tests and the demo. It takes a loopback address of
// its own and serves three ends there: the command port, the notify port that
// pushes the unit's status, and (once asked) the discovery call-back.
//
// The command port speaks the unit's side of the framed command link: every
// message starts with a 16-byte header ("TWXNETTM", type, version 1, status,
// reserved, big-endian payload length).
//
//   - login (type 7, 220-byte payload): answered in one write with a header of
//     type 0x87 and status 0;
//   - heartbeat (type 8): no answer; ping (type 9): a header of type 0x89;
//   - ESA commands (type 3: code, 200-byte id field, data) and sled commands
//     (type 4: code, data): a header echoing the type, the scripted status
//     and payload (status 0 and no payload unless scripted); ESA commands 24,
//     25 and 32 read the network, shares and administrator configuration
//     documents (the text and its NUL) unless scripted otherwise;
//   - sled command 16 starts a login check: a header with status 8 and a
//     130-byte challenge (version, type, key bytes); the answer (type 0x84) is
//     checked against the expected login text, in the clear for challenge
//     type 0 and decrypted for type 1, and the result number goes back as 4
//     big-endian bytes behind a header with status 0;
//   - TMCmd (type 10): a command record as XML text; the answer is that
//     record with "Result" (the packed result in decimal) and
//     "ResultDetails", taken from a table keyed by "CmdID" and the name of the
//     first element of "Params". The configuration reads (eCmdGetConfig with
//     "TWXNasAdminConfig", "TWXShareConfig", "Network" or
//     "TWXNasNetworkConfig") answer with the document inside a
//     "TWXNASConfig" element; a command the table does not name succeeds
//     with empty details. A fixed reply may be scripted in place of the table;
//   - ESA command 3 with the image size is the firmware upload: a header with
//     status 1, then the transfer header and the image, then a header with
//     status 0;
//   - ESA commands 9 and 51 with a scripted stream: chunks behind headers with
//     status 1, then an end header with status 0 (or the scripted status).
//
// The notify port accepts any number of connections and pushes on each a
// frame every period, the first one at once: a 16-byte header ("TWXNASD" and
// a NUL, or "TWXNETTM"; the type in byte 8, version 1 in byte 9; the
// big-endian payload length in bytes 12-15) and the payload; type 1 carries
// the status document as UTF-8 XML. Queued frames go out ahead of the
// periodic ones, as soon as they are queued: other types, bad tags, wrong
// lengths, payloads split into pieces, silence and closure.
//
// The call-back, after an announcement on UDP port 5002 of the unit's
// address: the signature ("TWXNASD" and a NUL, "LOMANASD" or "Q720FSID") and
// the 286 bytes that follow it in the discovery record: the unit id as name
// (bytes 13-268 of the record), the flags at 269 (bit 2, and bit 3 for a unit
// that is to be pinged), then two addresses of 6 bytes each (address and
// port, big-endian): the notify port at 282 and the command port at 288.
//
// The unit builds its answers from its own reading of the formats, not from
// the service's code. Tests script replies, delays, closures and bad replies
// (faults) and read back every message it received and every frame it pushed.
//
//     sim::SimNASUnit unit(sim::UnitModel::MakeSerial(26, 1));
//     unit.Start(0x7F000003);              // command and notify ports
//     unit.StartDiscovery();               // hears announcements on 5002
//     unit.SetNotifyPeriod(100);
//     unit.QueueNotify(sim::NotifyFrame::NoDocument());
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/netsocket.h"
#include "sim/SimDiscovery.h"
#include "sim/SimLoopbackServer.h"
#include "sim/SimScript.h"

namespace sim {

// The loopback address that simulated NAS units take unless told otherwise.
inline constexpr uint32_t kDefaultNASAddress = 0x7F000003;  // 127.0.0.3

// One message as the unit received it.
struct NASMessage {
    unsigned mConnection = 0;  // 1 for the first connection accepted, ...
    std::array<uint8_t, 16> mHeader{};
    std::vector<uint8_t> mPayload;

    uint8_t Type() const { return mHeader[8]; }
    uint8_t Version() const { return mHeader[9]; }
    uint8_t Status() const { return mHeader[10]; }
    uint32_t Length() const;
    // ESA and sled commands: the command code (payload byte 0).
    uint8_t Code() const { return mPayload.empty() ? 0 : mPayload[0]; }
    // ESA commands: the id field (payload bytes 1 to 200, up to the first NUL).
    std::string UnitID() const;
    // The command's data: what follows the 201-byte body of an ESA command or
    // the code byte of a sled command.
    std::vector<uint8_t> Data() const;
    // Header and payload, as they came.
    std::vector<uint8_t> Bytes() const;
    // The payload as text, up to its first NUL (a TMCmd record).
    std::string Text() const;
};

// What the unit answers to an ESA, sled or TMCmd message.
struct NASReply {
    uint8_t mStatus = 0;
    std::vector<uint8_t> mPayload;

    static NASReply Status(uint8_t status) { return NASReply{status, {}}; }
    static NASReply Payload(uint8_t status, std::vector<uint8_t> payload) { return NASReply{status, std::move(payload)}; }
    // The text and its NUL.
    static NASReply Text(uint8_t status, const std::string& text);
};

// Selects messages by type and, for commands, by code.
struct NASMatch {
    std::optional<uint8_t> mType;
    std::optional<uint8_t> mCode;

    static NASMatch Any() { return NASMatch(); }
    static NASMatch Type(uint8_t type);
    static NASMatch ESACommand(uint8_t code);
    static NASMatch SledCommand(uint8_t code);
    bool Matches(const NASMessage& message) const;
};

struct NASFault {
    enum Kind {
        kDelay,       // the answer waits mMilliseconds
        kNoReply,     // no answer at all; the connection stays
        kClose,       // the connection closes instead of an answer
        kHeaderByte,  // answer header byte mOffset becomes mValue
        kShortReply,  // only the first mBytes bytes of the answer go out
        kLength,      // the answer header announces mLength payload bytes (none follow)
    };

    Kind mKind = kNoReply;
    NASMatch mMatch;
    unsigned mSkip = 0;   // matching messages let through first
    unsigned mTimes = 1;  // messages it applies to; 0: every one from then on
    uint32_t mMilliseconds = 0;
    uint8_t mOffset = 0;
    uint8_t mValue = 0;
    uint32_t mBytes = 0;
    uint32_t mLength = 0;

    static NASFault Delay(const NASMatch& match, uint32_t milliseconds);
    static NASFault NoReply(const NASMatch& match);
    static NASFault Close(const NASMatch& match);
    static NASFault HeaderByte(const NASMatch& match, uint8_t offset, uint8_t value);
    static NASFault ShortReply(const NASMatch& match, uint32_t bytes);
    static NASFault Length(const NASMatch& match, uint32_t length);
    NASFault& Skip(unsigned count)
    {
        mSkip = count;
        return *this;
    }
    NASFault& Times(unsigned count)
    {
        mTimes = count;
        return *this;
    }
    NASFault& Always() { return Times(0); }
};

// The challenge of the login check and how the unit judges the answer.
struct NASChallenge {
    uint8_t mVersion = 1;
    uint8_t mType = 1;
    std::array<uint8_t, 7> mKeyBytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    uint32_t mAnnounced = 130;  // the length in the challenge header
    // The login text the unit accepts (result 0; anything else gives 1)...
    std::string mExpected;
    // ...unless a result number is scripted.
    std::optional<uint32_t> mResult;
    uint8_t mResultStatus = 0;
    // In place of the 4 result bytes.
    std::optional<std::vector<uint8_t>> mResultPayload;
};

// A stream of ESA command 9 (diagnostics) or 51 (folder-sync log).
struct NASStream {
    std::vector<std::vector<uint8_t>> mChunks;
    uint8_t mEndStatus = 0;
    bool mCloseAfterChunks = false;  // no end header: the connection closes
};

struct NASFirmwareScript {
    uint8_t mReadyStatus = 1;
    uint8_t mFinalStatus = 0;
    // Closes the connection once this many image bytes have arrived.
    std::optional<uint64_t> mCloseAfterBytes;
};

// One firmware upload as the unit received it.
struct NASFirmwareUpload {
    std::string mUnitID;
    uint64_t mAnnouncedSize = 0;   // the 64-bit size behind the command body
    uint32_t mTransferLength = 0;  // the transfer header's length
    uint8_t mTransferType = 0;
    std::vector<uint8_t> mImage;
    bool mComplete = false;
};

// The 8-byte call-back signatures of NAS units.
inline const std::string kNASSignature("TWXNASD\0", 8);
inline const std::string kLomaSignature("LOMANASD", 8);
inline const std::string kQ720Signature("Q720FSID", 8);
// The tags of a notify frame.
inline const std::string kNotifyTag("TWXNASD\0", 8);
inline const std::string kNetTag("TWXNETTM", 8);

// The unit's status document: a root element ("ESATMUpdate") holding one
// element per entry, in order, each with its text (escaped when written).
class NASStatusDocument {
public:
    // "mSerial" the unit id, "mName", "mVersion", "MNASStatus" 6,
    // "MNASConfigVersion", "mSledName", "mDiskPackID", "MNASMovraAppsShared",
    // "MNASFeatureTable", "MNASEmailConfigEnabled".
    explicit NASStatusDocument(const std::string& unitID = std::string());

    // Replaces the entry's text, or appends the entry.
    void Set(const std::string& element, const std::string& text);
    void Remove(const std::string& element);
    // The entry's text; empty when there is none.
    std::string Get(const std::string& element) const;
    std::string Text() const;

private:
    std::vector<std::pair<std::string, std::string>> mElements;
};

// One entry of the notify queue.
struct NotifyFrame {
    enum Kind {
        kFrame,    // a frame goes out
        kSilence,  // the periodic frames stop (ResumeNotify starts them again)
        kClose,    // the connection that takes this entry closes
    };

    Kind mKind = kFrame;
    std::string mTag = kNotifyTag;  // 8 bytes; shorter tags are padded with NULs
    uint8_t mType = 1;
    // The payload; a type-1 frame without one carries the status document of
    // the moment it goes out.
    std::optional<std::vector<uint8_t>> mPayload;
    // The length in the header in place of the payload's.
    std::optional<uint32_t> mAnnounced;
    // The header alone, then the payload in this many pieces, mGap
    // milliseconds apart.
    unsigned mPieces = 1;
    uint32_t mGap = 50;

    static NotifyFrame Status();
    static NotifyFrame Document(const std::string& xml);
    static NotifyFrame NoDocument();  // type 2
    static NotifyFrame Raw(const std::string& tag, uint8_t type, std::vector<uint8_t> payload);
    static NotifyFrame Silence();
    static NotifyFrame Close();
    NotifyFrame& Tag(const std::string& tag)
    {
        mTag = tag;
        return *this;
    }
    NotifyFrame& Announce(uint32_t length)
    {
        mAnnounced = length;
        return *this;
    }
    NotifyFrame& Split(unsigned pieces, uint32_t gap)
    {
        mPieces = pieces;
        mGap = gap;
        return *this;
    }
};

// One frame as the unit pushed it.
struct NotifySent {
    unsigned mConnection = 0;  // 1 for the first notify connection, ...
    std::vector<uint8_t> mBytes;  // header and payload, as far as they went out
    bool mWhole = false;

    uint8_t Type() const { return mBytes.size() > 8 ? mBytes[8] : 0; }
    // The payload as text.
    std::string Payload() const;
};

// The answer to a TMCmd record: the packed result and the details, an XML
// element or text.
struct NASCommandAnswer {
    // Component 2 (the service's default) and the code: 2 * 2^32 + code.
    static constexpr uint64_t Packed(uint32_t code) { return (uint64_t{2} << 32) | code; }

    uint64_t mResult = Packed(0);
    std::string mDetails;
    bool mDetailsAreXML = false;
    uint8_t mStatus = 0;  // the answer header's status byte

    static NASCommandAnswer Text(uint64_t result, const std::string& text);
    static NASCommandAnswer XML(uint64_t result, const std::string& xml);
};

// How the unit calls back after an announcement.
struct NASCallBack {
    std::string mSignature = kNASSignature;  // 8 bytes
    bool mPinged = false;                    // sets bit 3 of the flags
    // The whole flags word in place of bit 2 (and bit 3).
    std::optional<uint32_t> mFlags;
    // The name in place of the unit id.
    std::optional<std::string> mName;
};

class SimNASUnit {
public:
    static constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;
    static constexpr uint32_t kChallengeSize = 130;
    // The configuration ids of the first-generation units' ESA commands.
    static constexpr uint8_t kConfigNetwork = 24;
    static constexpr uint8_t kConfigShares = 25;
    static constexpr uint8_t kConfigAdmin = 32;
    static constexpr uint32_t kDefaultNotifyPeriod = 5000;

    explicit SimNASUnit(std::string unitID);
    ~SimNASUnit();
    SimNASUnit(const SimNASUnit&) = delete;
    SimNASUnit& operator=(const SimNASUnit&) = delete;

    // Listens on the address: the command port and the notify port (0: a
    // free one each).
    bool Start(uint32_t address = kDefaultNASAddress, uint16_t port = 0, uint16_t notifyPort = 0);
    // Hears announcements on the UDP port of the unit's address and calls
    // back after each one. After Start.
    bool StartDiscovery(uint16_t port = kAnnouncementPort);
    // Closes the listeners and every connection, and ends their threads.
    void Stop();
    uint32_t Address() const { return mServer.Address(); }
    uint16_t Port() const { return mServer.Port(); }
    uint16_t NotifyPort() const { return mNotifyServer.Port(); }
    const std::string& UnitID() const { return mUnitID; }

    // Scripts of the command port.
    void SetLoginReply(uint8_t type, uint8_t status);
    void SetPingAnswered(bool answered);
    // The answer to ESA (type 3) or sled (type 4) command code.
    void SetReply(uint8_t type, uint8_t code, NASReply reply);
    // A fixed answer to every TMCmd record, in place of the table.
    void SetTMCmdReply(NASReply reply);
    // The table's answer to records with the command id whose "Params" begin
    // with that element ("": any "Params", also none). "Name=Catalog" names
    // the element and its text, and goes before the element alone.
    void SetCommandAnswer(int commandID, const std::string& parameter, const NASCommandAnswer& answer);
    void SetChallenge(NASChallenge challenge);
    void SetStream(uint8_t code, NASStream stream);
    void SetFirmware(NASFirmwareScript script);
    void AddFault(const NASFault& fault);
    void ClearFaults();
    // Closes every open connection of both ports; the unit goes on accepting.
    void DropConnections();

    // The configuration documents (XML texts, roots "TWXNasNetworkConfig",
    // "TWXShareConfig", "TWXNasAdminConfig"), served for ESA commands 24, 25
    // and 32 and for the configuration reads of TMCmd records. The default
    // network document names the unit's address.
    void SetNetworkConfig(const std::string& xml);
    void SetSharesConfig(const std::string& xml);
    void SetAdminConfig(const std::string& xml);
    std::string NetworkConfig() const;
    std::string SharesConfig() const;
    std::string AdminConfig() const;

    // Scripts of the notify port.
    void SetStatusElement(const std::string& element, const std::string& text);
    void RemoveStatusElement(const std::string& element);
    std::string StatusDocument() const;
    void SetNotifyPeriod(uint32_t milliseconds);
    // The tag of the periodic frames.
    void SetNotifyTag(const std::string& tag);
    void QueueNotify(const NotifyFrame& frame);
    // The periodic frames start again after a silence.
    void ResumeNotify();
    void DropNotifyConnections() { mNotifyServer.DropConnections(); }

    // Scripts of the call-back.
    void SetCallBack(const NASCallBack& callBack);
    // Calls back at once to the address and port, as after an announcement.
    bool CallBack(uint32_t address, uint16_t port);
    // The signature and the record as the unit sends them now.
    std::vector<uint8_t> CallBackMessage() const;

    // Records.
    std::vector<NASMessage> Messages() const;
    std::vector<NASMessage> Messages(const NASMatch& match) const;
    size_t Count(const NASMatch& match) const;
    // Waits until count messages that match have arrived; false after the
    // time.
    bool WaitFor(const NASMatch& match, size_t count, unsigned milliseconds) const;
    std::vector<NASFirmwareUpload> FirmwareUploads() const;
    // The login texts that answers to challenges carried, as the unit read
    // them (decrypted for type 1).
    std::vector<std::string> ChallengeAnswers() const;
    // Messages the unit could not make sense of.
    std::vector<std::string> ProtocolErrors() const;
    unsigned ConnectionsAccepted() const { return mServer.ConnectionsAccepted(); }
    unsigned NotifyConnectionsAccepted() const { return mNotifyServer.ConnectionsAccepted(); }
    std::vector<NotifySent> NotifyFrames() const;
    bool WaitForNotifyFrames(size_t count, unsigned milliseconds) const;
    // Whatever arrived on notify connections (the host is to send nothing).
    std::vector<uint8_t> NotifyReceived() const;
    // The call-back's script and records: announcements heard, call-backs
    // made.
    DiscoveryResponder& Discovery() { return mDiscovery; }
    const DiscoveryResponder& Discovery() const { return mDiscovery; }
    void ClearRecords();

private:
    struct Connection;
    struct Applied;

    void Serve(NetSocket& socket, unsigned index);
    // False when the connection is to close.
    bool ServeOne(NetSocket& socket, unsigned index, Connection& state);
    bool ReadMessage(NetSocket& socket, unsigned index, NASMessage& message);
    void Record(const NASMessage& message);
    void NoteProtocolError(const std::string& text);
    Applied TakeFault(const NASMessage& message);
    // Sends the header and payload in one write, through the fault; false
    // when the connection is to close.
    bool Answer(NetSocket& socket, const NASMessage& request, uint8_t type, uint8_t status,
                const std::vector<uint8_t>& payload);
    bool CommandReply(NetSocket& socket, const NASMessage& request);
    bool TMCmd(NetSocket& socket, const NASMessage& request);
    bool Firmware(NetSocket& socket, unsigned index, const NASMessage& request);
    bool Stream(NetSocket& socket, const NASMessage& request, const NASStream& stream);
    bool Challenge(NetSocket& socket, const NASMessage& request, Connection& state);
    bool ChallengeResponse(NetSocket& socket, const NASMessage& request, Connection& state);
    bool SendBytes(NetSocket& socket, const std::vector<uint8_t>& bytes);
    // Waits, but not past Stop.
    void Pause(uint32_t milliseconds) const;

    static std::string DefaultSharesConfig();
    static std::string DefaultAdminConfig();
    // The answer record to a TMCmd text (SimNASCommands.cpp).
    std::string AnswerRecord(const std::string& request, uint8_t& status);
    // The configuration document that the table serves for an eCmdGetConfig
    // parameter, empty when it serves none; under the lock.
    std::string ConfigDocumentLocked(const std::string& parameter) const;
    std::string NetworkConfigLocked() const;

    // The notify port (SimNASNotify.cpp).
    void ServeNotify(NetSocket& socket, unsigned index);
    // False when the connection is to close.
    bool PushFrame(NetSocket& socket, unsigned index, const NotifyFrame& frame);

    std::string mUnitID;
    LoopbackServer mServer;
    LoopbackServer mNotifyServer;
    DiscoveryResponder mDiscovery;

    // Scripts and records.
    mutable std::mutex mLock;
    mutable std::condition_variable mRecorded;
    uint8_t mLoginType = 0x87;
    uint8_t mLoginStatus = 0;
    bool mPingAnswered = true;
    std::map<std::pair<uint8_t, uint8_t>, NASReply> mReplies;
    std::optional<NASReply> mTMCmdReply;
    std::map<std::pair<int, std::string>, NASCommandAnswer> mCommandAnswers;
    std::optional<std::string> mNetworkConfig;
    std::string mSharesConfig;
    std::string mAdminConfig;
    NASChallenge mChallenge;
    std::map<uint8_t, NASStream> mStreams;
    NASFirmwareScript mFirmwareScript;
    std::vector<ScriptedFault<NASFault>> mFaults;
    std::vector<NASMessage> mMessages;
    std::vector<NASFirmwareUpload> mUploads;
    std::vector<std::string> mAnswers;
    std::vector<std::string> mProtocolErrors;

    NASStatusDocument mStatus;
    uint32_t mNotifyPeriod = kDefaultNotifyPeriod;
    std::string mNotifyTag = kNotifyTag;
    bool mNotifySilent = false;
    std::vector<NotifyFrame> mNotifyQueue;
    std::vector<NotifySent> mNotifySent;
    std::vector<uint8_t> mNotifyReceived;

    NASCallBack mCallBack;
};

}  // namespace sim
