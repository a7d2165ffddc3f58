/*
 * Reads a firmware image file and turns it into the SCSI requests that download it to a unit, then
 * has the session send them and check the unit's verdict. Firmware reads the file in order:
 * getHeader must come first, because it consumes the header block that getBlock's blocks follow,
 * and mBytesConsumed feeds both the end-of-file test and the progress percentage.
 * ESASCSISession::installFirmware opens the file and hands it to downloadSystemOperation. That
 * method sends the header, then blocks until the last one, publishes progress as XML to the peers,
 * and finally reads an 8-byte status block.
 */
#include "TransportManager/dll/protocol/Firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/SessionPeers.h"
#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

using TransportManagerCommon::htonlx;
using TransportManagerCommon::ntohlx;

namespace {

constexpr uint8_t kAbortBit = 0x40;
constexpr uint16_t kFirmwareStatusSize = 8;
constexpr uint8_t kUpgradeAccepted = 1;
// Progress events go out at every second rise of the percentage.
constexpr int kProgressEventStep = 3;

}  // namespace

// ---------------------------------------------------------------------------
// Firmware

Firmware::Firmware(TWFile& file, ESASCSISession* session) : mFile(file), mSession(session) {}

bool Firmware::checkValid()
{
    mValid = true;
    return mValid;
}

uint64_t Firmware::getFileSize() const
{
    const int64_t size = mFile.GetFileSize();
    // A failed size query (negative) and an empty file both give 0, which the download treats as
    // "no size known" rather than dividing by it.
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Without a session the requests get a minimum size of 0.
uint32_t Firmware::minimumSize() const { return mSession ? mSession->GetMinSCSIRequestSize() : 0; }

int Firmware::readFully(uint8_t* destination, uint32_t count, uint32_t& got)
{
    got = 0;
    // A single Read may return fewer bytes than asked, so reading loops until count is reached or
    // Read reports 0 bytes, the end of the file.
    while (got < count) {
        uint32_t read = 0;
        const int error = mFile.Read(destination + got, count - got, &read);
        if (error != 0)
            return error;
        if (read == 0)
            break;
        got += read;
    }
    // A short read is not an error here: callers compare got with what they asked for to detect a
    // truncated file.
    return 0;
}

std::unique_ptr<SCSIRequest> Firmware::getHeader(uint8_t transactionId)
{
    uint8_t lengthBytes[4] = {};
    uint32_t got = 0;
    int error = readFully(lengthBytes, sizeof lengthBytes, got);
    if (error != 0) {
        UTrace::TraceError("Firmware::getHeader - Error reading length for header block in firmware file: ");
        SCSISession::PrintError(static_cast<unsigned long>(error));
        return nullptr;
    }
    if (got < sizeof lengthBytes) {
        UTrace::TraceError("Firmware::getHeader - Invalid firmware file. Only %d bytes available in length field!",
                           static_cast<int>(got));
        return nullptr;
    }
    const uint32_t headerLength = ntohlx(lengthBytes);
    // kMaxSendableHeaderLength is the smaller limit, so it is the one that applies; it keeps 4 +
    // headerLength within the 16-bit size passed to the request below.
    if (headerLength > kMaxHeaderLength || headerLength > kMaxSendableHeaderLength) {
        UTrace::TraceError("Firmware::getHeader - Invalid firmware file. Too large header size %d bytes.",
                           static_cast<int>(headerLength));
        return nullptr;
    }
    // The header must hold its version.
    if (headerLength < kVersionOffset + 4) {
        UTrace::TraceError("Firmware::getHeader - Invalid firmware file. Too small header size %d bytes.",
                           static_cast<int>(headerLength));
        return nullptr;
    }

    // The request carries the total length, then the header block as read.
    std::vector<uint8_t> payload(4 + headerLength);
    // The header is read into the payload itself, after 4 bytes kept for the total length, so no
    // second copy is needed.
    uint8_t* header = payload.data() + 4;
    std::memcpy(header, lengthBytes, sizeof lengthBytes);
    const uint32_t rest = headerLength - 4;
    error = readFully(header + 4, rest, got);
    if (error != 0) {
        UTrace::TraceError(
            "Firmware::getHeader - Error reading remainder of header block from firmware file (%d bytes): ",
            static_cast<int>(rest));
        SCSISession::PrintError(static_cast<unsigned long>(error));
        return nullptr;
    }
    if (got < rest) {
        UTrace::TraceError("Firmware::getHeader - Invalid firmware file. Only %d bytes available in the rest of the "
                           "header!",
                           static_cast<int>(got));
        return nullptr;
    }
    // Counts the whole header block, so progress and the end-of-file test in getBlock include it.
    mBytesConsumed = headerLength;

    const uint32_t version = ntohlx(header + kVersionOffset);
    // Versions 0 and 1 keep the image length at 280, so their header must be at least 284 bytes;
    // later versions need only 48.
    const uint32_t lengthOffset = version <= 1 ? kImageLengthOffsetV0 : kImageLengthOffset;
    if (headerLength < lengthOffset + 4) {
        UTrace::TraceError("Firmware::getHeader - Invalid firmware file. Header of version %u too small (%d bytes).",
                           version, static_cast<int>(headerLength));
        return nullptr;
    }
    const uint32_t imageLength = ntohlx(header + lengthOffset);
    // Example: a 300-byte version-2 header whose offset 44 holds 100000 makes the first 4 payload
    // bytes the big-endian value 100300.
    htonlx(headerLength + imageLength, payload.data());
    return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kDataOut, ESASCSISession::kOpFirmware,
                                                       transactionId, false, true, false,
                                                       static_cast<uint16_t>(payload.size()), payload.data(), 0,
                                                       minimumSize());
}

