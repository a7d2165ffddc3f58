#pragma once
// One e-mail sent over SMTP: a MIME mail with a subject, a text, optional
// file attachments, a sender and one recipient text (several addresses
// separated by commas), sent to one server and port, optionally after
// STARTTLS and with a login. The mail is built here and handed to libcurl,
// which speaks SMTP.
//
// Properties are set one by one and the mail goes out with Send, which
// answers 0 or an error code with a text in GetLastError (never holding the
// password). Every line end of the text (CR LF, CR CR LF, a lone LF or a lone
// CR) goes on the wire as one CR LF; a CR or LF in the subject, the sender,
// the recipient or the user name fails the send, so that no header or
// command can be added through them. TLS peers are verified (name and
// chain), with the transfer options' extra authorities trusted besides the
// system's.
//
// One object is one mail and belongs to one thread.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "shared/TransferOptions.h"

class SmtpMailer {
public:
    // How TLS is used: STARTTLS on the plain connection, required (the send
    // fails when the server does not offer it); or no TLS at all.
    static constexpr int kSSLStartModeExplicit = 2;
    static constexpr int kSSLStartModeNone = 3;
    // The port when none is set.
    static constexpr int kDefaultPort = 25;

    // Codes of Send besides 0; libcurl's failures answer kErrorTransfer + its
    // code.
    static constexpr int kErrorLineBreak = 1001;
    static constexpr int kErrorNoServer = 1002;
    static constexpr int kErrorNoRecipient = 1003;
    static constexpr int kErrorNoSender = 1004;
    static constexpr int kErrorAttachment = 1005;
    static constexpr int kErrorSetup = 1006;
    static constexpr int kErrorTransfer = 2000;
    // Setters answer this for a value they cannot take.
    static constexpr int kErrorInvalidValue = 1007;

    SmtpMailer() = default;
    SmtpMailer(const SmtpMailer&) = delete;
    SmtpMailer& operator=(const SmtpMailer&) = delete;

    // Texts are UTF-8. Each setter answers 0, or kErrorInvalidValue.
    int SetSubject(const std::string& subject);
    int SetMessageText(const std::string& text);
    int AddAttachment(const std::string& path);
    int SetMailServer(const std::string& server);
    int SetMailPort(int port);
    int SetUser(const std::string& user);
    int SetPassword(const std::string& password);
    int SetSSLStartMode(int mode);
    int SetSendTo(const std::string& recipients);
    int SetFrom(const std::string& sender);
    void SetTransferOptions(const TransferOptions& options) { mOptions = options; }

    // Builds the mail and sends it: 0 on success.
    int Send();
    // The text of the last failure; empty after a success.
    const std::string& GetLastError() const { return mLastError; }

    // The whole mail as it goes on the wire (before the SMTP layer's dot
    // stuffing), dated at the time given; false with the reason when it
    // cannot be built.
    bool BuildMessage(time_t date, std::string& message, std::string& reason) const;

    // The text with every line end as CR LF (see above).
    static std::string NormaliseLineEnds(const std::string& text);
    // The address of one mailbox text: what stands between "<" and ">", else
    // the text without its surrounding blanks.
    static std::string MailboxAddress(const std::string& mailbox);
    // The mailboxes of a recipient text: split at commas outside quotes and
    // angle brackets, empty parts dropped.
    static std::vector<std::string> SplitRecipients(const std::string& recipients);

private:
    int Fail(int code, const std::string& text);

    std::string mSubject;
    std::string mMessageText;
    std::vector<std::string> mAttachments;
    std::string mServer;
    int mPort = kDefaultPort;
    std::string mUser;
    std::string mPassword;
    int mSSLStartMode = kSSLStartModeNone;
    std::string mSendTo;
    std::string mFrom;
    TransferOptions mOptions;
    std::string mLastError;
};
