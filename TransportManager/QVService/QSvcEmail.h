#pragma once
// One e-mail of the service: an alert built from a device's alert history, or
// the test mail a user asks for. A plain value: the builder fills it and the
// mailer sends it with each recipient's server settings.
#include <cstdint>
#include <string>

class QSvcEmail {
public:
    QSvcEmail() = default;
    QSvcEmail(const QSvcEmail& other) = default;
    QSvcEmail& operator=(const QSvcEmail& other) = default;

    const std::wstring& getSubject() const { return mSubject; }
    void setSubject(const std::wstring& subject) { mSubject = subject; }

    // Mail lines end in CR LF: every line feed of the text gets a carriage
    // return before it, also one that already follows a carriage return.
    const std::wstring& getMessageText() const { return mMessageText; }
    void setMessageText(const std::wstring& text);

    // A file sent with the mail; empty for alert mails.
    const std::wstring& getAttachment() const { return mAttachment; }
    void setAttachment(const std::wstring& path) { mAttachment = path; }

    // 0 critical, 1 warning, 2 informational; 0 for test mails.
    uint32_t getSeverity() const { return mSeverity; }
    void setSeverity(uint32_t severity) { mSeverity = severity; }

    // A stored alert password in the clear: the client's scrambled text
    // (first or second scramble of the settings store) unscrambled. Only
    // the mail sender calls them, right before the password goes to the
    // server.
    static std::wstring Unobscure(const std::wstring& scrambled);
    static std::wstring Unobscure2(const std::wstring& scrambled);

private:
    std::wstring mSubject;
    std::wstring mMessageText;
    std::wstring mAttachment;
    uint32_t mSeverity = 0;
};
