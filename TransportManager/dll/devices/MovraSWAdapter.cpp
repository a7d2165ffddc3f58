/*
 * Routes the later NAS units' commands and turns their answers back into replies. processCommand
 * sends a fresh copy of each record (as the service read it) through one of three paths. It goes
 * through a table of per-id handlers, through the plain path that sends the record (after
 * FixSetConfig for a change), or through Unwrap, which pulls Result and ResultDetails out of the
 * unit's answer record. Diagnostics take two steps: a catalog request, then one base64 file per
 * catalog entry, each landing in a temporary file that goes into the client's archive and is then
 * removed. All traffic goes through mLUN, addressed with mESAID.
 */
#include "TransportManager/dll/devices/MovraSWAdapter.h"

#include <optional>
#include <vector>

#include "TMShared/CommandTable.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/protocol/ESANASSession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/Base64.h"
#include "shared/HostLogs.h"
#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/ZipArchive.h"
#include "shared/util.h"

namespace {

using CommandParams::Params;
using CommandParams::ParamText;
using ESAStatusDocument::Child;
using ESAStatusDocument::MarkupOf;

// The element inside "Params" that holds the user's login; its markup goes to the session's
// authenticate as it stands.
constexpr char kLoginElement[] = "TWXNasMovraLoginLogout";
constexpr char kAdminConfig[] = "TWXNasAdminConfig";
constexpr char kShareConfig[] = "TWXShareConfig";
// Children of the unit's answer record: the numeric result code and the details, which are either
// a document or a plain text.
constexpr char kResult[] = "Result";
constexpr char kResultDetails[] = "ResultDetails";
// The forms in which an earlier answer's details may stand in a record.
constexpr const char* kEarlierAnswerMarks[] = {"<ResultDetails>", "&lt;ResultDetails>", "&lt;ResultDetails&gt;"};

// The first element child; an empty node when there is none.
UXMLNode FirstChild(const UXMLNode& node)
{
    // GetFirstChild fills child only when there is one, so an invalid node or a childless one both
    // give an empty node that callers can chain through.
    UXMLNode child;
    if (!node.IsValid() || !node.GetFirstChild(child))
        return UXMLNode();
    return child;
}

std::string ESAIDOf(const TMCmd& cmd) { return cmd["ESAID"].GetNodeText(); }

// A configuration read of the unit: eCmdGetConfig naming the one section.
TMCmd ConfigRequest(const char* section, const TMCmd& incoming)
{
    // The section element carries its own name as its text, for example Params/TWXNasAdminConfig =
    // "TWXNasAdminConfig"; the incoming ESAID is copied so the read reaches the same ESA.
    TMCmd request(TMCmd::eCmdGetConfig);
    request["Params"][section].SetNodeText(section);
    request["ESAID"].SetNodeText(ESAIDOf(incoming).c_str());
    return request;
}

// A diagnostics request: the catalog or one of the files it names.
TMCmd DiagnosticsRequest(const std::string& name, const std::wstring& esaID)
{
    // The name "Catalog" asks for the list of files; any other name asks for that one file.
    TMCmd request(TMCmd::eCmdUploadDiags);
    request["Params"]["Name"].SetNodeText(name.c_str());
    request["ESAID"] = esaID;
    return request;
}

// A command record for the always-written traces: password elements are
// masked also where a configuration document is carried as text in
// "Params" or "ResultDetails".
std::string MaskedRecord(const std::string& xml)
{
    // The first pass masks password elements anywhere in the text. A "Params" or "ResultDetails"
    // with child nodes was covered by that pass. One that is text only may hold an escaped
    // document, so that text is masked as a document of its own. Text that does not parse as a
    // command is returned after the first pass alone.
    const std::string masked = MaskPasswordsInXMLText(xml);
    TMCmd record(masked);
    if (static_cast<TMCmd::ECommands>(record) == TMCmd::eCmdEmpty)
        return masked;
    for (const char* name : {"Params", kResultDetails}) {
        const UXMLNode found = static_cast<const TMCmd&>(record)[name];
        if (!found.IsValid() || found.HasChildNodes())
            continue;
        record[name].SetNodeText(MaskPasswordsInXMLText(found.GetNodeText()).c_str());
    }
    return std::string(record);
}

// Traces a failure and hands the result back unchanged, so every exit of processCommand can be
// wrapped in it.
TWXError Returning(const TWXError& result)
{
    if (!result.IsSuccess())
        UTrace::TraceError("MovraSWAdapter::processCommand - Returning error %u", result.GetCode());
    return result;
}

}  // namespace

