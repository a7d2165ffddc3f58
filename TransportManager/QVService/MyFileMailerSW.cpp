/*
 * Wraps one SmtpMailer for callers that hold wide strings. Each setter converts its text with
 * toNarrowString, hands it to the component and returns the component's code unchanged; the error
 * text comes back through toWideString.
 */
#include "TransportManager/QVService/MyFileMailerSW.h"

#include "TMShared/TransferSettings.h"
#include "shared/StringConversions.h"

// The transfer options are set on the component here, before any setter or Send can run, so every
// mail from this wrapper uses them.
MyFileMailerSW::MyFileMailerSW() { mMailer.SetTransferOptions(GetTransferOptions()); }

int MyFileMailerSW::SetSubject(const std::wstring& subject) { return mMailer.SetSubject(toNarrowString(subject)); }

int MyFileMailerSW::SetMessageText(const std::wstring& text) { return mMailer.SetMessageText(toNarrowString(text)); }

int MyFileMailerSW::AddAttachment(const std::wstring& path) { return mMailer.AddAttachment(toNarrowString(path)); }

int MyFileMailerSW::SetMailServer(const std::wstring& server) { return mMailer.SetMailServer(toNarrowString(server)); }

int MyFileMailerSW::SetMailPort(int port) { return mMailer.SetMailPort(port); }

int MyFileMailerSW::SetUser(const std::wstring& user) { return mMailer.SetUser(toNarrowString(user)); }

int MyFileMailerSW::SetPassword(const std::wstring& password) { return mMailer.SetPassword(toNarrowString(password)); }

int MyFileMailerSW::SetSSLStartMode(int mode) { return mMailer.SetSSLStartMode(mode); }

int MyFileMailerSW::SetSendTo(const std::wstring& recipients) { return mMailer.SetSendTo(toNarrowString(recipients)); }

int MyFileMailerSW::SetFrom(const std::wstring& sender) { return mMailer.SetFrom(toNarrowString(sender)); }

// The result of the send is the component's own code, passed through unchanged.
int MyFileMailerSW::Send() { return mMailer.Send(); }

std::wstring MyFileMailerSW::GetLastError() const { return toWideString(mMailer.GetLastError()); }
