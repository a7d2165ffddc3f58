// What the device base does for a unit through the unit's session: its name
// and clock, power, erasing, firmware, diagnostics, flash configuration,
// iSCSI port settings, host buffers, the spin-down fix-up that the poll runs
// until it has worked, and the hardware-information documents.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TMShared/TMUtils.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/ESASession.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

// Spin-down delays: what the fix-up settles on, and what a unit that spins
// down but has no delay set gets.
constexpr uint16_t kFixedSpinDownDelay = 14;
// Used by setProConfig when the spin-down bit is set but the requested delay is 0. For example,
// states 0x2 with delay 0 send 15, and states 0x2 with delay 20 send 20.
constexpr uint16_t kDefaultSpinDownDelay = 15;
// Firmware with this feature takes the spin-down fix-up.
constexpr uint32_t kFeatureSpinDownConfig = 0x4000;
// Feature states: spinning down is on; the first port's address is the
// host's way to the unit.
constexpr uint64_t kFeatureSpinDown = 0x2;
// Bit masks for ProConfigInfo::mFeatureOnOffStates. setProConfig tests 0x2 to pick a default delay
// and 0x8 to choose between the first port's address and the default one.
constexpr uint64_t kFeatureIscsiPort = 0x8;

// Hardware texts are 16-byte fields.
constexpr size_t kHardwareTextChars = 16;

// Adds a numeric child named name under root. If the insert fails, the value is dropped without a
// trace and the document is built without it.
void AddNumber(UXMLNode& root, const std::string& name, uint64_t value)
{
    UXMLNode child;
    if (root.InsertChild(name.c_str(), child))
        child.SetNodeValue64(value);
}

// Adds a boolean child named name under root. As with AddNumber, a failed insert leaves the
// element out.
void AddFlag(UXMLNode& root, const std::string& name, bool value)
{
    UXMLNode child;
    if (root.InsertChild(name.c_str(), child))
        child.SetNodeValue(value);
}

// Copies the serial up to its first NUL or 16 characters, whichever comes first, so a field that
// fills all 16 bytes with no terminator still yields 16 characters.
void AddSerial(UXMLNode& root, const std::string& name, const char* serial)
{
    UXMLNode child;
    if (root.InsertChild(name.c_str(), child))
        child.SetNodeText(std::string(serial, strnlen(serial, kHardwareTextChars)).c_str());
}

// Builds an element name from a base and an index, for example ("RPMLevel", 2) gives "RPMLevel2".
// The result is cut to fit the 64-byte buffer.
std::string Numbered(const char* base, unsigned index)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%d", base, static_cast<int>(index));
    return name;
}

// The operation name is put into one shared "No session found" trace so each caller keeps its own
// name in the log.
void TraceNoSession(const char* operation) { UTrace::TraceError("ESADevice::%s() - No session found", operation); }

// One hardware page as a small document: the page read through the SCSI
// session, then its values in the document's order.
// The traces name the device class (className) before the operation.
struct HardwareDocument {
    // Names the operation in the traces for a missing session and for a failed read.
    const char* traceName;
    // What the trace of a failed read says after the names; null: no trace.
    const char* readFailureText;
    // The name in the trace of a document that cannot be made.
    const char* documentTraceName;
    // The root element name of the built document, for example "SysInfo" or "FanInfo".
    const char* rootName;
};

// Page is default-constructed, then filled by read through the SCSI session. fill writes its
// values under the root. The returned code tells the caller what happened: kTWXInvalidPointer with
// no session, the read's own error when the read fails, kTWXBadXML when the document cannot be
// made, kTWXFailed when it cannot be serialised, else success.
template <class Page, class Read, class Fill>
TWXError BuildHardwareDocument(ESASCSISession* session, const char* className, const HardwareDocument& form, Read read,
                               Fill fill, std::string& reply)
{
    TWXError result(kTWXFailed);
    if (!session) {
        UTrace::TraceError("%s::%s - No session", className, form.traceName);
        return TWXError(kTWXInvalidPointer);
    }
    Page page;
    result = read(*session, page);
    if (!result.IsSuccess()) {
        // Callers that pass null here, the expander and battery pages, return a read error without
        // tracing it.
        if (form.readFailureText)
            UTrace::TraceError("%s::%s - %s", className, form.traceName, form.readFailureText);
        return result;
    }
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, form.rootName)) {
        UTrace::TraceError("%s::%s - Failed to create an empty doc", className, form.documentTraceName);
        result = TWXError(kTWXBadXML);
    }
    fill(doc.mRoot, page);
    if (!result.IsSuccess())
        return result;
    std::string text;
    if (!doc.GetXML(text))
        return TWXError(kTWXFailed);
    // reply is written only on full success, so on any failure the caller's string keeps its old
    // contents.
    reply = text;
    return TWXError(kTWXSuccess);
}

}  // namespace

