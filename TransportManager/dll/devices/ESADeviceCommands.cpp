// The base dispatcher: the commands that every device kind shares, with the
// command pass-through, the mode sense, the firmware information and the
// demo mode that only it answers. The kinds' dispatchers hand it every id
// they do not know, holding the device's command lock.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "TMShared/CommandTable.h"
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

// The child node is handed to InsertChild first and only then given its value, written as 64 bits
// so any of the unsigned fields below fits without narrowing.
void AddNumber(UXMLNode& root, const char* name, uint64_t value)
{
    UXMLNode child;
    root.InsertChild(name, child);
    child.SetNodeValue64(value);
}

// Same pattern as AddNumber, but the value is wide text assigned to the inserted child.
void AddText(UXMLNode& root, const char* name, const std::wstring& text)
{
    UXMLNode child;
    root.InsertChild(name, child);
    child = text;
}

}  // namespace

// Returns a failure at once for a disabled device, then looks the id up in the shared table,
// checks the row's parameters and runs the handler; an id with no row is traced and answered as
// not implemented.
TWXError ESADevice::processCommand(TMCmd& incoming, std::string& replyText)
{
    // The command converts to its enum and then to int, so the same value serves the trace, the
    // lookup and the unsupported message.
    const int cmdID = static_cast<TMCmd::ECommands>(incoming);
    // A disabled device refuses every id, including those in the table, before anything is traced.
    if (mDisabled.load())
        return TWXError(kTWXFailed);
    UTrace::TraceSimple("ESADevice::processCommand - cmdID = %d", cmdID);

    // The commands that every kind shares. The base takes no lock of its
    // own: the kinds hold theirs when they hand an id on.
    using Handler = TWXError (*)(ESADevice& device, TMCmd& incoming, std::string& replyText);
    // Each row pairs an id with a capture-free lambda, which converts to the plain Handler
    // pointer, plus flags and the parameter specs that ParamsFit checks before the handler runs;
    // being static constexpr, the table is built once.
    static constexpr CommandEntry<Handler> kCommands[] = {
        {TMCmd::eCmdSetAdmin, [](ESADevice& device, TMCmd& cmd, std::string&) { return device.SetAdmin(cmd); },
         CommandFlags::kNone},
        {TMCmd::eCmdGetAdmin,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.GetAdmin(cmd, reply); },
         CommandFlags::kNone},
        // Every kind sends the level in 16 bits.
        {TMCmd::eCmdSetDimming, [](ESADevice& device, TMCmd& cmd, std::string&) { return device.SetDimming(cmd); },
         CommandFlags::kNone, {Required("Value", kUInt16Param)}},
        {TMCmd::eCmdGetDimming,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.GetDimming(cmd, reply); },
         CommandFlags::kNone},
        {TMCmd::eCmdDeviceLogin, [](ESADevice& device, TMCmd& cmd, std::string&) { return device.DeviceLogin(cmd); },
         CommandFlags::kNone},
        {TMCmd::eCmdDeviceLogout, [](ESADevice& device, TMCmd&, std::string&) { return device.DeviceLogout(); },
         CommandFlags::kNone},
        // What is mounted: a LUN by its unique id, which the kinds read as
        // a number, or a NAS unit's share by its name.
        {TMCmd::eCmdMount, [](ESADevice& device, TMCmd& cmd, std::string&) { return device.Mount(cmd); },
         CommandFlags::kNone, {Required("MountID", kTextParam)}},
        {TMCmd::eCmdUnmount, [](ESADevice& device, TMCmd& cmd, std::string&) { return device.Unmount(cmd); },
         CommandFlags::kNone, {Required("MountID", kTextParam)}},
        {TMCmd::eCmdForceUpdate,
         [](ESADevice& device, TMCmd&, std::string&) { return device.ForceUpdate(kForceUpdateNone); },
         CommandFlags::kNone},
        {TMCmd::eCmdGetDiskPackId,
         [](ESADevice& device, TMCmd&, std::string& reply) {
             // An id of 0 counts as failure, but the reply still carries the text "0".
             const uint64_t id = device.getDiskpackID();
             reply = std::to_string(id);
             return CodeOf(id != 0);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdSetFlashConfig,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             // The whole node text of the command is the configuration, not a named parameter.
             const std::string text = Params(record).GetNodeText();
             // The length goes out in 16 bits: a longer text would be cut short
             // without anyone noticing.
             if (text.size() > kMaxCommandText) {
                 UTrace::TraceError("ESADevice::processCommand(eCmdSetFlashConfig) - text of %lu bytes refused",
                                    static_cast<unsigned long>(text.size()));
                 return TWXError(kTWXFailed);
             }
             // The size check above keeps the cast exact: 65535 bytes go out whole, while 70000
             // would have become 4464 had it not been refused.
             return CodeOf(device.setFlashConfig(static_cast<uint16_t>(text.size()),
                                                 reinterpret_cast<const uint8_t*>(text.data())));
         },
         CommandFlags::kNone},
        {TMCmd::eCmdRestart,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             const TWXError result = device.restartESA(ParamFlag(record, "ForceRestart"));
             // The unit goes away now; it is found again when it comes back.
             if (result.IsSuccess()) {
                 // The registry may be absent, in which case the device is simply not removed.
                 if (PNPManagerServices* manager = device.context().registry())
                     manager->RemoveESADevice(&device, true);
             }
             // The caller gets the restart's own result whether or not the device was removed.
             return result;
         },
         CommandFlags::kNone, {Optional("ForceRestart", kBooleanParam)}},
        {TMCmd::eCmdReset, [](ESADevice& device, TMCmd&, std::string&) { return CodeOf(device.Reset()); },
         CommandFlags::kNone},
        {TMCmd::eCmdRename,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             // The name is sent as wide text.
             return CodeOf(device.setESAName(toWideString(ParamText(record, "Name"))));
         },
         // The unit cuts a long name to its field.
         CommandFlags::kNone, {Required("Name", kTextParam)}},
        {TMCmd::eCmdIdentify,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             // Only with the feature bit set in the cached features is an interval passed:
             // features 0x10000001 give a nonzero AND with 0x10000000, so IdentifyInterval is
             // used; features 0x00000001 ignore any interval sent.
             if (device.getFirmwareFeaturesCache() & kFeatureIdentifyInterval)
                 return CodeOf(device.identifyESA(static_cast<uint32_t>(ParamNumber(record, "IdentifyInterval"))));
             return CodeOf(device.identifyESA());
         },
         CommandFlags::kNone, {Optional("IdentifyInterval", kUInt32Param)}},
        {TMCmd::eCmdInstallFirmware,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) {
             // The kinds take the client's file before their command lock; a
             // kind that did not comes here with its lock held, or without one.
             return device.InstallClientFirmware(cmd, reply, nullptr);
         },
         CommandFlags::kNone, {Required("Path", kPathParam)}},
        {TMCmd::eCmdRevertFirmware, [](ESADevice&, TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); },
         CommandFlags::kNone},
        {TMCmd::eCmdUploadDiags,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             // The path arrives as narrow text and is converted to wide for the upload.
             return device.uploadDiagnosticsFiles(toWideString(ParamText(record, "Path")));
         },
         CommandFlags::kNone, {Required("Path", kPathParam)}},
        {TMCmd::eCmdGetConfig,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.GetConfig(cmd, reply); },
         CommandFlags::kNone},
        {TMCmd::eCmdSetConfig,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.SetConfig(cmd, reply); },
         CommandFlags::kNone},
        {TMCmd::eCmdGetFirmwareInfo,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.GetFirmwareInfo(cmd, reply); },
         CommandFlags::kNone},
        {TMCmd::eCmdGetDemoModeInfo,
         [](ESADevice& device, TMCmd&, std::string& reply) {
             // GetDemoMode overwrites both values, with defaults 0 and 1 even when it fails.
             uint32_t demo = 0;
             uint32_t scale = 0;
             if (!device.GetDemoMode(demo, scale))
                 return TWXError(kTWXFailed);
             UXMLDocument doc;
             // The root is named FirmwareInfo here too, with only the two demo-mode values under
             // it.
             if (!doc.CreateEmptyDoc(nullptr, "FirmwareInfo"))
                 return TWXError(kTWXFailed);
             AddNumber(doc.mRoot, "DemoMode", demo);
             AddNumber(doc.mRoot, "ScaleFactor", scale);
             std::string text;
             // The whole document is serialized; on any failure the reply is left as it was.
             if (!doc.GetXML(text))
                 return TWXError(kTWXFailed);
             reply = text;
             return TWXError(kTWXSuccess);
         },
         CommandFlags::kNone},
        // A scale factor left out is 0, as it always was.
        {TMCmd::eCmdSetDemoModeInfo,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             // Both values are cut to 32 bits; the row has already checked them as unsigned 32-bit
             // numbers.
             return CodeOf(device.SetDemoMode(static_cast<uint32_t>(ParamNumber(record, "DemoMode")),
                                              static_cast<uint32_t>(ParamNumber(record, "ScaleFactor"))));
         },
         CommandFlags::kNone,
         {Required("DemoMode", kUInt32Param), Optional("ScaleFactor", kUInt32Param)}},
        {TMCmd::eCmdGetUpdate,
         [](ESADevice& device, TMCmd&, std::string& reply) {
             // Clearing first makes an empty reply mean failure for every branch below.
             reply.clear();
             const std::string xml = device.getLastStatusXML();
             if (xml.empty()) {
                 UTrace::TraceCritical(
                     "ESADevice::processCommand(TMCmd::eCmdGetUpdate) no cached esa update is available");
             } else if (ESATransportManagerServices* manager = device.context().transportManager()) {
                 // The transport manager fills the reply from the cached status text.
                 manager->addDeviceType(toWideString(xml), reply);
             } else {
                 // Without the transport manager there is no type to add.
                 reply = xml;
             }
             // Success means only that some reply text exists: an empty cache, or a manager that
             // adds nothing, reports failure.
             return CodeOf(!reply.empty());
         },
         CommandFlags::kNone},
        {TMCmd::eCmdRunESACommand,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.runEsaCommand(cmd, reply); },
         CommandFlags::kNone, {Required("ESACommand", TextUpTo(kMaxCommandText))}},
        {TMCmd::eCmdModeSense,
         [](ESADevice& device, TMCmd& cmd, std::string& reply) { return device.modeSense(cmd, reply); },
         CommandFlags::kNone,
         {Required("PageCode", kByteParam), Required("SubpageCode", kByteParam),
          Required("BufferSize", {0, kMaxModeSenseBuffer})}},
        {TMCmd::eCmdReadHostBuffer,
         [](ESADevice& device, TMCmd&, std::string& reply) { return device.readHostBuffer(reply); },
         CommandFlags::kNone},
        {TMCmd::eCmdWriteHostBuffer,
         [](ESADevice& device, TMCmd& cmd, std::string&) {
             const TMCmd& record = cmd;
             // As with the flash configuration, the command's whole node text is the payload.
             return device.writeHostBuffer(Params(record).GetNodeText());
         },
         CommandFlags::kNone},
        {TMCmd::eCmdDoPoll,
         [](ESADevice& device, TMCmd&, std::string&) {
             // The poll's outcome is the thread's to act on, not the command's.
             device.DoTimeoutPolling();
             // Success is reported whatever the poll found.
             return TWXError(kTWXSuccess);
         },
         CommandFlags::kNone},
    };
    // Two rows with the same id fail the build rather than hiding one another.
    static_assert(HasUniqueIds(kCommands));

    if (const CommandEntry<Handler>* entry = FindCommand(kCommands, cmdID)) {
        // A missing required parameter or a value outside its row's range stops the command here,
        // before any handler touches the device.
        if (!ParamsFit(*entry, incoming))
            return TWXError(kTWXInvalidArgument);
        return entry->handler(*this, incoming, replyText);
    }
    UTrace::TraceError("ESADevice::processCommand() - Command %d not supported", cmdID);
    return TWXError(kTWXNotImplemented);
}