MovraSWAdapter::MovraSWAdapter(ESANASLUN* lun, const std::wstring& serial, const std::wstring& esaID)
    : mLUN(lun), mSerial(serial), mESAID(esaID)
{
}

// Without a LUN there is no session; callers must check for null.
ESANASSession* MovraSWAdapter::Session() const { return mLUN ? mLUN->getSession() : nullptr; }

bool MovraSWAdapter::isConnected() const { return mLUN && mLUN->isConnected(); }

// The address is converted to a wide string and then narrowed for the traces and for the
// eCmdGetSessionIPAddress reply.
std::string MovraSWAdapter::CommandAddress() const
{
    if (!mLUN)
        return std::string();
    _NetAddress address;
    mLUN->getCommandAddress(address);
    return toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(address.mAddress));
}

// The reply goes to a local scratch string when the caller passes none. No LUN gives
// kTWXNoConnection without sending anything. The status that sendTMCmd reports is dropped: only
// the link's result comes back.
TWXError MovraSWAdapter::internalProcessCommand(const TMCmd& cmd, std::string* replyOut, bool noWait)
{
    std::string scratch;
    std::string& reply = replyOut ? *replyOut : scratch;
    if (!mLUN)
        return TWXError(kTWXNoConnection);
    uint32_t status = 0;
    return mLUN->sendTMCmd(std::string(cmd), reply, status, noWait);
}

// ---------------------------------------------------------------- commands

