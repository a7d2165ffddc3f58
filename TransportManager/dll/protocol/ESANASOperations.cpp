// The NAS operations: each is an ESA or sled command on the session's link
// with a rule that turns the exchange, the reply's status and its payload
// into the result; two of them are streams (the firmware upload and the
// download of diagnostics and folder-sync logs).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TransportManager/dll/protocol/ESANASSession.h"
#include "TransportManager/dll/protocol/Firmware.h"
#include "TransportManager/dll/protocol/SessionPeers.h"
#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

using TransportManagerCommon::htonll;
using TransportManagerCommon::htonlx;
using TransportManagerCommon::htonsx;
using TransportManagerCommon::ntohlx;
using TransportManagerCommon::ntohsx;

namespace {

// Status of the answer to the install command that lets the image follow. Any other status, or a
// header without the link tag, ends the install before any image byte is sent.
constexpr uint8_t kReadyForImage = 1;
// Statuses of the download answers. 1 announces a chunk of the file and 0 ends the stream. Any
// other status ends it as a failure once its announced payload has been read off.
constexpr uint8_t kStreamChunk = 1;
constexpr uint8_t kStreamEnd = 0;
// A unit that keeps sending empty chunks would keep a download going for
// ever; this many in a row end it.
constexpr unsigned kMaxEmptyChunks = 1024;
// Feature bit of "MNASFeatureTable": the unit answers a test e-mail with text.
constexpr uint64_t kFeatureTextTestEmailReply = 0x4;

// Bytes of a payload up to its first NUL or its end.
std::string PayloadText(const Buffer& payload)
{
    // strnlen bounds the text by mSize, so a payload with no NUL is taken whole. For example, a
    // 6-byte payload "ok\0xyz" gives "ok", and a 0-byte payload gives "" without reading anything.
    const char* text = reinterpret_cast<const char*>(payload.get());
    return std::string(text, strnlen(text, payload.mSize));
}

// A text and its NUL in a zero-filled buffer.
std::unique_ptr<Buffer> TextBuffer(const std::string& text)
{
    // Returns nullptr when allocation fails, and every caller turns that into a failure before any
    // exchange. An empty text gives a one-byte buffer that holds only the NUL.
    auto buffer = std::make_unique<Buffer>();
    if (!buffer->allocate(static_cast<unsigned>(text.size() + 1)))
        return nullptr;
    std::memset(buffer->get(), 0, buffer->mSize);
    std::memcpy(buffer->get(), text.data(), text.size());
    return buffer;
}

// Zero-filled, so any byte a caller does not write goes out as zero.
std::unique_ptr<Buffer> BytesBuffer(unsigned size)
{
    auto buffer = std::make_unique<Buffer>();
    if (!buffer->allocate(size))
        return nullptr;
    std::memset(buffer->get(), 0, size);
    return buffer;
}

// The payload as a new NUL-terminated array for callers that take it over.
void CopyPayload(const Buffer* payload, std::unique_ptr<char[]>& data, uint32_t& length)
{
    // With no payload or an empty one, data and length keep whatever the caller had in them. The
    // extra NUL lets the copy be read as a C string, and length counts only the payload bytes, not
    // the NUL.
    if (!payload || payload->mSize == 0)
        return;
    data = std::make_unique<char[]>(payload->mSize + 1);
    std::memcpy(data.get(), payload->get(), payload->mSize);
    data[payload->mSize] = 0;
    length = payload->mSize;
}

}  // namespace

// ---------------------------------------------------------------------------
// Simple commands and their result rules

TWXError ESANASSession::ApplyRule(Rule rule, const TWXError& exchange, uint8_t status, const Buffer* payload)
{
    // A failed exchange gives -1 under kR2 and kTWXFailed under every other rule. kR1 and kR2 need
    // status 0. kR3 needs status 0 and either no payload or a first byte of 1, so status 0 with a
    // first byte of 0 fails. kR4 ignores the status and needs at least 8 payload bytes. kR5 needs
    // status 0 and a non-empty payload.
    const uint32_t size = payload ? payload->mSize : 0;
    if (!exchange.IsSuccess())
        return rule == Rule::kR2 ? TWXError(-1) : TWXError(kTWXFailed);
    switch (rule) {
    case Rule::kR1:
    case Rule::kR2:
        return TWXError(status == 0 ? kTWXSuccess : kTWXFailed);
    case Rule::kR3:
        return TWXError(status == 0 && (size == 0 || payload->get()[0] == 1) ? kTWXSuccess : kTWXFailed);
    case Rule::kR4:
        return TWXError(size >= 8 ? kTWXSuccess : kTWXFailed);
    case Rule::kR5:
        return TWXError(status == 0 && size > 0 ? kTWXSuccess : kTWXFailed);
    }
    // Reached only for a Rule value outside the cases of the switch.
    return TWXError(kTWXFailed);
}

