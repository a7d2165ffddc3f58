// The unit's end of the NAS command link (see SimNASUnit.h for what it
// answers).
#include "sim/SimNASUnit.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "shared/UCrypto.h"
#include "shared/UTrace.h"
#include "sim/detail/SimBytes.h"

namespace sim {

namespace {

// The eight tag bytes that every command-link header starts with. They are compared with memcmp
// over sizeof kTag, so no terminating NUL is involved.
const char kTag[8] = {'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M'};
constexpr size_t kHeaderSize = 16;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kTypeESA = 3;
constexpr uint8_t kTypeSled = 4;
constexpr uint8_t kTypeLogin = 7;
constexpr uint8_t kTypeHeartbeat = 8;
constexpr uint8_t kTypePing = 9;
constexpr uint8_t kTypeTMCmd = 10;
constexpr uint8_t kTypeChallengeResponse = 0x84;
constexpr uint8_t kTypePingReply = 0x89;
constexpr uint8_t kCodeFirmware = 3;
constexpr uint8_t kCodeDiagnostics = 9;
constexpr uint8_t kCodeSyncLog = 51;
constexpr uint8_t kSledAuthenticate = 16;
constexpr uint8_t kStatusChallenge = 8;
constexpr uint8_t kStatusChunk = 1;
// One code byte plus the 200-byte id field. ServeOne answers a shorter ESA payload with status 4
// instead of parsing it.
constexpr size_t kESABody = 201;
constexpr size_t kLoginPayload = 220;
// 201 + 8 = 209: the ESA body followed by the 64-bit announced image size. Only a payload of
// exactly this size takes the firmware path.
constexpr size_t kFirmwareCommand = kESABody + 8;
// 64 MiB (67108864 bytes). A transfer header that announces more closes the connection before any
// image byte is read.
constexpr uint64_t kMaxImage = 64u * 1024 * 1024;
// Passed as the send timeout of every write that SendBytes makes.
constexpr int kSendSeconds = 5;

// Puts the tag in bytes 0-7, then type, version and status in bytes 8-10, and the payload length
// from byte 12; byte 11 is not written here.
std::vector<uint8_t> Header(uint8_t type, uint8_t status, uint32_t length)
{
    Bytes header(kHeaderSize);
    header.PutBytes(0, reinterpret_cast<const uint8_t*>(kTag), sizeof kTag);
    header.Put8(8, type);
    header.Put8(9, kVersion);
    header.Put8(10, status);
    header.Put32(12, length);
    return header.Take();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and scripts

uint32_t NASMessage::Length() const { return Get32(mHeader.data() + 12); }

// Only a payload holding the whole 201-byte body has an id field. Anything shorter gives an empty
// string instead of reading past the payload.
std::string NASMessage::UnitID() const
{
    if (mPayload.size() < kESABody)
        return std::string();
    return GetText(mPayload.data() + 1, kESABody - 1);
}

std::vector<uint8_t> NASMessage::Data() const
{
    // ESA data starts after the 201-byte body and sled data after the code byte; any other type
    // returns its whole payload. A payload no longer than that offset, such as a sled command of
    // only its code, yields no data.
    const size_t body = Type() == kTypeESA ? kESABody : Type() == kTypeSled ? 1 : 0;
    if (mPayload.size() <= body)
        return {};
    return std::vector<uint8_t>(mPayload.begin() + static_cast<long>(body), mPayload.end());
}

std::vector<uint8_t> NASMessage::Bytes() const
{
    std::vector<uint8_t> bytes(mHeader.begin(), mHeader.end());
    bytes.insert(bytes.end(), mPayload.begin(), mPayload.end());
    return bytes;
}

std::string NASMessage::Text() const { return GetText(mPayload.data(), mPayload.size()); }

NASReply NASReply::Text(uint8_t status, const std::string& text)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return NASReply{status, std::move(payload)};
}

NASMatch NASMatch::Type(uint8_t type)
{
    NASMatch match;
    match.mType = type;
    return match;
}

NASMatch NASMatch::ESACommand(uint8_t code)
{
    NASMatch match;
    match.mType = kTypeESA;
    match.mCode = code;
    return match;
}

NASMatch NASMatch::SledCommand(uint8_t code)
{
    NASMatch match;
    match.mType = kTypeSled;
    match.mCode = code;
    return match;
}

// An unset type or code matches anything. A code test also needs a payload, because Code() reports
// 0 for an empty payload and would otherwise match a code-0 selector.
bool NASMatch::Matches(const NASMessage& message) const
{
    if (mType && *mType != message.Type())
        return false;
    if (mCode && (message.mPayload.empty() || *mCode != message.Code()))
        return false;
    return true;
}

// Each factory keeps the member defaults mSkip 0 and mTimes 1, so the fault hits the first
// matching message once unless Skip or Times change that.
NASFault NASFault::Delay(const NASMatch& match, uint32_t milliseconds)
{
    NASFault fault;
    fault.mKind = kDelay;
    fault.mMatch = match;
    fault.mMilliseconds = milliseconds;
    return fault;
}

NASFault NASFault::NoReply(const NASMatch& match)
{
    NASFault fault;
    fault.mKind = kNoReply;
    fault.mMatch = match;
    return fault;
}

NASFault NASFault::Close(const NASMatch& match)
{
    NASFault fault;
    fault.mKind = kClose;
    fault.mMatch = match;
    return fault;
}

NASFault NASFault::HeaderByte(const NASMatch& match, uint8_t offset, uint8_t value)
{
    NASFault fault;
    fault.mKind = kHeaderByte;
    fault.mMatch = match;
    fault.mOffset = offset;
    fault.mValue = value;
    return fault;
}

NASFault NASFault::ShortReply(const NASMatch& match, uint32_t bytes)
{
    NASFault fault;
    fault.mKind = kShortReply;
    fault.mMatch = match;
    fault.mBytes = bytes;
    return fault;
}

NASFault NASFault::Length(const NASMatch& match, uint32_t length)
{
    NASFault fault;
    fault.mKind = kLength;
    fault.mMatch = match;
    fault.mLength = length;
    return fault;
}

// What one connection remembers between messages.
struct SimNASUnit::Connection {
    // Set by sled command 16 and cleared by the next challenge response on the same connection, so
    // each challenge can be answered once.
    std::optional<std::array<uint8_t, kChallengeSize>> mChallenge;
};

struct SimNASUnit::Applied {
    // Empty when no scripted fault claimed the message.
    std::optional<NASFault> mFault;
};

// Both servers hand each accepted connection and its index to a member handler, and the status
// document starts from the unit id.
SimNASUnit::SimNASUnit(std::string unitID)
    : mUnitID(std::move(unitID)),
      mServer(LoopbackServer::Names{"sim::SimNASUnit", "tSimNASUnit", "tSimNASConnection", 1},
              [this](NetSocket& socket, unsigned index) { Serve(socket, index); }),
      mNotifyServer(LoopbackServer::Names{"sim::SimNASUnit notify", "tSimNASNotify", "tSimNASNotifyConnection", 1},
                    [this](NetSocket& socket, unsigned index) { ServeNotify(socket, index); }),
      mDiscovery("tSimNASDiscovery", [this] { return CallBackMessage(); }),
      mSharesConfig(DefaultSharesConfig()),
      mAdminConfig(DefaultAdminConfig()),
      mStatus(mUnitID)
{
}

// Stopping here ends the serving threads before the members that their handlers use are destroyed.
SimNASUnit::~SimNASUnit() { Stop(); }

// If the notify port cannot start, the command port is stopped again, so a false return leaves
// neither port listening.
bool SimNASUnit::Start(uint32_t address, uint16_t port, uint16_t notifyPort)
{
    if (!mServer.Start(address, port))
        return false;
    if (!mNotifyServer.Start(address, notifyPort)) {
        mServer.Stop();
        return false;
    }
    return true;
}

bool SimNASUnit::StartDiscovery(uint16_t port) { return mDiscovery.Start(Address(), port); }

// Waking mRecorded lets any WaitFor caller re-check its count at once instead of sleeping out its
// time.
void SimNASUnit::Stop()
{
    mDiscovery.Stop();
    mNotifyServer.Stop();
    mServer.Stop();
    mRecorded.notify_all();
}

void SimNASUnit::DropConnections()
{
    mServer.DropConnections();
    mNotifyServer.DropConnections();
}

// ---------------------------------------------------------------------------
// Scripts and records

void SimNASUnit::SetLoginReply(uint8_t type, uint8_t status)
{
    std::lock_guard<std::mutex> lock(mLock);
    mLoginType = type;
    mLoginStatus = status;
}

void SimNASUnit::SetPingAnswered(bool answered)
{
    std::lock_guard<std::mutex> lock(mLock);
    mPingAnswered = answered;
}

// Keyed by the (type, code) pair; a later call for the same pair replaces the earlier reply.
void SimNASUnit::SetReply(uint8_t type, uint8_t code, NASReply reply)
{
    std::lock_guard<std::mutex> lock(mLock);
    mReplies[{type, code}] = std::move(reply);
}

void SimNASUnit::SetTMCmdReply(NASReply reply)
{
    std::lock_guard<std::mutex> lock(mLock);
    mTMCmdReply = std::move(reply);
}

void SimNASUnit::SetCommandAnswer(int commandID, const std::string& parameter, const NASCommandAnswer& answer)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCommandAnswers[{commandID, parameter}] = answer;
}

void SimNASUnit::SetChallenge(NASChallenge challenge)
{
    std::lock_guard<std::mutex> lock(mLock);
    mChallenge = std::move(challenge);
}

void SimNASUnit::SetStream(uint8_t code, NASStream stream)
{
    std::lock_guard<std::mutex> lock(mLock);
    mStreams[code] = std::move(stream);
}

void SimNASUnit::SetFirmware(NASFirmwareScript script)
{
    std::lock_guard<std::mutex> lock(mLock);
    mFirmwareScript = script;
}

// Faults are kept in the order added, and TakeFault tries them in that order, so where two faults
// match, the one added first is tried first.
void SimNASUnit::AddFault(const NASFault& fault)
{
    std::lock_guard<std::mutex> lock(mLock);
    mFaults.push_back(ScriptedFault<NASFault>{fault});
}

void SimNASUnit::ClearFaults()
{
    std::lock_guard<std::mutex> lock(mLock);
    mFaults.clear();
}

std::vector<NASMessage> SimNASUnit::Messages() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mMessages;
}