TWXError MovraSWAdapter::processCommand(TMCmd& incoming, std::string* replyOut)
{
    std::string scratch;
    std::string& reply = replyOut ? *replyOut : scratch;
    // The unit gets the record as the service read it, written anew, never
    // what else the client's text held: a unit must not run another command
    // or other parameters than those the service routed and checked.
    TMCmd cmd = incoming.AsRead();
    // The id is taken from the rebuilt record, so dispatch follows what the service parsed, not
    // the client's text.
    const int id = static_cast<TMCmd::ECommands>(cmd);

    // Only a configuration change is rewritten. Its masked form is traced because the record may
    // carry passwords.
    std::string outgoing;
    if (id == TMCmd::eCmdSetConfig) {
        outgoing = FixSetConfig(cmd);
        UTrace::TraceAlways("MovraSWAdapter::processCommand - eCmdSetConfig request after fix lunIPAddr[%s] XML=\n%s\n",
                            CommandAddress().c_str(), MaskedRecord(outgoing).c_str());
    } else {
        outgoing = std::string(cmd);
    }

    // What the unit answered, to be taken apart below.
    std::string answer;
    // Set either by a handler or by the plain send below; Unwrap falls back to it when the unit
    // gives no answer.
    TWXError result;
    // The ids that this generation answers on the host or sends in a way of
    // their own: a handler either ends the command with its result or leaves
    // the unit's answer (and the link's result) to be taken apart below.
    // Every other id goes to the unit as it is. The device's command lock is
    // held already.
    using Handler = std::optional<TWXError> (*)(MovraSWAdapter& adapter, TMCmd& request, std::string& replyText,
                                                std::string& unitAnswer, TWXError& linkResult);
    // The unit goes away without answering.
    constexpr Handler kGoingAway = [](MovraSWAdapter& adapter, TMCmd& request, std::string&, std::string&,
                                      TWXError&) -> std::optional<TWXError> {
        // The unit is not waited on, and the result ends the command before any answer is taken
        // apart.
        return Returning(adapter.internalProcessCommand(request, nullptr, true));
    };
    constexpr Handler kIntoAnswer = [](MovraSWAdapter& adapter, TMCmd& request, std::string&, std::string& unitAnswer,
                                       TWXError& linkResult) -> std::optional<TWXError> {
        // The answer goes to Unwrap below, so the client gets only the details part.
        linkResult = adapter.internalProcessCommand(request, &unitAnswer, false);
        return std::nullopt;
    };
    // The client gets the unit's whole answer.
    constexpr Handler kIntoReply = [](MovraSWAdapter& adapter, TMCmd& request, std::string& replyText, std::string&,
                                      TWXError& linkResult) -> std::optional<TWXError> {
        // Since the answer string stays empty, Unwrap returns the link result and leaves the reply
        // as the unit's whole answer record.
        linkResult = adapter.internalProcessCommand(request, &replyText, false);
        return std::nullopt;
    };
    // Handlers get cmd, not outgoing. This is sound only because eCmdSetConfig has no entry: a
    // change must take the plain path to be sent in its fixed form.
    static constexpr CommandEntry<Handler> kCommands[] = {
        {TMCmd::eCmdDeviceLogin,
         [](MovraSWAdapter& adapter, TMCmd& request, std::string&, std::string&, TWXError&) -> std::optional<TWXError> {
             // A login before the unit's first status document finds no session and fails as an
             // invalid argument.
             ESANASSession* session = adapter.Session();
             if (!session) {
                 UTrace::TraceError("MovraSWAdapter::DeviceLogin - session is NULL");
                 return Returning(TWXError(kTWXInvalidArgument));
             }
             // The login element holds the password: it goes to the unit and
             // nowhere else.
             return Returning(session->authenticate(MarkupOf(Child(Params(request), kLoginElement))));
         },
         CommandFlags::kNone},
        {TMCmd::eCmdDeviceLogout,
         [](MovraSWAdapter& adapter, TMCmd&, std::string&, std::string&, TWXError&) -> std::optional<TWXError> {
             ESANASSession* session = adapter.Session();
             if (!session) {
                 UTrace::TraceError("MovraSWAdapter::DeviceLogout - session is NULL");
                 return Returning(TWXError(kTWXInvalidArgument));
             }
             return Returning(session->logout());
         },
         CommandFlags::kNone},
        {TMCmd::eCmdRestart, kGoingAway, CommandFlags::kNone},
        {TMCmd::eCmdShutdown, kGoingAway, CommandFlags::kNone},
        {TMCmd::eCmdGetMovraSyncDetailedLog,
         [](MovraSWAdapter& adapter, TMCmd& request, std::string&, std::string&,
            TWXError& linkResult) -> std::optional<TWXError> {
             // The answer goes to the file.
             linkResult = adapter.GetSyncDetailedLog(request);
             // The answer string stays empty, so Unwrap returns the file result as the command's
             // result.
             return std::nullopt;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetSysInfo, kIntoAnswer, CommandFlags::kNone},
        {TMCmd::eCmdGetPerformance, kIntoAnswer, CommandFlags::kNone},
        {TMCmd::eCmdGetFanInfo, kIntoReply, CommandFlags::kNone},
        {TMCmd::eCmdGetPowerInfo, kIntoReply, CommandFlags::kNone},
        {TMCmd::eCmdGetAdminConfig,
         [](MovraSWAdapter& adapter, TMCmd& request, std::string& replyText, std::string&,
            TWXError&) -> std::optional<TWXError> { return Returning(adapter.GetAdminConfig(request, replyText)); },
         CommandFlags::kNone},
        {TMCmd::eCmdGetSharesConfig,
         [](MovraSWAdapter& adapter, TMCmd& request, std::string& replyText, std::string&,
            TWXError&) -> std::optional<TWXError> { return Returning(adapter.GetSharesConfig(request, replyText)); },
         CommandFlags::kNone},
        {TMCmd::eCmdGetSessionIPAddress,
         [](MovraSWAdapter& adapter, TMCmd&, std::string& replyText, std::string&,
            TWXError&) -> std::optional<TWXError> {
             // The reply is the dotted address itself, with no unit exchange.
             if (!adapter.mLUN)
                 return Returning(TWXError(kTWXFailed));
             replyText = adapter.CommandAddress();
             return TWXError(kTWXSuccess);
         },
         CommandFlags::kNone},
    };
    // A duplicate id would make one entry unreachable; this check rejects the table at compile
    // time.
    static_assert(HasUniqueIds(kCommands));

    if (const CommandEntry<Handler>* entry = FindCommand(kCommands, id)) {
        // A handler that returns a value ends the command here; one that returns nullopt falls
        // through to the answer handling below.
        if (const std::optional<TWXError> done = entry->handler(*this, cmd, reply, answer, result))
            return *done;
    } else {
        // Every id without an entry is sent in its outgoing form and its answer is unwrapped.
        if (!mLUN)
            return Returning(TWXError(kTWXNoConnection));
        uint32_t status = 0;
        result = mLUN->sendTMCmd(outgoing, answer, status, false);
    }

    // Apps status and actions reach the client as the raw answer record, not unwrapped.
    if (id == TMCmd::eCmdGetMovraAppsStatus || id == TMCmd::eCmdMovraAppsAction) {
        reply = answer;
        return Returning(result);
    }
    // Configuration answers are traced masked, since they may hold passwords.
    if (id == TMCmd::eCmdSetConfig)
        UTrace::TraceAlways("MovraSWAdapter::processCommand - eCmdSetConfig answer lunIPAddr[%s] XML=\n%s\n",
                            CommandAddress().c_str(), MaskedRecord(answer).c_str());
    else if (id == TMCmd::eCmdGetConfig)
        UTrace::TraceAlways("MovraSWAdapter::processCommand - eCmdGetConfig answer lunIPAddr[%s] XML=\n%s\n",
                            CommandAddress().c_str(), MaskedRecord(answer).c_str());
    return Returning(Unwrap(answer, result, reply));
}

TWXError MovraSWAdapter::Unwrap(const std::string& answer, const TWXError& link, std::string& reply)
{
    // An empty answer leaves the reply untouched and returns the link's result.
    if (answer.empty()) {
        UTrace::TraceSimple("MovraSWAdapter::processCommand - No results from Movra");
        return link;
    }
    UXMLDocument document;
    // An answer that does not parse fails the command, whatever the link reported.
    if (!document.LoadXML(answer)) {
        UTrace::TraceError("MovraSWAdapter::processCommand - Error loading results.");
        return TWXError(kTWXFailed);
    }
    if (!document.mRoot.IsValid()) {
        UTrace::TraceError("MovraSWAdapter::processCommand - Error parsing results.");
        return TWXError(kTWXFailed);
    }
    // The details are a document (its first element) or a text.
    const UXMLNode details = Child(document.mRoot, kResultDetails);
    // For example, <ResultDetails><TWXShareConfig/></ResultDetails> gives "<TWXShareConfig/>", and
    // <ResultDetails>done</ResultDetails> gives "done".
    std::string text = MarkupOf(FirstChild(details));
    if (text.empty())
        text = details.GetNodeText();
    reply = text;
    // From here on the unit's own Result code is the command's result, not the link's.
    return TWXError(static_cast<unsigned long long>(Child(document.mRoot, kResult).GetNodeUINT64()));
}

std::string MovraSWAdapter::FixSetConfig(const TMCmd& cmd)
{
    std::string text = std::string(cmd);
    bool earlierAnswer = false;
    // Matches an earlier answer's details in any of three forms: plain, with only the opening
    // bracket escaped, or fully escaped.
    for (const char* mark : kEarlierAnswerMarks)
        earlierAnswer = earlierAnswer || text.find(mark) != std::string::npos;

    if (!earlierAnswer) {
        // The unit takes the configuration without an XML declaration.
        TMCmd record(text);
        // Text that does not parse as a command goes to the unit unchanged.
        if (static_cast<TMCmd::ECommands>(record) == TMCmd::eCmdEmpty)
            return text;
        std::string value = static_cast<const TMCmd&>(record)["Params"].GetNodeText();
        // Only a declaration at the very start is cut. For example, "<?xml
        // version=\"1.0\"?><TWXShareConfig/>" keeps what follows "?>", giving "<TWXShareConfig/>".
        // A value without a declaration is sent as it came.
        const size_t end = value.find("?>");
        if (value.rfind("<?xml", 0) != 0 || end == std::string::npos)
            return text;
        value.erase(0, end + 2);
        record["Params"].SetNodeText(value.c_str());
        return std::string(record);
    }

    // An earlier answer: its configuration element becomes the change.
    TMCmd record(text);
    UXMLDocument params;
    // If the record or its "Params" does not parse, the text goes to the unit unchanged.
    if (static_cast<TMCmd::ECommands>(record) == TMCmd::eCmdEmpty ||
        !params.LoadXML(static_cast<const TMCmd&>(record)["Params"].GetNodeText()))
        return text;
    // The new record keeps only the first element child of the parsed document's root and the
    // incoming ESAID; every other part of the incoming record is dropped.
    TMCmd fixed(TMCmd::eCmdSetConfig);
    fixed["Params"].SetNodeText(MarkupOf(FirstChild(params.mRoot)).c_str());
    fixed["ESAID"].SetNodeText(ESAIDOf(record).c_str());
    return std::string(fixed);
}

// ---------------------------------------------------------------- configuration documents

TWXError MovraSWAdapter::GetAdminConfig(const TMCmd& cmd, std::string& reply)
{
    // The reply first holds the whole answer. On an empty or unparsable answer it stays that way
    // and the link result is returned.
    const TWXError result = internalProcessCommand(ConfigRequest(kAdminConfig, cmd), &reply, false);
    if (reply.empty()) {
        UTrace::TraceError("MovraSWAdapter::GetAdminConfig - No results");
        return result;
    }
    UXMLDocument document;
    if (!document.LoadXML(reply)) {
        UTrace::TraceError("MovraSWAdapter::GetAdminConfig - Error loading results");
        return result;
    }
    // A document without a valid root reports bad XML instead of the link result.
    if (!document.mRoot.IsValid())
        return TWXError(kTWXBadXML);
    // The administrator document inside the configuration root.
    reply = MarkupOf(FirstChild(FirstChild(Child(document.mRoot, kResultDetails))));
    return result;
}

TWXError MovraSWAdapter::GetSharesConfig(const TMCmd& cmd, std::string& reply)
{
    // Same shape as GetAdminConfig: on an empty or unparsable answer the reply stays the raw
    // answer.
    const TWXError result = internalProcessCommand(ConfigRequest(kShareConfig, cmd), &reply, false);
    UXMLDocument document;
    if (reply.empty() || !document.LoadXML(reply)) {
        if (!reply.empty())
            UTrace::TraceError("MovraSWAdapter::GetSharesConfig - Error loading results");
        return result;
    }
    if (!document.mRoot.IsValid())
        return TWXError(kTWXBadXML);
    reply = MarkupOf(FirstChild(FirstChild(Child(document.mRoot, kResultDetails))));
    return result;
}

// ---------------------------------------------------------------- files

TWXError MovraSWAdapter::GetSyncDetailedLog(const TMCmd& cmd)
{
    // The file is created before the unit is asked, so a path that cannot be created fails without
    // any traffic to the unit.
    const std::string path = ParamText(cmd, "DetailedLogPath");
    UTrace::TraceSimple(L"MovraSWAdapter::GetMovraSyncDetailedLog - File:  %ls", toWideString(path).c_str());
    TWFile file;
    const TWXError made = CreateClientFile(path, file, "MovraSWAdapter::GetMovraSyncDetailedLog");
    if (!made.IsSuccess())
        return made;

    std::string answer;
    // The record goes as it came, and the raw answer is written without being unwrapped.
    TWXError result = internalProcessCommand(cmd, &answer, false);
    uint32_t written = 0;
    // An empty answer on success leaves an empty file in place; a short write counts as a failure.
    if (result.IsSuccess() && !answer.empty() &&
        (file.Write(answer.data(), static_cast<uint32_t>(answer.size()), &written) != 0 || written != answer.size())) {
        UTrace::TraceError("MovraSWAdapter::GetMovraSyncDetailedLog - cannot write the log");
        result = TWXError(kTWXFailed);
    }
    file.Close();
    // On any failure the file at the client's path is removed.
    if (!result.IsSuccess())
        DropClientFile(path);
    return result;
}

TWXError MovraSWAdapter::uploadDiagnosticsFile(const std::string& name, std::string& path)
{
    // Path is cleared first because it is the only sign of success. Each failure after the
    // exchange still returns the link's result, often success, with path left empty.
    path.clear();
    UTrace::TraceSimple(L"MovraSWAdapter::uploadDiagnosticsFile - File:  %ls", toWideString(name).c_str());
    std::string answer;
    const TWXError result = internalProcessCommand(DiagnosticsRequest(name, mESAID), &answer, false);
    if (!result.IsSuccess())
        return result;

    UXMLDocument document;
    if (!document.LoadXML(answer)) {
        UTrace::TraceError("MovraSWAdapter::uploadDiagnosticsFile - Error while loading XML for file %s and length: %d",
                           name.c_str(), static_cast<int>(name.size()));
        return result;
    }
    if (!document.mRoot.IsValid()) {
        UTrace::TraceError(
            "MovraSWAdapter::uploadDiagnosticsFile - Error, no valid XML node, for file %s and length: %d",
            name.c_str(), static_cast<int>(name.size()));
        return result;
    }
    // Base64 never grows: the text's length is room enough.
    const std::string text = Child(document.mRoot, kResultDetails).GetNodeText();
    // Size goes in as the buffer's room, and the write below uses it as the decoded length.
    std::string bytes(text.size(), '\0');
    size_t size = bytes.size();
    if (Base64::Decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(bytes.data()), size) !=
        Base64::kSuccess) {
        UTrace::TraceError("MovraSWAdapter::uploadDiagnosticsFile - Error decoding base64 string, for file %s and "
                           "length: %d",
                           name.c_str(), static_cast<int>(name.size()));
        return result;
    }

    // The name is the unit's: only its last path component counts, and the
    // file goes to the service's private temporary folder.
    const std::string target = UFileUtils::GetTempFilePath(name);
    TWFile file;
    uint32_t written = 0;
    // A missing target, an open failure or a short write removes any partly written file, leaving
    // path empty.
    if (target.empty() || file.Open(target, TWFile::eWrite) != 0 ||
        file.Write(bytes.data(), static_cast<uint32_t>(size), &written) != 0 || written != size) {
        UTrace::TraceError("MovraSWAdapter::uploadDiagnosticsFile - cannot write the file for %s", name.c_str());
        file.Close();
        if (!target.empty())
            UFileUtils::RemoveFile(target);
        return result;
    }
    file.Close();
    path = target;
    return result;
}

