// The base dispatcher: the commands that every device kind shares, with the
// command pass-through, the mode sense, the firmware information and the
// demo mode that only it answers. The kinds' dispatchers hand it every id
// they do not know, holding the device's command lock.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/Base64.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace {

// Texts of commands 17 and 51 travel with a 16-bit length.
constexpr size_t kMaxCommandText = 65535;
// Command 58's buffer size is a 16-bit transfer length.
constexpr uint64_t kMaxModeSenseBuffer = 65535;
// Identify takes an interval only from firmware with this feature.
constexpr uint32_t kFeatureIdentifyInterval = 0x10000000;

using CommandParams::Params;
using CommandParams::ParamFlag;
using CommandParams::ParamNumber;
using CommandParams::ParamText;

// Operations that answer a bool report 0 for true and 1 for false.
TWXError CodeOf(bool success) { return TWXError(success ? kTWXSuccess : kTWXFailed); }

void AddNumber(UXMLNode& root, const char* name, uint64_t value)
{
    UXMLNode child;
    root.InsertChild(name, child);
    child.SetNodeValue64(value);
}

void AddText(UXMLNode& root, const char* name, const std::wstring& text)
{
    UXMLNode child;
    root.InsertChild(name, child);
    child = text;
}

}  // namespace

TWXError ESADevice::processCommand(TMCmd& cmd, std::string& reply)
{
    const int cmdID = static_cast<TMCmd::ECommands>(cmd);
    if (mDisabled.load())
        return TWXError(kTWXFailed);
    UTrace::TraceSimple("ESADevice::processCommand - cmdID = %d", cmdID);
    const TMCmd& record = cmd;

    switch (cmdID) {
    case TMCmd::eCmdSetAdmin:
        return SetAdmin(cmd);
    case TMCmd::eCmdGetAdmin:
        return GetAdmin(cmd, reply);
    case TMCmd::eCmdSetDimming:
        return SetDimming(cmd);
    case TMCmd::eCmdGetDimming:
        return GetDimming(cmd, reply);
    case TMCmd::eCmdDeviceLogin:
        return DeviceLogin(cmd);
    case TMCmd::eCmdDeviceLogout:
        return DeviceLogout();
    case TMCmd::eCmdMount:
        return Mount(cmd);
    case TMCmd::eCmdUnmount:
        return Unmount(cmd);
    case TMCmd::eCmdForceUpdate:
        return ForceUpdate(kForceUpdateNone);
    case TMCmd::eCmdGetDiskPackId: {
        const uint64_t id = getDiskpackID();
        reply = std::to_string(id);
        return CodeOf(id != 0);
    }
    case TMCmd::eCmdSetFlashConfig: {
        const std::string text = Params(record).GetNodeText();
        // The length goes out in 16 bits: a longer text would be cut short
        // without anyone noticing.
        if (text.size() > kMaxCommandText) {
            UTrace::TraceError("ESADevice::processCommand(eCmdSetFlashConfig) - text of %lu bytes refused",
                               static_cast<unsigned long>(text.size()));
            return TWXError(kTWXFailed);
        }
        return CodeOf(setFlashConfig(static_cast<uint16_t>(text.size()),
                                     reinterpret_cast<const uint8_t*>(text.data())));
    }
    case TMCmd::eCmdRestart: {
        const TWXError result = restartESA(ParamFlag(record, "ForceRestart"));
        // The unit goes away now; it is found again when it comes back.
        if (result.IsSuccess()) {
            if (PNPManagerServices* manager = context().registry())
                manager->RemoveESADevice(this, true);
        }
        return result;
    }
    case TMCmd::eCmdReset:
        return CodeOf(Reset());
    case TMCmd::eCmdRename:
        return CodeOf(setESAName(toWideString(ParamText(record, "Name"))));
    case TMCmd::eCmdIdentify:
        if (getFirmwareFeaturesCache() & kFeatureIdentifyInterval)
            return CodeOf(identifyESA(static_cast<uint32_t>(ParamNumber(record, "IdentifyInterval"))));
        return CodeOf(identifyESA());
    case TMCmd::eCmdInstallFirmware:
        // The kinds take the client's file before their command lock; a
        // kind that did not comes here with its lock held, or without one.
        return InstallClientFirmware(cmd, reply, nullptr);
    case TMCmd::eCmdRevertFirmware:
        return TWXError(kTWXNotImplemented);
    case TMCmd::eCmdUploadDiags:
        return uploadDiagnosticsFiles(toWideString(ParamText(record, "Path")));
    case TMCmd::eCmdGetConfig:
        return GetConfig(cmd, reply);
    case TMCmd::eCmdSetConfig:
        return SetConfig(cmd, reply);
    case TMCmd::eCmdGetFirmwareInfo:
        return GetFirmwareInfo(cmd, reply);
    case TMCmd::eCmdGetDemoModeInfo: {
        uint32_t demo = 0;
        uint32_t scale = 0;
        if (!GetDemoMode(demo, scale))
            return TWXError(kTWXFailed);
        UXMLDocument doc;
        if (!doc.CreateEmptyDoc(nullptr, "FirmwareInfo"))
            return TWXError(kTWXFailed);
        AddNumber(doc.mRoot, "DemoMode", demo);
        AddNumber(doc.mRoot, "ScaleFactor", scale);
        std::string text;
        if (!doc.GetXML(text))
            return TWXError(kTWXFailed);
        reply = text;
        return TWXError(kTWXSuccess);
    }
    case TMCmd::eCmdSetDemoModeInfo:
        return CodeOf(SetDemoMode(static_cast<uint32_t>(ParamNumber(record, "DemoMode")),
                                  static_cast<uint32_t>(ParamNumber(record, "ScaleFactor"))));
    case TMCmd::eCmdGetUpdate: {
        reply.clear();
        const std::string xml = getCachedESAUpdateXML();
        if (xml.empty()) {
            UTrace::TraceCritical("ESADevice::processCommand(TMCmd::eCmdGetUpdate) no cached esa update is available");
        } else if (ESATransportManagerServices* manager = context().transportManager()) {
            manager->addDeviceType(toWideString(xml), reply);
        } else {
            // Without the transport manager there is no type to add.
            reply = xml;
        }
        return CodeOf(!reply.empty());
    }
    case TMCmd::eCmdRunESACommand:
        return runEsaCommand(cmd, reply);
    case TMCmd::eCmdModeSense:
        return modeSense(cmd, reply);
    case TMCmd::eCmdReadHostBuffer:
        return readHostBuffer(reply);
    case TMCmd::eCmdWriteHostBuffer:
        return writeHostBuffer(Params(record).GetNodeText());
    case TMCmd::eCmdDoPoll:
        // The poll's outcome is the thread's to act on, not the command's.
        DoTimeoutPolling();
        return TWXError(kTWXSuccess);
    default:
        UTrace::TraceError("ESADevice::processCommand() - Command %d not supported", cmdID);
        return TWXError(kTWXNotImplemented);
    }
}