std::vector<NASMessage> SimNASUnit::Messages(const NASMatch& match) const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<NASMessage> selected;
    for (const NASMessage& message : mMessages)
        if (match.Matches(message))
            selected.push_back(message);
    return selected;
}

size_t SimNASUnit::Count(const NASMatch& match) const
{
    std::lock_guard<std::mutex> lock(mLock);
    return static_cast<size_t>(std::count_if(mMessages.begin(), mMessages.end(),
                                             [&](const NASMessage& message) { return match.Matches(message); }));
}

// The predicate recounts every recorded message on each wake. It returns true at once when enough
// are already recorded, which is always so for a count of 0, and false if the time runs out first.
bool SimNASUnit::WaitFor(const NASMatch& match, size_t count, unsigned milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return static_cast<size_t>(std::count_if(mMessages.begin(), mMessages.end(), [&](const NASMessage& message) {
                   return match.Matches(message);
               })) >= count;
    });
}

std::vector<NASFirmwareUpload> SimNASUnit::FirmwareUploads() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mUploads;
}

std::vector<std::string> SimNASUnit::ChallengeAnswers() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mAnswers;
}

std::vector<std::string> SimNASUnit::ProtocolErrors() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mProtocolErrors;
}

// Clears only records; replies, faults, challenge, stream and firmware scripts stay in force.
void SimNASUnit::ClearRecords()
{
    std::lock_guard<std::mutex> lock(mLock);
    mMessages.clear();
    mUploads.clear();
    mAnswers.clear();
    mProtocolErrors.clear();
    mNotifySent.clear();
    mNotifyReceived.clear();
    mDiscovery.ClearRecords();
}

