/*
 * Builds a MIME mail from the stored subject, text, sender, recipients and attachment paths, and
 * sends it over SMTP with libcurl. The setters only store values; Send checks them (no line break
 * in the subject, sender, recipients or user, a usable server name, at least one recipient address
 * and a sender address), then BuildMessage writes the headers, the text part as 7bit or
 * quoted-printable and each attachment as a base64 part. The finished message is uploaded from
 * memory through ReadUpload. Every failure stores its text in mLastError and returns a code;
 * transfer errors return kErrorTransfer plus the libcurl code.
 */
#include "shared/SmtpMailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/FileIO.h"
#include "shared/Base64.h"
#include "shared/detail/CurlEasy.h"

namespace {

// A body line of more bytes than this is sent quoted-printable (SMTP's limit
// is 998 plus the line end).
constexpr size_t kLongLine = 998;
// Quoted-printable lines stop here and go on after a soft break ("=").
constexpr size_t kQPLineLength = 75;
// Bytes of UTF-8 text per encoded word of a header (base64 of 45 bytes is
// 60 characters, which keeps each word within 75).
constexpr size_t kEncodedWordBytes = 45;
// Base64 lines of an attachment.
constexpr size_t kBase64LineLength = 76;
// Attachments larger than this are refused rather than read into memory.
constexpr off_t kMaxAttachmentBytes = 32 << 20;

// Send refuses header values holding CR or LF, because either would end the header line and start
// another.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Tab, CR and LF are allowed, but DEL and every byte from 0x80 up are not, so any UTF-8 text
// beyond ASCII fails; empty text passes.
bool IsPlainAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c >= 0x7F || (c < 0x20 && c != '\t' && c != '\r' && c != '\n'))
            return false;
    return true;
}

std::string Base64Of(const std::string& bytes)
{
    std::string text;
    Base64::Encode(bytes, text, false);
    return text;
}

// The length of the UTF-8 text's longest prefix of at most limit bytes that
// does not cut a character.
size_t WholeCharacters(const std::string& text, size_t from, size_t limit)
{
    // Example: from 0 with limit 45, if byte 45 continues a two-byte character that starts at 44,
    // the cut steps back to 44 and 44 is returned.
    size_t end = std::min(text.size(), from + limit);
    if (end == text.size())
        return end - from;
    // Step back over continuation bytes so the cut falls before a lead byte.
    size_t cut = end;
    while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // When the whole window is continuation bytes, the full window is returned, so the caller's
    // loop still moves forward instead of getting 0 forever.
    return cut > from ? cut - from : end - from;
}

// A header value as it goes on the wire: as it is when plain ASCII, else
// UTF-8 encoded words folded one per line.
std::string HeaderText(const std::string& value)
{
    // Example: 100 bytes of non-ASCII UTF-8 become words of at most 45, 45 and 10 bytes, each at
    // most 60 base64 characters inside "=?UTF-8?B?...?=".
    if (IsPlainAscii(value))
        return value;
    std::string out;
    for (size_t at = 0; at < value.size();) {
        const size_t count = WholeCharacters(value, at, kEncodedWordBytes);
        // The fold goes only between words, since the caller has already written the header name
        // before the first one.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + Base64Of(value.substr(at, count)) + "?=";
        at += count;
    }
    return out;
}

std::string QuotedPrintable(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    size_t start = 0;
    // The "<=" lets an empty text, or one ending in CRLF, still pass through once for its final
    // empty line; the hard CRLF line ends are kept.
    while (start <= text.size()) {
        size_t end = text.find("\r\n", start);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        std::string line;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            std::string piece;
            // A blank at the end of a line is escaped (" " becomes "=20") so that it survives
            // servers that strip trailing blanks.
            const bool trailingBlank = (c == ' ' || c == '\t') && i + 1 == end;
            // Printable ASCII other than "=" is kept; "=", control bytes and bytes from 0x7F up
            // become "=" and two hex digits, e.g. 0xC3 becomes "=C3".
            if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !trailingBlank))
                piece.assign(1, static_cast<char>(c));
            else
                piece = std::string("=") + kHex[c >> 4] + kHex[c & 0xF];
            // A piece is never split: when it would pass 75 characters the line ends with the soft
            // break "=", making at most 76 with it.
            if (line.size() + piece.size() > kQPLineLength) {
                out += line + "=\r\n";
                line.clear();
            }
            line += piece;
        }
        out += line;
        if (last)
            break;
        out += "\r\n";
        start = end + 2;
    }
    return out;
}

