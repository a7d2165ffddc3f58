/*
 * Wraps one command record, an XML document rooted at "TMCmd", that carries a CmdID, an ESAID and
 * Params. A record is either built from a command id or loaded from text. Loaded text must pass
 * KeepOnlyCommandRecord, which clears the document on refusal, so a refused record reads as
 * eCmdEmpty. Comparisons and conversions work on the serialized XML or on the CmdID value, and the
 * static tables map a CmdID to its name and its force-update flag. AsRead makes a reduced copy
 * that holds only the first element of each name that lookups use.
 */
#include "TMShared/TMCmd.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "shared/UTrace.h"

namespace {

// Indexed by command id.
constexpr const char* kCmdNames[] = {
    "eCmdSetAdmin",
    "eCmdGetAdmin",
    "eCmdCreateLUN",
    "eCmdDeleteLUN",
    "eCmdRenameLUN",
    "eCmdGetNextUniqueLUNID",
    "eCmdSetCHAP",
    "eCmdGetVersion",
    "eCmdSetDimming",
    "eCmdGetDimming",
    "eCmdDeviceLogin",
    "eCmdDeviceLogout",
    "eCmdMount",
    "eCmdUnmount",
    "eCmdForceUpdate",
    "eCmdGetDiskPackId",
    "eCmdRepair",
    "eCmdSetFlashConfig",
    "eCmdSendTestEmail",
    "eCmdSendDashboardTestEmail",
    "eCmdGetKernelInterfaceInfo",
    "eCmdRestart",
    "eCmdStandby",
    "eCmdShutdown",
    "eCmdReset",
    "eCmdRename",
    "eCmdIdentify",
    "eCmdInstallFirmware",
    "eCmdRevertFirmware",
    "eCmdUploadDiags",
    "eCmdGetConfig",
    "eCmdSetConfig",
    "eCmdGetFirmwareInfo",
    "eCmdFormatDevice",
    "eCmdFormatLUN",
    "eCmdGetMovraSyncSettings",
    "eCmdSetMovraSyncSettings",
    "eCmdGetMovraSyncSummaryLog",
    "eCmdGetMovraSyncDetailedLog",
    "eCmdGetMovraSyncLog",
    "eCmdSyncNow",
    "eCmdStopSync",
    "eCmdGetReservedDriveLetters",
    "eCmdGetDemoModeInfo",
    "eCmdSetDemoModeInfo",
    "eCmdUpdateUserEmailSetting",
    "eCmdGetUserEmailSettings",
    "eCmdGetDevices",
    "eCmdGetUpdate",
    "eCmdInsertDrive",
    "eCmdRemoveDrive",
    "eCmdRunESACommand",
    "eCmdSendTMCommand",
    "eCmdEnableAutoDiscovery",
    "eCmdIsAutoDiscoveryEnabled",
    "eCmdAddManualDiscoveryIP",
    "eCmdRemoveManualDiscoveryIP",
    "eCmdGetManualDiscoveryIPList",
    "eCmdModeSense",
    "eCmdIsSCSIConnAvailable",
    "eCmdAddVolume",
    "eCmdGetSysInfo",
    "eCmdGetPerformance",
    "eCmdGetFanInfo",
    "eCmdGetPowerInfo",
    "eCmdGetControllerCard",
    "eCmdGetExpanderCard",
    "eCmdCacheBattery",
    "eCmdForceSingleInitiator",
    "eCmdGetOSInfo",
    "eCmdReadHostBuffer",
    "eCmdWriteHostBuffer",
    "eCmdGetTMDiagFilePath",
    "eCmdForceRepair",
    "eCmdGetLunInitatorExtraInfo",
    "eCmdDoPoll",
    "eCmdToggleNightMode",
    "eCmdGetMovraAppsStatus",
    "eCmdMovraAppsAction",
    "eCmdAuthenticateUser",
    "eCmdGetAdminConfig",
    "eCmdGetSharesConfig",
    "eCmdSetTime",
    "eCmdGetEventLogs",
    "eCmdGetSessionIPAddress",
    "eCmdGetAllDevicesStatusXML",
    "eCmdUploadFileToSupport",
    "eCmdCancelUploadToSupport",
    "eCmdGetRegisteredEmail",
};
// Adding a command to the enum without also naming it here stops the build, because the counts no
// longer match.
static_assert(sizeof kCmdNames / sizeof kCmdNames[0] == TMCmd::eCmdGetRegisteredEmail + 1);

// 1: once the command has succeeded, the router also forces an update of the
// same device. Entry 89 has no command.
constexpr bool kForceUpdate[TMCmd::kForceUpdateTableSize] = {
    1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

constexpr const char kRootName[] = "TMCmd";
constexpr const char kCmdIDName[] = "CmdID";
constexpr const char kESAIDName[] = "ESAID";
constexpr const char kParamsName[] = "Params";
// The root's children that a command is routed, checked and run by: each may
// stand once in a record.
constexpr const char* kReadElements[] = {kCmdIDName, kESAIDName, kParamsName};

// Only these four ASCII blanks are trimmed, so other whitespace such as a form feed makes a number
// unreadable.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text without the blanks around it.
std::string_view Unblanked(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return std::string_view(text).substr(begin, end - begin);
}

bool AllDigits(std::string_view text)
{
    // An empty text is not all digits, so a blank or missing value never counts as a number.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the text is an id as records write it (an optional minus and
// decimal digits) with nothing but blanks around it: the whole text is the
// number that strtol reads, however another reader takes it.
bool IsDecimalId(const std::string& text)
{
    // " -12 " passes. "-" alone, "+5" and "1 2" fail, since only one leading minus is stripped and
    // inner blanks are not digits.
    std::string_view number = Unblanked(text);
    if (!number.empty() && number.front() == '-')
        number.remove_prefix(1);
    return AllDigits(number);
}

// Whether a decimal id (IsDecimalId) fits the command id as it stands: a
// larger number would be read as the command its low bits name.
bool FitsCommandId(const std::string& text)
{
    std::string_view number = Unblanked(text);
    const bool negative = !number.empty() && number.front() == '-';
    if (negative)
        number.remove_prefix(1);
    // The negative limit is one larger, so "-2147483648" fits but "2147483648" does not. The check
    // after each digit keeps value at or below the limit, so the next multiply cannot overflow
    // uint64_t, and leading zeros cost nothing.
    const uint64_t limit = negative ? uint64_t{INT32_MAX} + 1 : uint64_t{INT32_MAX};
    uint64_t value = 0;
    for (char digit : number) {
        value = value * 10 + static_cast<uint64_t>(digit - '0');
        if (value > limit)
            return false;
    }
    return true;
}

// The first name that more than one element child of the node bears; empty
// when each is alone.
std::string RepeatedChildName(const UXMLNode& node)
{
    std::set<std::string> names;
    UXMLNode child;
    // Only the node's direct children are compared, in document order: children a, b, a give "a".
    for (bool more = node.GetFirstChild(child); more; more = node.GetNextChild(child)) {
        std::string name = child.GetTagName();
        if (!names.insert(name).second)
            return name;
    }
    return std::string();
}

// A text that did not load, as it is traced: at most its first
// kTracedTextLength bytes, cut before a character that would be split, with
// secrets masked; when there was more, a note of the whole length follows.
std::string TraceableText(const char* xml, size_t length)
{
    if (length <= TMCmd::kTracedTextLength)
        return MaskPasswordsInXMLText(std::string(xml, length));
    size_t cut = TMCmd::kTracedTextLength;
    // UTF-8 continuation bytes have the form 10xxxxxx. If the first excluded byte is one, the cut
    // moves back onto that character's lead byte, so the kept text ends on a whole character.
    while (cut > 0 && (static_cast<unsigned char>(xml[cut]) & 0xC0) == 0x80)
        --cut;
    char note[96];
    std::snprintf(note, sizeof note, "\n... (%zu bytes, the first %zu traced)", length, cut);
    return MaskPasswordsInXMLText(std::string(xml, cut)) + note;
}

std::string TraceableText(const std::string& xml) { return TraceableText(xml.data(), xml.size()); }

}  // namespace

TMCmd::TMCmd() = default;

TMCmd::TMCmd(ECommands cmd) { *this = cmd; }

TMCmd::TMCmd(const char* xml) { *this = xml; }

TMCmd::TMCmd(const std::string& xml) { *this = xml; }

TMCmd::TMCmd(const TMCmd& other) { CopyFrom(other); }

TMCmd::~TMCmd() = default;

bool TMCmd::operator=(ECommands cmd)
{
    // Setting a command id only builds a new record. On an object that already holds one it
    // changes nothing and returns false.
    if (mDoc.IsLoaded())
        return false;
    if (!mDoc.CreateEmptyDoc(nullptr, kRootName)) {
        UTrace::TraceError("TMCmd::operator =(TMCmd::ECommands cmd) - Failed to create an empty document");
        return false;
    }
    return mDoc.mRoot[kCmdIDName].SetNodeValue(static_cast<long>(cmd));
}

bool TMCmd::operator=(const char* xml)
{
    // A record that loads but breaks a rule is traced with the same message as unreadable text. A
    // null pointer is traced as "(null)".
    if (!mDoc.LoadXML(xml) || !KeepOnlyCommandRecord()) {
        UTrace::TraceError("TMCmd::operator =(const char* rhs) - Failed to load the following XML:\n%s",
                           xml ? TraceableText(xml, std::strlen(xml)).c_str() : "(null)");
        return false;
    }
    return true;
}

bool TMCmd::operator=(const std::string& xml)
{
    if (!mDoc.LoadXML(xml) || !KeepOnlyCommandRecord()) {
        UTrace::TraceError("TMCmd::operator =(const std::string& rhs) - Failed to load the following XML:\n%s",
                           TraceableText(xml).c_str());
        return false;
    }
    return true;
}

// The checks run in a fixed order: a repeated CmdID, ESAID or Params, then the form of CmdID, then
// its range, then repeated Params children. A missing CmdID passes, because the id checks apply
// only when it is present. Each refusal clears the document.
bool TMCmd::KeepOnlyCommandRecord()
{
    const UXMLNode root = mDoc.mRoot;
    size_t seen[sizeof kReadElements / sizeof kReadElements[0]] = {};
    UXMLNode child;
    for (bool more = root.GetFirstChild(child); more; more = root.GetNextChild(child)) {
        const std::string name = child.GetTagName();
        for (size_t i = 0; i < sizeof kReadElements / sizeof kReadElements[0]; ++i) {
            // seen counts each read element separately, and the second occurrence of any one of
            // them is enough to refuse.
            if (name == kReadElements[i] && ++seen[i] > 1) {
                UTrace::TraceError("TMCmd - A command record with more than one \"%s\" is refused", kReadElements[i]);
                mDoc.Clear();
                return false;
            }
        }
    }
    const UXMLNode id = root[kCmdIDName];
    // CmdID must be plain decimal text. "<CmdID> 12 </CmdID>" passes, while "0x0C", "12a" or a
    // CmdID with nested nodes is refused.
    if (id.IsValid() && (id.HasChildNodes() || !IsDecimalId(id.GetNodeText()))) {
        UTrace::TraceError("TMCmd - A command record whose \"CmdID\" is not a decimal number is refused");
        mDoc.Clear();
        return false;
    }
    // "4294967298" is decimal but lies beyond the int32 range, so it is refused here and not read
    // as a smaller command.
    if (id.IsValid() && !FitsCommandId(id.GetNodeText())) {
        UTrace::TraceError("TMCmd - A command record whose \"CmdID\" is beyond any command id is refused");
        mDoc.Clear();
        return false;
    }
    // A parameter given twice would be checked by one copy and could be
    // read, here or by a unit, by the other.
    // A record without "Params" (most reads) has none to look through.
    const UXMLNode params = root[kParamsName];
    const std::string repeated = params.IsValid() ? RepeatedChildName(params) : std::string();
    if (!repeated.empty()) {
        UTrace::TraceError("TMCmd - A command record with more than one \"%s\" under \"Params\" is refused",
                           repeated.c_str());
        mDoc.Clear();
        return false;
    }
    return true;
}

TMCmd& TMCmd::operator=(const TMCmd& other)
{
    // The result of CopyFrom is dropped, so a failed copy is visible only in the trace and in the
    // state of this record.
    CopyFrom(other);
    return *this;
}

bool TMCmd::CopyFrom(const TMCmd& other)
{
    // The text is taken first, so that assigning a record to itself keeps it.
    std::string xml;
    // Copying an empty record clears this one, so the target ends empty like its source.
    if (!other.mDoc.IsLoaded() || !other.mDoc.GetXML(xml)) {
        UTrace::TraceError("TMCmd::operator =(const TMCmd& rhs) - Failed to get the XML");
        mDoc.Clear();
        return false;
    }
    if (!mDoc.LoadXML(xml)) {
        UTrace::TraceError("TMCmd::operator =(const TMCmd& rhs) - Failed to load the following XML:\n%s",
                           TraceableText(xml).c_str());
        return false;
    }
    return true;
}

TMCmd::operator ECommands() const
{
    // An empty or refused record reads as eCmdEmpty.
    if (!mDoc.IsLoaded())
        return eCmdEmpty;
    return static_cast<ECommands>(mDoc.mRoot[kCmdIDName].GetNodeLong());
}

bool TMCmd::operator==(ECommands cmd) const
{
    if (!mDoc.IsLoaded())
        return cmd == eCmdEmpty;
    // Only the low 16 bits take part. An id of 65538 equals command 2, eCmdCreateLUN, although
    // operator ECommands reads the full value.
    const unsigned long long id = mDoc.mRoot[kCmdIDName].GetNodeUINT64();
    return static_cast<long>(id & 0xFFFF) == static_cast<long>(cmd);
}

bool TMCmd::operator==(const TMCmd& other) const
{
    std::string mine;
    std::string theirs;
    // Two empty records compare unequal, because either side being unloaded returns false.
    // Equality is a byte comparison of the serialized text.
    if (!mDoc.IsLoaded() || !mDoc.GetXML(mine)) {
        UTrace::TraceError("TMCmd::operator ==(const TMCmd& rhs) - Failed to get the XML");
        return false;
    }
    if (!other.mDoc.IsLoaded() || !other.mDoc.GetXML(theirs)) {
        UTrace::TraceError("TMCmd::operator ==(const TMCmd& rhs) - Failed to get the rhs.XML");
        return false;
    }
    return mine == theirs;
}

bool TMCmd::operator==(const std::string& xml) const
{
    std::string mine;
    if (!mDoc.IsLoaded() || !mDoc.GetXML(mine)) {
        UTrace::TraceError("TMCmd::operator ==(const std::string& rhs) - Failed to get the rhs.XML");
        return false;
    }
    return mine == xml;
}

bool TMCmd::operator==(const char* xml) const
{
    std::string mine;
    if (!mDoc.IsLoaded() || !mDoc.GetXML(mine)) {
        UTrace::TraceError("TMCmd::operator ==(const char* rhs) - Failed to get the rhs.XML");
        return false;
    }
    // A null text never matches, even for an empty record, which has already returned false above.
    return xml && mine == xml;
}

TMCmd::operator std::string() const
{
    std::string xml;
    if (!mDoc.IsLoaded() || !mDoc.GetXML(xml)) {
        UTrace::TraceError("TMCmd::operator std::string() const - Failed to get the XML");
        return std::string();
    }
    return xml;
}

UXMLNode TMCmd::operator[](const char* name) const
{
    // Binding a const reference makes the root's const operator[] do the lookup.
    const UXMLNode& root = mDoc.mRoot;
    return root[name];
}

UXMLNode TMCmd::operator[](const char* name) { return mDoc.mRoot[name]; }

TMCmd TMCmd::AsRead() const
{
    TMCmd read;
    // An empty record gives an empty copy, which still reads as eCmdEmpty.
    if (!mDoc.IsLoaded())
        return read;
    if (!read.mDoc.CreateEmptyDoc(nullptr, kRootName)) {
        UTrace::TraceError("TMCmd::AsRead() - Failed to create an empty document");
        return read;
    }
    // The id comes from operator ECommands, so its numeric value is written back: " 0012 " in the
    // source becomes 12 in the copy.
    const long id = static_cast<ECommands>(*this);
    const UXMLNode source = mDoc.mRoot;
    UXMLNode& target = read.mDoc.mRoot;
    UXMLNode written;
    // Each is written once, as the lookups read it: the first of its name.
    bool idWritten = false;
    bool esaIDWritten = false;
    bool paramsWritten = false;
    // When the source has no CmdID, the copy still gets one, placed first. The other written
    // elements follow the source's order.
    if (!source[kCmdIDName].IsValid())
        idWritten = target.InsertChild(kCmdIDName, written) && written.SetNodeValue(id);
    UXMLNode child;
    for (bool more = source.GetFirstChild(child); more; more = source.GetNextChild(child)) {
        const std::string name = child.GetTagName();
        if (name == kCmdIDName && !idWritten) {
            idWritten = target.InsertChild(kCmdIDName, written) && written.SetNodeValue(id);
        } else if (name == kESAIDName && !esaIDWritten) {
            esaIDWritten = target.InsertChild(kESAIDName, written) && written.SetNodeValue(child.GetNodeText());
        } else if (name == kParamsName && !paramsWritten) {
            UXMLNode copy = child;
            // Only the first Params element is inserted, together with its contents. ESAID is
            // rebuilt from its text, and every other root child is left out.
            paramsWritten = target.InsertChild(copy);
        }
    }
    return read;
}

std::optional<uint64_t> TMCmd::ReadUnsigned(const std::string& text)
{
    const std::string_view number = Unblanked(text);
    // Unlike IsDecimalId, no minus sign is accepted.
    if (!AllDigits(number))
        return std::nullopt;
    uint64_t value = 0;
    for (char digit : number) {
        const auto next = static_cast<uint64_t>(digit - '0');
        // This test guarantees value * 10 + next fits: "18446744073709551615" is read,
        // "18446744073709551616" gives nullopt.
        if (value > (UINT64_MAX - next) / 10)
            return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

std::string TMCmd::GetCmdName(ECommands cmd)
{
    if (cmd == eCmdEmpty)
        return "eCmdEmpty";
    // Casting to unsigned sends any negative id far past the table, so it falls to kUnknownCmdName
    // along with ids beyond the last name.
    const auto index = static_cast<unsigned>(cmd);
    if (index < sizeof kCmdNames / sizeof kCmdNames[0])
        return kCmdNames[index];
    return kUnknownCmdName;
}

std::string TMCmd::GetCmdName() const { return GetCmdName(static_cast<ECommands>(*this)); }

bool TMCmd::IsForceUpdateRequired(ECommands cmd)
{
    const auto index = static_cast<unsigned>(cmd);
    // As in GetCmdName, the unsigned cast makes a single comparison reject both negative ids and
    // ids past the table, which are traced and read as not forcing an update.
    if (index >= static_cast<unsigned>(kForceUpdateTableSize)) {
        UTrace::TraceError("TMCmd::IsForceUpdateRequired() - Command out of range");
        return false;
    }
    return kForceUpdate[index];
}

// The flag is looked up by the full CmdID value read through operator ECommands, not by the low 16
// bits that operator== compares.
bool TMCmd::IsForceUpdateRequired() const { return IsForceUpdateRequired(static_cast<ECommands>(*this)); }