// The lock is released before notify_all, so the woken WaitFor callers can take it at once.
void SimNASUnit::Record(const NASMessage& message)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mMessages.push_back(message);
    }
    mRecorded.notify_all();
}

// Traced before locking. The caller decides whether the connection goes on.
void SimNASUnit::NoteProtocolError(const std::string& text)
{
    UTrace::TraceError("SimNASUnit - %s", text.c_str());
    std::lock_guard<std::mutex> lock(mLock);
    mProtocolErrors.push_back(text);
}

// Checks the faults in the order added and returns a copy of the first one whose Take accepts the
// message; later faults are not asked.
SimNASUnit::Applied SimNASUnit::TakeFault(const NASMessage& message)
{
    std::lock_guard<std::mutex> lock(mLock);
    for (ScriptedFault<NASFault>& scripted : mFaults)
        if (scripted.Take(message))
            return Applied{scripted.mFault};
    return Applied{};
}

// Polls every 10 ms so that stopping either server ends the wait early; a 25 ms pause takes about
// three sleeps.
void SimNASUnit::Pause(uint32_t milliseconds) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!mServer.Stopping() && !mNotifyServer.Stopping() && std::chrono::steady_clock::now() < end)
        UThread::Sleep(10);
}

// ---------------------------------------------------------------------------
// Serving a connection

