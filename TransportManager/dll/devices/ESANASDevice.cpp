// The NAS device's life cycle, its cached status and the unit operations that
// the device base calls. The status stream is in ESANASDeviceStream.cpp, the
// command dispatcher and the commands in ESANASDeviceCommands.cpp.
#include "TransportManager/dll/devices/ESANASDevice.h"

#include <cstring>

#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace {

// The firmware's product version in the status document is UTF-8 of at
// most this many bytes, cut where no character is split.
constexpr size_t kMaxVersionBytes = 256;

// A text that fits is returned whole. Otherwise the cut walks back over continuation bytes
// (10xxxxxx) until it lands on the first byte of a character, and that character is dropped whole.
// With a limit of 256 and a three-byte character at bytes 255 to 257, text[256] is a continuation
// byte, the cut moves to 255, and 255 bytes are kept.
std::string CutUTF8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

}  // namespace

// The adapter factory starts as the service's own; InitializeDevice calls it once per
// initialisation.
ESANASDevice::ESANASDevice() : mAdapterFactory(&MakeESANASAdapter) { setConnectionType(kNASConnectionType); }

ESANASDevice::~ESANASDevice()
{
    UThread::StUnkillable unkillable;
    // A read blocked on the stream would hold the thread's end up.
    mNotifySocket.Shutdown(SHUT_RDWR);
    // The order matters. The shut-down notify socket releases a read blocked in the stream, so
    // polling can end. The LUN sessions close next, and the adapter, which holds a LUN pointer,
    // goes last.
    TerminatePolling();
    CloseCommandSessions();
    mAdapter.reset();
}

void ESANASDevice::CloseCommandSessions()
{
    // The LUN's session, held in the map or (after a removal) in the removed
    // list: its heartbeat calls into this device, so it ends while the device
    // is still whole.
    std::vector<ESANASLUN*> luns;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap)
            if (auto* nas = dynamic_cast<ESANASLUN*>(lun.get()))
                luns.push_back(nas);
    }
    {
        UThread::Locker lock(mRemovedLUNsLock);
        for (const std::unique_ptr<ESALUN>& lun : mRemovedLUNs)
            if (auto* nas = dynamic_cast<ESANASLUN*>(lun.get()))
                luns.push_back(nas);
    }
    // closeSession runs with neither list lock held.
    for (ESANASLUN* lun : luns)
        lun->closeSession();
}

// ---------------------------------------------------------------- life cycle

bool ESANASDevice::InitializeDevice(const std::vector<ESALUN*>& luns)
{
    StTraceFunction trace("ESANASDevice::InitializeDevice");
    // The base goes first; a base failure returns false before any NAS setup.
    const bool initialised = ESADevice::InitializeDevice(luns);
    if (!initialised)
        return false;
    auto* lun = luns.empty() ? nullptr : dynamic_cast<ESANASLUN*>(luns.front());
    // Without a NAS LUN first in the list, the base's success stands, with no notify link, no
    // adapter and no polling thread.
    if (!lun)
        return initialised;

    mESAID = lun->getLUNID();
    // For example "0A12" becomes "tA12". mESAID keeps the leading 0; only the serial, which also
    // gives the product id below, takes the "t".
    std::wstring serialNumber = mESAID;
    // The registry knows these units by a serial that starts "t".
    if (!serialNumber.empty() && serialNumber[0] == L'0')
        serialNumber[0] = L't';
    setSerialNumber(serialNumber);

    lun->getNotifyAddress(mNotifyAddress);
    // A failed notify connection ends initialisation before any adapter is made.
    if (!mNotifySocket.Connect(mNotifyAddress.mAddress, mNotifyAddress.mPort, kNotifyConnectSeconds)) {
        setState(kStateInitFailed);
        UTrace::TraceError(L"ESANASDevice::ESANASDevic Error connecting. Removing %ls.", mESAID.c_str());
        return false;
    }

    const int productID = ProductIDFromSerialNumber(serialNumber);
    const ESANASAdapter::Kind kind = ESANASAdapter::KindOf(productID);
    // An unknown product id also clears any adapter from an earlier initialisation and marks the
    // device disconnected.
    if (kind == ESANASAdapter::Kind::kNone) {
        UTrace::TraceError("ESANASDevice::InitializeDevice - Invalid device (type): %u",
                           static_cast<unsigned>(productID));
        mAdapter.reset();
        mConnected.store(false);
        setState(kStateInitFailed);
        return false;
    }
    if (mAdapterFactory)
        mAdapter = mAdapterFactory(kind, lun, serialNumber, mESAID);
    // A missing factory or a null adapter is traced but not fatal: the device still connects and
    // polls.
    if (!mAdapter)
        UTrace::TraceError(L"ESANASDevice::InitializeDevice - No adapter for device %ls; its commands are not carried",
                           mESAID.c_str());

    mConnected.store(true);
    Start(mTiming.pollPeriod, kThreadNamePrefix + toNarrowString(mESAID), true);
    setState(kStatePolling);
    return true;
}

