/*
 * Implements the unit's SCSI session on top of an owned transport. The three public constructors
 * wrap a pass-through, ATA sector channel or socket in the matching transport, then delegate to
 * one constructor. That constructor records the transport kind, seeds the transaction counter and
 * reads the protocol version. Every command ends in execute, which hands a request to the
 * transport. Mode pages are read and written through getESAModePageObject and
 * setESAModePageObject, sized from the record and the version learned at start. Device commands go
 * through systemOperation, each taking a new id from the locked counter unless the caller passes
 * one; runEsaCommand keeps one id for the command and all its reply reads.
 */
#include "TransportManager/dll/protocol/ESASCSISession.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

#include "TransportManager/dll/protocol/atascsi.h"
#include "TransportManager/dll/protocol/iocscsi.h"
#include "TransportManager/dll/protocol/netscsi.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

using TransportManagerCommon::htonlx;
using TransportManagerCommon::htonsx;
using TransportManagerCommon::ntohsx;

namespace {

// Every ESA page read and write here uses this vendor page, as does the insert/remove CDB.
constexpr uint8_t kVendorPage = ESAProtocol::kESAModePageCode;
// Subpages of the vendor page that ask the unit to insert or remove a drive; the slot number
// follows the subpage in the CDB.
constexpr uint8_t kInsertDriveSubpage = 0xE1;
constexpr uint8_t kRemoveDriveSubpage = 0xE2;
// The reply to insert/remove; the answer word is its bytes 4 to 7.
constexpr uint16_t kInsertRemoveReplySize = 8;
// The VPD serial read asks for this many bytes, and a shorter reply is padded with zeros to it
// before parsing.
constexpr uint16_t kSerialPageSize = ESAProtocol::ESADeviceSerial::kSize;
// One IDENTIFY sector of 256 16-bit words.
constexpr uint16_t kATAIdentifySize = 512;
// IDENTIFY data: the model area that may hold a marker, the long serial of
// marked units, and the short serial (words 10-15) of the others.
constexpr size_t kMarkerOffset = 16;
// Marker text is taken from bytes 16 to 31, stopping early at the first zero byte.
constexpr size_t kMarkerBytes = 16;
// The long serial covers bytes 36 to 55 and is copied in received order, with no swap.
constexpr size_t kLongSerialOffset = 36;
constexpr size_t kLongSerialBytes = 20;
// The short serial covers bytes 20 to 31 and is byte-swapped in pairs, so it needs at least 32
// bytes of IDENTIFY data.
constexpr size_t kShortSerialOffset = 20;
constexpr size_t kShortSerialBytes = 12;

// The status bits that a disk-pack state adds to the unit's status.
uint32_t DiskPackStatusBits(uint32_t diskPackStatus)
{
    // States without a case add nothing, so OR-ing the result leaves the status as it was. For
    // example, states 5, 6 and 7 all add 0x20, and state 9 adds 0.
    switch (diskPackStatus) {
    case 2:
        return 0x1000;
    case 3:
        return 0x10000000;
    case 4:
        return 0x800;
    case 5:
    case 6:
    case 7:
        return 0x20;
    case 8:
        return 0x40000;
    default:
        return 0;
    }
}

// A command whose CDB the caller built.
class CallerCDBRequest : public SCSIRequest {
public:
    // Copies at most kCDBSize bytes into a zeroed array, so a short CDB is padded with zeros and a
    // long one is cut. The cut count is passed on as the CDB length, and a null cdb leaves every
    // byte zero.
    CallerCDBRequest(const uint8_t* cdb, uint32_t cdbLength, REQUEST_TYPE direction, uint16_t length,
                     const void* data, uint32_t minimum)
        : SCSIRequest(minimum)
    {
        uint8_t bytes[kCDBSize] = {};
        const uint32_t count = std::min<uint32_t>(cdbLength, kCDBSize);
        if (cdb && count)
            std::memcpy(bytes, cdb, count);
        constructSCSIRequest(bytes, static_cast<int>(count), direction, length, data);
    }
};

// The first transaction id of a session that is not on the management link. It is the low byte of
// one draw from a generator seeded with the current time in seconds.
uint8_t SeededTransactionID()
{
    std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    return static_cast<uint8_t>(generator() & 0xFF);
}

}  // namespace

