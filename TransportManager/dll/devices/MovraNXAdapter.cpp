/*
 * Carries out one NAS unit's commands and configuration requests through the unit's session, which
 * is reached through the LUN that owns the adapter. processCommand looks up the command id in a
 * static table of handlers. Each handler checks that a session exists, makes the matching session
 * request and copies any answer text into the reply. GetConfig builds one document under a common
 * root and fills it section by section in the fixed order of kSections, stopping at the first
 * section that fails. setConfig routes a posted document by its content: a General block goes to
 * the unit's own option, spin-down and dim requests, and any other document is sent as
 * configuration data.
 */
#include "TransportManager/dll/devices/MovraNXAdapter.h"

#include <cstring>
#include <memory>

#include "TMShared/CommandTable.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/protocol/ESANASSession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/ZipArchive.h"
#include "shared/util.h"

namespace {

using CommandParams::HasParam;
using CommandParams::Params;
using CommandParams::ParamNumber;
using CommandParams::ParamText;
using ESAStatusDocument::Child;
using ESAStatusDocument::MarkupOf;

// Root tag of the document that GetConfig builds, and the tag under which setConfig looks for the
// General block.
constexpr char kConfigRoot[] = "TWXNASConfig";
constexpr char kGeneral[] = "General";
constexpr char kLoginElement[] = "TWXNasMovraLoginLogout";
constexpr char kEmailAlertElement[] = "TWXNasEmailAlertConfig";
// A posted document with this root tag is written with the sync write id instead of the unit's
// configuration id.
constexpr char kSyncRoot[] = "MovraSync";

// The sections of the configuration document in the order they are fetched:
// the element of "Params" that asks for each (or its short name), the
// unit's configuration id and the name in the trace of a failure.
struct ConfigSection {
    const char* mElement;
    // Null when the section answers only to its full element name.
    const char* mShortName;
    uint8_t mConfigID;
    const char* mTraceName;
};

// Sections go under the root in this order, whatever order the request names them in: a request
// that names Alerts and then Network still gets Network first.
constexpr ConfigSection kSections[] = {
    {"TWXNasNetworkConfig", "Network", MovraNXAdapter::kConfigNetwork, "Network"},
    {"TWXNasAdminConfig", "Admin", MovraNXAdapter::kConfigAdmin, "Admin"},
    {"TWXShareConfig", nullptr, MovraNXAdapter::kConfigShares, "Shares"},
    {"TWXNasMovraAppsConfig", nullptr, MovraNXAdapter::kConfigApps, "Apps"},
    {"TWXNasEmailAlertConfig", nullptr, MovraNXAdapter::kConfigEmailAlerts, "Alerts"},
    {"MovraSync", nullptr, MovraNXAdapter::kConfigSyncRead, "Movra Sync"},
};

// A text the unit answered, up to its NUL.
std::string AnswerText(const std::unique_ptr<char[]>& data, uint32_t length)
{
    // strnlen stops at the first NUL or at length, whichever comes first, so an answer without a
    // terminator still gives at most length bytes. For example, data holding a, b, NUL, c, d with
    // length 5 gives "ab". A null buffer gives an empty text.
    return data ? std::string(data.get(), strnlen(data.get(), length)) : std::string();
}

// A command that needs the unit's session before the unit's first status
// document: nothing is sent, and the command's own answer comes back.
TWXError NoSession(const char* operation, TWXErrors code)
{
    // The operation text goes through a %s format, so a percent sign in it is printed as written.
    UTrace::TraceError("%s", operation);
    return TWXError(code);
}

}  // namespace

// The LUN is stored as given and may be null; Session then answers null and isConnected answers
// false.
MovraNXAdapter::MovraNXAdapter(ESANASLUN* lun, const std::wstring& serial, const std::wstring& esaID)
    : mLUN(lun), mSerial(serial), mESAID(esaID)
{
}

ESANASSession* MovraNXAdapter::Session() const { return mLUN ? mLUN->getSession() : nullptr; }