std::unique_ptr<SCSIRequest> Firmware::getBlock(uint8_t transactionId, bool& last, uint16_t blockSize)
{
    // last is both input and output: once a block has been marked last, no further request is
    // produced.
    if (last)
        return nullptr;
    if (mBlock.mSize != blockSize && !mBlock.allocate(blockSize) && blockSize != 0)
        return nullptr;
    uint32_t got = 0;
    const int error = readFully(mBlock.get(), blockSize, got);
    if (error != 0) {
        UTrace::TraceError("Firmware::getBlock - Error reading data block from firmware file: ");
        SCSISession::PrintError(static_cast<unsigned long>(error));
        // On a read error the caller still gets a request, a data-less one, and last is set so the
        // send loop stops after sending it.
        last = true;
        return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kNoData, ESASCSISession::kOpFirmware,
                                                           transactionId, true, false, true, 0, nullptr, 0,
                                                           minimumSize());
    }
    mBytesConsumed += got;
    // Either test ends the transfer. Example: file 1324 bytes, header 300, block 1024: the first
    // block reads 1024, consumed reaches 1324, so it is marked last and no empty trailing block is
    // sent.
    last = got < blockSize || mBytesConsumed >= getFileSize();
    return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kDataOut, ESASCSISession::kOpFirmware,
                                                       transactionId, false, false, last, static_cast<uint16_t>(got),
                                                       mBlock.get(), 0, minimumSize());
}

// Reads independently of getBlock's last flag; it only advances the same byte count.
uint32_t Firmware::getNextBlock(Buffer* buffer)
{
    if (!buffer || !buffer->get() || buffer->mSize == 0)
        return 0;
    uint32_t got = 0;
    if (readFully(buffer->get(), buffer->mSize, got) != 0)
        return 0;
    mBytesConsumed += got;
    return got;
}

// ---------------------------------------------------------------------------
// The session's side of the download

void ESASCSISession::fireFirmwareProgress(const std::wstring& esaID, const std::string& xml, SessionPeers* peers)
{
    // With no peers nothing is sent; the XML is widened before it reaches the peers.
    if (SessionPeers* services = peers)
        services->fireESASpecificEvent(esaID, toWideString(xml));
}

TWXError ESASCSISession::installFirmware(const std::wstring& esaID, const std::wstring& imagePath,
                                         SessionPeers* peers)
{
    StTraceFunction trace("ESASCSISession::installFirmware");
    // An empty path fails before any file is opened.
    if (imagePath.empty()) {
        UTrace::TraceError(L"ESASCSISession::installFirmware firmwareImageFile is invalid.\n%ls", L"<NULL>");
        return kTWXFailed;
    }
    TWFile file;
    const int error = file.Open(imagePath, TWFile::eRead);
    if (error != 0) {
        UTrace::TraceError("Error 0x%x in ESASCSISession::installFirmware", static_cast<unsigned>(error));
        SCSISession::PrintError(static_cast<unsigned long>(error));
        return kTWXFailed;
    }
    UTrace::TraceSimple("ESASCSISession::installFirmware calling downloadSystemOperation");
    TWXError result = downloadSystemOperation(esaID, file, peers);
    UTrace::TraceSimple("\tresult[%d]", static_cast<int>(result.GetCode()));
    // The file is closed after the download whatever its result, since downloadSystemOperation
    // always returns here.
    file.Close();
    return result;
}

