#include "TransportManager/QVService/QVSvcUtils.h"

#include "TMShared/tmprefs.h"
#include "TransportManager/QVService/QSvcAlertManager.h"
#include "TransportManager/QVService/QSvcEmail.h"
#include "TransportManager/QVService/QVServer.h"
#include "platform/PeerCredentials.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/Utils.h"
#include "shared/util.h"

AlertTextRow kAlertString_EmailSettings_TestEmailSubject = {
    L"Movra Alert E-mail Test",
    L"Movra アラートメールテスト",
    L"Test-E-Mail mit Movra-Warnung",
    L"Test E-mail par alerte Movra",
    L"Movra Alert E-mail Test",
    L"Movra Alert E-mail Test",
    L"Movra Alert E-mail Test",
};

AlertTextRow kAlertString_EmailSettings_TestEmailMessage = {
    L"This is a test to verify that the Movra Alert System can send e-mail.",
    L"これは、Movra アラートシステムが電子メールを送信できることを確認するためのテストです。",
    L"Dies ist ein Test, um zu prüfen, ob das Movra-Warnungssystem E-Mails senden kann.",
    L"Ceci est un test pour vérifier que le système d'alerte Movra peut envoyer un e-mail.",
    L"This is a test to verify that the Movra Alert System can send e-mail.",
    L"This is a test to verify that the Movra Alert System can send e-mail.",
    L"This is a test to verify that the Movra Alert System can send e-mail.",
};

namespace {

// A "Params" child, the setting it carries and the most characters a client
// may store in it, in the order of the settings document. The limits leave
// ample room over what a real value needs (a list of many recipients, a host
// name of at most 253 characters, a scrambled password as long as the
// password) while keeping a user's settings small: every write of the
// settings store rewrites the whole file, so one bloated value slows every
// later write of the service.
struct SettingElement {
    const char* element;
    const wchar_t* setting;
    size_t maxLength;
};

constexpr size_t kMaxNameLength = 256;       // a host user name, a locale name
constexpr size_t kMaxNumberLength = 32;      // a flag, a port, a level in decimal
constexpr size_t kMaxAddressLength = 1024;   // one address, a server, a login, a password
constexpr size_t kMaxRecipientsLength = 8192;  // the recipient list

constexpr SettingElement kSettingElements[] = {
    {"LoggedInUserName", AlertMailer::kUsername, kMaxNameLength},
    {"Language", AlertMailer::kLocale, kMaxNameLength},
    {"EnableEmailAlerts", AlertMailer::kAlerts, kMaxNumberLength},
    {"To", AlertMailer::kTo, kMaxRecipientsLength},
    {"From", AlertMailer::kFrom, kMaxAddressLength},
    {"MailServer", AlertMailer::kMailServer, kMaxAddressLength},
    {"PortNumber", AlertMailer::kPort, kMaxNumberLength},
    {"EnableAuthentication", AlertMailer::kAuth, kMaxNumberLength},
    {"UserName", AlertMailer::kAuthUsername, kMaxAddressLength},
    {"Password", AlertMailer::kAuthPassword, kMaxAddressLength},
    {"Password2", AlertMailer::kAuthPassword2, kMaxAddressLength},
    {"UseSSL", AlertMailer::kAuthSSL, kMaxNumberLength},
    {"TypeOfAlert", AlertMailer::kLevel, kMaxNumberLength},
};

// The first element of the settings whose value is beyond its limit, or null.
const SettingElement* TooLongSetting(const AlertMailer::SettingsMap& settings)
{
    for (const SettingElement& entry : kSettingElements) {
        const auto value = settings.find(entry.setting);
        if (value != settings.end() && value->second.size() > entry.maxLength)
            return &entry;
    }
    return nullptr;
}

}  // namespace

void QVSvcUtils::ExtractEmailSettings(const UXMLNode& params, AlertMailer::SettingsMap& settings)
{
    settings.clear();
    for (const SettingElement& entry : kSettingElements) {
        UXMLNode child;
        settings[entry.setting] = params.IsValid() && params.GetChild(entry.element, child) ? child.GetNodeTextW()
                                                                                              : std::wstring();
    }
}