bool SimNASUnit::SendBytes(NetSocket& socket, const std::vector<uint8_t>& bytes)
{
    // An empty buffer, as a ShortReply fault of 0 bytes leaves, counts as sent without a write.
    if (bytes.empty())
        return true;
    int error = 0;
    // A write shorter than the buffer gives false, which makes the callers close the connection.
    return socket.Send(bytes.data(), bytes.size(), false, kSendSeconds, &error) == bytes.size();
}

bool SimNASUnit::Answer(NetSocket& socket, const NASMessage& request, uint8_t type, uint8_t status,
                        const std::vector<uint8_t>& payload)
{
    // The whole answer is built first so that every fault kind can edit the finished bytes.
    std::vector<uint8_t> bytes = Header(type, status, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The fault is matched against the request, not the answer, so a NASMatch names the message
    // being answered.
    const Applied applied = TakeFault(request);
    if (applied.mFault) {
        const NASFault& fault = *applied.mFault;
        switch (fault.mKind) {
        case NASFault::kDelay:
            Pause(fault.mMilliseconds);
            break;
        case NASFault::kNoReply:
            // Nothing is written, but true keeps the connection open for the next message.
            return true;
        case NASFault::kClose:
            return false;
        case NASFault::kHeaderByte:
            // Offsets past the 16-byte header are ignored, and the answer goes out unchanged.
            if (fault.mOffset < kHeaderSize)
                bytes[fault.mOffset] = fault.mValue;
            break;
        case NASFault::kShortReply:
            // Cuts the answer to at most mBytes; a larger value sends it whole.
            bytes.resize(std::min<size_t>(bytes.size(), fault.mBytes));
            break;
        case NASFault::kLength:
            // Drops the payload and writes the length big-endian into bytes 12-15: a length of
            // 0x0102 becomes 00 00 01 02, with byte 12 taking the top eight bits.
            bytes.resize(kHeaderSize);
            for (int i = 0; i < 4; ++i)
                bytes[12 + i] = static_cast<uint8_t>(fault.mLength >> (24 - 8 * i));
            break;
        }
    }
    // One write: a unit's answer arrives whole.
    return SendBytes(socket, bytes);
}

bool SimNASUnit::ReadMessage(NetSocket& socket, unsigned index, NASMessage& message)
{
    message.mConnection = index;
    int error = 0;
    // A read of fewer than the 16 header bytes ends Serve's loop without noting a protocol error.
    if (socket.Recv(message.mHeader.data(), kHeaderSize, true, 0, &error) != kHeaderSize)
        return false;  // the host closed the link
    // A wrong tag closes the connection, since nothing after it can be framed. A wrong version or
    // reserved byte is only noted, and the message is still read.
    if (std::memcmp(message.mHeader.data(), kTag, sizeof kTag) != 0) {
        NoteProtocolError("a message header without the tag");
        return false;
    }
    if (message.Version() != kVersion)
        NoteProtocolError("message header version " + std::to_string(message.Version()));
    if (message.mHeader[11] != 0)
        NoteProtocolError("message header reserved byte " + std::to_string(message.mHeader[11]));
    const uint32_t length = message.Length();
    // Checked before the resize, so an announced length above 16 MiB never allocates and the
    // connection closes.
    if (length > kMaxPayload) {
        NoteProtocolError("a message announcing " + std::to_string(length) + " bytes");
        return false;
    }
    message.mPayload.resize(length);
    // A zero length reads nothing; a payload cut short closes the connection.
    if (length && socket.Recv(message.mPayload.data(), length, true, 0, &error) != length)
        return false;
    return true;
}

void SimNASUnit::Serve(NetSocket& socket, unsigned index)
{
    // Lives as long as the connection and carries a challenge from sled command 16 to the 0x84
    // response that follows.
    Connection state;
    while (!mServer.Stopping() && ServeOne(socket, index, state)) {
    }
}

bool SimNASUnit::ServeOne(NetSocket& socket, unsigned index, Connection& state)
{
    NASMessage message;
    if (!ReadMessage(socket, index, message))
        return false;
    // Recorded before it is answered, so WaitFor and Messages see it even when a fault suppresses
    // or breaks the answer.
    Record(message);

    switch (message.Type()) {
    case kTypeLogin: {
        // A login of the wrong size is noted but still answered with the scripted type and status.
        if (message.Length() != kLoginPayload)
            NoteProtocolError("a login of " + std::to_string(message.Length()) + " bytes");
        uint8_t type = 0;
        uint8_t status = 0;
        {
            std::lock_guard<std::mutex> lock(mLock);
            type = mLoginType;
            status = mLoginStatus;
        }
        return Answer(socket, message, type, status, {});
    }
    case kTypeHeartbeat: {
        if (message.Length() != 0)
            NoteProtocolError("a heartbeat with a payload");
        // No answer; a scripted closure or delay still applies.
        const Applied applied = TakeFault(message);
        // The fault is consumed even though no answer exists. Only kClose and kDelay have an
        // effect here; other kinds are spent without one.
        if (applied.mFault && applied.mFault->mKind == NASFault::kClose)
            return false;
        if (applied.mFault && applied.mFault->mKind == NASFault::kDelay)
            Pause(applied.mFault->mMilliseconds);
        return true;
    }
    case kTypePing: {
        bool answered = true;
        {
            std::lock_guard<std::mutex> lock(mLock);
            answered = mPingAnswered;
        }
        // An unanswered ping takes no fault, so a fault aimed at pings waits for one that is
        // answered.
        if (!answered)
            return true;
        return Answer(socket, message, kTypePingReply, 0, {});
    }
    case kTypeESA: {
        if (message.mPayload.size() < kESABody) {
            NoteProtocolError("an ESA command of " + std::to_string(message.mPayload.size()) + " bytes");
            // A short ESA command gets status 4 with no payload, and the connection stays open.
            return Answer(socket, message, kTypeESA, 4, {});
        }
        if (message.mPayload[kESABody - 1] != 0)
            NoteProtocolError("an ESA command whose id field is not NUL-terminated");
        // A code-3 command of any size other than 209 bytes falls through to CommandReply.
        if (message.Code() == kCodeFirmware && message.mPayload.size() == kFirmwareCommand)
            return Firmware(socket, index, message);
        // Codes 9 and 51 stream only when a stream is scripted for them; otherwise they get the
        // ordinary reply.
        if (message.Code() == kCodeDiagnostics || message.Code() == kCodeSyncLog) {
            std::optional<NASStream> stream;
            {
                std::lock_guard<std::mutex> lock(mLock);
                auto found = mStreams.find(message.Code());
                if (found != mStreams.end())
                    stream = found->second;
            }
            if (stream)
                return Stream(socket, message, *stream);
        }
        return CommandReply(socket, message);
    }
    case kTypeSled:
        // An empty sled payload has no code to act on, so it gets status 4 and the connection
        // stays open.
        if (message.mPayload.empty()) {
            NoteProtocolError("a sled command without its code");
            return Answer(socket, message, kTypeSled, 4, {});
        }
        if (message.Code() == kSledAuthenticate)
            return Challenge(socket, message, state);
        return CommandReply(socket, message);
    case kTypeTMCmd:
        return TMCmd(socket, message);
    case kTypeChallengeResponse:
        return ChallengeResponse(socket, message, state);
    default:
        // Unknown types get no answer, and the connection stays open.
        NoteProtocolError("unknown message type " + std::to_string(message.Type()));
        return true;
    }
}

bool SimNASUnit::CommandReply(NetSocket& socket, const NASMessage& request)
{
    // A default reply has status 0 and no payload; an unscripted command that is not a
    // configuration read gets this.
    NASReply reply;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // A scripted reply for the pair wins over the built-in configuration documents.
        auto found = mReplies.find({request.Type(), request.Code()});
        if (found != mReplies.end()) {
            reply = found->second;
        } else if (request.Type() == kTypeESA) {
            // First-generation units read their configuration by id.
            switch (request.Code()) {
            case kConfigNetwork:
                // Called with mLock already held.
                reply = NASReply::Text(0, NetworkConfigLocked());
                break;
            case kConfigShares:
                reply = NASReply::Text(0, mSharesConfig);
                break;
            case kConfigAdmin:
                reply = NASReply::Text(0, mAdminConfig);
                break;
            default:
                break;
            }
        }
    }
    return Answer(socket, request, request.Type(), reply.mStatus, reply.mPayload);
}