// Zeroing the payload first leaves every byte after the name at 0. Because at most 127 name bytes
// are copied, byte 139 is always the name's terminator. The three words at offsets 0, 4 and 8 are
// written big-endian.
void ESAProtocol::ESAPartitionFormatInfo::fill(uint32_t lun, const std::string& volumeName)
{
    std::memset(mBytes, 0, sizeof mBytes);
    htonlx(lun, mBytes);
    htonlx(1, mBytes + 4);
    htonlx(0, mBytes + 8);
    std::memcpy(mBytes + kNameOffset, volumeName.data(), std::min(volumeName.size(), kNameBytes - 1));
}

// ---------------------------------------------------------------------------
// Construction and transport

ESASCSISession::ESASCSISession(const std::wstring& devicePath, std::unique_ptr<platform::ScsiPassThrough> passThrough)
    : ESASCSISession(devicePath, std::make_unique<IOCSCSISession>(devicePath, std::move(passThrough)))
{
}

// The channel is wrapped in an ATA transport; the path is still passed on for the Thunderbolt
// test.
ESASCSISession::ESASCSISession(const std::wstring& devicePath, std::unique_ptr<platform::AtaSectorChannel> channel)
    : ESASCSISession(devicePath, std::make_unique<ATASCSISession>(devicePath, std::move(channel)))
{
}

// With an empty path, the Thunderbolt test can never match; the socket transport's own type
// decides the rest.
ESASCSISession::ESASCSISession(std::unique_ptr<NetSocket> socket, int timeoutSeconds)
    : ESASCSISession(std::wstring(), std::make_unique<NETSCSISession>(std::move(socket), timeoutSeconds))
{
}

// Each public constructor ends here, after its transport has been built.
ESASCSISession::ESASCSISession(const std::wstring& devicePath, std::unique_ptr<SCSISession> transport)
    : mLock("ESASCSISession"), mTransport(std::move(transport))
{
    StTraceFunction trace("ESASCSISession::ESASCSISession");
    // A null transport leaves mType at its default pass-through kind. The non-management branch
    // runs, execute returns kTWXDeviceNotAvailable, and the version stays 0.0.
    if (mTransport)
        mType = mTransport->getProtocolType();
    // On the management link the counter starts at 0, so the first id handed out is 1. Thunderbolt
    // detection and the random seed apply only to the other kinds.
    if (mType == SCSISession::kManagementLink) {
        mTransactionID = 0;
    } else {
        // A case-sensitive substring test on the path: "Thunderbolt" with a capital T does not
        // match.
        mThunderbolt = devicePath.find(L"thunderbolt") != std::wstring::npos;
        mTransactionID = SeededTransactionID();
    }
    // Must run after mThunderbolt is set, because the MODE SENSE is sized with
    // GetMinSCSIRequestSize.
    detectESAProtocolVersion();
}

ESASCSISession::~ESASCSISession() = default;

void ESASCSISession::detectESAProtocolVersion()
{
    // 5A 08 3A 06 00 00 00 00 06 00
    ModeSenseSCSIRequest request(false, true, 0, kVendorPage, ESAProtocol::ESAProtocolVersion::kSubPage,
                                 ESAProtocol::ESAProtocolVersion::kSize, GetMinSCSIRequestSize());
    // On failure mVersion keeps whatever it held; at construction that is its default.
    if (!execute(request).IsSuccess()) {
        UTrace::TraceError("ESASCSISession::ESASCSISession - Failed to get the protocol version, using 0.0");
        return;
    }
    // The version record is both the version used to parse and the record that is filled.
    mVersion.parse(&mVersion, request.getDataBuffer(), request.getDataBufferSize());
}

// Returns true whatever the transport does, and also when there is none.
bool ESASCSISession::openSession()
{
    if (mTransport)
        mTransport->reopen();
    return true;
}

bool ESASCSISession::closeSession()
{
    close();
    return true;
}

void ESASCSISession::close()
{
    if (mTransport)
        mTransport->close();
}

void ESASCSISession::setUseSenseData(bool useSenseData)
{
    if (mTransport)
        mTransport->setUseSenseData(useSenseData);
}

uint32_t ESASCSISession::GetMinSCSIRequestSize() const { return mThunderbolt ? kThunderboltMinimumRequestSize : 0; }

// With no transport, nothing is built or sent, and callers see kTWXDeviceNotAvailable.
TWXError ESASCSISession::execute(SCSIRequest& request)
{
    if (!mTransport)
        return kTWXDeviceNotAvailable;
    return mTransport->execute(request);
}