bool ESANASDevice::Finalize()
{
    // Always true; the share manager is told only when the context has one.
    if (NASShareManagerServices* shares = context().shares())
        shares->ReleaseNASDevice(this);
    return true;
}

bool ESANASDevice::SignalTerminatePolling()
{
    // The notify socket is shut first, so a stream read blocked on it returns before the base
    // signals the end of polling.
    mNotifySocket.Shutdown(SHUT_RDWR);
    return ESADevice::SignalTerminatePolling();
}

bool ESANASDevice::disconnect()
{
    // Only the notify stream is cut; the LUN's command session and the adapter stay, and the
    // result is always true.
    mNotifySocket.Shutdown(SHUT_RDWR);
    return true;
}

TWXError ESANASDevice::ForceUpdate(EForceUpdateFlags flags)
{
    // Later units refresh their status when told; the answer does not
    // matter, the forced poll runs all the same.
    TMCmd cmd(TMCmd::eCmdForceUpdate);
    cmd["ESAID"] = mESAID;
    std::string reply;
    (void)CmdPassThrough(cmd, &reply);
    return ESADevice::ForceUpdate(flags);
}

// Null when LUN 0 is missing or is not a NAS LUN.
ESANASLUN* ESANASDevice::getNASLUN() { return dynamic_cast<ESANASLUN*>(getESALUN(0)); }

// ---------------------------------------------------------------- cached status

std::string ESANASDevice::CachedXML()
{
    // Returns a copy, so callers parse the XML without holding mCachedUpdateLock.
    UThread::Locker lock(mCachedUpdateLock);
    return mCachedXML;
}

std::string ESANASDevice::getCachedESAUpdateXML() { return CachedXML(); }

TM::ESAUpdate ESANASDevice::getCachedESAUpdate()
{
    TM::ESAUpdate update;
    getCachedESAUpdate(update);
    return update;
}

void ESANASDevice::getCachedESAUpdate(TM::ESAUpdate& update)
{
    const std::string xml = CachedXML();
    UXMLDocument doc;
    // An empty or unreadable cache leaves the update as it was, its connection type included.
    if (xml.empty() || !doc.LoadXML(xml))
        return;
    const UXMLNode& root = doc.mRoot;
    TM::SetText(update.mName, ESAStatusDocument::ReadText(root, "mName"));
    TM::SetText(update.mSerial, ESAStatusDocument::ReadText(root, "mSerial"));
    TM::SetText(update.mVersion, ESAStatusDocument::ReadText(root, "mVersion"));
    update.mConnectionType = kNASUpdateConnectionType;
}

std::wstring ESANASDevice::Describe()
{
    TM::ESAUpdate update;
    getCachedESAUpdate(update);
    return ESADevice::Describe(update);
}

TWXError ESANASDevice::getESAFirmwareInfo(TM::FirmwareInfo* info, bool flag)
{
    const std::string xml = CachedXML();
    UXMLDocument doc;
    // Only a readable cache refreshes the active firmware info; otherwise the base answers from
    // what an earlier call stored.
    if (!xml.empty() && doc.LoadXML(xml)) {
        using namespace ESAStatusDocument;
        const UXMLNode& root = doc.mRoot;
        TM::FirmwareInfo facts;
        facts.mMjVer = Read8(root, "MajorVersion");
        facts.mMnVer = Read8(root, "MinorVersion");
        facts.mBldNo = Read32(root, "BuildNumber");
        facts.mUpMjVer = Read8(root, "UpgradeMajorVersion");
        facts.mUpMnVer = Read8(root, "UpgradeMinorVersion");
        facts.mFtr = Read32(root, "mFirmwareFeatures");
        facts.mExtFtr = Read32(root, "extFtr");
        TM::SetText(facts.mBldDt, ReadText(root, "mReleaseDate"), 32);
        facts.mActDmMd = Read32(root, "mFirmwareTestState");
        facts.mActSclFct = Read32(root, "mFirmwareTestValue");
        TM::SetText(facts.mArch, ReadText(root, "mArch"), 16);
        // The version is the raw UTF-8 text of mVersion, cut by CutUTF8 to at most 256 bytes and
        // copied with no terminator added.
        const std::string version = CutUTF8(Child(root, "mVersion").GetNodeText(), kMaxVersionBytes);
        std::memcpy(facts.mVersion, version.data(), version.size());
        mFirmwareInfo.setActiveFirmwareInfo(facts);
    }
    return ESADevice::getESAFirmwareInfo(info, flag);
}