// Called on text whose lines are already CRLF-separated; a single 1000-byte ASCII line, or any
// non-plain byte, makes it true.
bool NeedsQuotedPrintable(const std::string& text)
{
    if (!IsPlainAscii(text))
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if ((end == std::string::npos ? text.size() : end) - start > kLongLine)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 2;
    }
}

// Month and day names are written out here rather than by strftime, so the date does not depend on
// the locale; the modulo keeps each index inside its table.
std::string DateText(time_t date)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts {};
    gmtime_r(&date, &parts);
    char text[64];
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[parts.tm_wday % 7], parts.tm_mday,
             kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Two lowercase hex digits per byte: 16 bytes give the 32 characters of the Message-ID, 12 give
// the 24 of the boundary.
std::string RandomHex(size_t bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::random_device source;
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned value = source() & 0xFF;
        out += kHex[value >> 4];
        out += kHex[value & 0xF];
    }
    return out;
}

// The last path component, without characters that would end or break the
// quoted parameter it goes into.
std::string AttachmentName(const std::string& path)
{
    // Example: "/tmp/a\"b.txt" becomes "ab.txt"; a path ending in "/" leaves no name, so
    // "attachment" is used.
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string clean;
    for (char c : name)
        if (c != '"' && c != '\\' && c != '\r' && c != '\n')
            clean += c;
    return clean.empty() ? "attachment" : clean;
}

bool ReadAttachment(const std::string& path, std::string& bytes)
{
    // Succeeds only when ReadRegularFile returns 0; the 32 MiB cap is handed to it.
    return platform::ReadRegularFile(path, static_cast<size_t>(kMaxAttachmentBytes), bytes) == 0;
}

std::string Base64Lines(const std::string& bytes)
{
    // The whole file is encoded at once and then cut into 76-character lines, each ending in CRLF;
    // an empty file gives no lines.
    const std::string text = Base64Of(bytes);
    std::string out;
    for (size_t at = 0; at < text.size(); at += kBase64LineLength)
        out += text.substr(at, kBase64LineLength) + "\r\n";
    return out;
}

// The message being uploaded and how far libcurl has read it; the message must outlive the
// transfer, which Send's local string does.
struct Upload {
    const std::string* text;
    size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* data)
{
    auto* upload = static_cast<Upload*>(data);
    // Copies at most size times count bytes; returning 0 once everything is copied tells libcurl
    // the upload is complete.
    const size_t left = upload->text->size() - upload->offset;
    const size_t take = std::min(left, size * count);
    memcpy(buffer, upload->text->data() + upload->offset, take);
    upload->offset += take;
    return take;
}

// A server name as it may go into the URL: a host name or IPv4 address, or
// an IPv6 address (bracketed here); anything else could change the URL.
bool ServerForURL(const std::string& server, std::string& host)
{
    // Brackets are stripped only for the check and put back for IPv6. Example: "::1" becomes
    // "[::1]", while "mail/x" is refused; "[]" keeps its brackets and fails on them.
    if (server.empty())
        return false;
    std::string bare = server;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    const bool ipv6 = bare.find(':') != std::string::npos;
    for (char c : bare) {
        const bool ok = isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || (ipv6 && c == ':');
        if (!ok)
            return false;
    }
    host = ipv6 ? "[" + bare + "]" : bare;
    return true;
}

}  // namespace

int SmtpMailer::SetSubject(const std::string& subject)
{
    mSubject = subject;
    return 0;
}

int SmtpMailer::SetMessageText(const std::string& text)
{
    mMessageText = text;
    return 0;
}

// Only the path is kept; the file is read during Send, so an unreadable file fails there.
int SmtpMailer::AddAttachment(const std::string& path)
{
    if (path.empty())
        return kErrorInvalidValue;
    mAttachments.push_back(path);
    return 0;
}

int SmtpMailer::SetMailServer(const std::string& server)
{
    mServer = server;
    return 0;
}

