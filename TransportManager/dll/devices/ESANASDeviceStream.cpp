// The NAS unit's status stream: one frame per poll, read whole, its document
// passed through the share manager and cached; the failures that lead to the
// device's removal; the configuration fix-up that rides on each read and the
// out-of-band push of the cached document.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// The two tags a unit's frames carry, compared over all 8 bytes.
constexpr char kNotifyTag[8] = {'T', 'W', 'X', 'N', 'A', 'S', 'D', '\0'};
constexpr char kNetTag[8] = {'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M'};
constexpr size_t kTypeOffset = 8;
constexpr size_t kLengthOffset = 12;

// The serial element of a status document, and what its first two
// characters become when they are zeros.
constexpr char kSerialTag[] = "<mSerial>";
constexpr size_t kSerialTagLength = sizeof kSerialTag - 1;

uint32_t BigEndian32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The received tag as text: its bytes up to the first NUL.
std::wstring TagText(const uint8_t* header)
{
    std::wstring text;
    for (size_t i = 0; i < sizeof kNotifyTag && header[i] != 0; ++i)
        text += static_cast<wchar_t>(header[i]);
    return text;
}

// The errors after which the stream is gone.
bool IsLostConnection(int error)
{
    return error == EINTR || error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

}  // namespace

void ESANASDevice::PollFromThread()
{
    if (!mDisabled.load())
        DoTimeoutPolling();
}

std::wstring ESANASDevice::getESAUpdateXML()
{
    const int32_t failed = mFailedReads.load();
    if (failed >= kMaxFailedReads) {
        if (!mRemovalRequested.load()) {
            UTrace::TraceCritical(
                L"ESANASDevice::getESAUpdateXML - Device %ls not responding..., tried %d times, removing it",
                mESAID.c_str(), static_cast<int>(failed));
            mDisabled.store(true);
            if (ESATransportManagerServices* manager = context().transportManager())
                manager->RemoveESADeviceAsync(this);
            mRemovalRequested.store(true);
        }
        return std::wstring();
    }
    if (mDisabled.load()) {
        UTrace::TraceError(L"ESANASDevice::getESAUpdateXML - ESA %ls is disabled.", mESAID.c_str());
        return std::wstring();
    }

    FixDeviceConfiguration();

    UThread::Locker lock(mNotifyLock);
    uint8_t header[kHeaderSize] = {};
    int error = 0;
    // A header cut short by the unit's closing is no header either.
    if (mNotifySocket.Recv(header, sizeof header, true, 0, &error) != sizeof header) {
        mConnected.store(false);
        mFailedReads.fetch_add(1);
        UTrace::TraceCritical(L"ESANASDevice::getESAUpdateXML - Device %ls got error %d receiving header.",
                              mESAID.c_str(), error);
        return std::wstring();
    }
    if (std::memcmp(header, kNotifyTag, sizeof kNotifyTag) != 0 && std::memcmp(header, kNetTag, sizeof kNetTag) != 0) {
        CountBadFrame();
        UTrace::TraceError(L"ESANASDevice::getESAUpdateXML - Device %ls got bad header. Received header is %ls, "
                           L"signature is %ls",
                           mESAID.c_str(), toWideString(Utils::MemDump(header, sizeof header)).c_str(),
                           TagText(header).c_str());
        return std::wstring();
    }

    const uint8_t type = header[kTypeOffset];
    if (type == kFrameNoDocument) {
        NoteReceiveError(error);
        return std::wstring();
    }
    if (type != kFrameStatus)
        return std::wstring();

    const uint32_t length = BigEndian32(header + kLengthOffset);
    // Nothing a unit sends is that long: the next bytes cannot be trusted
    // to start a frame either.
    if (length > kMaxPayload) {
        CountBadFrame();
        UTrace::TraceError(L"ESANASDevice::getESAUpdateXML - Device %ls announced %u bytes, more than a frame carries.",
                           mESAID.c_str(), static_cast<unsigned>(length));
        return std::wstring();
    }
    Buffer payload;
    if (!payload.allocate(length + 1))
        return std::wstring();
    uint8_t* bytes = payload.get();
    bytes[length] = 0;

    // Each receive waits for every byte still missing; only a closing or an
    // error ends one short.
    uint64_t received = 0;
    for (unsigned piece = 0; piece < kMaxPayloadReceives && received < length; ++piece) {
        const uint64_t count = mNotifySocket.Recv(bytes + received, length - received, true, 0, &error);
        if (count == 0) {
            UTrace::TraceError(L"ESANASDevice::getESAUpdateXML - Device %ls got error %d receiving update.",
                               mESAID.c_str(), error);
            NoteReceiveError(error);
            return std::wstring();
        }
        received += count;
    }
    if (received < length) {
        UTrace::TraceError(L"ESANASDevice::getESAUpdateXML - Device %ls got incomplete update (want %d, got %d).",
                           mESAID.c_str(), static_cast<int>(payload.mSize), static_cast<int>(received));
        NoteReceiveError(error);
        return std::wstring();
    }

    FixSerialNumber(payload);
    // Commands need the unit's session, which makes sense once the unit
    // has shown that it is up.
    if (!mCommandSessionStarted.exchange(true)) {
        ESANASLUN* lun = getNASLUN();
        if (!lun || !lun->restartSession())
            UTrace::TraceError(L"ESANASDevice::getXMLUpdate - Error starting command session for device %ls.",
                               mESAID.c_str());
    }

    const std::string xml(reinterpret_cast<const char*>(bytes), length);
    std::wstring result;
    if (!ManageDocument(xml, result))
        result.clear();
    {
        UThread::Locker cached(mCachedUpdateLock);
        mCachedXML = xml;
    }
    mFailedReads.store(0);
    return result;
}

