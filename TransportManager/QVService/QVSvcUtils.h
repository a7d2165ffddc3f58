#pragma once
// The e-mail settings commands of dashboard clients: a test mail sent with
// the settings the command carries (eCmdSendDashboardTestEmail), storing one
// user's alert settings with the alert manager (eCmdUpdateUserEmailSetting)
// and reading them back as an "EmailSettings" document
// (eCmdGetUserEmailSettings).
//
// A user's settings travel as the children of the command's "Params"
// element and map one to one onto the alert mailer's settings (the table in
// ExtractEmailSettings). The passwords stay in the client's scrambled form,
// in the store and in replies, and never reach a trace or an error text.
// Storing and reading act only for root or for the host user they name: the
// command connection hands over the uid of its peer. MayChange says which
// peers may run the commands that change something.
//
// The functions keep no state; they run on command threads and wait for the
// alert manager's locks (storing and reading) or the process's send lock
// (the test mail).
#include <sys/types.h>

#include <string>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"
#include "TransportManager/QVService/AlertMailer.h"
#include "TransportManager/QVService/ESAAlertStrings.h"

// The test mail in the seven e-mail languages.
extern AlertTextRow kAlertString_EmailSettings_TestEmailSubject;
extern AlertTextRow kAlertString_EmailSettings_TestEmailMessage;

class QVSvcUtils {
public:
    // The root element of the settings document.
    static constexpr const char* kEmailSettingsRootName = "EmailSettings";

    // Empties the map, then sets the thirteen settings from the children of
    // "Params" (a missing child gives the empty text).
    static void ExtractEmailSettings(const UXMLNode& params, AlertMailer::SettingsMap& settings);
    // Sends the test mail in the language of "Params"/"Language" with the
    // server settings of the command; stores nothing. Code 0, or 1 with the
    // mail client's error text in details.
    static TWXError QVSvcSendTestEmail(TMCmd& request, std::string& details);
    // Stores the user named by "Params"/"LoggedInUserName" with exactly the
    // settings of the command. Code 0; 2 when a value is longer than its
    // setting may be (the limits are beside the table of settings); 1 when
    // the peer may not act for that user or there is no alert manager. A
    // command that fails stores nothing.
    static TWXError UpdateEmailSetting(TMCmd& request, uid_t peerUid);
    // The "EmailSettings" document of the user (the name and empty values
    // for an unknown user). Code 0; 1 with no document when the peer may not
    // act for that user, there is no alert manager or the document cannot be
    // made.
    static TWXError GetEmailSettings(const std::string& userName, std::string& xml, uid_t peerUid);

    // Whether a peer of that uid may act for the named host user: root
    // always, anyone else only for the host user whose uid it is.
    static bool MayActFor(uid_t peerUid, const std::string& userName);

    // The setting (in the service's own section) that names the host group
    // whose members may run the commands that change something; empty, the
    // default: no group.
    static constexpr const wchar_t* kAdminGroupSetting = L"AdminGroup";
    // Whether a peer of that uid may run the commands that change a unit,
    // the host, a share or the service's settings: root, the user logged in
    // at the console (the dashboard's user), or a member of the group that
    // the setting names, read at each call. Never a peer whose user is
    // unknown.
    static bool MayChange(uid_t peerUid);
};
