#pragma once
// The command port of a simulated NAS unit, for tests and the demo. It
// listens on a loopback address of its own and speaks the unit's side of the
// framed command link: every message starts with a 16-byte header ("TWXNETTM",
// type, version 1, status, reserved, big-endian payload length).
//
//   - login (type 7, 220-byte payload): answered in one write with a header of
//     type 0x87 and status 0;
//   - heartbeat (type 8): no answer; ping (type 9): a header of type 0x89;
//   - ESA commands (type 3: code, 200-byte id field, data) and sled commands
//     (type 4: code, data): a header echoing the type, the scripted status
//     and payload (status 0 and no payload unless scripted);
//   - sled command 16 starts a login check: a header with status 8 and a
//     130-byte challenge (version, type, key bytes); the answer (type 0x84) is
//     checked against the expected login text, in the clear for challenge
//     type 0 and decrypted for type 1, and the result number goes back as 4
//     big-endian bytes behind a header with status 0;
//   - TMCmd (type 10): the scripted status and text;
//   - ESA command 3 with the image size is the firmware upload: a header with
//     status 1, then the transfer header and the image, then a header with
//     status 0;
//   - ESA commands 9 and 51 with a scripted stream: chunks behind headers with
//     status 1, then an end header with status 0 (or the scripted status).
//
// The unit builds its answers from its own reading of the format, not from
// the service's code. Tests script replies, delays, closures and bad replies
// (faults) and read back every message it received.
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

class SimNASUnit {
public:
    static constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;
    static constexpr uint32_t kChallengeSize = 130;

    explicit SimNASUnit(std::string unitID);
    ~SimNASUnit();
    SimNASUnit(const SimNASUnit&) = delete;
    SimNASUnit& operator=(const SimNASUnit&) = delete;

    // Listens on the address and port (0: a free one).
    bool Start(uint32_t address = kDefaultNASAddress, uint16_t port = 0);
    // Closes the listener and every connection, and ends their threads.
    void Stop();
    uint32_t Address() const { return mServer.Address(); }
    uint16_t Port() const { return mServer.Port(); }
    const std::string& UnitID() const { return mUnitID; }

    // Scripts.
    void SetLoginReply(uint8_t type, uint8_t status);
    void SetPingAnswered(bool answered);
    // The answer to ESA (type 3) or sled (type 4) command code.
    void SetReply(uint8_t type, uint8_t code, NASReply reply);
    void SetTMCmdReply(NASReply reply);
    void SetChallenge(NASChallenge challenge);
    void SetStream(uint8_t code, NASStream stream);
    void SetFirmware(NASFirmwareScript script);
    void AddFault(const NASFault& fault);
    void ClearFaults();
    // Closes every open connection; the unit goes on accepting.
    void DropConnections() { mServer.DropConnections(); }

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
    bool Firmware(NetSocket& socket, unsigned index, const NASMessage& request);
    bool Stream(NetSocket& socket, const NASMessage& request, const NASStream& stream);
    bool Challenge(NetSocket& socket, const NASMessage& request, Connection& state);
    bool ChallengeResponse(NetSocket& socket, const NASMessage& request, Connection& state);
    bool SendBytes(NetSocket& socket, const std::vector<uint8_t>& bytes);
    // Waits, but not past Stop.
    void Pause(uint32_t milliseconds) const;

    std::string mUnitID;
    LoopbackServer mServer;

    // Scripts and records.
    mutable std::mutex mLock;
    mutable std::condition_variable mRecorded;
    uint8_t mLoginType = 0x87;
    uint8_t mLoginStatus = 0;
    bool mPingAnswered = true;
    std::map<std::pair<uint8_t, uint8_t>, NASReply> mReplies;
    NASReply mTMCmdReply;
    NASChallenge mChallenge;
    std::map<uint8_t, NASStream> mStreams;
    NASFirmwareScript mFirmwareScript;
    std::vector<ScriptedFault<NASFault>> mFaults;
    std::vector<NASMessage> mMessages;
    std::vector<NASFirmwareUpload> mUploads;
    std::vector<std::string> mAnswers;
    std::vector<std::string> mProtocolErrors;
};

}  // namespace sim