TWXError ESANASSession::RunESACommand(uint8_t code, Rule rule, const Buffer* data, std::unique_ptr<Buffer>* reply)
{
    // Preset, so that an exchange that does not complete never reads as 0.
    uint8_t status = 255;
    std::unique_ptr<Buffer> payload;
    // The ESA body carries the session's own id, narrowed. On a failed exchange sendCommand leaves
    // payload empty.
    const TWXError exchange = sendCommand(kNetTMESACommand, code, toNarrowString(mID), status, data, &payload);
    const TWXError result = ApplyRule(rule, exchange, status, payload.get());
    // The payload is handed over even when the rule gives failure, so callers can read the reply
    // of a nonzero status.
    if (reply)
        *reply = std::move(payload);
    return result;
}

TWXError ESANASSession::RunTextCommand(uint8_t code, Rule rule, const std::string& text,
                                       std::unique_ptr<Buffer>* reply)
{
    // The text goes out with its NUL. A failed allocation is reported the way a failed exchange
    // would be under the same rule.
    std::unique_ptr<Buffer> data = TextBuffer(text);
    if (!data)
        return rule == Rule::kR2 ? TWXError(-1) : TWXError(kTWXFailed);
    return RunESACommand(code, rule, data.get(), reply);
}

// Under kR1 the result is success only when the exchange completes and the unit answers status 0.
TWXError ESANASSession::formatESA() { return RunESACommand(kESAFormat, Rule::kR1); }

TWXError ESANASSession::identifyESA() { return RunESACommand(kESAIdentify, Rule::kR1); }

// The overload that takes a value sends nothing and reports kTWXNotImplemented, as setDemoMode
// does.
TWXError ESANASSession::identifyESA(uint32_t) { return TWXError(kTWXNotImplemented); }

TWXError ESANASSession::setDemoMode(uint32_t) { return TWXError(kTWXNotImplemented); }

TWXError ESANASSession::standby() { return RunESACommand(kESAStandby, Rule::kR1); }
TWXError ESANASSession::shutdown() { return RunESACommand(kESAShutdown, Rule::kR1); }
TWXError ESANASSession::restart() { return RunESACommand(kESARestart, Rule::kR1); }
TWXError ESANASSession::forceUpdate() { return RunESACommand(kESAForceUpdate, Rule::kR1); }
TWXError ESANASSession::repairFS() { return RunESACommand(kESARepairFS, Rule::kR1); }
TWXError ESANASSession::forceRepairFS() { return RunESACommand(kESAForceRepairFS, Rule::kR1); }
// These two use kR2, so a broken exchange gives -1 while a refused command gives kTWXFailed, and
// callers can tell the two apart.
TWXError ESANASSession::syncShareNow() { return RunESACommand(kESASyncShareNow, Rule::kR2); }
TWXError ESANASSession::stopSync() { return RunESACommand(kESAStopSync, Rule::kR2); }

// The payload is a 2-byte length in network order followed by the bytes. For example, length 3
// gives 5 bytes: 00 03 b0 b1 b2. Length 0 sends only 00 00, and a nonzero length with null bytes
// is refused before any exchange.
TWXError ESANASSession::setFlashConfig(uint16_t length, const uint8_t* bytes)
{
    if (length && !bytes)
        return TWXError(kTWXInvalidArgument);
    std::unique_ptr<Buffer> data = BytesBuffer(2u + length);
    if (!data)
        return TWXError(kTWXFailed);
    htonsx(length, data->get());
    if (length)
        std::memcpy(data->get() + 2, bytes, length);
    return RunESACommand(kESASetFlashConfig, Rule::kR1, data.get());
}