bool MovraNXAdapter::isConnected() const { return mLUN && mLUN->isConnected(); }

// ---------------------------------------------------------------- commands

TWXError MovraNXAdapter::processCommand(TMCmd& cmd, std::string* replyOut)
{
    // Handlers always write into a string, so when the caller wants no reply the text lands in
    // this local and is discarded.
    std::string scratch;
    std::string& reply = replyOut ? *replyOut : scratch;
    const int id = static_cast<TMCmd::ECommands>(cmd);
    // Fetched once and passed to every handler. A null session still reaches the handlers, and
    // each one picks its own error code for that case.
    ESANASSession* session = Session();

    // The ids that this generation carries out itself; every other id is
    // refused. The device's command lock is held already.
    using Handler = TWXError (*)(MovraNXAdapter& adapter, TMCmd& request, std::string& replyText, ESANASSession* unitSession);
    // The administrator account is not this generation's.
    constexpr Handler kNotImplemented = [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession*) -> TWXError {
        return TWXError(kTWXNotImplemented);
    };
    // Shared by the device-login and authenticate-user ids; only the login element's markup is
    // sent, not the whole parameters.
    constexpr Handler kLogin = [](MovraNXAdapter&, TMCmd& request, std::string&,
                                  ESANASSession* unitSession) -> TWXError {
        if (!unitSession)
            return NoSession("MovraNXAdapter::DeviceLogin - session is NULL", kTWXInvalidArgument);
        // The login element holds the password: it goes to the unit and
        // nowhere else.
        return unitSession->authenticate(MarkupOf(Child(Params(request), kLoginElement)));
    };
    // Static, so it is built once. The entry that FindCommand returns for the id has its handler
    // called with this adapter, the request, the reply text and the session.
    static constexpr CommandEntry<Handler> kCommands[] = {
        {TMCmd::eCmdSetAdmin, kNotImplemented, CommandFlags::kNone},
        {TMCmd::eCmdGetAdmin, kNotImplemented, CommandFlags::kNone},
        {TMCmd::eCmdSetDimming,
         [](MovraNXAdapter&, TMCmd& request, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::SetDimming - session is NULL", kTWXInvalidPointer);
            return unitSession->setDimLevel(static_cast<uint16_t>(ParamNumber(request, "Value")));
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetDimming,
         [](MovraNXAdapter& adapter, TMCmd&, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::GetDimming - session is NULL", kTWXFailed);
            std::string level;
            // On failure the reply is left untouched, so the caller sees whatever it held before.
            const TWXError result = adapter.GetDimLevel(unitSession, level);
            if (result.IsSuccess())
                replyText = level;
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdDeviceLogin, kLogin, CommandFlags::kNone},
        {TMCmd::eCmdAuthenticateUser, kLogin, CommandFlags::kNone},
        {TMCmd::eCmdRepair,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::Repair - session is NULL", kTWXInvalidPointer);
            const TWXError result = unitSession->repairFS();
            if (!result.IsSuccess())
                UTrace::TraceError("MovraNXAdapter::Repair() - Failed with error %u", result.GetCode());
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdSetFlashConfig,
         [](MovraNXAdapter&, TMCmd& request, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::SetFlashConfig - session is NULL", kTWXInvalidPointer);
            // The text of the whole parameters node is sent, not the text of a named child.
            const std::string text = Params(request).GetNodeText();
            // The length travels in 16 bits: a longer text would not match it.
            if (text.size() >= kMaxSessionText) {
                UTrace::TraceError("MovraNXAdapter::SetFlashConfig - a text of %zu bytes is too long", text.size());
                return TWXError(kTWXInvalidArgument);
            }
            // The bytes go without a terminator; the size argument alone bounds them.
            const TWXError result = unitSession->setFlashConfig(static_cast<uint16_t>(text.size()),
                                                            reinterpret_cast<const uint8_t*>(text.data()));
            if (!result.IsSuccess())
                UTrace::TraceError("MovraNXAdapter::SetFlashConfig - Failed with error %u", result.GetCode());
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdSendTestEmail,
         [](MovraNXAdapter&, TMCmd& request, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::SendTestEmail - session is NULL", kTWXInvalidPointer);
            // The unit's answer is written straight into the reply even when the result is a
            // failure, and it is traced either way.
            const TWXError result =
                unitSession->sendTestEmail(MarkupOf(Child(Params(request), kEmailAlertElement)), replyText);
            UTrace::TraceSimple("MovraNXAdapter::SendTestEmail - Completed with result %s", replyText.c_str());
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdRestart,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::Restart - session is NULL", kTWXInvalidPointer);
            // The unit restarts once it is put in standby.
            const TWXError result = unitSession->restart();
            // Standby is sent only after restart succeeded, and its result then becomes the
            // command's result.
            return result.IsSuccess() ? unitSession->standby() : result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdShutdown,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::Shutdown - session is NULL", kTWXInvalidPointer);
            return unitSession->shutdown();
         },
         CommandFlags::kNone},
        {TMCmd::eCmdReset,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            // A reset of this generation formats the unit.
            if (!unitSession)
                return NoSession("MovraNXAdapter::Reset - session is NULL", kTWXInvalidPointer);
            return unitSession->formatESA();
         },
         CommandFlags::kNone},
        {TMCmd::eCmdIdentify,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            // A missing session here answers a plain failure, not the invalid pointer that most
            // handlers give.
            if (!unitSession)
                return NoSession("MovraNXAdapter::Identify - session is NULL", kTWXFailed);
            return unitSession->identifyESA();
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetConfig,
         [](MovraNXAdapter& adapter, TMCmd& request, std::string& replyText, ESANASSession*) -> TWXError {
            // The handler's session argument is not used, because GetConfig looks up the session
            // itself. A request that names no section therefore succeeds with an empty document
            // even without a session.
            return adapter.GetConfig(request, replyText);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdSetConfig,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession*) -> TWXError {
            // Configuration changes come through setConfig, with the firmware's
            // facts.
            return TWXError(kTWXInvalidArgument);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetMovraSyncSummaryLog,
         [](MovraNXAdapter&, TMCmd&, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::GetMovraSyncSummaryLog - session is NULL", kTWXInvalidPointer);
            std::unique_ptr<char[]> data;
            uint32_t length = 0;
            const TWXError result = unitSession->getMovraSyncSummaryLog(data, length);
            if (result.IsSuccess())
                replyText = AnswerText(data, length);
            else
                UTrace::TraceError("MovraNXAdapter::GetMovraSyncSummaryLog -failed with error %u", result.GetCode());
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetMovraSyncDetailedLog,
         [](MovraNXAdapter& adapter, TMCmd& request, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::GetMovraSyncDetailedLog - session is NULL", kTWXInvalidPointer);
            // The detailed log goes to a file at the request's path, not into the reply text,
            // which stays as it was.
            return adapter.GetSyncDetailedLog(unitSession, request);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdSyncNow,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::SyncNow - session is NULL", kTWXInvalidPointer);
            return unitSession->syncShareNow();
         },
         CommandFlags::kNone},
        {TMCmd::eCmdStopSync,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::StopSync - session is NULL", kTWXInvalidPointer);
            return unitSession->stopSync();
         },
         CommandFlags::kNone},
        {TMCmd::eCmdRunESACommand,
         [](MovraNXAdapter& adapter, TMCmd& request, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::runEsaCommand - No session found", kTWXDeviceNotAvailable);
            return adapter.RunESACommand(unitSession, request, replyText);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdModeSense,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession*) -> TWXError {
            // Mode sense is refused with a plain failure rather than as not implemented.
            return TWXError(kTWXFailed);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdForceRepair,
         [](MovraNXAdapter&, TMCmd&, std::string&, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::ForceRepair - session is NULL", kTWXInvalidPointer);
            const TWXError result = unitSession->forceRepairFS();
            if (!result.IsSuccess())
                UTrace::TraceError("MovraNXAdapter::ForceRepair - Failed with error %u", result.GetCode());
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetMovraAppsStatus,
         [](MovraNXAdapter&, TMCmd&, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::GetMovraAppsStatus - session is NULL", kTWXInvalidPointer);
            const TWXError result = unitSession->getMovraAppsStatus(replyText);
            if (!result.IsSuccess())
                UTrace::TraceError("MovraNXAdapter::GetMovraAppsStatus -failed with error %u", result.GetCode());
            return result;
         },
         CommandFlags::kNone},
        {TMCmd::eCmdMovraAppsAction,
         [](MovraNXAdapter&, TMCmd& request, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::MovraAppsAction - session is NULL", kTWXInvalidPointer);
            // The whole parameters markup goes to the unit, and the unit's answer becomes the
            // reply.
            return unitSession->sendMovraAppsAction(MarkupOf(Params(request)), replyText);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetAdminConfig,
         [](MovraNXAdapter& adapter, TMCmd&, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::GetAdminConfig - session is NULL", kTWXInvalidPointer);
            // Returns the unit's section text unparsed, unlike GetConfig, which parses each
            // section and nests it under one root.
            return adapter.ReadConfigDocument(unitSession, kConfigAdmin, replyText);
         },
         CommandFlags::kNone},
        {TMCmd::eCmdGetSharesConfig,
         [](MovraNXAdapter& adapter, TMCmd&, std::string& replyText, ESANASSession* unitSession) -> TWXError {
            if (!unitSession)
                return NoSession("MovraNXAdapter::GetSharesConfig - session is NULL", kTWXInvalidPointer);
            return adapter.ReadConfigDocument(unitSession, kConfigShares, replyText);
         },
         CommandFlags::kNone},
    };
    // Checked at compile time: no id appears twice in the table, so each id reaches one handler.
    static_assert(HasUniqueIds(kCommands));

    // An id missing from the table is traced and answered as not implemented.
    if (const CommandEntry<Handler>* entry = FindCommand(kCommands, id))
        return entry->handler(*this, cmd, reply, session);
    UTrace::TraceError("MovraNXAdapter::processCommand - Unhandled command ID %u", static_cast<unsigned>(id));
    return TWXError(kTWXNotImplemented);
}

// The caller must pass a non-null session, because it is used without a check. The level is
// written as decimal text: 40 becomes "40".
TWXError MovraNXAdapter::GetDimLevel(ESANASSession* session, std::string& level)
{
    uint16_t value = 0;
    const TWXError result = session->getDimLevel(value);
    if (result.IsSuccess())
        level = std::to_string(value);
    return result;
}

TWXError MovraNXAdapter::RunESACommand(ESANASSession* session, const TMCmd& cmd, std::string& reply)
{
    // The command text is sent without a terminator, bounded only by its size.
    const std::string command = ParamText(cmd, "ESACommand");
    // The length travels in 16 bits: a longer command would not match it.
    if (command.size() >= kMaxSessionText) {
        UTrace::TraceError("MovraNXAdapter::runEsaCommand - a command of %zu bytes is too long", command.size());
        return TWXError(kTWXInvalidArgument);
    }
    Buffer answer;
    const TWXError result = session->runEsaCommand(static_cast<uint16_t>(command.size()),
                                                   reinterpret_cast<const uint8_t*>(command.data()), answer);
    if (result.IsSuccess()) {
        const char* text = reinterpret_cast<const char*>(answer.get());
        // The answer is cut at its first NUL within mSize bytes; an empty buffer gives an empty
        // reply.
        reply = text ? std::string(text, strnlen(text, answer.mSize)) : std::string();
    }
    return result;
}

// The caller must pass a non-null session. On failure the reply is left as it was.
TWXError MovraNXAdapter::ReadConfigDocument(ESANASSession* session, uint8_t configID, std::string& reply)
{
    std::unique_ptr<char[]> data;
    uint32_t length = 0;
    const TWXError result = session->getConfigData(configID, data, length);
    if (result.IsSuccess())
        reply = AnswerText(data, length);
    return result;
}

TWXError MovraNXAdapter::GetSyncDetailedLog(ESANASSession* session, const TMCmd& cmd)
{
    // The file is created before the unit is asked, so a creation failure returns its own status
    // and sends nothing to the unit.
    const std::string path = ParamText(cmd, "DetailedLogPath");
    TWFile file;
    const TWXError made = CreateClientFile(path, file, "MovraNXAdapter::GetMovraSyncDetailedLog");
    if (!made.IsSuccess())
        return made;
    const TWXError result = session->getMovraSyncDetailedLog(file);
    // Closed before the possible drop, so the file is no longer held open when it is removed.
    file.Close();
    // A log that did not come whole is no log.
    if (!result.IsSuccess())
        DropClientFile(path);
    return result;
}

// ---------------------------------------------------------------- the configuration document

TWXError MovraNXAdapter::GetConfig(const TMCmd& cmd, std::string& reply)
{
    UXMLDocument document;
    // A root that cannot be made fails as bad XML before the unit is asked anything.
    if (!document.CreateEmptyDoc(nullptr, kConfigRoot)) {
        UTrace::TraceError("MovraNXAdapter::GetConfig - Failed to create an empty doc");
        return TWXError(kTWXBadXML);
    }
    UXMLNode root = document.mRoot;
    ESANASSession* session = Session();

    // General is inserted first, ahead of every section in kSections.
    if (HasParam(cmd, kGeneral)) {
        const TWXError result = InsertGeneral(session, root);
        if (!result.IsSuccess())
            return result;
    }
    for (const ConfigSection& section : kSections) {
        // A section is fetched when its full element name, or its short name where one is set, is
        // a parameter. Both "TWXNasNetworkConfig" and "Network" select the network section, while
        // the shares section answers only to its full name.
        const bool asked =
            HasParam(cmd, section.mElement) || (section.mShortName && HasParam(cmd, section.mShortName));
        if (!asked)
            continue;
        const TWXError result = InsertConfig(session, section.mConfigID, root);
        // The first failing section ends the request. Sections already inserted are dropped with
        // the document, and no partial XML is returned.
        if (!result.IsSuccess()) {
            UTrace::TraceError("MovraNXAdapter::GetConfig - %s - Failed to get and insert the config info",
                               section.mTraceName);
            return result;
        }
    }

    std::string xml;
    if (!document.GetXML(xml))
        return TWXError(kTWXFailed);
    // The reply is set only once the document has been serialized; after any earlier failure it
    // keeps its previous content.
    reply = xml;
    return TWXError(kTWXSuccess);
}

TWXError MovraNXAdapter::InsertGeneral(ESANASSession* session, UXMLNode& root)
{
    TM::ProConfigInfo record;
    // A null session is reported as an invalid pointer, so GetDimLevel below is reached only with
    // a live session.
    const TWXError result = session ? session->getDeviceConfigInfo(record) : TWXError(kTWXInvalidPointer);
    if (!result.IsSuccess()) {
        UTrace::TraceError("MovraNXAdapter::GetConfig - General - Failed to get the config");
        return result;
    }
    // FeatureStates, SpindownDelay and Dim go under a General child of the configuration root.
    UXMLNode general = root[kGeneral];
    general["FeatureStates"].SetNodeValue64(record.mFeatureOnOffStates);
    general["SpindownDelay"].SetNodeValue(static_cast<long>(record.mSpinDownDelay));

    std::string level;
    // A dim failure ends the request after the feature and spin-down values were already set in
    // the document, and the document is then dropped by GetConfig.
    const TWXError dim = GetDimLevel(session, level);
    if (!dim.IsSuccess())
        return dim;
    general["Dim"].SetNodeValue(level);
    // dim is a success at this point, so this returns success.
    return dim;
}

TWXError MovraNXAdapter::InsertConfig(ESANASSession* session, uint8_t configID, UXMLNode& root)
{
    if (!session)
        return TWXError(kTWXInvalidPointer);
    std::unique_ptr<char[]> data;
    uint32_t length = 0;
    const TWXError result = session->getConfigData(configID, data, length);
    // A failed fetch is traced with the section's id and its status is returned unchanged.
    if (!result.IsSuccess()) {
        UTrace::TraceError("MovraNXAdapter::InsertConfig - Config = %u - getConfigData() failed with error %u",
                           static_cast<unsigned>(configID), result.GetCode());
        return result;
    }
    UXMLDocument section;
    // The unit's answer must parse as XML; its root element is then added as a child of the
    // configuration root.
    if (!section.LoadXML(AnswerText(data, length))) {
        UTrace::TraceError("MovraNXAdapter::InsertConfig() - Config = %u - Failed to parse the return settings XML",
                           static_cast<unsigned>(configID));
        return TWXError(kTWXBadXML);
    }
    UXMLNode copy = section.mRoot;
    if (!root.InsertChild(copy))
        return TWXError(kTWXBadXML);
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- configuration changes

TWXError MovraNXAdapter::SetProConfig(const TM::ProConfigInfo& record)
{
    // A missing session answers a plain failure here, where the command handlers give an invalid
    // pointer.
    ESANASSession* session = Session();
    if (!session) {
        UTrace::TraceError("MovraNXAdapter::setProConfig - session is NULL");
        return TWXError(kTWXFailed);
    }
    return session->setDeviceConfigInfo(record);
}

TWXError MovraNXAdapter::setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo& firmware)
{
    // The parameters text is parsed as a document of its own, and the same unparsed text is what
    // the unit receives further down.
    const std::string text = Params(cmd).GetNodeText();
    UXMLDocument document;
    if (!document.LoadXML(text)) {
        UTrace::TraceError("MovraNXAdapter::setConfig - Failed to parse the params XML");
        return TWXError(kTWXBadXML);
    }

    // The unit's option flags, spin-down delay and dim level are no part of
    // its configuration documents: each has a request of its own.
    const UXMLNode general = Child(Child(document.mRoot, kConfigRoot), kGeneral);
    // A General block makes this a record change only: the method returns inside this branch, so
    // the rest of the document is not sent as configuration data.
    if (general.IsValid()) {
        TM::ProConfigInfo record;
        record.mFeatureOnOffStates = ESAStatusDocument::ReadUINT64(general, "FeatureStates");
        record.mSpinDownDelay = static_cast<uint16_t>(ESAStatusDocument::ReadUINT64(general, "SpindownDelay"));
        // This result is the answer only when Dim is left unchanged; otherwise the dim request's
        // result replaces it.
        TWXError result = SetProConfig(record);

        // No "Dim" reads 0, which sets the level 0 as well.
        const long dim = Child(general, "Dim").GetNodeLong();
        if (dim != kDimUnchanged) {
            const uint16_t level = static_cast<uint16_t>(dim);
            ESANASSession* session = Session();
            result = session ? session->setDimLevel(level) : TWXError(kTWXInvalidPointer);
            // The level is saved as wide decimal text, so level 30 is stored as "30".
            if (result.IsSuccess() && !(firmware.getFeatureTable() & kFeatureDimLevel))
                TMPrefs::SetPref(TMPrefs::kDefaultPrefix, kDimmingLevelKey, std::to_wstring(level));
        }
        return result;
    }

    ESANASSession* session = Session();
    if (!session) {
        UTrace::TraceError("MovraNXAdapter::setConfig - session is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    std::unique_ptr<char[]> data;
    uint32_t length = 0;
    // The root tag picks the configuration id. The sync root is written with the sync write id and
    // the unit's answer text becomes the reply; any other root goes with the unit id and leaves
    // the reply untouched.
    if (document.mRoot.GetTagName() == kSyncRoot) {
        const TWXError result = session->setNASConfig(kConfigSyncWrite, text, data, length);
        if (!result.IsSuccess()) {
            UTrace::TraceError("MovraNXAdapter::setConfig - failed to set the movra sync config with error %u",
                               result.GetCode());
            return result;
        }
        reply = AnswerText(data, length);
        return result;
    }

    const TWXError result = session->setNASConfig(kConfigUnit, text, data, length);
    if (!result.IsSuccess()) {
        UTrace::TraceError("MovraNXAdapter::setConfig - failed to set the nas config config with error %u",
                           result.GetCode());
        return result;
    }
    // The unit takes a configuration with a first answer byte of 1.
    if (data && length > 0 && data[0] != 1)
        return TWXError(kTWXFailed);
    // Also reached when the unit gave no answer bytes, which counts as accepted.
    return result;
}

// ---------------------------------------------------------------- firmware, diagnostics, clock

TWXError MovraNXAdapter::installFirmware(const std::wstring& imagePath)
{
    ESANASSession* session = Session();
    if (!session) {
        UTrace::TraceError("MovraNXAdapter::installFirmware() - No session found");
        return TWXError(kTWXInvalidPointer);
    }
    // The transport manager from the LUN's context is handed to the session. mLUN is non-null
    // here, because the session was found through it.
    const TWXError result = session->installFirmware(mESAID, imagePath, mLUN->context().transportManager());
    if (!result.IsSuccess())
        UTrace::TraceError("MovraNXAdapter::installFirmware - failed");
    return result;
}

TWXError MovraNXAdapter::uploadDiagnosticsFiles(const std::wstring& zipPath)
{
    UTrace::TraceSimple("MovraNXAdapter::uploadDiagnosticsFiles() - Uploading legacy (monolithic) diag file.");
    // The unit's serial names the log; only its last path component counts,
    // and the log goes to the service's private temporary folder.
    const std::string logPath = UFileUtils::GetTempFilePath("MovraDiag_" + toNarrowString(mSerial) + ".log");

    // The archive is made first; if that fails, the method returns before any log is requested
    // from the unit.
    ZipArchive archive;
    platform::PendingUserFile target;
    if (ClientFiles::CreateArchive(archive, zipPath, target) != 0) {
        UTrace::TraceError(L"MovraNXAdapter::uploadDiagnosticsFiles() - cannot create the archive %ls",
                           zipPath.c_str());
        return TWXError(kTWXFailed);
    }

    TWXError result;
    ESANASSession* session = Session();
    if (!session) {
        UTrace::TraceError("MovraNXAdapater::uploadDiagnostics - No session found");
        result = TWXError(kTWXInvalidPointer);
    } else if (logPath.empty()) {
        UTrace::TraceError("MovraNXAdapter::uploadDiagnosticsFiles() - no temporary file for the log");
        result = TWXError(kTWXFailed);
    } else {
        // The log path is handed to the session as wide text, and the log is expected at that path
        // afterwards.
        result = session->uploadDiagnostics(toWideString(logPath));
    }

    if (result.IsSuccess()) {
        // Only a successful transfer is added to the archive; a non-zero status from the archive
        // turns the result into a failure.
        if (archive.AddFileToZip(toWideString(logPath)) != 0) {
            UTrace::TraceError("MovraNXAdapter::uploadDiagnosticsFiles() - cannot add the log to the archive");
            result = TWXError(kTWXFailed);
        }
    } else {
        UTrace::TraceError("MovraNXAdapater::uploadLegacyDiagnosticsFile - upload diags failed.");
    }
    // Also what a failed transfer left of the log.
    if (!logPath.empty())
        UFileUtils::RemoveFile(logPath);

    // The archive, its pending target and the result go to FinishArchive, whose answer is the
    // method's answer.
    return ClientFiles::FinishArchive(archive, target, result);
}

TWXError MovraNXAdapter::setESATime(uint32_t time, uint32_t utcOffset)
{
    ESANASSession* session = Session();
    if (!session)
        return TWXError(kTWXInvalidPointer);
    // The UTC offset is narrowed to a signed 16-bit value, and the time is passed on as given.
    return session->setESATime(time, static_cast<int16_t>(utcOffset));
}