int SmtpMailer::SetMailPort(int port)
{
    if (port < 0 || port > 65535)
        return kErrorInvalidValue;
    // Port 0 selects the default port.
    mPort = port == 0 ? kDefaultPort : port;
    return 0;
}

int SmtpMailer::SetUser(const std::string& user)
{
    mUser = user;
    return 0;
}

int SmtpMailer::SetPassword(const std::string& password)
{
    mPassword = password;
    return 0;
}

int SmtpMailer::SetSSLStartMode(int mode)
{
    if (mode != kSSLStartModeExplicit && mode != kSSLStartModeNone)
        return kErrorInvalidValue;
    mSSLStartMode = mode;
    return 0;
}

int SmtpMailer::SetSendTo(const std::string& recipients)
{
    mSendTo = recipients;
    return 0;
}

int SmtpMailer::SetFrom(const std::string& sender)
{
    mFrom = sender;
    return 0;
}

// CR CR LF, CR LF, lone CR and lone LF each become one CRLF. Example: "a\r\r\nb\nc\r" becomes
// "a\r\nb\r\nc\r\n".
std::string SmtpMailer::NormaliseLineEnds(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
                i += 2;
            else if (i + 1 < text.size() && text[i + 1] == '\n')
                i += 1;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// "Name <a@b>" gives "a@b", using the last "<"; without a closed bracket the whole value is
// trimmed of blanks and tabs.
std::string SmtpMailer::MailboxAddress(const std::string& mailbox)
{
    const size_t open = mailbox.rfind('<');
    if (open != std::string::npos) {
        const size_t close = mailbox.find('>', open);
        if (close != std::string::npos)
            return mailbox.substr(open + 1, close - open - 1);
    }
    const size_t first = mailbox.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = mailbox.find_last_not_of(" \t");
    return mailbox.substr(first, last - first + 1);
}

// Commas split only outside quotes and angle brackets, so "\"Doe, J\" <j@x>, k@y" gives two parts;
// parts with an empty address are dropped and display names stay until Send strips them.
std::vector<std::string> SmtpMailer::SplitRecipients(const std::string& recipients)
{
    std::vector<std::string> out;
    std::string part;
    bool quoted = false;
    int angle = 0;
    auto flush = [&] {
        if (!MailboxAddress(part).empty())
            out.push_back(part);
        part.clear();
    };
    for (char c : recipients) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>' && angle > 0)
            --angle;
        if (c == ',' && !quoted && angle == 0)
            flush();
        else
            part += c;
    }
    flush();
    return out;
}