// The increment happens before the return, so the returned value is the new one. The uint8_t
// wraps: after 255 the next id is 0. The lock makes concurrent callers get distinct successive
// values.
uint8_t ESASCSISession::GetNextTransactionID()
{
    UThread::Locker locker(mLock);
    return ++mTransactionID;
}

void ESASCSISession::setRetryWait(RetryWait wait) { mRetryWait = std::move(wait); }

// ---------------------------------------------------------------------------
// Pages

TWXError ESASCSISession::getESAModePageObject(ESAProtocol::ESAModePageData& page)
{
    // MODE SENSE(10) carries a 16-bit allocation length, hence the cap. A page whose maximum size
    // is 200 asks for 200 plus the slack. A maximum of 65530 plus 16 would give 65546, which is
    // cut to 65535.
    const uint32_t allocation =
        std::min<uint32_t>(uint32_t{page.getMaximumModePageSize(&mVersion)} + ESAProtocol::kESAModePageReadSlack,
                           0xFFFF);
    ModeSenseSCSIRequest request(false, true, 0, kVendorPage, page.getSubPageType(),
                                 static_cast<uint16_t>(allocation), GetMinSCSIRequestSize());
    TWXError result = execute(request);
    if (!result.IsSuccess())
        return result;
    // A successful command with no data buffer still counts as Failed, because the record has
    // nothing to parse.
    if (!request.getDataBuffer())
        return kTWXFailed;
    // The buffer is zero beyond the received bytes: the record reads it whole.
    return page.parse(&mVersion, request.getDataBuffer(), allocation);
}

TWXError ESASCSISession::setESAModePageObject(ESAProtocol::ESAModePageData& page)
{
    // The buffer is exactly the size the record computes for this version. If generate fails,
    // nothing is sent.
    const uint16_t size = page.calculateModePageSize(&mVersion);
    std::vector<uint8_t> bytes(size);
    TWXError result = page.generate(&mVersion, bytes.data(), size);
    if (!result.IsSuccess())
        return result;
    ModeSelectSCSIRequest request(false, true, kVendorPage, page.getSubPageType(), size, bytes.data(),
                                  GetMinSCSIRequestSize());
    return execute(request);
}

