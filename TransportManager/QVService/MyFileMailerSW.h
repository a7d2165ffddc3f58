#pragma once
// The SMTP component of one alert or test mail, with the service's wide
// texts: each setter converts its text to UTF-8 and hands it to the
// component, and answers the component's code (0 for a value taken). The
// transfer options (extra certificate authorities, time-outs) come from the
// settings when the wrapper is made; servers are always verified.
#include <string>

#include "shared/SmtpMailer.h"

class MyFileMailerSW {
public:
    MyFileMailerSW();
    MyFileMailerSW(const MyFileMailerSW&) = delete;
    MyFileMailerSW& operator=(const MyFileMailerSW&) = delete;

    int SetSubject(const std::wstring& subject);
    int SetMessageText(const std::wstring& text);
    int AddAttachment(const std::wstring& path);
    int SetMailServer(const std::wstring& server);
    int SetMailPort(int port);
    int SetUser(const std::wstring& user);
    int SetPassword(const std::wstring& password);
    int SetSSLStartMode(int mode);
    int SetSendTo(const std::wstring& recipients);
    int SetFrom(const std::wstring& sender);
    // 0 when the mail went out.
    int Send();
    // The text of the last failure.
    std::wstring GetLastError() const;

    SmtpMailer& Component() { return mMailer; }

private:
    SmtpMailer mMailer;
};