TWXError ESANASDevice::GetIPAddresses(std::vector<std::wstring>& addresses)
{
    bool known;
    {
        UThread::Locker lock(mAddressLock);
        known = !mIPAddresses.empty();
    }
    // The result stays Success when addresses are already cached; only a request made in this call
    // can change it.
    TWXError result(kTWXSuccess);
    // One request per call: a unit that names no address is asked again at
    // the next call, not in a loop.
    if (!known) {
        TMCmd cmd(TMCmd::eCmdGetConfig);
        cmd["ESAID"] = mESAID;
        cmd["Params"]["Network"].SetNodeText("Network");
        std::string reply;
        result = processCommand(cmd, reply);
        std::vector<std::wstring> found;
        UXMLDocument doc;
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESANASDevice::GetIPAddresses - Error getting the IP address(s). Error = %d",
                               static_cast<int>(result.GetCode()));
        } else if (doc.LoadXML(reply)) {
            const UXMLNode config =
                ESAStatusDocument::Child(ESAStatusDocument::Child(doc.mRoot, "TWXNasNetworkConfig"), "IPConfig");
            // When Interface0 is present, every child of IPConfig is read for its IP in child
            // order, and children without one are skipped; for example, Interface0 and Interface1
            // with addresses give two entries. Otherwise IPConfig itself holds the single IP.
            if (config.DoesNodeExist("Interface0")) {
                UXMLNode child;
                for (bool more = config.GetFirstChild(child); more; more = config.GetNextChild(child)) {
                    const std::wstring address = ESAStatusDocument::ReadText(child, "IP");
                    if (!address.empty())
                        found.push_back(address);
                }
            } else {
                const std::wstring address = ESAStatusDocument::ReadText(config, "IP");
                if (!address.empty())
                    found.push_back(address);
            }
        }
        // Checked again under the lock: when another call filled the list during the request, that
        // list wins. An empty result leaves it empty, so the next call asks again.
        UThread::Locker lock(mAddressLock);
        if (mIPAddresses.empty())
            mIPAddresses = found;
    }
    UThread::Locker lock(mAddressLock);
    addresses = mIPAddresses;
    return result;
}

// ---------------------------------------------------------------- the unit

bool ESANASDevice::setESATime(uint32_t time, int16_t utcOffset)
{
    // Without an adapter the result is false and nothing is sent.
    if (!mAdapter)
        return false;
    // The offset travels as a signed value in 32 bits.
    const auto offset = static_cast<uint32_t>(static_cast<int32_t>(utcOffset));
    return mAdapter->setESATime(time, offset).IsSuccess();
}

// Restart, the pro configuration and raw ESA commands are refused with InvalidArgument for this
// device; mode sense gives NotImplemented.
TWXError ESANASDevice::restartESA(bool) { return TWXError(kTWXInvalidArgument); }

TWXError ESANASDevice::uploadDiagnostics(const std::wstring&)
{
    UTrace::TraceError("ESANASDevice::uploadDiagnostics - Internal error. Method should not be called.");
    return TWXError(kTWXFailed);
}

TWXError ESANASDevice::getProConfig(TM::ProConfigInfo*) { return TWXError(kTWXInvalidArgument); }

TWXError ESANASDevice::setProConfig(TM::ProConfigInfo*) { return TWXError(kTWXInvalidArgument); }

TWXError ESANASDevice::runEsaCommand(uint16_t, const uint8_t*, Buffer&) { return TWXError(kTWXInvalidArgument); }

TWXError ESANASDevice::modeSense(uint8_t, uint8_t, uint16_t&, uint8_t*) { return TWXError(kTWXNotImplemented); }