TWXError ESASCSISession::downloadSystemOperation(const std::wstring& esaID, TWFile& image, SessionPeers* peers)
{
    StTraceFunction trace("ESASCSISession::downloadSystemOperation");
    // One transaction id serves the header, every block and the final status request.
    const uint8_t id = GetNextTransactionID();
    Firmware firmware(image, this);
    // Its result is not checked; checkValid always reports valid.
    firmware.checkValid();

    std::unique_ptr<SCSIRequest> header = firmware.getHeader(id);
    if (!header) {
        UTrace::TraceError("ESASCSISession::downloadSystemOperation - Problem getting firmware header ...");
        return kTWXFailed;
    }
    TWXError result = execute(*header);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESASCSISession::downloadSystemOperation - Send header failed");
        return result;
    }

    uint16_t blockSize = kFirmwareBlockSize;
    // ATA pass-through sessions use the smaller block size.
    if (mType == SCSISession::kATAPassThrough) {
        UTrace::TraceCritical("ESASCSISession::downloadSystemOperation - This is eSATA (OS X), use 1K buffers");
        blockSize = kATAFirmwareBlockSize;
    }

    UXMLDocument progressDocument;
    UXMLNode progressNode;
    // If the progress document cannot be built, the download still runs; only the progress events
    // are skipped.
    bool reportProgress = progressDocument.CreateEmptyDoc(nullptr, "ESATMSpecific");
    if (reportProgress) {
        UXMLNode idNode;
        reportProgress = progressDocument.mRoot.GetChildAlways("mESAID", idNode) &&
                         progressDocument.mRoot.GetChildAlways("ESATMFirmwareInstallProgress", progressNode);
        if (reportProgress) {
            idNode = esaID;
            progressNode.SetNodeValue("0");
        }
    }

    // Progress is the share of the file sent so far, header included; 100 is
    // kept for the end of the transfer, and reported once.
    const uint64_t fileSize = firmware.getFileSize();
    int previousProgress = 0;
    int increases = 0;
    bool last = false;
    while (!last) {
        std::unique_ptr<SCSIRequest> block = firmware.getBlock(id, last, blockSize);
        if (!block) {
            UTrace::TraceError("ESASCSISession::downloadSystemOperation - Problem getting a firmware block ...");
            return kTWXFailed;
        }
        result = execute(*block);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESASCSISession::downloadSystemOperation - Unable to execute the SCSI request ...");
            return result;
        }
        // A request with the abort bit set in CDB byte 6 never reports 100, even when it is the
        // last one.
        const bool aborted = (block->getCDB()[6] & kAbortBit) != 0;
        const uint64_t sent = firmware.getBytesConsumed();
        // Example: 500 of 1000 bytes sent gives 50. With a file size of 0 the value starts at 100,
        // but the cap below holds it at 99 until the last block.
        int progress = fileSize ? static_cast<int>(std::min<uint64_t>(100, sent * 100 / fileSize)) : 100;
        if (!last || aborted)
            progress = std::min(progress, 99);
        if (!reportProgress)
            continue;
        char text[16];
        std::snprintf(text, sizeof text, "%d", progress);
        progressNode.SetNodeValue(text);
        if (progress > previousProgress)
            ++increases;
        previousProgress = progress;
        bool fire = false;
        // The first event comes at the third rise; resetting to 1 makes each later one come after
        // two more rises.
        if (increases >= kProgressEventStep) {
            UTrace::TraceSimple(L"ESASCSISession::downloadSystemOperation - progress SCSI to %d for %ls", progress,
                                esaID.c_str());
            increases = 1;
            fire = true;
        } else if (progress == 100) {
            UTrace::TraceSimple(L"ESASCSISession::downloadSystemOperation - update progress NAS to %d for %ls",
                                progress, esaID.c_str());
            fire = true;
        }
        if (fire) {
            std::string xml;
            progressDocument.GetXML(xml);
            fireFirmwareProgress(esaID, xml, peers);
        }
    }

    uint8_t status[kFirmwareStatusSize] = {};
    uint32_t received = 0;
    // Asks the unit for the outcome with an 8-byte data-in request under the same transaction id.
    result = systemOperation(SCSIRequest::kDataIn, kOpFirmwareStatus, id, false, true, true, kFirmwareStatusSize,
                             nullptr, 0, GetMinSCSIRequestSize(), status, &received);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESASCSISession::downloadSystemOperation - GetFirmwareStatus failed.");
        return result;
    }
    if (received == 0) {
        UTrace::TraceError("ESASCSISession::downloadSystemOperation - Upgrade failed ... no data returned");
        return kTWXFailed;
    }
    // Only a first status byte of kUpgradeAccepted counts as success; the other status bytes are
    // not read.
    if (status[0] != kUpgradeAccepted) {
        UTrace::TraceError("ESASCSISession::downloadSystemOperation - Upgrade failed ... result: %02X", status[0]);
        return kTWXFailed;
    }
    return result;
}