TWXError ESADevice::runEsaCommand(TMCmd& cmd, std::string& reply)
{
    const std::string command = ParamText(cmd, "ESACommand");
    if (command.size() > kMaxCommandText) {
        UTrace::TraceError("ESADevice::runEsaCommand() - command of %lu bytes refused",
                           static_cast<unsigned long>(command.size()));
        return TWXError(kTWXInvalidArgument);
    }
    Buffer answer;
    const TWXError result = runEsaCommand(static_cast<uint16_t>(command.size()),
                                          reinterpret_cast<const uint8_t*>(command.data()), answer);
    if (result.IsSuccess()) {
        const char* bytes = reinterpret_cast<const char*>(answer.get());
        reply.assign(bytes ? bytes : "", bytes ? strnlen(bytes, answer.mSize) : 0);
    }
    return result;
}

TWXError ESADevice::modeSense(TMCmd& cmd, std::string& reply)
{
    const uint8_t page = static_cast<uint8_t>(ParamNumber(cmd, "PageCode"));
    const uint8_t subpage = static_cast<uint8_t>(ParamNumber(cmd, "SubpageCode"));
    const uint64_t size = static_cast<uint32_t>(ParamNumber(cmd, "BufferSize"));
    if (size > kMaxModeSenseBuffer) {
        UTrace::TraceError("ESADevice::modeSense() - buffer size %llu refused", static_cast<unsigned long long>(size));
        reply.clear();
        return TWXError(kTWXInvalidArgument);
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size ? size : 1]());
    uint16_t length = static_cast<uint16_t>(size);
    const TWXError result = modeSense(page, subpage, length, buffer.get());
    if (!result.IsSuccess()) {
        reply.clear();
        return result;
    }
    // The kind never places more than it was given room for.
    if (length > size)
        length = static_cast<uint16_t>(size);
    if (Base64::Encode(std::string(reinterpret_cast<const char*>(buffer.get()), length), reply, false) !=
        Base64::kSuccess)
        reply.clear();
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- firmware information