// Takes the command text from ESACommand and runs it through the byte overload; only on success is
// the answer copied into the reply.
TWXError ESADevice::runEsaCommand(TMCmd& cmd, std::string& reply)
{
    const std::string command = ParamText(cmd, "ESACommand");
    // This repeats the row's limit so that the 16-bit cast below is exact for any caller, not only
    // the dispatcher.
    if (command.size() > kMaxCommandText) {
        UTrace::TraceError("ESADevice::runEsaCommand() - command of %lu bytes refused",
                           static_cast<unsigned long>(command.size()));
        return TWXError(kTWXInvalidArgument);
    }
    // Filled by the byte overload with the device's answer.
    Buffer answer;
    const TWXError result = runEsaCommand(static_cast<uint16_t>(command.size()),
                                          reinterpret_cast<const uint8_t*>(command.data()), answer);
    if (result.IsSuccess()) {
        const char* bytes = reinterpret_cast<const char*>(answer.get());
        // The reply stops at the first zero byte or at mSize, whichever comes first: an answer of
        // 10 bytes with a zero at offset 4 gives 4 characters, and a null buffer gives an empty
        // reply.
        reply.assign(bytes ? bytes : "", bytes ? strnlen(bytes, answer.mSize) : 0);
    }
    return result;
}

// Reads the three checked parameters, lets the byte overload fill a buffer of the requested size,
// and returns the bytes placed, Base64-encoded, as the reply.
TWXError ESADevice::modeSense(TMCmd& cmd, std::string& reply)
{
    // The dispatcher's row has checked all three: a byte each and a 16-bit
    // size.
    const uint8_t page = static_cast<uint8_t>(ParamNumber(cmd, "PageCode"));
    const uint8_t subpage = static_cast<uint8_t>(ParamNumber(cmd, "SubpageCode"));
    const uint64_t size = ParamNumber(cmd, "BufferSize");
    // A size of 0 still allocates one byte so the overload gets a real pointer; the trailing ()
    // zeroes the buffer, so bytes the device does not write read as zero.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size ? size : 1]());
    // Goes in as the room available and comes back as the count placed; the cast is exact because
    // BufferSize is at most 65535.
    uint16_t length = static_cast<uint16_t>(size);
    const TWXError result = modeSense(page, subpage, length, buffer.get());
    if (!result.IsSuccess()) {
        // A failed sense leaves no stale text in the reply.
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
    // A null info is accepted and skips the copy; the bool argument is not used.
    if (info)
        mFirmwareInfo.getActiveFirmwareInfo(*info);
    // Each read of the firmware information also moves the polling period to match the cached
    // firmware test state.
    UpdateDemoModeThreadTimeout(mFirmwareInfo.getFirmwareTestState());
    return TWXError(kTWXSuccess);
}

TWXError ESADevice::ReadFirmwareInfo(std::string& reply)
{
    // Callers outside the dispatcher take the command lock here themselves, then go through the
    // same path as command 58's neighbour, GetFirmwareInfo, using a command built on the spot.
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
    // The version field may fill its array with no terminating zero, so its length is bounded by
    // the array's size.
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
    // The reply is the root node's XML text.
    reply = root.GetXMLText();
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- demo mode

void ESADevice::UpdateDemoModeThreadTimeout(uint32_t demoValue)
{
    // The polling thread's current period decides whether a switch is needed.
    const unsigned period = mESADeviceThread.GetTimeout();
    // The period changes only on a crossing: demo mode on with a period longer than the demo
    // timeout shortens it, demo mode off with a period at or below the demo timeout restores the
    // normal one, and every other case leaves it alone, so repeated calls are harmless.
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
    // These defaults are what a caller sees when there is no session or the session call fails.
    demoValue = 0;
    scaleFactor = 1;
    ESASession* session = getSession();
    if (!session || !session->getDemoMode(demoValue, scaleFactor).IsSuccess())
        return false;
    // The polling period follows the device only after a successful read.
    UpdateDemoModeThreadTimeout(demoValue);
    return true;
}

bool ESADevice::SetDemoMode(uint32_t demoValue, uint32_t scaleFactor)
{
    // Even two values of the largest magnitude an int can print need 44 characters, so 64 bytes
    // always holds the whole text; for demo 1 and scale 10, "demomode 1 scalefactor 10" is 25
    // characters and 26 bytes are sent.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "demomode %d scalefactor %d", static_cast<int>(demoValue),
                                     static_cast<int>(scaleFactor));
    // The unit reads the text up to its terminating zero, which goes too.
    const bool written =
        length > 0 && setFlashConfig(static_cast<uint16_t>(length + 1), reinterpret_cast<const uint8_t*>(text));
    // The polling period follows the requested value whether or not the write succeeded.
    UpdateDemoModeThreadTimeout(demoValue);
    return written;
}