void ESANASDevice::CountBadFrame()
{
    mConnected.store(false);
    mFailedReads.fetch_add(1);
}

void ESANASDevice::NoteReceiveError(int error)
{
    if (!IsLostConnection(error))
        return;
    mConnected.store(false);
    UTrace::TraceError("ESANASDevice::getESAUpdateXML - netErr = %d. Setting mConnected to false", error);
}

void ESANASDevice::FixSerialNumber(Buffer& payload)
{
    uint8_t* bytes = payload.get();
    if (!bytes || payload.mSize < kSerialTagLength)
        return;
    const char* text = reinterpret_cast<const char*>(bytes);
    const char* end = text + payload.mSize;
    const char* tag = std::search(text, end, kSerialTag, kSerialTag + kSerialTagLength);
    if (tag == end)
        return;
    // Positions after the tag, inside the buffer.
    const size_t first = static_cast<size_t>(tag - text) + kSerialTagLength;
    if (first < payload.mSize && bytes[first] == '0')
        bytes[first] = 't';
    if (first + 1 < payload.mSize && bytes[first + 1] == '0')
        bytes[first + 1] = 'r';
}

bool ESANASDevice::ManageDocument(const std::string& xml, std::wstring& out)
{
    if (NASShareManagerServices* shares = context().shares())
        return shares->ManageNASDevice(this, xml, out);
    return NASShareManagerServices::PassThrough(xml, out);
}

void ESANASDevice::FixDeviceConfiguration()
{
    // Both flags belong to the poll: once they are set, the poll never waits
    // for a running command.
    if (mKindConfigurationFixed && mBaseConfigurationFixed)
        return;
    // The fix-up's commands go to the unit like any other command, one at a
    // time with the clients' commands; and the base's check reads the
    // firmware facts, which a firmware-info command writes under this lock.
    UThread::Locker lock(mCommandLock);
    if (!mKindConfigurationFixed) {
        if (!isCorrin()) {
            mKindConfigurationFixed = true;
        } else {
            // A unit that has no dim level set gets the default one. A check
            // that fails (no session yet, at the first poll) runs again at
            // the next poll.
            TMCmd get(TMCmd::eCmdGetDimming);
            get["ESAID"] = mESAID;
            std::string level;
            if (CmdPassThrough(get, &level).IsSuccess()) {
                if (std::strtoul(level.c_str(), nullptr, 10) & 0xFFFF) {
                    mKindConfigurationFixed = true;
                } else {
                    TMCmd set(TMCmd::eCmdSetDimming);
                    set["ESAID"] = mESAID;
                    set["Params"]["Value"].SetNodeValue(kDefaultDimLevel);
                    if (CmdPassThrough(set, nullptr).IsSuccess())
                        mKindConfigurationFixed = true;
                }
            }
        }
    }
    ESADevice::FixDeviceConfiguration();
}

void ESANASDevice::doOutOfBandESAUpdate()
{
    const std::string xml = CachedXML();
    if (xml.empty())
        return;
    std::wstring document;
    if (!ManageDocument(xml, document))
        return;
    FireStatusDocument(document, false);
}