// The payload is a 4-byte length in network order followed by the command. The reply is appended
// to what reply already holds rather than replacing it, and it is appended even when the status is
// nonzero.
TWXError ESANASSession::runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply)
{
    if (!command || length == 0)
        return TWXError(kTWXInvalidArgument);
    std::unique_ptr<Buffer> data = BytesBuffer(4u + length);
    if (!data)
        return TWXError(kTWXFailed);
    htonlx(length, data->get());
    std::memcpy(data->get() + 4, command, length);
    std::unique_ptr<Buffer> payload;
    const TWXError result = RunESACommand(kESARunCommand, Rule::kR1, data.get(), &payload);
    if (payload)
        reply.append(*payload);
    return result;
}

TWXError ESANASSession::setDimLevel(uint16_t level)
{
    // The level goes out as 2 bytes in network order.
    std::unique_ptr<Buffer> data = BytesBuffer(2);
    if (!data)
        return TWXError(kTWXFailed);
    htonsx(level, data->get());
    return RunESACommand(kESASetDimLevel, Rule::kR1, data.get());
}

TWXError ESANASSession::getDimLevel(uint16_t& level)
{
    std::unique_ptr<Buffer> payload;
    const TWXError result = RunESACommand(kESAGetDimLevel, Rule::kR1, nullptr, &payload);
    // A reply of fewer than 2 bytes leaves level unchanged, even though the kR1 result may still
    // be success.
    if (payload && payload->mSize >= 2)
        level = ntohsx(payload->get());
    return result;
}

TWXError ESANASSession::getDemoMode(uint32_t& demoValue, uint32_t& scaleFactor)
{
    std::unique_ptr<Buffer> payload;
    // Under kR4 success means at least 8 payload bytes whatever the status: the first 4 are
    // demoValue and the next 4 are scaleFactor, both in network order.
    const TWXError result = RunESACommand(kESAGetDemoMode, Rule::kR4, nullptr, &payload);
    if (payload && payload->mSize >= 8) {
        demoValue = ntohlx(payload->get());
        scaleFactor = ntohlx(payload->get() + 4);
    }
    return result;
}

TWXError ESANASSession::writeHostBuffer(const std::string& text)
{
    return RunTextCommand(kESAWriteHostBuffer, Rule::kR1, text);
}

TWXError ESANASSession::readHostBuffer(std::string& text)
{
    std::unique_ptr<Buffer> payload;
    // Success under kR5 implies a non-empty payload, which is why it is dereferenced here without
    // a check.
    const TWXError result = RunESACommand(kESAReadHostBuffer, Rule::kR5, nullptr, &payload);
    if (result.IsSuccess())
        text = PayloadText(*payload);
    return result;
}

TWXError ESANASSession::getDeviceConfigInfo(TM::ProConfigInfo& record)
{
    std::unique_ptr<Buffer> payload;
    const TWXError result = RunESACommand(kESAGetDeviceConfigInfo, Rule::kR1, nullptr, &payload);
    // record is assigned only from a whole received record after HToN. A shorter payload leaves it
    // as it was, while the status alone decides the result.
    if (payload && payload->mSize >= sizeof(TM::ProConfigInfo)) {
        TM::ProConfigInfo received;
        std::memcpy(&received, payload->get(), sizeof received);
        received.HToN();
        record = received;
    }
    return result;
}

TWXError ESANASSession::setDeviceConfigInfo(const TM::ProConfigInfo& record)
{
    // The conversion works on a copy, so the caller's record stays in host order.
    TM::ProConfigInfo wire = record;
    wire.HToN();
    std::unique_ptr<Buffer> data = BytesBuffer(sizeof wire);
    if (!data)
        return TWXError(kTWXFailed);
    std::memcpy(data->get(), &wire, sizeof wire);
    return RunESACommand(kESASetDeviceConfigInfo, Rule::kR1, data.get());
}

TWXError ESANASSession::setFeatureStates(uint64_t states)
{
    std::unique_ptr<Buffer> data = BytesBuffer(8);
    if (!data)
        return TWXError(kTWXFailed);
    // The 64-bit states go out in network order, copied as raw bytes into the zeroed buffer.
    const uint64_t wire = htonll(states);
    std::memcpy(data->get(), &wire, sizeof wire);
    return RunESACommand(kESASetFeatureStates, Rule::kR1, data.get());
}

// The caller chooses the command code. The reply is copied out even when the status makes the
// result a failure.
TWXError ESANASSession::getConfigData(uint8_t code, std::unique_ptr<char[]>& data, uint32_t& length)
{
    std::unique_ptr<Buffer> payload;
    const TWXError result = RunESACommand(code, Rule::kR1, nullptr, &payload);
    CopyPayload(payload.get(), data, length);
    return result;
}