TWXError QVSvcUtils::QVSvcSendTestEmail(TMCmd& request, std::string& details)
{
    details.clear();
    const UXMLNode params = request["Params"];
    AlertMailer::SettingsMap settings;
    ExtractEmailSettings(params, settings);
    UXMLNode language;
    const std::string locale = params.IsValid() && params.GetChild("Language", language) ? language.GetNodeText()
                                                                                         : std::string();
    const EmailLanguages chosen = Utils::LanguageFromLocale(locale);

    QSvcEmail email;
    email.setSubject(AlertText(kAlertString_EmailSettings_TestEmailSubject, chosen));
    email.setMessageText(AlertText(kAlertString_EmailSettings_TestEmailMessage, chosen));
    email.setSeverity(0);
    std::wstring error;
    if (AlertMailer::SendTo(email, settings, error) != 0) {
        details = toNarrowString(error);
        return TWXError(kTWXFailed);
    }
    return TWXError(kTWXSuccess);
}

bool QVSvcUtils::MayActFor(uid_t peerUid, const std::string& userName)
{
    // A client whose user could not be found acts for no one.
    if (peerUid == static_cast<uid_t>(-1))
        return false;
    if (peerUid == 0)
        return true;
    const std::optional<uid_t> owner = platform::HostUserID(userName);
    return owner && *owner == peerUid;
}

bool QVSvcUtils::MayChange(uid_t peerUid)
{
    if (peerUid == static_cast<uid_t>(-1))
        return false;
    if (peerUid == 0)
        return true;
    const std::wstring group = TMPrefs::GetPrefWithDefault(TMPrefs::kDefaultPrefix, kAdminGroupSetting, L"");
    if (platform::HostUserInGroup(peerUid, toNarrowString(group)))
        return true;
    // Last: the console user is logind's answer, which may take up to its
    // limit when the system bus is slow.
    const std::optional<uid_t> console = platform::HostUserID(toNarrowString(TransportManagerCommon::GetConsoleUser()));
    return console && *console == peerUid;
}

TWXError QVSvcUtils::UpdateEmailSetting(TMCmd& request, uid_t peerUid)
{
    AlertMailer::SettingsMap settings;
    ExtractEmailSettings(request["Params"], settings);
    // Checked first, so that no part of an oversized value reaches a trace
    // line either; the value itself is never traced (it may be a password).
    if (const SettingElement* tooLong = TooLongSetting(settings)) {
        UTrace::TraceError("QVSvcUtils::UpdateEmailSetting - %s is longer than %zu characters; nothing is stored",
                           tooLong->element, tooLong->maxLength);
        return TWXError(kTWXInvalidArgument);
    }
    const std::string user = toNarrowString(settings[AlertMailer::kUsername]);
    if (!MayActFor(peerUid, user)) {
        UTrace::TraceError("QVSvcUtils::UpdateEmailSetting - uid %u may not change the settings of %s",
                           static_cast<unsigned>(peerUid), user.c_str());
        return TWXError(kTWXFailed);
    }
    QSvcAlertManager* manager = gAlertManager;
    if (!manager) {
        UTrace::TraceError("QVSvcUtils::UpdateEmailSetting - There is no alert manager");
        return TWXError(kTWXFailed);
    }
    manager->setEmailSettings(settings);
    return TWXError(kTWXSuccess);
}

TWXError QVSvcUtils::GetEmailSettings(const std::string& userName, std::string& xml, uid_t peerUid)
{
    xml.clear();
    if (!MayActFor(peerUid, userName)) {
        UTrace::TraceError("QVSvcUtils::GetEmailSettings - uid %u may not read the settings of %s",
                           static_cast<unsigned>(peerUid), userName.c_str());
        return TWXError(kTWXFailed);
    }
    QSvcAlertManager* manager = gAlertManager;
    if (!manager) {
        UTrace::TraceError("QVSvcUtils::GetEmailSettings - There is no alert manager");
        return TWXError(kTWXFailed);
    }
    AlertMailer::SettingsMap settings;
    manager->getEmailSettings(toWideString(userName), settings);

    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, kEmailSettingsRootName))
        return TWXError(kTWXFailed);
    for (const SettingElement& entry : kSettingElements) {
        UXMLNode child;
        if (!document.mRoot.InsertChild(entry.element, child))
            return TWXError(kTWXFailed);
        if (entry.setting == std::wstring(AlertMailer::kUsername)) {
            child.SetNodeValue(userName);
        } else {
            const auto value = settings.find(entry.setting);
            child = value == settings.end() ? std::wstring() : value->second;
        }
    }
    if (!document.GetXML(xml)) {
        xml.clear();
        return TWXError(kTWXFailed);
    }
    return TWXError(kTWXSuccess);
}