TWXError MovraSWAdapter::uploadDiagnosticsFiles(const std::wstring& zipPath)
{
    std::string answer;
    // The catalog's result is kept even on failure, so an archive is still produced and gets that
    // result.
    TWXError result = internalProcessCommand(DiagnosticsRequest("Catalog", mESAID), &answer, false);

    ZipArchive archive;
    platform::PendingUserFile target;
    // A failure to create the archive ends the call before any file is fetched.
    if (ClientFiles::CreateArchive(archive, zipPath, target) != 0) {
        UTrace::TraceError(L"MovraSWAdapter::uploadMultiFileDiagnostics - cannot create the archive %ls",
                           zipPath.c_str());
        return TWXError(kTWXFailed);
    }

    std::vector<std::string> names;
    UXMLDocument document;
    // An empty or unparsable catalog leaves the name list empty, so the archive gets only the
    // host's logs.
    if (answer.empty()) {
        UTrace::TraceError("MovraSWAdapter::uploadMultiFileDiagnostics - No results");
    } else if (!document.LoadXML(answer)) {
        UTrace::TraceError("MovraSWAdapter::uploadMultiFileDiagnostics - Error loading catalog results");
    } else if (document.mRoot.IsValid()) {
        const UXMLNode catalog = FirstChild(Child(document.mRoot, kResultDetails));
        UXMLNode entry;
        // Each child of the catalog element supplies one name through its text.
        for (bool more = catalog.IsValid() && catalog.GetFirstChild(entry); more; more = catalog.GetNextChild(entry))
            names.push_back(entry.GetNodeText());
    }

    for (const std::string& name : names) {
        std::string path;
        // A name without a file name of its own ("", "." or "..") is not
        // asked for.
        if (!UFileUtils::LastPathComponent(name).empty())
            result = uploadDiagnosticsFile(name, path);
        if (path.empty()) {
            UTrace::TraceError("MovraSWAdapter::uploadMultiFileDiagnostics - Error while retrieving %s from device",
                               name.c_str());
            continue;
        }
        // A failure to add the file is traced and the loop goes on. The temporary file is removed
        // either way.
        if (archive.AddFileToZip(toWideString(path)) != 0)
            UTrace::TraceError("MovraSWAdapter::uploadMultiFileDiagnostics - cannot add %s to the archive",
                               name.c_str());
        UFileUtils::RemoveFile(path);
    }

    // The host's logs are added whatever the unit delivered.
    TransportManagerCommon::AddSystemLogsToArchive(archive, true);
    return ClientFiles::FinishArchive(archive, target, result);
}