TWXError ESASCSISession::getConfigurationInfo(ESAProtocol::ESAConfigurationInfo& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getCapacityInfo(ESAProtocol::ESACapacityInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getCapacityInfoPT(ESAProtocol::ESACapacityInfoPT& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getSlotInfo(ESAProtocol::ESASlotInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getSlotInfo2(ESAProtocol::ESASlotInfo2& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getLUNInfo(ESAProtocol::ESALUNInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getLUNInfo2(ESAProtocol::ESALUNInfo2& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getSystemSettings(ESAProtocol::ESASystemSettings& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::setSystemSettings(ESAProtocol::ESASystemSettings& page) { return setESAModePageObject(page); }

TWXError ESASCSISession::getProtocolVersion(ESAProtocol::ESAProtocolVersion& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getFirmwareInfo(ESAProtocol::ESAFirmwareInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getStatusInfo(ESAProtocol::ESAStatusInfo& page, bool extendedForm, bool secondExtendedForm,
                                       bool)
{
    // Both flags are set before the read, which sizes and parses the page through the record.
    page.setExtendedForm(extendedForm);
    page.setSecondExtendedForm(secondExtendedForm);
    TWXError result = getESAModePageObject(page);
    // The trace runs even when the read failed, and then shows what the record already held.
    UTrace::TraceSimple("ESASCSISession::getStatusInfo status is 0x%x, diskpackStatus is %d, relayoutCnt is %d, "
                        "doubledegraded count is %d",
                        page.getStatus(), static_cast<int>(page.getDiskPackStatus()),
                        static_cast<int>(page.getRelayoutCount()), static_cast<int>(page.getDoubleDegradedCount()));
    // The disk-pack bits are OR-ed in even after a failed read; the read's result is returned
    // unchanged. For example, disk-pack state 3 adds 0x10000000 to the status.
    page.setStatus(page.getStatus() | DiskPackStatusBits(page.getDiskPackStatus()));
    return result;
}

TWXError ESASCSISession::setCHAP(ESAProtocol::ESASetCHAP& page) { return setESAModePageObject(page); }

TWXError ESASCSISession::setSingleInitiator(ESAProtocol::ESASetSingleInitiator& page)
{
    return setESAModePageObject(page);
}

TWXError ESASCSISession::setLUNsUsedCapacity(ESAProtocol::ESASetUsedCapacity& page)
{
    return setESAModePageObject(page);
}

TWXError ESASCSISession::setLUNName(ESAProtocol::ESASetLUNName& page) { return setESAModePageObject(page); }

TWXError ESASCSISession::getDiskPackInfo(ESAProtocol::ESADiskPackInfo& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getiSCSIAdminInfo(ESAProtocol::ESAiSCSIAdmin& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::setiSCSIAdminInfo(ESAProtocol::ESAiSCSIAdmin& page) { return setESAModePageObject(page); }

TWXError ESASCSISession::getLUNMappingInfo(ESAProtocol::ESALUNMappingInfo& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getOptions(ESAProtocol::ESAOptions& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::setOptions(ESAProtocol::ESAOptions& page) { return setESAModePageObject(page); }

TWXError ESASCSISession::getOptions2(ESAProtocol::ESAOptions2& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::setOptions2(ESAProtocol::ESAOptions2& page) { return setESAModePageObject(page); }

TWXError ESASCSISession::getK3300NetworkInfo(ESAProtocol::ESAModePageK3300NetworkInterfaces& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::setK3300NetworkInfo(ESAProtocol::ESAModePageK3300NetworkInterfaces& page)
{
    return setESAModePageObject(page);
}

TWXError ESASCSISession::getSystemInfo(ESAProtocol::ESASystemInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getSystemPerformance(ESAProtocol::ESASystemPerformance& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getPowerSupply(ESAProtocol::ESAPowerSupply& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getFanInfo(ESAProtocol::ESAFanInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getControllerCard(ESAProtocol::ESAControllerCard& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getExpanderInfo(ESAProtocol::ESAExpanderInfo& page, bool)
{
    return getESAModePageObject(page);
}

TWXError ESASCSISession::getBatteryInfo(ESAProtocol::ESABatteryInfo& page, bool) { return getESAModePageObject(page); }

TWXError ESASCSISession::getKernelInterfaceInfo(ESAProtocol::ESAGetKernelInterfaceInfo& page, bool)
{
    return getESAModePageObject(page);
}

// Both outputs are taken from the page even when the read failed, so they then hold the record's
// defaults.
TWXError ESASCSISession::getDemoMode(uint32_t& demoValue, uint32_t& scaleFactor)
{
    ESAProtocol::ESAConfigurationInfo page;
    TWXError result = getConfigurationInfo(page);
    demoValue = page.getDemoMode();
    scaleFactor = page.getScaleFactor();
    return result;
}

TWXError ESASCSISession::modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* destination)
{
    ModeSenseSCSIRequest request(false, true, 0, page, subpage, length, GetMinSCSIRequestSize());
    TWXError result = execute(request);
    if (!result.IsSuccess())
        return result;
    // For example, a request for 100 bytes that yields a 40-byte buffer sets length to 40. On
    // failure, length keeps the caller's value. With a null destination, only length is updated.
    length = static_cast<uint16_t>(std::min<uint32_t>(length, request.getDataBufferSize()));
    if (destination && length && request.getDataBuffer())
        std::memcpy(destination, request.getDataBuffer(), length);
    return result;
}

// ---------------------------------------------------------------------------
// Identity

TWXError ESASCSISession::getVPDInquiryPage(uint8_t page, uint16_t length, std::vector<uint8_t>& data)
{
    // data is cleared before the result is checked, so a failed read leaves it empty. A success
    // copies at most length bytes.
    VPDInquirySCSIRequest request(page, length, GetMinSCSIRequestSize());
    TWXError result = execute(request);
    data.clear();
    if (result.IsSuccess() && request.getDataBuffer()) {
        const uint32_t count = std::min<uint32_t>(length, request.getDataBufferSize());
        data.assign(request.getDataBuffer(), request.getDataBuffer() + count);
    }
    return result;
}

// The vector is emptied first, so both failure paths return it empty.
TWXError ESASCSISession::getATAIdentify(std::vector<uint8_t>& data)
{
    data.clear();
    ESAATAIdentifyWithInquiry request(nullptr, kATAIdentifySize);
    TWXError result = execute(request);
    if (!result.IsSuccess())
        return result;
    // Anything beyond 512 bytes is ignored; an empty reply is Failed even though the command
    // succeeded.
    const uint32_t count = std::min<uint32_t>(kATAIdentifySize, request.getDataBufferSize());
    if (count == 0 || !request.getDataBuffer()) {
        UTrace::TraceError("ESASCSISession::getATAIdentify - Didn't receive back any bytes");
        return kTWXFailed;
    }
    data.assign(request.getDataBuffer(), request.getDataBuffer() + count);
    return result;
}

TWXError ESASCSISession::getDeviceSerial(ESAProtocol::ESADeviceSerial& serial)
{
    // Every transport other than ATA reads the serial from the VPD page. A failed VPD read returns
    // without touching serial.
    if (mType != SCSISession::kATAPassThrough) {
        std::vector<uint8_t> page;
        TWXError result = getVPDInquiryPage(ESAProtocol::ESADeviceSerial::kVPDPageCode, kSerialPageSize, page);
        if (!result.IsSuccess())
            return result;
        // The record reads its maximum size; bytes the unit did not send are zero.
        page.resize(kSerialPageSize, 0);
        return serial.parse(&mVersion, page.data(), kSerialPageSize);
    }

    std::vector<uint8_t> identify;
    TWXError result = getATAIdentify(identify);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESASCSISession::getDeviceSerial - getATAIdentify failed");
        return result;
    }
    // The marker test needs at least 56 bytes. The first marker found anywhere in the model text
    // selects the long serial.
    if (identify.size() >= kLongSerialOffset + kLongSerialBytes) {
        const char* model = reinterpret_cast<const char*>(identify.data() + kMarkerOffset);
        const std::string modelText(model, strnlen(model, kMarkerBytes));
        for (const char* marker : kAtaIdentifyModelMarkers) {
            if (modelText.find(marker) == std::string::npos)
                continue;
            // The 21-byte buffer keeps a terminating zero after the 20 copied bytes.
            char text[kLongSerialBytes + 1] = {};
            std::memcpy(text, identify.data() + kLongSerialOffset, kLongSerialBytes);
            serial.setSerialNumber(text);
            UTrace::TraceSimple("ESASCSISession::getDeviceSerial - serial number from ATA IDENTIFY is %s", text);
            return kTWXSuccess;
        }
    }
    // Reached when the data is too short for the marker test or no marker matched. The swapped
    // short serial needs 32 bytes.
    if (identify.size() < kShortSerialOffset + kShortSerialBytes) {
        UTrace::TraceError("ESASCSISession::getDeviceSerial - Short return from getATAIdentify. Returned: %d",
                           static_cast<int>(identify.size()));
        return kTWXFailed;
    }
    // ATA strings hold two characters a word, the second first.
    char text[kShortSerialBytes + 1] = {};
    // i runs 0, 2, ... 10, swapping each pair. For example, bytes 'B','A' become "AB". text[12]
    // stays 0.
    for (size_t i = 0; i < kShortSerialBytes; i += 2) {
        text[i] = static_cast<char>(identify[kShortSerialOffset + i + 1]);
        text[i + 1] = static_cast<char>(identify[kShortSerialOffset + i]);
    }
    serial.setSerialNumber(text);
    return kTWXSuccess;
}

// ---------------------------------------------------------------------------
// System operations

TWXError ESASCSISession::systemOperation(SCSIRequest::REQUEST_TYPE direction, uint8_t operation, uint8_t id,
                                         bool abort, bool first, bool last, uint16_t length, const void* dataOut,
                                         uint8_t extra, uint32_t minimum, uint8_t* in, uint32_t* received)
{
    // Zeroed first, so every early return reports no bytes received.
    if (received)
        *received = 0;
    // A data-in request gets no outgoing bytes, even if dataOut is set.
    ESASystemOperationRequest request(direction, operation, id, abort, first, last, length,
                                      direction == SCSIRequest::kDataIn ? nullptr : dataOut, extra, minimum);
    TWXError result = execute(request);
    // Data-out and no-data return straight after execute, so received stays 0.
    if (!result.IsSuccess() || direction != SCSIRequest::kDataIn)
        return result;
    // A null buffer counts as nothing received. Otherwise at most length bytes are taken, however
    // many the transport holds.
    const uint32_t count = request.getDataBuffer() ? std::min<uint32_t>(length, request.getDataBufferSize()) : 0;
    if (in && count)
        std::memcpy(in, request.getDataBuffer(), count);
    if (received)
        *received = count;
    return result;
}

// The operation still carries a one-byte data-out phase, holding a single zero byte.
TWXError ESASCSISession::sendSystemOperation(uint8_t operation)
{
    if (operation == kOpStandby)
        UTrace::TraceSimple("ESASCSISession::sendSystemOperation - Sending ESA_SYSOPID_STANDBY_ESA");
    const uint8_t payload = 0;
    return systemOperation(SCSIRequest::kDataOut, operation, GetNextTransactionID(), false, true, true, 1, &payload, 0,
                           GetMinSCSIRequestSize(), nullptr, nullptr);
}

TWXError ESASCSISession::sendSystemOperation(uint8_t operation, uint16_t length, const uint8_t* data)
{
    return systemOperation(SCSIRequest::kDataOut, operation, GetNextTransactionID(), false, true, true, length, data, 0,
                           GetMinSCSIRequestSize(), nullptr, nullptr);
}

// Each call draws a new id before delegating.
TWXError ESASCSISession::sendSystemOperation(uint8_t operation, uint16_t length, uint8_t* buffer,
                                             SCSIRequest::REQUEST_TYPE direction, uint32_t* received)
{
    return sendSystemOperation(operation, GetNextTransactionID(), length, buffer, direction, 0, received);
}

TWXError ESASCSISession::sendSystemOperation(uint8_t operation, uint8_t id, uint16_t length, uint8_t* buffer,
                                             SCSIRequest::REQUEST_TYPE direction, uint32_t* received)
{
    return sendSystemOperation(operation, id, length, buffer, direction, 0, received);
}

// The same buffer is the source for data-out and the destination for data-in.
TWXError ESASCSISession::sendSystemOperation(uint8_t operation, uint8_t id, uint16_t length, uint8_t* buffer,
                                             SCSIRequest::REQUEST_TYPE direction, uint8_t extra, uint32_t* received)
{
    uint32_t count = 0;
    TWXError result = systemOperation(direction, operation, id, false, true, true, length, buffer, extra,
                                      GetMinSCSIRequestSize(), buffer, &count);
    if (received)
        *received = count;
    // For example, a dim-level read that succeeds with no reply bytes becomes Failed, so callers
    // never parse an unfilled buffer.
    if (result.IsSuccess() && direction == SCSIRequest::kDataIn && count == 0)
        return kTWXFailed;
    return result;
}

TWXError ESASCSISession::execCmd(uint8_t operation, TM::CDBTransferType direction, uint16_t length, uint8_t* buffer)
{
    // Length 0 ignores both the direction and the buffer. powerOffESA, for example, asks for no
    // data yet sends the plain form with its one zero byte.
    if (length == 0)
        return sendSystemOperation(operation);
    switch (direction) {
    case TM::kCDBTransferDataIn:
        return sendSystemOperation(operation, length, buffer, SCSIRequest::kDataIn);
    case TM::kCDBTransferDataOut:
        return sendSystemOperation(operation, length, buffer, SCSIRequest::kDataOut);
    case TM::kCDBTransferNoData:
        return sendSystemOperation(operation, length, buffer, SCSIRequest::kNoData);
    default:
        return kTWXFailed;
    }
}

TWXError ESASCSISession::sendCDB(const uint8_t* cdb, uint32_t cdbLength, TM::CDBTransferType direction, uint8_t* data,
                                 uint32_t& length)
{
    // The request length is 16-bit, so larger lengths are refused before anything is built.
    if (!cdb || length > 0xFFFF) {
        UTrace::TraceError("ESASCSISession::sendCDB - invalid command (length %u)", length);
        return kTWXFailed;
    }
    // Any direction other than data-in and data-out is sent as no-data.
    SCSIRequest::REQUEST_TYPE type = SCSIRequest::kNoData;
    if (direction == TM::kCDBTransferDataIn)
        type = SCSIRequest::kDataIn;
    else if (direction == TM::kCDBTransferDataOut)
        type = SCSIRequest::kDataOut;
    CallerCDBRequest request(cdb, cdbLength, type, static_cast<uint16_t>(length),
                             type == SCSIRequest::kDataIn ? nullptr : data, GetMinSCSIRequestSize());
    TWXError result = execute(request);
    if (result.IsSuccess() && type == SCSIRequest::kDataIn) {
        // length is rewritten only after a successful data-in. For example, length 512 with 100
        // bytes received becomes 100.
        const uint32_t count = request.getDataBuffer() ? std::min(length, request.getDataBufferSize()) : 0;
        if (data && count)
            std::memcpy(data, request.getDataBuffer(), count);
        length = count;
    }
    return result;
}

TWXError ESASCSISession::formatESA() { return sendSystemOperation(kOpFormat); }

TWXError ESASCSISession::restartESA() { return sendSystemOperation(kOpRestart); }

TWXError ESASCSISession::crashESA() { return sendSystemOperation(kOpCrash); }

TWXError ESASCSISession::identifyESA() { return sendSystemOperation(kOpIdentify); }

TWXError ESASCSISession::identifyESA(uint32_t interval)
{
    uint8_t payload[4];
    // The interval goes as four big-endian bytes.
    htonlx(interval, payload);
    return sendSystemOperation(kOpIdentify, sizeof payload, payload);
}

TWXError ESASCSISession::powerOffESA() { return execCmd(kOpPowerOff, TM::kCDBTransferNoData, 0, nullptr); }

TWXError ESASCSISession::revertFirmware() { return sendSystemOperation(kOpRevertFirmware); }

TWXError ESASCSISession::setCapacityLEDs(uint16_t value)
{
    const uint8_t payload[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    return sendSystemOperation(kOpCapacityLEDs, sizeof payload, payload);
}

TWXError ESASCSISession::setFlashConfig(uint16_t length, const uint8_t* bytes)
{
    return sendSystemOperation(kOpFlashConfig, length, bytes);
}

TWXError ESASCSISession::setDemoMode(uint32_t value)
{
    // Least significant byte first: 0x01020304 goes as 04 03 02 01. This is the same operation
    // code setFlashConfig uses.
    const uint8_t payload[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return sendSystemOperation(kOpFlashConfig, sizeof payload, payload);
}

TWXError ESASCSISession::setUsedCapacity(uint64_t usedCapacity, uint32_t partitionCount)
{
    if (usedCapacity == 0)
        return kTWXSuccess;
    uint8_t payload[12];
    // The eight capacity bytes come first, then the count at bytes 8 to 11, each in the host's
    // memory order.
    std::memcpy(payload, &usedCapacity, sizeof usedCapacity);
    std::memcpy(payload + 8, &partitionCount, sizeof partitionCount);
    return sendSystemOperation(kOpUsedCapacity, sizeof payload, payload);
}

TWXError ESASCSISession::resizeLUNS(uint32_t size)
{
    uint8_t payload[4];
    // The size goes as four big-endian bytes.
    htonlx(size, payload);
    return sendSystemOperation(kOpResizeLUNs, sizeof payload, payload);
}

TWXError ESASCSISession::partitionFormatESA(const ESAProtocol::ESAPartitionFormatInfo& info)
{
    // Sends all 544 payload bytes, whatever name fill stored.
    return sendSystemOperation(kOpPartitionFormat, ESAProtocol::ESAPartitionFormatInfo::kSize, info.mBytes);
}

TWXError ESASCSISession::setDimLevel(uint16_t level)
{
    uint8_t payload[2];
    htonsx(level, payload);
    return sendSystemOperation(kOpSetDimLevel, sizeof payload, payload);
}

TWXError ESASCSISession::getDimLevel(uint16_t& level)
{
    uint8_t reply[2] = {};
    // Uses the id-taking form with id 0 rather than a new id. A reply with no bytes is Failed, and
    // level stays unchanged on any failure.
    TWXError result = sendSystemOperation(kOpGetDimLevel, 0, sizeof reply, reply, SCSIRequest::kDataIn);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESASCSISession::processCommand() - Failed to get dim level");
        return result;
    }
    // The reply is a big-endian 16-bit value.
    level = ntohsx(reply);
    return result;
}

TWXError ESASCSISession::getNextUniqueLUNID(uint16_t& id)
{
    uint8_t reply[2] = {};
    // Also sent with id 0. Any failure is reported as kTWXFailed rather than the transport's own
    // code.
    TWXError result = sendSystemOperation(kOpNextUniqueLUNID, 0, sizeof reply, reply, SCSIRequest::kDataIn);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESASCSISession::processCommand() - Failed to get next unique LUN ID");
        return kTWXFailed;
    }
    id = ntohsx(reply);
    return result;
}

bool ESASCSISession::insertRemoveDrive(bool insert, uint8_t slot, uint32_t& answer)
{
    // MODE SENSE(10) with byte 1 set to 0x08, the vendor page, the insert or remove subpage, and
    // the slot in byte 4. The allocation length goes big-endian in bytes 7 and 8.
    uint8_t cdb[SCSIRequest::kCDBSize] = {ESAProtocolCDB::kModeSense10, 0x08, kVendorPage,
                                          insert ? kInsertDriveSubpage : kRemoveDriveSubpage, slot};
    htonsx(kInsertRemoveReplySize, cdb + 7);
    CallerCDBRequest request(cdb, sizeof cdb, SCSIRequest::kDataIn, kInsertRemoveReplySize, nullptr,
                             GetMinSCSIRequestSize());
    if (!execute(request).IsSuccess() || !request.getDataBuffer())
        return false;
    const uint8_t* reply = request.getDataBuffer();
    // The answer is read little-endian: bytes 01 00 00 00 give 1.
    answer = uint32_t{reply[4]} | (uint32_t{reply[5]} << 8) | (uint32_t{reply[6]} << 16) | (uint32_t{reply[7]} << 24);
    return true;
}

// ---------------------------------------------------------------------------
// Host buffer and command pass-through

TWXError ESASCSISession::writeHostBuffer(const std::string& text)
{
    UTrace::TraceSimple("ESASCSISession::writeHostBuffer calling sendSystemOperation");
    // result starts as Failed, so an oversize string returns it without sending. A string of 65534
    // characters goes as 65535 bytes; one of 65535 characters is refused.
    TWXError result = kTWXFailed;
    // The text goes with its NUL, and the transfer length is 16-bit.
    if (text.size() < 0xFFFF)
        result = sendSystemOperation(kOpWriteHostBuffer, static_cast<uint16_t>(text.size() + 1),
                                     reinterpret_cast<const uint8_t*>(text.c_str()));
    UTrace::TraceSimple("ESASCSISession::writeHostBuffer result[%d]", static_cast<int>(result.GetCode()));
    return result;
}

TWXError ESASCSISession::readHostBuffer(std::string& text)
{
    // The text is emptied first, so every failure path returns it empty.
    text.clear();
    Buffer buffer;
    if (!buffer.allocate(kHostBufferSize)) {
        UTrace::TraceError("ESASCSISession::readHostBuffer buffer is invalid.");
        return kTWXFailed;
    }
    UTrace::TraceSimple("ESASCSISession::readHostBuffer calling sendSystemOperation");
    uint32_t received = 0;
    TWXError result =
        sendSystemOperation(kOpReadHostBuffer, kHostBufferSize, buffer.get(), SCSIRequest::kDataIn, &received);
    UTrace::TraceSimple("ESASCSISession::readHostBuffer result[%d]", static_cast<int>(result.GetCode()));
    if (result.IsSuccess()) {
        const char* bytes = reinterpret_cast<const char*>(buffer.get());
        // The text stops at the first zero byte within the received bytes. With 100 bytes received
        // and a zero at byte 40, it holds 40 characters.
        text.assign(bytes, strnlen(bytes, received));
    }
    return result;
}

TWXError ESASCSISession::runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply)
{
    // One id is used for both the command and every reply read, which ties them together.
    const uint8_t id = GetNextTransactionID();
    // The command goes out with the first bit set and the last bit clear.
    TWXError result = systemOperation(SCSIRequest::kDataOut, kOpCommand, id, false, true, false, length, command, 0,
                                      GetMinSCSIRequestSize(), nullptr, nullptr);
    if (!result.IsSuccess())
        return result;

    std::vector<uint8_t> chunk(kCommandReplyChunk);
    // Starting at the chunk size means a first read shorter than a full chunk ends the reply.
    uint32_t previous = kCommandReplyChunk;
    uint64_t total = 0;
    for (bool first = true;; first = false) {
        uint32_t received = 0;
        // Only the first read carries the first bit. Each read asks for one chunk, so received is
        // never above kCommandReplyChunk.
        result = systemOperation(SCSIRequest::kDataIn, kOpCommand, id, false, first, false, kCommandReplyChunk,
                                 nullptr, 0, GetMinSCSIRequestSize(), chunk.data(), &received);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESASCSISession::runEsaCommand(). execute failure = 0x%X", result.GetCode());
            return result;
        }
        // Bytes are appended after whatever reply already held; the buffer is not cleared.
        reply.append(chunk.data(), received);
        total += received;
        // The reply ends at the first read shorter than the one before it. For example, reads of
        // 2048, 2048 and 300 stop after 4396 bytes. A read of zero bytes also ends it.
        if (received < previous)
            return result;
        // Bytes already appended stay in reply when this returns Failed.
        if (total >= kMaxCommandReplyBytes) {
            UTrace::TraceError("ESASCSISession::runEsaCommand() - the reply does not end, giving up after %llu bytes",
                               static_cast<unsigned long long>(total));
            return kTWXFailed;
        }
        // Since received is at most one chunk and was not below previous, previous stays 2048
        // here.
        previous = received;
    }
}