TWXError ESADevice::getESAFirmwareInfo(TM::FirmwareInfo* info, bool)
{
    if (info)
        mFirmwareInfo.getActiveFirmwareInfo(*info);
    UpdateDemoModeThreadTimeout(mFirmwareInfo.getFirmwareTestState());
    return TWXError(kTWXSuccess);
}

TWXError ESADevice::ReadFirmwareInfo(std::string& reply)
{
    UThread::Locker lock(mCommandLock);
    TMCmd cmd(TMCmd::eCmdGetFirmwareInfo);
    return GetFirmwareInfo(cmd, reply);
}

TWXError ESADevice::GetFirmwareInfo(TMCmd&, std::string& reply)
{
    TM::FirmwareInfo info;
    const TWXError result = getESAFirmwareInfo(&info, true);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESADevice::GetFirmwareInfo() - Failed to get the firmware info from the device");
        return result;
    }
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, "FirmwareInfo")) {
        UTrace::TraceError("ESADevice::GetFirmwareInfo() - Failed to create an empty XML document");
        return TWXError(kTWXBadXML);
    }
    UXMLNode& root = doc.mRoot;
    const size_t versionLength = strnlen(info.mVersion, sizeof info.mVersion);
    AddText(root, "mVersion", toWideString(std::string(info.mVersion, versionLength)));
    AddText(root, "mESAID", mESAID);
    AddNumber(root, "MjVer", info.mMjVer);
    AddNumber(root, "MnVer", info.mMnVer);
    AddNumber(root, "BldNo", info.mBldNo);
    AddNumber(root, "UpMjVer", info.mUpMjVer);
    AddNumber(root, "UpMnVer", info.mUpMnVer);
    AddNumber(root, "ftr", info.mFtr);
    AddNumber(root, "extFtr", info.mExtFtr);
    AddText(root, "BldDt", TM::TextOf(info.mBldDt));
    AddNumber(root, "ActDmMd", info.mActDmMd);
    AddNumber(root, "ActSclFct", info.mActSclFct);
    AddText(root, "mArch", TM::TextOf(info.mArch));
    reply = root.GetXMLText();
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- demo mode

void ESADevice::UpdateDemoModeThreadTimeout(uint32_t demoValue)
{
    const unsigned period = mESADeviceThread.GetTimeout();
    if (demoValue != 0 && period > kThreadTimeoutDemoMode) {
        UTrace::TraceSimple("UpdateDemoModeThreadTimeout mESADeviceThread.SetTimeout(kThreadTimeoutDemoMode=%d)",
                            static_cast<int>(kThreadTimeoutDemoMode));
        mESADeviceThread.SetTimeout(kThreadTimeoutDemoMode);
    } else if (demoValue == 0 && period <= kThreadTimeoutDemoMode) {
        UTrace::TraceSimple("UpdateDemoModeThreadTimeout mESADeviceThread.SetTimeout(kThreadTimeoutNormalMode=%d)",
                            static_cast<int>(kThreadTimeoutNormalMode));
        mESADeviceThread.SetTimeout(kThreadTimeoutNormalMode);
    }
}

bool ESADevice::GetDemoMode(uint32_t& demoValue, uint32_t& scaleFactor)
{
    demoValue = 0;
    scaleFactor = 1;
    ESASession* session = getSession();
    if (!session || !session->getDemoMode(demoValue, scaleFactor).IsSuccess())
        return false;
    UpdateDemoModeThreadTimeout(demoValue);
    return true;
}

bool ESADevice::SetDemoMode(uint32_t demoValue, uint32_t scaleFactor)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "demomode %d scalefactor %d", static_cast<int>(demoValue),
                                     static_cast<int>(scaleFactor));
    // The unit reads the text up to its terminating zero, which goes too.
    const bool written =
        length > 0 && setFlashConfig(static_cast<uint16_t>(length + 1), reinterpret_cast<const uint8_t*>(text));
    UpdateDemoModeThreadTimeout(demoValue);
    return written;
}