TWXError ESANASSession::getMovraSyncSummaryLog(std::unique_ptr<char[]>& data, uint32_t& length)
{
    std::unique_ptr<Buffer> payload;
    // Under kR2 a broken exchange gives -1 rather than kTWXFailed.
    const TWXError result = RunESACommand(kESAGetSyncSummaryLog, Rule::kR2, nullptr, &payload);
    CopyPayload(payload.get(), data, length);
    return result;
}

TWXError ESANASSession::setNASConfig(uint8_t code, const std::string& text, std::unique_ptr<char[]>& data,
                                     uint32_t& length)
{
    std::unique_ptr<Buffer> payload;
    // Under kR3 success needs status 0 and either an empty reply or a first reply byte of 1. Any
    // reply is copied out either way.
    const TWXError result = RunTextCommand(code, Rule::kR3, text, &payload);
    CopyPayload(payload.get(), data, length);
    return result;
}

TWXError ESANASSession::getMovraAppsStatus(std::string& text)
{
    std::unique_ptr<Buffer> payload;
    // text is set from any reply, even under a failing status, and is left alone when no reply
    // came.
    const TWXError result = RunESACommand(kESAGetAppsStatus, Rule::kR1, nullptr, &payload);
    if (payload)
        text = PayloadText(*payload);
    return result;
}

TWXError ESANASSession::sendMovraAppsAction(const std::string& action, std::string& text)
{
    std::unique_ptr<Buffer> payload;
    const TWXError result = RunTextCommand(kESASendAppsAction, Rule::kR1, action, &payload);
    if (payload)
        text = PayloadText(*payload);
    return result;
}

TWXError ESANASSession::sendTestEmail(const std::string& text, std::string& reply)
{
    std::unique_ptr<Buffer> payload;
    const TWXError result = RunTextCommand(kESASendTestEmail, Rule::kR1, text, &payload);
    if (!result.IsSuccess() || !payload)
        return result;

    // How the unit answers depends on its firmware: the feature table of its
    // last status document says whether the answer is a text.
    std::string status;
    // Without peers, or with no device known under this id, status stays empty and the answer is
    // read as a number.
    if (SessionPeers* services = mPeers)
        if (ESANASDeviceInterface* device = services->getESANASDevice(mID))
            status = device->getCachedESAUpdateXML();
    // If there is no status document, or it does not load, or the feature bit is clear, the answer
    // is taken as a number.
    bool textReply = false;
    UXMLDocument document;
    if (!status.empty() && document.LoadXML(status))
        textReply = (document.mRoot["MNASFeatureTable"].GetNodeUINT64() & kFeatureTextTestEmailReply) != 0;

    if (textReply) {
        reply = PayloadText(*payload);
    } else if (payload->mSize >= 4) {
        // Older units answer a number in their own byte order, which is the
        // host's.
        int32_t number = 0;
        // The bytes are copied into an int rather than read in place. 16 characters hold any
        // 32-bit value; "-2147483648" needs 12 with its NUL.
        std::memcpy(&number, payload->get(), sizeof number);
        char decimal[16];
        std::snprintf(decimal, sizeof decimal, "%d", number);
        reply = decimal;
    }
    // A numeric answer of fewer than 4 bytes holds no number: the reply text
    // stays as it was, as with no answer at all.
    return result;
}

TWXError ESANASSession::setESATime(uint32_t time, int16_t gmtOffset)
{
    // The 6-byte payload is the time as 4 bytes in network order, then the offset as 16-bit two's
    // complement in network order; for example, -60 goes out as FF C4. A sled command carries no
    // id.
    std::unique_ptr<Buffer> data = BytesBuffer(6);
    if (!data)
        return TWXError(kTWXFailed);
    htonlx(time, data->get());
    htonsx(static_cast<uint16_t>(gmtOffset), data->get() + 4);
    uint8_t status = 255;
    const TWXError exchange = sendCommand(kNetTMSledCommand, kSledSetTime, std::string(), status, data.get());
    // No payload is passed because kR1 looks only at the exchange and the status.
    return ApplyRule(Rule::kR1, exchange, status, nullptr);
}