// ---------------------------------------------------------------- name and time

int16_t ESADevice::HostUTCOffset(time_t time)
{
    // The zone's own offset at that moment, daylight saving included.
    struct tm local {};
    // On a conversion failure the offset is reported as 0, the same as UTC.
    if (!localtime_r(&time, &local))
        return 0;
    // tm_gmtoff is seconds east of UTC, so the result is in minutes. For example, +5:30 is 19800 /
    // 60 = 330, and -8:00 is -28800 / 60 = -480.
    return static_cast<int16_t>(local.tm_gmtoff / 60);
}

time_t ESADevice::WallClockSeconds() { return ::time(nullptr); }

// Read-modify-write of the system settings page. When the name already matches, nothing is written
// and the call still succeeds.
bool ESADevice::setESAName(const std::wstring& name)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        TraceNoSession("setESAName");
        return false;
    }
    ESAProtocol::ESASystemSettings page;
    if (!session->getSystemSettings(page).IsSuccess())
        return false;
    if (page.getDeviceName() == name)
        return true;
    UTrace::TraceSimple(L"ESADevice::setESAName() set esa %ls name from %ls to %ls", mESAID.c_str(),
                        page.getDeviceName().c_str(), name.c_str());
    // The write sends the whole page, so it also refreshes the unit's clock and offset. Both are
    // taken from one reading of mTiming so the offset belongs to the same moment as the time.
    const time_t now = mTiming.wallClock();
    page.setCurrentTime(static_cast<uint32_t>(now));
    page.setGMTOffset(HostUTCOffset(now));
    page.setDeviceName(name);
    return session->setSystemSettings(page).IsSuccess();
}

bool ESADevice::setESATime()
{
    // The time and offset come from one reading of the clock, so a daylight-saving change cannot
    // fall between them.
    const time_t now = mTiming.wallClock();
    return setESATime(static_cast<uint32_t>(now), HostUTCOffset(now));
}

bool ESADevice::setESATime(uint32_t time, int16_t utcOffset)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        TraceNoSession("setESATime");
        return false;
    }
    ESAProtocol::ESASystemSettings page;
    if (!session->getSystemSettings(page).IsSuccess())
        return false;
    UTrace::TraceSimple(L"ESADevice::setESATime getSystemSettings, ESAName is %ls", page.getDeviceName().c_str());
    // Skips the write when both the time and the offset already match. A difference in either one
    // rewrites both.
    if (page.getCurrentTime() == time && page.getGMTOffset() == utcOffset)
        return true;
    page.setCurrentTime(time);
    page.setGMTOffset(utcOffset);
    UTrace::TraceSimple(L"ESADevice::setESATime setSystemSettings, ESAName is %ls", page.getDeviceName().c_str());
    return session->setSystemSettings(page).IsSuccess();
}

// ---------------------------------------------------------------- power, erase, firmware

TWXError ESADevice::powerOffESA()
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        TraceNoSession("powerOffESA");
        return TWXError(kTWXFailed);
    }
    return session->powerOffESA();
}

// Unmounts the volumes of every block LUN before asking the session to erase the unit.
bool ESADevice::formatESA()
{
    {
        // The LUN-map lock covers only the unmount loop. It is released before the erase command
        // is sent.
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            // A volume that stays mounted does not stop the erase.
            if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get())) {
                std::wstring stillMounted;
                // The names left mounted are gathered into a local and not used further.
                block->unmountVolumes(stillMounted);
            }
        }
    }
    ESASession* session = getSession();
    if (!session) {
        TraceNoSession("formatESA");
        return false;
    }
    return session->formatESA().IsSuccess();
}

bool ESADevice::partitionFormatESA(ESAProtocol::ESAPartitionFormatInfo& info)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        TraceNoSession("partitionFormatESA");
        return false;
    }
    return session->partitionFormatESA(info).IsSuccess();
}