bool SimNASUnit::TMCmd(NetSocket& socket, const NASMessage& request)
{
    if (request.mPayload.empty() || request.mPayload.back() != 0)
        NoteProtocolError("a TMCmd text without its NUL");
    std::optional<NASReply> fixed;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Copied under the lock, so a concurrent SetTMCmdReply cannot change it while it is being
        // sent.
        fixed = mTMCmdReply;
    }
    if (fixed)
        return Answer(socket, request, kTypeTMCmd, fixed->mStatus, fixed->mPayload);
    uint8_t status = 0;
    // NASReply::Text only adds the NUL here. The header's status comes from AnswerRecord, not from
    // the 0 given to Text.
    const NASReply reply = NASReply::Text(0, AnswerRecord(request.Text(), status));
    return Answer(socket, request, kTypeTMCmd, status, reply.mPayload);
}

bool SimNASUnit::Challenge(NetSocket& socket, const NASMessage& request, Connection& state)
{
    NASChallenge script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        script = mChallenge;
    }
    // The bytes that are not scripted are filled with 0xA0 + 7 * i modulo 256; byte 5, for
    // example, is 0xC3.
    std::array<uint8_t, kChallengeSize> challenge{};
    for (size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<uint8_t>(0xA0 + i * 7);
    challenge[0] = script.mVersion;
    challenge[1] = script.mType;
    // The seven key bytes take positions 2 to 8, which the type-1 key later reuses.
    std::copy(script.mKeyBytes.begin(), script.mKeyBytes.end(), challenge.begin() + 2);
    // The full 130 bytes are kept whatever length is announced, so the response check uses the
    // real key bytes.
    state.mChallenge = challenge;

    std::vector<uint8_t> payload(challenge.begin(), challenge.end());
    // The announced length trims or pads what is sent: 140 adds ten 0x5A bytes, and 100 sends only
    // the first 100 challenge bytes.
    payload.resize(script.mAnnounced, 0x5A);
    return Answer(socket, request, kTypeSled, kStatusChallenge, payload);
}

