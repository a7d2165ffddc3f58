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

// A "Params" child and the setting it carries, in the order of the
// settings document.
struct SettingElement {
    const char* element;
    const wchar_t* setting;
};

constexpr SettingElement kSettingElements[] = {
    {"LoggedInUserName", AlertMailer::kUsername},
    {"Language", AlertMailer::kLocale},
    {"EnableEmailAlerts", AlertMailer::kAlerts},
    {"To", AlertMailer::kTo},
    {"From", AlertMailer::kFrom},
    {"MailServer", AlertMailer::kMailServer},
    {"PortNumber", AlertMailer::kPort},
    {"EnableAuthentication", AlertMailer::kAuth},
    {"UserName", AlertMailer::kAuthUsername},
    {"Password", AlertMailer::kAuthPassword},
    {"Password2", AlertMailer::kAuthPassword2},
    {"UseSSL", AlertMailer::kAuthSSL},
    {"TypeOfAlert", AlertMailer::kLevel},
};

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
    const std::optional<uid_t> console = platform::HostUserID(toNarrowString(TransportManagerCommon::GetConsoleUser()));
    if (console && *console == peerUid)
        return true;
    const std::wstring group = TMPrefs::GetPrefWithDefault(TMPrefs::kDefaultPrefix, kAdminGroupSetting, L"");
    return platform::HostUserInGroup(peerUid, toNarrowString(group));
}

TWXError QVSvcUtils::UpdateEmailSetting(TMCmd& request, uid_t peerUid)
{
    AlertMailer::SettingsMap settings;
    ExtractEmailSettings(request["Params"], settings);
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