bool ESADevice::installFirmware(const std::wstring& imagePath) { return mFirmware.SendImage(imagePath); }

TWXError ESADevice::uploadDiagnostics(const std::wstring& targetPath)
{
    ESASession* session = getSession();
    if (!session) {
        TraceNoSession("uploadDiagnostics");
        return TWXError(kTWXInvalidPointer);
    }
    return session->uploadDiagnostics(targetPath);
}

bool ESADevice::setFlashConfig(uint16_t length, const uint8_t* bytes)
{
    ESASession* session = getSession();
    if (!session) {
        TraceNoSession("setFlashConfig");
        return false;
    }
    return session->setFlashConfig(length, bytes).IsSuccess();
}

// ---------------------------------------------------------------- iSCSI port configuration

TWXError ESADevice::getProConfig(TM::ProConfigInfo* info)
{
    // A missing session is checked before a null info, so each case returns its own error code.
    ESASCSISession* session = getSCSISession();
    if (!session) {
        TraceNoSession("getProConfig");
        return TWXError(kTWXInvalidPointer);
    }
    if (!info)
        return TWXError(kTWXFailed);
    ESAProtocol::ESAOptions2 page;
    const TWXError result = session->getOptions2(page);
    if (!result.IsSuccess())
        return result;
    // Copies both ports' address, mask, gateway and MTU, along with the feature states and
    // spin-down delay, from the options page into info.
    info->mFeatureOnOffStates = page.getFeatureOnOffStates();
    info->mSpinDownDelay = page.getSpinDownDelay();
    info->mKAISCSI_IPAddress = page.getKAISCSI_IPAddress();
    info->mKAISCSI_SubnetMask = page.getKAISCSI_SubnetMask();
    info->mKAISCSI_Gateway = page.getKAISCSI_Gateway();
    info->mKAISCSIMTU = page.getKAISCSIMTU();
    info->mKAISCSI_IPAddress2 = page.getKAISCSI_IPAddress2();
    info->mKAISCSI_SubnetMask2 = page.getKAISCSI_SubnetMask2();
    info->mKAISCSI_Gateway2 = page.getKAISCSI_Gateway2();
    info->mKAISCSIMTU2 = page.getKAISCSIMTU2();
    return result;
}

TWXError ESADevice::setProConfig(TM::ProConfigInfo* info)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        TraceNoSession("setProConfig");
        return TWXError(kProConfigFailed);
    }
    // Reads the current options page first so that any fields this call does not set keep the
    // unit's values when the page is written back.
    ESAProtocol::ESAOptions2 page;
    if (!info || !session->getOptions2(page).IsSuccess())
        return TWXError(kProConfigFailed);
    page.setFeatureOnOffStates(info->mFeatureOnOffStates);
    uint16_t delay = info->mSpinDownDelay;
    if ((info->mFeatureOnOffStates & kFeatureSpinDown) && delay == 0)
        delay = kDefaultSpinDownDelay;
    page.setSpinDownDelay(delay);
    page.setKAISCSI_IPAddress(info->mKAISCSI_IPAddress);
    page.setKAISCSI_SubnetMask(info->mKAISCSI_SubnetMask);
    page.setKAISCSI_Gateway(info->mKAISCSI_Gateway);
    page.setKAISCSIMTU(info->mKAISCSIMTU);
    page.setKAISCSI_IPAddress2(info->mKAISCSI_IPAddress2);
    page.setKAISCSI_SubnetMask2(info->mKAISCSI_SubnetMask2);
    page.setKAISCSI_Gateway2(info->mKAISCSI_Gateway2);
    page.setKAISCSIMTU2(info->mKAISCSIMTU2);
    if (!session->setOptions2(page).IsSuccess())
        return TWXError(kProConfigFailed);

    // The two-port arrays are reached through their own portals.
    PNPManagerServices* manager = context().registry();
    // Runs only after the options page was written. A failure there returns kProConfigFailed
    // before the registry is touched.
    if (manager && !isIscsiNembrel()) {
        const std::wstring serialNumber = getSerialNumber();
        // With bit 0x8 set, the registry gets the first port's address, mask and MTU. Otherwise it
        // is reset to the defaults for this serial number.
        if (info->mFeatureOnOffStates & kFeatureIscsiPort)
            manager->setIPAddressAndSubnetMask(serialNumber, info->mKAISCSI_IPAddress, info->mKAISCSI_SubnetMask,
                                               info->mKAISCSIMTU);
        else
            manager->setDefaultIPAddressAndSubnetMask(serialNumber);
    }
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- configuration fix-up