bool SimNASUnit::ChallengeResponse(NetSocket& socket, const NASMessage& request, Connection& state)
{
    // With no earlier challenge on this connection, nothing is answered and the connection stays
    // open.
    if (!state.mChallenge) {
        NoteProtocolError("a challenge response without a challenge");
        return true;
    }
    const std::array<uint8_t, kChallengeSize> challenge = *state.mChallenge;
    // Reset before checking, so a second response needs a new challenge.
    state.mChallenge.reset();
    if (request.Status() != 1)
        NoteProtocolError("a challenge response with status " + std::to_string(request.Status()));

    NASChallenge script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        script = mChallenge;
    }
    const std::vector<uint8_t>& body = request.mPayload;
    std::string answer;
    // Version 2 and above expect an empty body and record an empty answer; a challenge type other
    // than 0 or 1 also leaves the answer empty.
    if (challenge[0] >= 2) {
        if (!body.empty())
            NoteProtocolError("a response to a challenge of version 2 with a body");
    } else if (challenge[1] == 0) {
        if (body.empty() || body.back() != 0)
            NoteProtocolError("a clear response without its NUL");
        answer = GetText(body.data(), body.size());
    } else if (challenge[1] == 1) {
        // Mark byte, big-endian length of the text with its NUL, the Base64
        // text and the NUL.
        if (body.size() < 6 || Get32(body.data() + 1) != body.size() - 5 || body.back() != 0) {
            NoteProtocolError("a malformed encrypted response");
        } else {
            uint8_t key[16] = {};
            // Key bytes 0-8 come from unit id characters 3 to 11, and a shorter id leaves the rest
            // zero; bytes 9-15 are challenge bytes 2-8.
            for (size_t i = 0; i < 9 && 3 + i < mUnitID.size(); ++i)
                key[i] = static_cast<uint8_t>(mUnitID[3 + i]);
            std::memcpy(key + 9, challenge.data() + 2, 7);
            // Skips the mark and the length (5 bytes) and drops the trailing NUL, hence size - 6.
            const std::string encoded(reinterpret_cast<const char*>(body.data()) + 5, body.size() - 6);
            if (!UCrypto::DecodeAndDecrypt(encoded, key, sizeof key, answer))
                NoteProtocolError("an encrypted response that does not decrypt");
        }
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Every response is recorded, even an empty one or one that does not decrypt.
        mAnswers.push_back(answer);
    }
    // A scripted result overrides the comparison. Otherwise the result is 0 for an exact match
    // with mExpected and 1 for anything else.
    const uint32_t result = script.mResult ? *script.mResult : (answer == script.mExpected ? 0u : 1u);
    Bytes payload(4);
    payload.Put32(0, result);
    return Answer(socket, request, kTypeChallengeResponse, script.mResultStatus,
                  script.mResultPayload ? *script.mResultPayload : payload.Take());
}