// ---------------------------------------------------------------- the other slots

TWXError MovraSWAdapter::setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo&)
{
    // The firmware info is ignored, and the change goes through processCommand so that
    // FixSetConfig applies to it.
    return processCommand(cmd, &reply);
}

TWXError MovraSWAdapter::setESATime(uint32_t time, uint32_t utcOffset)
{
    TMCmd clock(TMCmd::eCmdSetTime);
    clock["Params"]["Time"].SetNodeValue64(time);
    // A negative offset goes as its 32-bit unsigned form.
    clock["Params"]["GMTOffset"].SetNodeValue64(utcOffset);
    clock["ESAID"] = mESAID;
    return internalProcessCommand(clock, nullptr, false);
}

TWXError MovraSWAdapter::installFirmware(const std::wstring& imagePath)
{
    // A non-null session implies mLUN is set, since Session returns null without a LUN, so mLUN is
    // safe to use below.
    ESANASSession* session = Session();
    if (!session) {
        UTrace::TraceError("MovraSWAdapter::installFirmware() - No session found");
        return TWXError(kTWXInvalidPointer);
    }
    const TWXError result = session->installFirmware(mESAID, imagePath, mLUN->context().transportManager());
    if (!result.IsSuccess())
        UTrace::TraceError("MovraSWAdapter::installFirmware - failed");
    return result;
}
