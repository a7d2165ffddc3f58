/*
 * Runs SmtpMailer against a local SMTP peer process that records each mail it receives in a
 * temporary folder, then checks what arrived on the wire. SmtpPeer starts that process with a
 * record folder and any extra flags, and WaitForMails polls the record until enough mails are
 * there. SmtpMailerTest fills in a complete, valid message through Address, so each test changes
 * only the field it is about before calling Send. The text helpers for line ends and recipient
 * splitting are tested directly, without a peer. SmtpMailerTlsTest adds a test certificate
 * authority so STARTTLS can be checked against certificates the fixture supplies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "shared/SmtpMailer.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TransferPeers.h"
#include "tests/common/WaitUntil.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An SMTP peer on loopback that keeps what it receives in its own folder.
class SmtpPeer {
public:
    // Extra flags go after the fixed record and lifetime flags, so a test can ask for login, TLS
    // or silent behaviour without repeating the record path; the lifetime value 120 is passed on
    // exactly as written.
    explicit SmtpPeer(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {"--record", mRecord.Path(), "--lifetime", "120"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The peer starts in the constructor, so Port is usable as soon as the object exists;
        // tests assert Port() > 0 before relying on it.
        mPeer = std::make_unique<PeerProcess>(PeerProcess::SmtpPeer(), arguments);
    }
    int Port() const { return mPeer->Port(); }
    // The record folder is read again on every call, so the result shows only what the peer has
    // stored so far.
    std::vector<ReceivedMail> Mails() const { return ReadMails(mRecord.Path()); }
    // The mails once count have come (or what came within the patient wait).
    std::vector<ReceivedMail> WaitForMails(size_t count) const
    {
        // The result of WaitUntil is not checked; the caller's size assertion reports any
        // shortfall. Mails is read once more after the wait because the lists built inside the
        // predicate are thrown away.
        WaitUntil([&] { return Mails().size() >= count; }, kPatientWait);
        return Mails();
    }

private:
    // Declared before mPeer, so the peer is destroyed before the folder it writes into.
    TempFolder mRecord{"smtp"};
    std::unique_ptr<PeerProcess> mPeer;
};

class SmtpMailerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Generous: the TLS handshake with the python peer is slow on a
        // loaded machine, and a limit here only bounds a failing test.
        mOptions.connectTimeoutMs = 20000;
        mOptions.lowSpeedSeconds = 20;
    }

    // Gives every test the same valid server, port, sender, recipient, subject and two-line text,
    // so a failing Send points at the one setting the test changes afterwards. Tests that tune
    // mOptions do so before calling this.
    void Address(SmtpMailer& mailer, int port)
    {
        mailer.SetTransferOptions(mOptions);
        mailer.SetMailServer("127.0.0.1");
        mailer.SetMailPort(port);
        mailer.SetFrom("Movra Alerts <alerts@example.test>");
        mailer.SetSendTo("admin@example.test");
        mailer.SetSubject("Disk alert");
        mailer.SetMessageText("Line one\nLine two\n");
    }

    TransferOptions mOptions;
};

// Each line of the text before the first empty line.
std::vector<std::string> HeaderLines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < content.size()) {
        const size_t end = content.find("\r\n", at);
        // end == at marks the empty line between headers and body. npos means the last line has no
        // CRLF, and that line is dropped. For "A: 1\r\nB: 2\r\n\r\nbody" the result is "A: 1" and
        // "B: 2".
        if (end == std::string::npos || end == at)
            break;
        lines.push_back(content.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string Body(const std::string& content)
{
    // Everything after the first blank line, or empty if there is none; for "H: v\r\n\r\nhi\r\n"
    // the body is "hi\r\n".
    const size_t blank = content.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : content.substr(blank + 4);
}

TEST(SmtpMailerText, EveryLineEndBecomesOneCRLF)
{
    // Each lone CR, lone LF or CRLF becomes exactly one CRLF, and CR CR LF collapses to a single
    // CRLF. So "a\r\r\nb" gives one line end, while "a\r\rb" gives two.
    struct Case {
        const char* text;
        const char* wire;
    } cases[] = {
        {"a\r\nb", "a\r\nb"},     {"a\r\r\nb", "a\r\nb"},       {"a\nb", "a\r\nb"},
        {"a\rb", "a\r\nb"},       {"a\n\nb", "a\r\n\r\nb"},     {"a\r\rb", "a\r\n\r\nb"},
        {"end\r", "end\r\n"},     {"\r\r\n\r\n", "\r\n\r\n"},   {"plain", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SmtpMailer::NormaliseLineEnds(c.text), c.wire) << c.text;
}

TEST(SmtpMailerText, RecipientsSplitAtCommasOutsideQuotesAndBrackets)
{
    // Spaces around a piece are kept (" b@y") and empty pieces are dropped. A comma inside quotes
    // stays part of the name. MailboxAddress takes the part in angle brackets, or trims a bare
    // address.
    EXPECT_THAT(SmtpMailer::SplitRecipients("a@x, b@y"), ElementsAre("a@x", " b@y"));
    EXPECT_THAT(SmtpMailer::SplitRecipients("\"Doe, Jane\" <jane@x>,,"), ElementsAre("\"Doe, Jane\" <jane@x>"));
    EXPECT_THAT(SmtpMailer::SplitRecipients(" , "), IsEmpty());
    EXPECT_EQ(SmtpMailer::MailboxAddress("\"Doe, Jane\" <jane@x>"), "jane@x");
    EXPECT_EQ(SmtpMailer::MailboxAddress("  bob@y "), "bob@y");
}

TEST_F(SmtpMailerTest, MailArrivesWithHeadersAndCRLFLines)
{
    SmtpPeer peer;
    ASSERT_GT(peer.Port(), 0);
    SmtpMailer mailer;
    Address(mailer, peer.Port());
    // The quoted display name contains a comma, which checks that the list splits into two
    // mailboxes and not three.
    mailer.SetSendTo("admin@example.test, \"Ops, Night\" <ops@example.test>");
    // The text mixes CR CR LF, a bare CR and a bare LF, and has a line that starts with a dot; the
    // received body must show that dot line unchanged.
    mailer.SetMessageText("First\r\r\nSecond\rThird\n.dotted line\n");
    ASSERT_EQ(mailer.Send(), 0) << mailer.GetLastError();
    EXPECT_THAT(mailer.GetLastError(), IsEmpty());

    const std::vector<ReceivedMail> mails = peer.WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    const ReceivedMail& mail = mails[0];
    // The envelope sender and recipients are bare mailbox addresses, while the From and To headers
    // keep the display names as they were set.
    EXPECT_EQ(mail.from, "alerts@example.test");
    EXPECT_THAT(mail.to, ElementsAre("admin@example.test", "ops@example.test"));
    // With no user set, the peer records "-" as the login and no TLS.
    EXPECT_EQ(mail.login, "-");
    EXPECT_FALSE(mail.tls);
    const std::vector<std::string> headers = HeaderLines(mail.content);
    EXPECT_THAT(headers, testing::Contains("From: Movra Alerts <alerts@example.test>"));
    EXPECT_THAT(headers, testing::Contains("To: admin@example.test, \"Ops, Night\" <ops@example.test>"));
    EXPECT_THAT(headers, testing::Contains("Subject: Disk alert"));
    EXPECT_THAT(headers, testing::Contains("MIME-Version: 1.0"));
    EXPECT_THAT(headers, testing::Contains("Content-Type: text/plain; charset=UTF-8"));
    EXPECT_EQ(Body(mail.content), "First\r\nSecond\r\nThird\r\n.dotted line\r\n");
    // No bare line feed or carriage return anywhere on the wire.
    for (size_t i = 0; i < mail.content.size(); ++i) {
        if (mail.content[i] == '\n') {
            ASSERT_TRUE(i > 0 && mail.content[i - 1] == '\r') << i;
        }
        if (mail.content[i] == '\r') {
            ASSERT_TRUE(i + 1 < mail.content.size() && mail.content[i + 1] == '\n') << i;
        }
    }
}

TEST_F(SmtpMailerTest, TextOutsideAsciiIsEncoded)
{
    SmtpPeer peer;
    ASSERT_GT(peer.Port(), 0);
    SmtpMailer mailer;
    Address(mailer, peer.Port());
    // One non-ASCII sequence in the subject makes the whole subject go out as a single base64
    // encoded word.
    mailer.SetSubject("Test-E-Mail mit Movra-Warnung \xc3\xbc");
    mailer.SetMessageText("pr\xc3\xbc" "fen = ok\n");
    ASSERT_EQ(mailer.Send(), 0) << mailer.GetLastError();
    const std::vector<ReceivedMail> mails = peer.WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    // "Test-E-Mail mit Movra-Warnung ü" in UTF-8, base64.
    EXPECT_THAT(HeaderLines(mails[0].content),
                testing::Contains("Subject: =?UTF-8?B?VGVzdC1FLU1haWwgbWl0IE1vdnJhLVdhcm51bmcgw7w=?="));
    EXPECT_THAT(HeaderLines(mails[0].content), testing::Contains("Content-Transfer-Encoding: quoted-printable"));
    // Quoted-printable writes each non-ASCII byte as =XX and the '=' sign itself as =3D. ASCII
    // letters and the space pass through unchanged.
    EXPECT_EQ(Body(mails[0].content), "pr=C3=BCfen =3D ok\r\n");
}

TEST_F(SmtpMailerTest, AttachmentGoesAsBase64Part)
{
    SmtpPeer peer;
    ASSERT_GT(peer.Port(), 0);
    TempFolder files;
    {
        // The stream is scoped so it is flushed and closed before the mailer reads the file.
        std::ofstream out(files.File("report.txt"), std::ios::binary);
        out << "abc";
    }
    SmtpMailer mailer;
    Address(mailer, peer.Port());
    ASSERT_EQ(mailer.AddAttachment(files.File("report.txt")), 0);
    ASSERT_EQ(mailer.Send(), 0) << mailer.GetLastError();
    const std::vector<ReceivedMail> mails = peer.WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string& content = mails[0].content;
    EXPECT_THAT(content, HasSubstr("Content-Type: multipart/mixed; boundary="));
    // The three bytes "abc" encode as base64 "YWJj", which comes right after the part's blank
    // line; the message text still arrives with CRLF line ends.
    EXPECT_THAT(content, HasSubstr("Content-Disposition: attachment; filename=\"report.txt\"\r\n\r\nYWJj\r\n"));
    EXPECT_THAT(content, HasSubstr("\r\n\r\nLine one\r\nLine two\r\n"));

    SmtpMailer missing;
    Address(missing, peer.Port());
    // The result of AddAttachment is ignored here, and the missing file makes Send fail with
    // kErrorAttachment; the error text names the file.
    missing.AddAttachment(files.File("gone.txt"));
    EXPECT_EQ(missing.Send(), SmtpMailer::kErrorAttachment);
    EXPECT_THAT(missing.GetLastError(), HasSubstr("gone.txt"));
}

TEST_F(SmtpMailerTest, LineBreaksInHeaderFieldsFailTheSend)
{
    SmtpPeer peer;
    ASSERT_GT(peer.Port(), 0);
    // Each case puts a CR or LF into one field, which would otherwise let its value start a new
    // header line such as Bcc. The label is also the text the error message must contain.
    const std::vector<std::pair<const char*, std::function<void(SmtpMailer&)>>> cases = {
        {"subject", [](SmtpMailer& m) { m.SetSubject("Alert\r\nBcc: victim@example.test"); }},
        {"sender", [](SmtpMailer& m) { m.SetFrom("a@example.test\nBcc: victim@example.test"); }},
        {"recipient", [](SmtpMailer& m) { m.SetSendTo("b@example.test\rX: y"); }},
        {"user name", [](SmtpMailer& m) { m.SetUser("user\r\n"); }},
    };
    for (const auto& [field, spoil] : cases) {
        SmtpMailer mailer;
        Address(mailer, peer.Port());
        spoil(mailer);
        EXPECT_EQ(mailer.Send(), SmtpMailer::kErrorLineBreak) << field;
        EXPECT_THAT(mailer.GetLastError(), HasSubstr(field));
    }
    // One peer serves every case, and an empty record shows that none of the refused sends reached
    // it.
    EXPECT_THAT(peer.Mails(), IsEmpty());
}

TEST_F(SmtpMailerTest, ServerNameAndRecipientAreChecked)
{
    // An empty name, a path, a user@host form and a name with a space are each expected to fail
    // with kErrorNoServer, with no peer running.
    for (const char* server : {"", "host/path", "user@host", "a b"}) {
        SmtpMailer mailer;
        Address(mailer, 25);
        mailer.SetMailServer(server);
        EXPECT_EQ(mailer.Send(), SmtpMailer::kErrorNoServer) << server;
    }
    SmtpMailer mailer;
    Address(mailer, 25);
    mailer.SetSendTo(" , ");
    EXPECT_EQ(mailer.Send(), SmtpMailer::kErrorNoRecipient);
    // The setters check their values as well: 70000 is above the 65535 limit for TCP ports, and 7
    // is not a start mode.
    EXPECT_EQ(mailer.SetMailPort(70000), SmtpMailer::kErrorInvalidValue);
    EXPECT_EQ(mailer.SetSSLStartMode(7), SmtpMailer::kErrorInvalidValue);
}

TEST_F(SmtpMailerTest, LoginOverPlainConnection)
{
    SmtpPeer peer({"--login", "mailer:s3cret"});
    ASSERT_GT(peer.Port(), 0);
    SmtpMailer mailer;
    Address(mailer, peer.Port());
    mailer.SetUser("mailer");
    mailer.SetPassword("wrong");
    // A wrong password must fail, and the error must not repeat the password.
    EXPECT_NE(mailer.Send(), 0);
    EXPECT_THAT(mailer.GetLastError(), Not(IsEmpty()));
    EXPECT_THAT(mailer.GetLastError(), Not(HasSubstr("wrong")));

    // The same mailer is reused, so a failed send must still leave it able to send once the
    // password is corrected.
    mailer.SetPassword("s3cret");
    ASSERT_EQ(mailer.Send(), 0) << mailer.GetLastError();
    const std::vector<ReceivedMail> mails = peer.WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].login, "mailer");
}

class SmtpMailerTlsTest : public SmtpMailerTest {
protected:
    void SetUp() override
    {
        SmtpMailerTest::SetUp();
        // If the certificates could not be prepared, the ASSERT here stops the test before its
        // body runs. The test CA file then goes into mOptions so the peer's certificate can be
        // verified.
        ASSERT_TRUE(mCerts.Ready());
        mOptions.extraCAFile = mCerts.CA();
    }
    TestCertificates mCerts;
};

TEST_F(SmtpMailerTlsTest, StartTlsWithVerifiedCertificate)
{
    SmtpPeer peer({"--tls-cert", mCerts.ServerCert(), "--tls-key", mCerts.ServerKey(), "--login", "mailer:pw"});
    ASSERT_GT(peer.Port(), 0);
    SmtpMailer mailer;
    Address(mailer, peer.Port());
    mailer.SetUser("mailer");
    mailer.SetPassword("pw");
    // Explicit mode upgrades the plain connection with STARTTLS, and the peer records the mail as
    // received over TLS.
    mailer.SetSSLStartMode(SmtpMailer::kSSLStartModeExplicit);
    ASSERT_EQ(mailer.Send(), 0) << mailer.GetLastError();
    const std::vector<ReceivedMail> mails = peer.WaitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].login, "mailer");
}

TEST_F(SmtpMailerTlsTest, RequiredTlsFailsWithoutStartTlsOrTrust)
{
    struct Case {
        const char* what;
        std::vector<std::string> peer;
    } cases[] = {
        {"no STARTTLS offered", {"--login", "mailer:pw"}},
        {"certificate of no known authority",
         {"--tls-cert", mCerts.StrangerCert(), "--tls-key", mCerts.StrangerKey(), "--login", "mailer:pw"}},
        {"certificate for another name",
         {"--tls-cert", mCerts.OtherNameCert(), "--tls-key", mCerts.OtherNameKey(), "--login", "mailer:pw"}},
    };
    for (const Case& c : cases) {
        // Each case gets a new peer because each needs different TLS flags.
        SmtpPeer peer(c.peer);
        ASSERT_GT(peer.Port(), 0) << c.what;
        SmtpMailer mailer;
        Address(mailer, peer.Port());
        mailer.SetUser("mailer");
        mailer.SetPassword("pw");
        mailer.SetSSLStartMode(SmtpMailer::kSSLStartModeExplicit);
        EXPECT_NE(mailer.Send(), 0) << c.what;
        EXPECT_THAT(mailer.GetLastError(), Not(IsEmpty())) << c.what;
        EXPECT_THAT(peer.Mails(), IsEmpty()) << c.what;
    }
}

TEST_F(SmtpMailerTest, ServerThatNeverAnswersFailsWithinTheLimit)
{
    // The peer is started with --silent, and the test measures how long Send takes to give up.
    SmtpPeer peer({"--silent"});
    ASSERT_GT(peer.Port(), 0);
    mOptions.lowSpeedSeconds = 1;
    // Waiting for the greeting counts as connecting.
    mOptions.connectTimeoutMs = 2000;
    SmtpMailer mailer;
    Address(mailer, peer.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(mailer.Send(), 0);
    EXPECT_THAT(mailer.GetLastError(), Not(IsEmpty()));
    // Ten seconds leaves room above the 2000 ms connect limit for process start and scheduling,
    // yet still catches a send that waits out the fixture's 20000 ms default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