// The date is a parameter so the whole message, apart from its random Message-ID and boundary,
// depends only on the inputs.
bool SmtpMailer::BuildMessage(time_t date, std::string& message, std::string& reason) const
{
    std::string body = NormaliseLineEnds(mMessageText);
    // The text always ends with a CRLF; an empty text becomes a single CRLF.
    if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0)
        body += "\r\n";
    const bool qp = NeedsQuotedPrintable(body);
    const std::string textHeaders = std::string("Content-Type: text/plain; charset=UTF-8\r\n") +
                                    "Content-Transfer-Encoding: " + (qp ? "quoted-printable" : "7bit") + "\r\n";
    const std::string textBody = qp ? QuotedPrintable(body) : body;

    std::string out;
    out += "Date: " + DateText(date) + "\r\n";
    out += "From: " + HeaderText(mFrom) + "\r\n";
    out += "To: " + HeaderText(mSendTo) + "\r\n";
    out += "Subject: " + HeaderText(mSubject) + "\r\n";
    out += "Message-ID: <" + RandomHex(16) + "@qvservice>\r\n";
    out += "MIME-Version: 1.0\r\n";
    if (mAttachments.empty()) {
        out += textHeaders + "\r\n" + textBody;
        message = out;
        return true;
    }
    // "=_" cannot occur in quoted-printable or base64 text, and the random part makes a match
    // inside a 7bit text unlikely.
    const std::string boundary = "=_QVServiceMail_" + RandomHex(12);
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n" + textHeaders + "\r\n" + textBody;
    // The next boundary line must start on a line of its own.
    if (textBody.size() < 2 || textBody.compare(textBody.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    for (const std::string& path : mAttachments) {
        std::string bytes;
        // The first unreadable attachment stops the build; the reason names only the file, not its
        // folder.
        if (!ReadAttachment(path, bytes)) {
            reason = "The attachment " + AttachmentName(path) + " cannot be read";
            return false;
        }
        // A non-ASCII file name becomes encoded words inside the quoted parameters.
        const std::string name = HeaderText(AttachmentName(path));
        out += "--" + boundary + "\r\n";
        out += "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n";
        out += "Content-Transfer-Encoding: base64\r\n";
        out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
        out += Base64Lines(bytes);
    }
    out += "--" + boundary + "--\r\n";
    message = out;
    return true;
}

// Keeps the text for the caller to read and returns the code unchanged.
int SmtpMailer::Fail(int code, const std::string& text)
{
    mLastError = text;
    return code;
}

int SmtpMailer::Send()
{
    // Cleared so the error text always describes this call only.
    mLastError.clear();
    if (HasLineBreak(mSubject))
        return Fail(kErrorLineBreak, "The subject holds a line break");
    if (HasLineBreak(mFrom))
        return Fail(kErrorLineBreak, "The sender holds a line break");
    if (HasLineBreak(mSendTo))
        return Fail(kErrorLineBreak, "The recipient holds a line break");
    if (HasLineBreak(mUser))
        return Fail(kErrorLineBreak, "The user name holds a line break");
    std::string host;
    if (!ServerForURL(mServer, host))
        return Fail(kErrorNoServer, mServer.empty() ? "No mail server is set" : "The mail server name is not valid");
    const std::vector<std::string> recipients = SplitRecipients(mSendTo);
    if (recipients.empty())
        return Fail(kErrorNoRecipient, "No recipient is set");
    const std::string sender = MailboxAddress(mFrom);
    if (sender.empty())
        return Fail(kErrorNoSender, "No sender is set");

    std::string message;
    std::string reason;
    // The message is built before libcurl is touched, so an attachment error needs no connection.
    if (!BuildMessage(::time(nullptr), message, reason))
        return Fail(kErrorAttachment, reason);

    curlsupport::EasyHandle curl = curlsupport::NewEasy();
    if (!curl)
        return Fail(kErrorSetup, "The mail transfer cannot be set up");
    curlsupport::HeaderList rcpt;
    // Each recipient goes into the RCPT list as a bare "<address>"; a failure to append counts as
    // a setup error.
    for (const std::string& recipient : recipients)
        if (!curlsupport::AppendHeader(rcpt, "<" + MailboxAddress(recipient) + ">"))
            return Fail(kErrorSetup, "The mail transfer cannot be set up");

    char errorText[CURL_ERROR_SIZE] = {};
    Upload upload{&message};
    const std::string url = "smtp://" + host + ":" + std::to_string(mPort);
    const std::string from = "<" + sender + ">";
    curlsupport::OptionSetter set(curl.get());
    curlsupport::ApplyTransferOptions(set, mOptions, "smtp", false);
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_USE_SSL, mSSLStartMode == kSSLStartModeExplicit ? static_cast<long>(CURLUSESSL_ALL)
                                                                 : static_cast<long>(CURLUSESSL_NONE));
    // Credentials are set only when a user or password is given; otherwise no login is tried.
    if (!mUser.empty() || !mPassword.empty()) {
        set(CURLOPT_USERNAME, mUser.c_str());
        set(CURLOPT_PASSWORD, mPassword.c_str());
    }
    set(CURLOPT_MAIL_FROM, from.c_str());
    set(CURLOPT_MAIL_RCPT, rcpt.get());
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &ReadUpload);
    set(CURLOPT_READDATA, static_cast<void*>(&upload));
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    // A failed option, reported through set.Code(), stops Send before any connection.
    if (set.Code() != CURLE_OK)
        return Fail(kErrorSetup, std::string("The mail transfer cannot be set up: ") + curl_easy_strerror(set.Code()));

    const CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OK)
        return 0;
    // libcurl's detailed error text is preferred, with the server reply appended when there was
    // one, e.g. " (server reply 550)".
    std::string text = errorText[0] ? errorText : curl_easy_strerror(code);
    long reply = 0;
    if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply > 0)
        text += " (server reply " + std::to_string(reply) + ")";
    // The libcurl code is added to kErrorTransfer, so callers can tell which transfer error
    // occurred.
    return Fail(kErrorTransfer + static_cast<int>(code), text);
}