void ESADevice::FixDeviceConfiguration()
{
    // The feature test comes before the flag test, so firmware without the feature marks the flag
    // on every call and never sends a command.
    if (!(mFirmwareInfo.getFeatureTable() & kFeatureSpinDownConfig)) {
        mBaseConfigurationFixed = true;
        return;
    }
    if (mBaseConfigurationFixed)
        return;

    TMCmd get(TMCmd::eCmdGetConfig);
    get["ESAID"] = mESAID;
    // Asks only for the General section of the configuration.
    get["Params"]["General"].SetNodeText("General");
    std::string reply;
    // A failure leaves the flag clear: the next poll tries again.
    if (!GetConfig(get, reply).IsSuccess())
        return;
    UXMLDocument doc;
    if (!doc.LoadXML(reply))
        return;
    const uint64_t delay =
        ESAStatusDocument::ReadUINT64(ESAStatusDocument::Child(doc.mRoot, "General"), "SpindownDelay");
    // A delay of 0, or one already at 14, needs no change, and the flag is set. Any other value,
    // such as 30, is rewritten to 14.
    if (delay == 0 || delay == kFixedSpinDownDelay) {
        mBaseConfigurationFixed = true;
        return;
    }
    // The loaded reply is edited in place, so all the other returned General values are sent back
    // unchanged along with the new delay.
    doc.mRoot["General"]["SpindownDelay"].SetNodeValue(static_cast<long>(kFixedSpinDownDelay));

    TMCmd set(TMCmd::eCmdSetConfig);
    set["ESAID"] = mESAID;
    // The handler reads the document from the text of "Params", below a root
    // of its own.
    const std::string wrapped = "<ResultDetails>" + doc.mRoot.GetXMLText() + "</ResultDetails>";
    set["Params"].SetNodeText(wrapped.c_str());
    std::string setReply;
    // Only the result code of the set is used; setReply is ignored. The flag is set only on
    // success, so a failed set is retried on the next poll.
    if (SetConfig(set, setReply).IsSuccess())
        mBaseConfigurationFixed = true;
}

// ---------------------------------------------------------------- host buffers

TWXError ESADevice::readHostBuffer(std::string& text)
{
    ESASession* session = getSession();
    if (!session)
        return TWXError(kTWXFailed);
    // Any session error is reported as kTWXFailed, and its own code is dropped.
    return TWXError(session->readHostBuffer(text).IsSuccess() ? kTWXSuccess : kTWXFailed);
}

TWXError ESADevice::writeHostBuffer(const std::string& text)
{
    // An empty buffer is rejected before any session is looked up.
    if (text.empty()) {
        UTrace::TraceError("ESADevice::writeHostBuffer - buffer is empty.");
        return TWXError(kTWXFailed);
    }
    // The bound is exclusive: text of exactly kMaxHostBufferText characters is also rejected.
    if (text.size() >= kMaxHostBufferText) {
        UTrace::TraceError("ESADevice::writeHostBuffer - buffer exceeds 32K.");
        return TWXError(kTWXFailed);
    }
    ESASession* session = getSession();
    if (!session)
        return TWXError(kTWXFailed);
    return TWXError(session->writeHostBuffer(text).IsSuccess() ? kTWXSuccess : kTWXFailed);
}

// ---------------------------------------------------------------- hardware information

TWXError ESADevice::GetSysInfo(std::string& reply)
{
    using Page = ESAProtocol::ESASystemInfo;
    // The four texts are the trace name, the read failure text, the document trace name and the
    // root name, in that order.
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(), {"GetSysInfo", "failed to get sys info", "GetSysINfo", "SysInfo"},
        [](ESASCSISession& session, Page& page) { return session.getSystemInfo(page); },
        [](UXMLNode& root, const Page& page) {
            AddNumber(root, "UpTime", page.getUpTime());
            AddNumber(root, "Temperature", page.getTemperature());
        },
        reply);
}