// A raw exchange with no rule applied: the caller supplies the id and judges the status itself.
TWXError ESANASSession::sendESACommand(uint8_t code, const std::string& id, uint8_t& status, const Buffer* data,
                                       std::unique_ptr<Buffer>* reply)
{
    return sendCommand(kNetTMESACommand, code, id, status, data, reply);
}

// ---------------------------------------------------------------------------
// Firmware upload

TWXError ESANASSession::installFirmware(const std::wstring& esaID, const std::wstring& imagePath,
                                        SessionPeers* peers)
{
    return doInstallFirmware(esaID, imagePath, peers);
}

// Builds an ESATMSpecific document holding the id and the percentage. If the document cannot be
// made or serialized, nothing is sent and nothing is traced. The event goes out only when peers is
// set, but the trace is written either way.
void ESANASSession::FireFirmwareProgress(const std::wstring& esaID, int progress, SessionPeers* peers)
{
    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, "ESATMSpecific"))
        return;
    document.mRoot["mESAID"] = esaID;
    char text[16];
    std::snprintf(text, sizeof text, "%d", progress);
    document.mRoot["ESATMFirmwareInstallProgress"].SetNodeText(text);
    std::string xml;
    if (!document.GetXML(xml))
        return;
    if (SessionPeers* services = peers)
        services->fireESASpecificEvent(esaID, toWideString(xml));
    UTrace::TraceSimple(L"ESANASSession::doInstallFirmware update progress NAS to %d for %ls", progress,
                        esaID.c_str());
}

bool ESANASSession::SendFirmwareBlocks(TWFile& file, uint64_t size, const std::wstring& esaID, int& error,
                                       SessionPeers* peers)
{
    // An invalid image ends the transfer before any of its bytes go out.
    Firmware reader(file);
    if (!reader.checkValid())
        return false;
    // One block-sized buffer is reused for every read.
    Buffer block(kFirmwareBlockSize);
    uint64_t sent = 0;
    int previous = 0;
    unsigned steps = 0;
    while (sent < size) {
        const uint32_t count = reader.getNextBlock(&block);
        if (count == 0) {
            // The file ended (or failed) before the size it had when opened.
            // The unit still waits for the rest of the image and would take
            // the next command for it: the link is given up.
            UTrace::TraceError("ESANASSession::doInstallFirware cannot send file");
            GiveUpLink();
            return false;
        }
        // The last block is cut to the size taken at open, so no more than size bytes go out even
        // if the file has grown. For example, 10 bytes left and a full block read sends 10.
        const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(count, size - sent));
        if (!SendAll(block.get(), part, error)) {
            UTrace::TraceError("ESANASSession::doInstallFirware cannot send file");
            return false;
        }
        sent += part;
        // The percentage is truncated: 1500 of 4000 bytes gives 37. With steps at 25, 50, 75 and
        // 100, the 25 is not announced and the other three are.
        const int progress = static_cast<int>(static_cast<double>(sent) / static_cast<double>(size) * 100.0);
        // The first step is not announced, every later one is; the block
        // that completes the image always is.
        const bool step = progress > previous && ++steps >= 2;
        if (step || sent == size)
            FireFirmwareProgress(esaID, progress, peers);
        // previous moves with every block, so a block that does not raise the percentage is
        // neither announced nor counted as a step.
        previous = progress;
    }
    return true;
}