bool SimNASUnit::Firmware(NetSocket& socket, unsigned index, const NASMessage& request)
{
    NASFirmwareScript script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        script = mFirmwareScript;
    }
    NASFirmwareUpload upload;
    upload.mUnitID = request.UnitID();
    // The 8 bytes right after the 201-byte body; ServeOne routes here only when they are present.
    upload.mAnnouncedSize = Get64(request.mPayload.data() + kESABody);
    // Pushes a copy of the upload as it stands, so each exit records how far the transfer got.
    // Every path calls it once.
    auto keep = [&] {
        std::lock_guard<std::mutex> lock(mLock);
        mUploads.push_back(upload);
    };

    // The ready answer goes through the request's fault; a close fault ends the upload with only
    // the command recorded.
    if (!Answer(socket, request, kTypeESA, script.mReadyStatus, {})) {
        keep();
        return false;
    }
    // A ready status other than 1 refuses the upload and keeps the connection for the next
    // message.
    if (script.mReadyStatus != 1) {
        keep();
        return true;
    }
    NASMessage transfer;
    transfer.mConnection = index;
    int error = 0;
    if (socket.Recv(transfer.mHeader.data(), kHeaderSize, true, 0, &error) != kHeaderSize) {
        keep();
        return false;
    }
    // Recorded as a header-only message; the image goes into the upload record instead.
    Record(transfer);
    upload.mTransferType = transfer.Type();
    upload.mTransferLength = transfer.Length();
    // Checked after recording, so a bad header still shows in Messages and FirmwareUploads.
    if (std::memcmp(transfer.mHeader.data(), kTag, sizeof kTag) != 0 || transfer.Length() > kMaxImage) {
        NoteProtocolError("a bad firmware transfer header");
        keep();
        return false;
    }
    // A mismatch is only noted; the header's length decides how much is read.
    if (transfer.Length() != upload.mAnnouncedSize)
        NoteProtocolError("a firmware transfer length other than the announced size");

    upload.mImage.reserve(transfer.Length());
    uint8_t piece[65536];
    while (upload.mImage.size() < transfer.Length()) {
        // With 100000 bytes announced and a close after 70000, the reads take 65536 and then 4464
        // bytes, and the next pass closes.
        if (script.mCloseAfterBytes && upload.mImage.size() >= *script.mCloseAfterBytes) {
            keep();
            return false;
        }
        uint64_t want = std::min<uint64_t>(sizeof piece, transfer.Length() - upload.mImage.size());
        if (script.mCloseAfterBytes)
            want = std::min<uint64_t>(want, *script.mCloseAfterBytes - upload.mImage.size());
        // A return of zero ends the upload as incomplete and closes the connection.
        const uint64_t got = socket.Recv(piece, want, false, 0, &error);
        if (got == 0) {
            keep();
            return false;
        }
        upload.mImage.insert(upload.mImage.end(), piece, piece + got);
    }
    upload.mComplete = true;
    keep();
    // The final header is sent directly, so no fault reaches it.
    return SendBytes(socket, Header(kTypeESA, script.mFinalStatus, 0));
}

bool SimNASUnit::Stream(NetSocket& socket, const NASMessage& request, const NASStream& stream)
{
    // Only close, no-reply and delay have an effect here; other kinds are consumed and the stream
    // goes out unchanged.
    const Applied applied = TakeFault(request);
    if (applied.mFault) {
        if (applied.mFault->mKind == NASFault::kClose)
            return false;
        if (applied.mFault->mKind == NASFault::kNoReply)
            return true;
        if (applied.mFault->mKind == NASFault::kDelay)
            Pause(applied.mFault->mMilliseconds);
    }
    for (const std::vector<uint8_t>& chunk : stream.mChunks) {
        // Each chunk goes out as its own frame with status 1.
        std::vector<uint8_t> bytes = Header(kTypeESA, kStatusChunk, static_cast<uint32_t>(chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        if (!SendBytes(socket, bytes))
            return false;
    }
    // Closing after the chunks leaves out the end header.
    if (stream.mCloseAfterChunks)
        return false;
    return SendBytes(socket, Header(kTypeESA, stream.mEndStatus, 0));
}

}  // namespace sim