TWXError ESADevice::GetPerformance(std::string& reply)
{
    using Page = ESAProtocol::ESASystemPerformance;
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(),
        {"GetPerformance", "failed to get info", "GetPerformance", "Performance"},
        [](ESASCSISession& session, Page& page) { return session.getSystemPerformance(page); },
        [](UXMLNode& root, const Page& page) {
            AddNumber(root, "Iops", page.getIops());
            AddNumber(root, "ReadThroughout", page.getReadThroughput());
            AddNumber(root, "WriteThroughout", page.getWriteThroughput());
            AddNumber(root, "TierIOps", page.getTierIops());
        },
        reply);
}

TWXError ESADevice::GetFanInfo(std::string& reply)
{
    using Page = ESAProtocol::ESAFanInfo;
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(), {"GetFanInfo", "failed to get info", "GetFanInfo", "FanInfo"},
        [](ESASCSISession& session, Page& page) { return session.getFanInfo(page); },
        [](UXMLNode& root, const Page& page) {
            AddSerial(root, "Serial", page.getSerial());
            AddNumber(root, "Health", page.getHealth());
            // Writes RPMLevel0 up to RPMLevel(kLevels-1), then the matching RPMHealth flags, all
            // directly under the root.
            for (unsigned i = 0; i < Page::kLevels; ++i)
                AddNumber(root, Numbered("RPMLevel", i), page.getRPMLevel(i));
            for (unsigned i = 0; i < Page::kLevels; ++i)
                AddFlag(root, Numbered("RPMHealth", i), page.getRPMHealth(i));
        },
        reply);
}

TWXError ESADevice::GetPowerInfo(std::string& reply)
{
    using Page = ESAProtocol::ESAPowerSupply;
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(), {"GetPowerInfo", "failed to get info", "GePowerInfo", "PowerInfo"},
        [](ESASCSISession& session, Page& page) { return session.getPowerSupply(page); },
        [](UXMLNode& root, const Page& page) {
            // Each supply's Serial and Health entries sit next to each other: Serial0, Health0,
            // Serial1, Health1, and so on.
            for (unsigned i = 0; i < Page::kSupplies; ++i) {
                AddSerial(root, Numbered("Serial", i), page.getSerial(i));
                AddNumber(root, Numbered("Health", i), page.getHealth(i));
            }
        },
        reply);
}

TWXError ESADevice::GetControllerCard(std::string& reply)
{
    using Page = ESAProtocol::ESAControllerCard;
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(),
        {"GetControllerCard", "failed to get info", "GetControllerCard", "ControllerCard"},
        [](ESASCSISession& session, Page& page) { return session.getControllerCard(page); },
        [](UXMLNode& root, const Page& page) {
            // Each card gives three entries (serial, battery serial and health), and then all the
            // port speeds follow after the cards.
            for (unsigned i = 0; i < Page::kCards; ++i) {
                AddSerial(root, Numbered("Serial", i), page.getSerial(i));
                AddSerial(root, Numbered("BattSerial", i), page.getBatterySerial(i));
                AddNumber(root, Numbered("Health", i), page.getHealth(i));
            }
            for (unsigned i = 0; i < Page::kPorts; ++i)
                AddNumber(root, Numbered("PortSpeed", i), page.getPortSpeed(i));
        },
        reply);
}

TWXError ESADevice::GetExpanderCard(std::string& reply)
{
    using Page = ESAProtocol::ESAExpanderInfo;
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(), {"GetExpanderCard", nullptr, "GetExpanderCard", "ExpanderCard"},
        [](ESASCSISession& session, Page& page) { return session.getExpanderInfo(page); },
        [](UXMLNode& root, const Page& page) {
            // Only index 0 is read, so the document holds exactly Serial0 and Health0.
            AddSerial(root, Numbered("Serial", 0), page.getSerial(0));
            AddNumber(root, Numbered("Health", 0), page.getHealth(0));
        },
        reply);
}

TWXError ESADevice::GetCacheBattery(std::string& reply)
{
    using Page = ESAProtocol::ESABatteryInfo;
    return BuildHardwareDocument<Page>(
        getSCSISession(), HardwareTraceClass(), {"GetCacheBattery", nullptr, "GetCacheBattery", "BatteryInfo"},
        [](ESASCSISession& session, Page& page) { return session.getBatteryInfo(page); },
        [](UXMLNode& root, const Page& page) {
            // As with the expander, only index 0 is written, as Serial0 and Health0.
            AddSerial(root, Numbered("Serial", 0), page.getSerial(0));
            AddNumber(root, Numbered("Health", 0), page.getHealth(0));
        },
        reply);
}