TWXError ESANASSession::doInstallFirmware(const std::wstring& esaID, const std::wstring& imagePath,
                                          SessionPeers* peers)
{
    // An empty path fails before the lock is taken or anything is sent.
    if (imagePath.empty()) {
        UTrace::TraceError(L"ESANASSession::doInstallFirmware - firmwareImageFile is invalid - %ls", L"<NULL>");
        return TWXError(kTWXFailed);
    }
    TWFile file;
    if (const int openError = file.Open(imagePath, TWFile::eRead)) {
        UTrace::TraceError("ESANASSession::doInstallFirmware - Error %d", openError);
        return TWXError(kTWXFailed);
    }
    const int64_t fileSize = file.GetFileSize();
    if (fileSize < 0 || static_cast<uint64_t>(fileSize) > UINT32_MAX) {
        // The length field of the transfer header has 32 bits.
        UTrace::TraceError("ESANASSession::doInstallFirmware - image of %lld bytes is too large",
                           static_cast<long long>(fileSize));
        return TWXError(kTWXFailed);
    }
    const uint64_t size = static_cast<uint64_t>(fileSize);

    int error = 0;
    bool good = false;
    {
        // The lock is held for the whole install, image blocks included. Every exchange in the
        // session takes the same lock, so no heartbeat, ping or command can slip bytes into the
        // transfer.
        ExchangeLock lock(*this);
        auto run = [&]() -> bool {
            // The body is followed by the image size as 8 bytes in network order.
            const uint32_t commandLength = kESABodySize + 8;
            _NetTMHeader header{};
            PackHeader(&header, kNetTMESACommand, commandLength);
            uint8_t body[kESABodySize] = {};
            body[0] = kESAInstallFirmware;
            const std::string id = toNarrowString(esaID);
            // The id is cut to leave at least the body's last byte zero, after the code byte at
            // index 0.
            std::memcpy(body + 1, id.data(), std::min<size_t>(id.size(), kESABodySize - 2));
            const uint64_t wireSize = htonll(size);
            // SendParts returns the index of the first part not wholly sent, so the count of parts
            // (3 here) means everything went out.
            switch (SendParts({{&header, sizeof header}, {body, sizeof body}, {&wireSize, sizeof wireSize}}, error)) {
            case 0:
                UTrace::TraceError("ESANASSession::doInstallFirware cannot send header");
                return false;
            case 1:
                UTrace::TraceError("ESANASSession::doInstallFirware cannot send Sled command");
                return false;
            case 2:
                UTrace::TraceError("ESANASSession::doInstallFirware cannot send Sled update command");
                return false;
            default:
                break;
            }
            _NetTMHeader answer{};
            if (!ReceiveAll(&answer, sizeof answer, error)) {
                UTrace::TraceError("ESANASSession::doInstallFirware cannot receive response header");
                return false;
            }
            if (!HasNetTMTag(answer) || answer.mStatus != kReadyForImage) {
                UTrace::TraceError("ESANASSession::installFirware got bad response header");
                return false;
            }
            // The second header announces the image length, which the earlier check keeps within
            // 32 bits.
            PackHeader(&header, kNetTMESACommand, static_cast<uint32_t>(size));
            if (!SendAll(&header, sizeof header, error)) {
                UTrace::TraceError("ESANASSession::doInstallFirware cannot send header for file xfer");
                return false;
            }
            const bool blocks = SendFirmwareBlocks(file, size, esaID, error, peers);
            // The file is closed as soon as the blocks are done, whether or not they all went out.
            file.Close();
            if (!blocks)
                return false;
            if (!ReceiveAll(&answer, sizeof answer, error)) {
                UTrace::TraceError("ESANASSession::doInstallFirmware cannot receive update response header");
                return false;
            }
            // Status 0 in the closing answer is the unit's acceptance of the image.
            if (!HasNetTMTag(answer) || answer.mStatus != 0) {
                UTrace::TraceError("ESANASSession::installFirware got bad response header");
                return false;
            }
            return true;
        };
        good = run();
        // These errors are only traced here; the state of the link is left as the failing step set
        // it.
        if (error == EINTR || error == EPIPE || error == ECONNRESET || error == ENOTCONN)
            UTrace::TraceError("ESANASSession::doInstallFirmware got network error %d", error);
    }
    return TWXError(good ? kTWXSuccess : kTWXFailed);
}

// ---------------------------------------------------------------------------
// Diagnostics and folder-sync log downloads

TWXError ESANASSession::uploadDiagnostics(const std::wstring& targetPath)
{
    StTraceFunction trace("ESANASSession::uploadDiagnostics");
    return doUploadDiagnosticsOrLog(kESAUploadDiagnostics, targetPath);
}

TWXError ESANASSession::getMovraSyncDetailedLog(const std::wstring& path)
{
    StTraceFunction trace("ESANASSession::GetMovraSyncDetailedLog");
    return doUploadDiagnosticsOrLog(kESAGetSyncDetailedLog, path);
}

TWXError ESANASSession::getMovraSyncDetailedLog(TWFile& file)
{
    StTraceFunction trace("ESANASSession::GetMovraSyncDetailedLog");
    return doUploadDiagnosticsOrLog(kESAGetSyncDetailedLog, file);
}

