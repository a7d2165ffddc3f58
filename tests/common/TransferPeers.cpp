/*
 * Starts python test peers and learns their port, makes openssl test certificates, and parses what
 * the HTTP and SMTP peers recorded. PeerProcess spawns the interpreter with its stdout on a pipe,
 * reads until a line feed or the deadline, and kills and reaps the child when it ends.
 * TestCertificates makes the CA first, then leaves signed by it or by themselves. ReadRequests and
 * ReadMails load numbered files from 1 until one is missing.
 */
#include "tests/common/TransferPeers.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ProgramRunner.h"
#include "shared/Utils.h"

extern char** environ;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Copies the file byte for byte; a missing file gives an empty string.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of a parameter (name="value") of a header such as
// Content-Disposition; empty when absent.
std::string Parameter(const std::string& header, const std::string& name)
{
    const std::string key = name + "=";
    size_t at = 0;
    while ((at = header.find(key, at)) != std::string::npos) {
        // A match counts only at the start or after a space or semicolon, so for 'form-data;
        // filename="b"; name="a"' the name= inside filename= is skipped and name gives "a".
        if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') {
            at += key.size();
            // A quoted value runs to the next quote, without the quotes; an unquoted one runs to
            // the next semicolon or the end.
            if (at < header.size() && header[at] == '"') {
                const size_t end = header.find('"', at + 1);
                return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            }
            const size_t end = header.find(';', at);
            return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        at += key.size();
    }
    return std::string();
}

}  // namespace

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& arguments)
{
    int channel[2];
    if (pipe(channel) != 0)
        return;
    // argv points into words, so words must outlive the posix_spawn call.
    std::vector<std::string> words = {kPython, script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end and both original pipe descriptors are
    // closed, so only stdout refers to the pipe.
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    posix_spawn_file_actions_addclose(&actions, channel[1]);
    if (posix_spawn(&mPid, kPython, &actions, nullptr, argv.data(), environ) != 0)
        mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so read returns 0 once the child's stdout closes, ending the
    // wait early for a peer that exits.
    close(channel[1]);

    // The interpreter's start is slow on a busy machine; a peer that never
    // says its port fails the test that needs it.
    std::string line;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mPid > 0 && line.find('\n') == std::string::npos) {
        // The remaining time is recomputed each round, so several partial reads together still
        // wait at most a minute.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        pollfd wait = {channel[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[64];
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    // Only output starting with "port " counts; atoi stops at the line feed, so "port 43121\n"
    // gives 43121, and anything else leaves the port 0.
    if (line.rfind("port ", 0) == 0)
        mPort = std::atoi(line.c_str() + 5);
}

PeerProcess::~PeerProcess()
{
    if (mPid > 0) {
        // SIGKILL cannot be caught, and waitpid then reaps the child so no zombie remains.
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

std::string PeerProcess::HostAndPort() const { return "127.0.0.1:" + std::to_string(mPort); }

std::string PeerProcess::HttpPeer() { return std::string(QV_TEST_COMMON_DIR) + "/peers/http_peer.py"; }

std::string PeerProcess::FtpPeer() { return std::string(QV_TEST_COMMON_DIR) + "/peers/ftp_peer.py"; }

std::string PeerProcess::SmtpPeer() { return std::string(QV_TEST_COMMON_DIR) + "/peers/smtp_peer.py"; }

TestCertificates::TestCertificates()
{
    const std::string folder = mFolder.Path();
    // Each call makes a fresh P-256 key and a two-day x509 certificate as name.key and name.pem,
    // and returns RunProgram's Succeeded() under a 60-second limit.
    auto make = [&](const std::string& name, const std::string& subject, const std::vector<std::string>& extra) {
        std::vector<std::string> command = {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                            "-keyout", folder + "/" + name + ".key", "-out",
                                            folder + "/" + name + ".pem", "-subj", subject};
        command.insert(command.end(), extra.begin(), extra.end());
        return platform::RunProgram(command, std::chrono::seconds(60)).Succeeded();
    };
    // Extra arguments that make openssl sign with the CA key instead of self-signing, and mark the
    // leaf as not a CA.
    const std::vector<std::string> byCA = {"-CA", folder + "/ca.pem", "-CAkey", folder + "/ca.key", "-addext",
                                           "basicConstraints=critical,CA:FALSE"};
    auto leaf = [&](const std::string& name, const std::string& altName, bool signedByCA) {
        std::vector<std::string> extra = {"-addext", "subjectAltName=" + altName};
        if (signedByCA)
            extra.insert(extra.end(), byCA.begin(), byCA.end());
        return make(name, "/CN=" + name, extra);
    };
    // The && chain runs in order and stops at the first failure; the CA must come first because
    // the signed leaves read ca.pem and ca.key.
    mReady = !folder.empty() &&
             make("ca", "/CN=Transfer Test CA",
                  {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
             leaf("server", "IP:127.0.0.1", true) && leaf("othername", "DNS:other.example", true) &&
             leaf("stranger", "IP:127.0.0.1", false);
}

std::vector<std::string> RawRequest::Values(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (Utils::ToLower(key) == Utils::ToLower(name))
            values.push_back(value);
    return values;
}

int RawRequest::IndexOf(const std::string& name) const
{
    for (size_t i = 0; i < headers.size(); ++i)
        if (Utils::ToLower(headers[i].first) == Utils::ToLower(name))
            return static_cast<int>(i);
    return -1;
}

std::vector<RawRequest> ReadRequests(const std::string& folder)
{
    std::vector<RawRequest> requests;
    // Numbering runs from 1; the first missing file ends the list, so files after a gap are not
    // read.
    for (int number = 1;; ++number) {
        const std::string path = folder + "/request-" + std::to_string(number) + ".raw";
        if (!std::filesystem::exists(path))
            break;
        const std::string raw = ReadWhole(path);
        RawRequest request;
        // The head ends at the first blank line; without one, the whole file is head and the body
        // is empty.
        const size_t headEnd = raw.find("\r\n\r\n");
        const std::string head = raw.substr(0, headEnd);
        request.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);
        size_t start = 0;
        bool first = true;
        // Using <= lets a head that does not end in CRLF still yield its last line; start then
        // passes head.size() and the loop ends.
        while (start <= head.size()) {
            size_t end = head.find("\r\n", start);
            if (end == std::string::npos)
                end = head.size();
            const std::string line = head.substr(start, end - start);
            if (first) {
                request.requestLine = line;
                first = false;
            } else if (!line.empty()) {
                // A line without a colon keeps the whole line as the name, with an empty value.
                const size_t colon = line.find(':');
                std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
                request.headers.emplace_back(line.substr(0, colon), Utils::Trim(value));
            }
            start = end + 2;
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<FormPart> ParseForm(const RawRequest& request)
{
    std::vector<FormPart> parts;
    const std::vector<std::string> types = request.Values("Content-Type");
    // Only a request with exactly one Content-Type header, starting with multipart/form-data, is
    // parsed.
    if (types.size() != 1 || types[0].rfind("multipart/form-data", 0) != 0)
        return parts;
    const std::string delimiter = "--" + Parameter(types[0], "boundary");
    const std::string& body = request.body;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        // A delimiter followed by -- is the closing one and ends the parts.
        if (body.compare(at, 2, "--") == 0)
            break;
        at += 2;  // the line end after the delimiter
        const size_t headEnd = body.find("\r\n\r\n", at);
        // A part's data ends at the CRLF before the next delimiter; that CRLF is not part of the
        // data.
        const size_t next = body.find("\r\n" + delimiter, at);
        if (headEnd == std::string::npos || next == std::string::npos)
            break;
        FormPart part;
        std::istringstream head(body.substr(at, headEnd - at));
        for (std::string line; std::getline(head, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string lower = Utils::ToLower(line);
            if (lower.rfind("content-disposition:", 0) == 0) {
                part.name = Parameter(line, "name");
                part.fileName = Parameter(line, "filename");
            } else if (lower.rfind("content-type:", 0) == 0) {
                part.contentType = Utils::Trim(line.substr(13));
            }
        }
        // With headEnd 40 and next 50, the data starts at 44 and is 6 bytes long.
        part.data = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        // Points at the next delimiter, which the next round skips past.
        at = next + 2;
    }
    return parts;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be opened gives an empty iterator and so an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ReceivedMail> ReadMails(const std::string& folder)
{
    std::vector<ReceivedMail> mails;
    for (int n = 1;; ++n) {
        const std::string base = folder + "/mail-" + std::to_string(n);
        if (!std::filesystem::exists(base + ".eml"))
            break;
        ReceivedMail mail;
        mail.content = ReadWhole(base + ".eml");
        // The .env file holds one "key value" line per field; a missing .env leaves the envelope
        // fields at their defaults.
        std::istringstream envelope(ReadWhole(base + ".env"));
        std::string line;
        while (std::getline(envelope, line)) {
            const size_t blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            // Unknown keys are ignored; a later from or login replaces an earlier one, while each
            // to line adds a recipient in order.
            if (key == "from")
                mail.from = value;
            else if (key == "to")
                mail.to.push_back(value);
            else if (key == "login")
                mail.login = value;
            else if (key == "tls")
                mail.tls = value == "yes";
        }
        mails.push_back(mail);
    }
    return mails;
}
