#pragma once
// Test peers of the HTTP and FTP transfers, and readers of what they saw.
//
// A PeerProcess runs one of the python peers in tests/common/peers on a
// loopback address with an ephemeral port that it reads back; the peer ends
// by itself after its lifetime, and the object kills and reaps it sooner.
// TestCertificates makes a test CA and server certificates with openssl in a
// folder of its own. The HTTP peer writes each request as it came to
// request-N.raw in its record folder; ReadRequests and ParseForm take those
// apart.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/TempFolder.h"

class PeerProcess {
public:
    // Runs /usr/bin/python3 with the peer script and the arguments and waits
    // (up to a minute) for its "port N" line; Port() is 0 when none came.
    PeerProcess(const std::string& script, const std::vector<std::string>& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int Port() const { return mPort; }
    // "127.0.0.1:" and the port.
    std::string HostAndPort() const;

    static std::string HttpPeer();
    static std::string FtpPeer();
    static std::string SmtpPeer();

private:
    pid_t mPid = -1;
    int mPort = 0;
};

class TestCertificates {
public:
    TestCertificates();
    // All made.
    bool Ready() const { return mReady; }
    // The test CA.
    std::string CA() const { return mFolder.File("ca.pem"); }
    // Signed by the test CA for the address 127.0.0.1.
    std::string ServerCert() const { return mFolder.File("server.pem"); }
    std::string ServerKey() const { return mFolder.File("server.key"); }
    // Signed by the test CA for another name only.
    std::string OtherNameCert() const { return mFolder.File("othername.pem"); }
    std::string OtherNameKey() const { return mFolder.File("othername.key"); }
    // For 127.0.0.1, but signed by itself rather than the test CA.
    std::string StrangerCert() const { return mFolder.File("stranger.pem"); }
    std::string StrangerKey() const { return mFolder.File("stranger.key"); }

private:
    TempFolder mFolder{"certs"};
    bool mReady = false;
};

struct RawRequest {
    std::string requestLine;
    // In the order they came.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The values of the headers of that name (any case), in order.
    std::vector<std::string> Values(const std::string& name) const;
    // The position of the first header of that name (any case); -1 when none.
    int IndexOf(const std::string& name) const;
};

// The requests recorded in the folder, request-1.raw first.
std::vector<RawRequest> ReadRequests(const std::string& folder);

struct FormPart {
    std::string name;
    std::string fileName;  // empty when the part has none
    std::string contentType;
    std::string data;
};

// The parts of a multipart/form-data body, in order; empty when the request
// is not one.
std::vector<FormPart> ParseForm(const RawRequest& request);

// One mail that the SMTP peer kept: the DATA bytes as they came and the
// envelope and session it came with.
struct ReceivedMail {
    std::string content;
    std::string from;
    std::vector<std::string> to;
    // "-" when the client did not log in.
    std::string login;
    bool tls = false;
};

// The mails the SMTP peer kept in the folder, mail-1 first.
std::vector<ReceivedMail> ReadMails(const std::string& folder);

// The names in the folder (files, links, anything), sorted.
std::vector<std::string> FolderEntries(const std::string& folder);