// An empty path fails before any file is opened or any exchange starts.
TWXError ESANASSession::doUploadDiagnosticsOrLog(uint8_t code, const std::wstring& path)
{
    if (path.empty())
        return TWXError(kTWXFailed);
    // The file starts empty: what is in it afterwards is this download alone.
    TWFile file;
    if (const int openError = file.Open(path, TWFile::eWrite)) {
        UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog - Error %d", openError);
        return TWXError(kTWXFailed);
    }
    return doUploadDiagnosticsOrLog(code, file);
}

TWXError ESANASSession::doUploadDiagnosticsOrLog(uint8_t code, TWFile& file)
{
    // Only the diagnostics and detailed-log codes are accepted, and they are checked before the
    // lock is taken.
    if (code != kESAUploadDiagnostics && code != kESAGetSyncDetailedLog) {
        UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog does not suppport command type: %d", code);
        return TWXError(kTWXFailed);
    }
    // The file must already be open. It is closed after the run whatever the result, including a
    // file the caller passed in.
    if (!file.IsOpen())
        return TWXError(kTWXFailed);

    int error = 0;
    bool good = false;
    {
        ExchangeLock lock(*this);
        auto run = [&]() -> bool {
            _NetTMHeader header{};
            // The header announces only the body; this command carries no data.
            PackHeader(&header, kNetTMESACommand, kESABodySize);
            uint8_t body[kESABodySize] = {};
            body[0] = code;
            const std::string id = toNarrowString(mID);
            std::memcpy(body + 1, id.data(), std::min<size_t>(id.size(), kESABodySize - 2));
            switch (SendParts({{&header, sizeof header}, {body, sizeof body}}, error)) {
            case 0:
                UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog cannot send header");
                return false;
            case 1:
                UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog cannot send ESA command");
                return false;
            default:
                break;
            }

            bool written = true;
            unsigned emptyChunks = 0;
            // Pieces are written as they arrive, so a failed download leaves whatever part was
            // received in the file.
            uint8_t piece[kDownloadPieceSize];
            for (;;) {
                _NetTMHeader answer{};
                if (!ReceiveAll(&answer, sizeof answer, error)) {
                    UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog cannot receive response header");
                    return false;
                }
                if (!HasNetTMTag(answer)) {
                    UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog got bad response header");
                    GiveUpLink();
                    return false;
                }
                // The end of the stream returns false if any write failed along the way.
                if (answer.mStatus == kStreamEnd)
                    return written;
                uint32_t remaining = GetPayloadLength(answer);
                // An announcement over kMaxPayload is treated as a broken header: the link is
                // given up instead of reading that many bytes.
                if (remaining > kMaxPayload) {
                    UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog got bad response header");
                    GiveUpLink();
                    return false;
                }
                if (answer.mStatus != kStreamChunk) {
                    // The unit ends the stream with an error; anything it
                    // announced is read off to keep the link in step.
                    Discard(remaining, error);
                    return false;
                }
                // Any non-empty chunk resets the count. For example, 1023 empty chunks, a 1-byte
                // chunk and 1023 more empty ones keep the download going; the 1024th empty chunk
                // in a row ends it.
                emptyChunks = remaining == 0 ? emptyChunks + 1 : 0;
                if (emptyChunks >= kMaxEmptyChunks) {
                    UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog - %u empty chunks in a row; giving up",
                                       emptyChunks);
                    GiveUpLink();
                    return false;
                }
                while (remaining > 0) {
                    // A chunk is read in pieces of at most kDownloadPieceSize; a chunk of two and
                    // a half pieces is read as two full pieces and then the half.
                    const uint32_t count = std::min(remaining, kDownloadPieceSize);
                    if (!ReceiveAll(piece, count, error)) {
                        UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog cannot receive file");
                        return false;
                    }
                    uint32_t countWritten = 0;
                    if (file.Write(piece, count, &countWritten) != 0 || countWritten != count) {
                        // The stream is read on so that the link stays in
                        // step; the download is no success any more.
                        UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog cannot write to file");
                        written = false;
                    }
                    remaining -= count;
                }
            }
        };
        good = run();
        // The file is closed after the run whatever its result, so a caller's file is closed as
        // well.
        file.Close();
        // Fatal socket errors are only traced; the result is already set by the run.
        if (NetSocket::IsFatalError(error))
            UTrace::TraceError("ESANASSession::doUploadDiagnosticsOrLog got network error %d", error);
    }
    return TWXError(good ? kTWXSuccess : kTWXFailed);
}
