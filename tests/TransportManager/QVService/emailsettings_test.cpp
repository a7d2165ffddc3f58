/*
 * Tests for the service commands that store, read and test-mail a user's alert email settings.
 * Command XML built by Command goes through QVSvcUtils, which maps the Params children onto
 * thirteen setting names, stores them under numbered user keys, reads them back as an XML
 * document, and sends test mails to an SMTP peer. EmailSettingsTest installs a memory store, a
 * manager with a recording send callback as gAlertManager, and a fake send clock; TestMailTest
 * adds a recording SMTP peer. StoredPasswordMailTest mails with the real sender to check scrambled
 * passwords, and ForeignPeer supplies a connection from another Unix user for the caller-uid
 * checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/QVService/QSvcAlertManager.h"
#include "TransportManager/QVService/QVServer.h"
#include "TransportManager/QVService/QVSvcUtils.h"
#include "platform/Paths.h"
#include "platform/PeerCredentials.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/TransferPeers.h"
#include "tests/common/WaitUntil.h"

#include "AlertStatusDocument.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Settings = AlertMailer::SettingsMap;

// A command record whose "Params" holds the children given.
TMCmd Command(TMCmd::ECommands id, const std::vector<std::pair<std::string, std::string>>& params)
{
    // Values are inserted as they are, so callers pass text already escaped for XML, as the "&lt;"
    // case below does.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><TMCmd><CmdID>" + std::to_string(int(id)) +
                      "</CmdID><Params>";
    for (const auto& [name, value] : params)
        xml += "<" + name + ">" + value + "</" + name + ">";
    xml += "</Params></TMCmd>";
    return TMCmd(xml);
}

// The text of a quoted-printable body.
std::string FromQuotedPrintable(const std::string& text)
{
    // A '=' before CRLF is a soft line break and is dropped. Any other '=' takes the next two
    // characters as one hex byte, so "=C3=BC" gives the bytes 0xC3 0xBC. A '=' among the last two
    // characters is copied as it is.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 2;
        } else if (text[i] == '=' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string HeaderValue(const std::string& content, const std::string& name)
{
    // Matches only after a CRLF, so a name inside a line is ignored. The value starts 4 characters
    // past the match plus the name length, skipping CRLF, colon and blank.
    const size_t at = content.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + name.size() + 4;
    return content.substr(start, content.find("\r\n", start) - start);
}

std::string Body(const std::string& content)
{
    const size_t blank = content.find("\r\n\r\n");
    // Everything after the first blank line, or empty when there is none.
    return blank == std::string::npos ? std::string() : content.substr(blank + 4);
}

class EmailSettingsTest : public ::testing::Test {
protected:
    EmailSettingsTest()
    {
        mPrevious = TMPrefs::SetStore(mStore);
        QSvcAlertManager::Options options;
        options.startMailer = false;
        options.mailer.send = [this](const QSvcEmail&, const Settings& settings, std::wstring&) {
            // Records who each alert send went to and reports success, so stored users can be
            // checked without mailing.
            mAlertsTo.push_back(settings.count(L"EmailAlertTo") ? settings.at(L"EmailAlertTo") : L"");
            return 0;
        };
        options.mailer.pause = [](unsigned) { return true; };
        mManager = std::make_unique<QSvcAlertManager>(options);
        // The command functions reach the manager through this global, so it is set once the
        // manager exists and cleared before the manager is destroyed.
        gAlertManager = mManager.get();
        AlertMailer::ResetLastSend();
        // The send clock starts at mNow; each sleep is recorded and advances it, so tests read
        // exact waits.
        mTiming = AlertMailer::SetSendTiming({[this] { return mNow; }, [this](unsigned milliseconds) {
                                                  mSleeps.push_back(milliseconds);
                                                  mNow += milliseconds;
                                              }});
    }
    ~EmailSettingsTest() override
    {
        AlertMailer::SetSendTiming(mTiming);
        AlertMailer::ResetLastSend();
        gAlertManager = nullptr;
        mManager.reset();
        TMPrefs::SetStore(mPrevious);
    }

    std::string Stored(const std::string& name)
    {
        // All keys carry this prefix. A missing key reads "<missing>", which keeps it apart from
        // an empty stored value.
        const auto value = mStore->Get("Software_Movra_TM_" + name);
        return value ? value->bytes : "<missing>";
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    std::unique_ptr<QSvcAlertManager> mManager;
    AlertMailer::SendTiming mTiming;
    int64_t mNow = 5000000;
    std::vector<unsigned> mSleeps;
    std::vector<std::wstring> mAlertsTo;
};

TEST_F(EmailSettingsTest, ParamsMapOntoTheThirteenSettings)
{
    const TMCmd full = Command(TMCmd::eCmdUpdateUserEmailSetting,
                               {{"LoggedInUserName", "kim"}, {"Language", "fr"}, {"EnableEmailAlerts", "1"},
                                {"To", "to@x"}, {"From", "from@x"}, {"MailServer", "smtp.x"}, {"PortNumber", "587"},
                                {"EnableAuthentication", "1"}, {"UserName", "login"}, {"Password", "p1"},
                                {"Password2", "p2"}, {"UseSSL", "1"}, {"TypeOfAlert", "2"}});
    // The stale entry disappears: extraction replaces the whole map.
    Settings settings = {{L"stale", L"x"}};
    QVSvcUtils::ExtractEmailSettings(full["Params"], settings);
    EXPECT_EQ(settings, (Settings{{L"Username", L"kim"},
                                  {L"EmailAlertLocale", L"fr"},
                                  {L"EmailAlerts", L"1"},
                                  {L"EmailAlertTo", L"to@x"},
                                  {L"EmailAlertFrom", L"from@x"},
                                  {L"EmailAlertMailServer", L"smtp.x"},
                                  {L"EmailAlertPort", L"587"},
                                  {L"EmailAlertAuth", L"1"},
                                  {L"EmailAlertAuthUsername", L"login"},
                                  {L"EmailAlertAuthPassword", L"p1"},
                                  {L"EmailAlertAuthPassword2", L"p2"},
                                  {L"EmailAlertAuthSSL", L"1"},
                                  {L"EmailAlertLevel", L"2"}}));

    const TMCmd sparse = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"To", "to@x"}});
    // Elements absent from Params come out as empty values, so the map still holds all 13 names.
    QVSvcUtils::ExtractEmailSettings(sparse["Params"], settings);
    ASSERT_EQ(settings.size(), 13u);
    for (const auto& [name, value] : settings)
        EXPECT_EQ(value, name == L"EmailAlertTo" ? L"to@x" : L"") << toNarrowString(name);
}

class TestMailTest : public EmailSettingsTest {
protected:
    std::unique_ptr<PeerProcess> Peer(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {"--record", mRecord.Path(), "--lifetime", "120"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<PeerProcess>(PeerProcess::SmtpPeer(), arguments);
    }
    TMCmd TestMail(int port, const std::string& language)
    {
        // Auth and alerts are off and the server is loopback at the given port; only the language
        // varies between calls.
        return Command(TMCmd::eCmdSendDashboardTestEmail,
                       {{"LoggedInUserName", "kim"}, {"Language", language}, {"EnableEmailAlerts", "0"},
                        {"TypeOfAlert", "0"}, {"To", "kim@example.test"}, {"From", "qv@example.test"},
                        {"MailServer", "127.0.0.1"}, {"PortNumber", std::to_string(port)},
                        {"EnableAuthentication", "0"}});
    }
    std::vector<ReceivedMail> Mails(size_t count)
    {
        WaitUntil([&] { return ReadMails(mRecord.Path()).size() >= count; }, kPatientWait);
        return ReadMails(mRecord.Path());
    }
    TempFolder mRecord{"smtp"};
};

TEST_F(TestMailTest, TestMailInTheRequestedLanguage)
{
    auto peer = Peer();
    ASSERT_GT(peer->Port(), 0);
    std::string details = "stale";
    TMCmd german = TestMail(peer->Port(), "de");
    // Success gives code 0 and clears the details.
    EXPECT_EQ(QVSvcUtils::QVSvcSendTestEmail(german, details).GetCode(), 0u);
    EXPECT_THAT(details, IsEmpty());
    // Advancing the clock 2000 ms leaves 3000 ms of the 5000 ms spacing, which the second send
    // sleeps.
    mNow += 2000;
    TMCmd chinese = TestMail(peer->Port(), "zh-Hant");
    EXPECT_EQ(QVSvcUtils::QVSvcSendTestEmail(chinese, details).GetCode(), 0u);
    // The second waited for the spacing of sends.
    EXPECT_THAT(mSleeps, ElementsAre(3000u));

    const std::vector<ReceivedMail> mails = Mails(2);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(HeaderValue(mails[0].content, "Subject"), "Test-E-Mail mit Movra-Warnung");
    // The German body contains non-ASCII bytes and arrives quoted-printable; the English body is
    // compared as it is.
    EXPECT_EQ(FromQuotedPrintable(Body(mails[0].content)),
              "Dies ist ein Test, um zu pr\xC3\xBC" "fen, ob das Movra-Warnungssystem E-Mails senden kann.\r\n");
    // zh-Hant gets the English subject and body.
    EXPECT_EQ(HeaderValue(mails[1].content, "Subject"), "Movra Alert E-mail Test");
    EXPECT_EQ(Body(mails[1].content), "This is a test to verify that the Movra Alert System can send e-mail.\r\n");
    EXPECT_EQ(mails[1].to, std::vector<std::string>{"kim@example.test"});
    // Nothing was stored.
    EXPECT_THAT(mStore->Keys(), IsEmpty());
}

TEST_F(TestMailTest, ServerThatDoesNotAnswerGivesCodeOneAndChangesNothing)
{
    TMCmd store = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"LoggedInUserName", "kim"}, {"To", "old@x"}});
    // Stores kim first, so the failed test mail can be checked against it.
    ASSERT_EQ(QVSvcUtils::UpdateEmailSetting(store, 0).GetCode(), 0u);
    const std::vector<std::string> keys = mStore->Keys();
    const std::string before = Stored("QVSvcUser1_EmailAlertTo");

    // Nobody listens on port 1 of loopback.
    TMCmd mail = TestMail(1, "en");
    std::string details;
    // A refused connection gives code 1 and error details, and neither the store nor the manager's
    // copy of kim changes.
    EXPECT_EQ(QVSvcUtils::QVSvcSendTestEmail(mail, details).GetCode(), 1u);
    EXPECT_THAT(details, Not(IsEmpty()));
    EXPECT_EQ(mStore->Keys(), keys);
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertTo"), before);
    Settings kim;
    mManager->getEmailSettings(L"kim", kim);
    EXPECT_EQ(kim[L"EmailAlertTo"], L"old@x");
}

TEST_F(EmailSettingsTest, StoringReplacesAUserWholeAndKeepsItsNumber)
{
    TMCmd sparse = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"LoggedInUserName", "kim"}, {"To", "kim@x"}});
    // Only To is given, so every other setting is stored as an empty value.
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(sparse, 0).GetCode(), 0u);
    EXPECT_EQ(Stored("QVSvcUsers"), "1");
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertTo"), "kim@x");
    for (const char* key : {"EmailAlertMailServer", "EmailAlertPort", "EmailAlertAuth", "EmailAlertLevel",
                            "EmailAlerts", "EmailAlertLocale", "EmailAlertAuthPassword"})
        EXPECT_EQ(Stored(std::string("QVSvcUser1_") + key), "") << key;

    // Such a user receives no alert.
    Doc office;
    office.status = 0x2;
    mManager->ESAUpdated(office.id, *TM::StatusDocument::Parse(office.Xml()), false);
    // kim's alerts switch is empty, so the alert tick sends nothing.
    mManager->GetMailer()->HandleTimeoutEvent();
    EXPECT_THAT(mAlertsTo, IsEmpty());

    TMCmd other = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"LoggedInUserName", "ann"}, {"To", "ann@x"}});
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(other, 0).GetCode(), 0u);
    TMCmd again = Command(TMCmd::eCmdUpdateUserEmailSetting,
                          {{"LoggedInUserName", "kim"}, {"From", "qv@x"}, {"Password", "scr1"},
                           {"Password2", "scr2"}, {"EnableEmailAlerts", "1"}});
    // The second store for kim replaces every setting: To, given before, is now empty, and
    // Password is emptied because Password2 was given.
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(again, 0).GetCode(), 0u);
    // ann took number 2 and kim kept 1.
    EXPECT_EQ(Stored("QVSvcUsers"), "2");
    EXPECT_EQ(Stored("QVSvcUser1_Username"), "kim");
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertTo"), "");
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertFrom"), "qv@x");
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertAuthPassword"), "");
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertAuthPassword2"), "scr2");
    EXPECT_EQ(Stored("QVSvcUser2_Username"), "ann");
    EXPECT_THAT(mManager->GetMailer()->GetUserNames(), ElementsAre(L"ann", L"kim"));
}

TEST_F(EmailSettingsTest, ReadingGivesTheDocumentInItsOrder)
{
    TraceCapture trace;
    // Already escaped for the command XML; the stored and returned value is the unescaped text.
    const std::string scrambled1 = "a&lt;b&gt;&amp;1";
    TMCmd store = Command(TMCmd::eCmdUpdateUserEmailSetting,
                          {{"LoggedInUserName", "kim"}, {"Language", "ja"}, {"EnableEmailAlerts", "1"},
                           {"To", "kim@x"}, {"From", "qv@x"}, {"MailServer", "smtp.x"}, {"PortNumber", "25"},
                           {"EnableAuthentication", "1"}, {"UserName", "login"}, {"Password", scrambled1},
                           {"Password2", "Zq#9~"}, {"UseSSL", "0"}, {"TypeOfAlert", "1"}});
    ASSERT_EQ(QVSvcUtils::UpdateEmailSetting(store, 0).GetCode(), 0u);

    std::string xml;
    ASSERT_EQ(QVSvcUtils::GetEmailSettings("kim", xml, 0).GetCode(), 0u);
    // Elements come out in one fixed order. Password reads back empty because a second password
    // was stored.
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<EmailSettings><LoggedInUserName>kim</LoggedInUserName><Language>ja</Language>"
              "<EnableEmailAlerts>1</EnableEmailAlerts><To>kim@x</To><From>qv@x</From>"
              "<MailServer>smtp.x</MailServer><PortNumber>25</PortNumber>"
              "<EnableAuthentication>1</EnableAuthentication><UserName>login</UserName><Password></Password>"
              "<Password2>Zq#9~</Password2><UseSSL>0</UseSSL><TypeOfAlert>1</TypeOfAlert></EmailSettings>");

    // An unknown user still gets code 0 and a document with its name and all other elements empty.
    ASSERT_EQ(QVSvcUtils::GetEmailSettings("nobody-here", xml, 0).GetCode(), 0u);
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(xml));
    std::vector<std::string> names;
    UXMLNode child;
    for (bool more = document.mRoot.GetFirstChild(child); more; more = document.mRoot.GetNextChild(child)) {
        names.push_back(child.GetTagName());
        EXPECT_EQ(child.GetNodeText(), names.size() == 1 ? "nobody-here" : "") << names.back();
    }
    EXPECT_THAT(names, ElementsAre("LoggedInUserName", "Language", "EnableEmailAlerts", "To", "From", "MailServer",
                                   "PortNumber", "EnableAuthentication", "UserName", "Password", "Password2", "UseSSL",
                                   "TypeOfAlert"));
    // The second password never reaches the trace.
    EXPECT_FALSE(trace.Contains("Zq#9~"));
}

// A user's settings that a client stored through the command, with the SMTP
// password scrambled as clients send it, and the alert mails to that user:
// the SMTP peer accepts only the clear password, and records the login only
// when it was accepted.
class StoredPasswordMailTest : public ::testing::Test {
protected:
    StoredPasswordMailTest()
    {
        mPrevious = TMPrefs::SetStore(mStore);
        AlertMailer::ResetLastSend();
        mTiming = AlertMailer::SetSendTiming({[] { return int64_t(0); }, [](unsigned) {}});
        // The constructor also calls Start, so every test begins with a manager made from the
        // store.
        Start();
    }
    ~StoredPasswordMailTest() override
    {
        gAlertManager = nullptr;
        mManager.reset();
        AlertMailer::SetSendTiming(mTiming);
        AlertMailer::ResetLastSend();
        TMPrefs::SetStore(mPrevious);
    }

    // The alert manager as the service makes it at start, from the store;
    // it mails with the real sender.
    void Start()
    {
        // The global is cleared and the old manager destroyed before the new one is made; the new
        // manager reads its users from the store, as at service start.
        gAlertManager = nullptr;
        mManager.reset();
        QSvcAlertManager::Options options;
        options.startMailer = false;
        options.mailer.pause = [](unsigned) { return true; };
        mManager = std::make_unique<QSvcAlertManager>(options);
        gAlertManager = mManager.get();
    }

    // A device turns red and the next tick mails its alert.
    void Alert(const std::string& id)
    {
        Doc device;
        device.id = id;
        device.status = 0x2;
        mManager->ESAUpdated(device.id, *TM::StatusDocument::Parse(device.Xml()), false);
        // One mailer pass mails the new alert to the stored users.
        mManager->GetMailer()->HandleTimeoutEvent();
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    std::unique_ptr<QSvcAlertManager> mManager;
    AlertMailer::SendTiming mTiming;
};

TEST_F(StoredPasswordMailTest, AlertMailLogsInWithTheClearPasswordThatAClientStoredScrambled)
{
    struct Case {
        const char* element;
        std::string password;
    };
    const Case cases[] = {
        {"Password2", "Secret-42"},
        {"Password2", "P\xC3\xA4ssw\xC3\xB6rd-\xE2\x82\xAC 7"},
        {"Password", "P\xC3\xA4ssw\xC3\xB6rd-\xE2\x82\xAC"},
    };
    // Each alert uses a new device id, so every alert comes from a new history.
    int devices = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " of case " + std::to_string(&c - cases));
        TraceCapture trace;
        TempFolder record{"smtp"};
        TempFolder secrets{"login"};
        // The login reaches the peer through a file, never its arguments.
        const std::string login = secrets.File("login");
        // The file holds one "user:password" line for the peer to accept.
        std::ofstream(login) << "mailer:" << c.password << "\n";
        PeerProcess peer(PeerProcess::SmtpPeer(),
                         {"--record", record.Path(), "--lifetime", "120", "--login-file", login});
        ASSERT_GT(peer.Port(), 0);

        unsigned char bytes[64];
        size_t length = sizeof bytes;
        // Password2 is scrambled with the second method and Password with the first, matching how
        // the stored element is read.
        const bool second = std::string(c.element) == "Password2";
        // The raw scrambled bytes go into the command; the non-ASCII cases check that they come
        // through the XML and the store.
        ASSERT_TRUE(second ? TMPrefs::Obscure2(c.password, bytes, length)
                           : TMPrefs::Obscure(c.password, bytes, length));
        const std::string scrambled(reinterpret_cast<const char*>(bytes), length);
        TMCmd store = Command(TMCmd::eCmdUpdateUserEmailSetting,
                              {{"LoggedInUserName", "kim"}, {"EnableEmailAlerts", "1"}, {"TypeOfAlert", "2"},
                               {"To", "kim@example.test"}, {"From", "qv@example.test"}, {"MailServer", "127.0.0.1"},
                               {"PortNumber", std::to_string(peer.Port())}, {"EnableAuthentication", "1"},
                               {"UserName", "mailer"}, {c.element, scrambled}});
        ASSERT_EQ(QVSvcUtils::UpdateEmailSetting(store, 0).GetCode(), 0u);
        Alert("ESA-" + std::to_string(++devices));
        // The same after a restart, which reads the user from the store.
        Start();
        Alert("ESA-" + std::to_string(++devices));

        // Each case expects two mails, one before and one after the restart, both logged in as
        // mailer.
        WaitUntil([&] { return ReadMails(record.Path()).size() >= 2; }, kPatientWait);
        const std::vector<ReceivedMail> mails = ReadMails(record.Path());
        ASSERT_EQ(mails.size(), 2u);
        for (const ReceivedMail& mail : mails) {
            EXPECT_EQ(mail.login, "mailer");
            EXPECT_EQ(mail.to, std::vector<std::string>{"kim@example.test"});
        }
        // Neither the clear nor the scrambled password may appear in the trace.
        EXPECT_FALSE(trace.Contains(c.password));
        EXPECT_FALSE(trace.Contains(scrambled));
    }
}

// A child process that runs as another user and holds one loopback
// connection to the test open until the test closes its end.
class ForeignPeer {
public:
    // Binds a loopback listener to an ephemeral port and forks. The child sets its group before
    // its user, since it could no longer change groups after giving up root, and then connects;
    // the parent accepts. On any setup failure Connection stays -1.
    ForeignPeer(uid_t uid, gid_t gid)
    {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(mListener, 1) != 0 ||
            getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mChild = fork();
        if (mChild == 0) {
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(2);
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                _exit(3);
            char byte;
            // The child blocks reading until the parent closes its end, keeping the connection
            // open under the child's uid.
            while (read(s, &byte, 1) > 0) {
            }
            _exit(0);
        }
        if (mChild > 0)
            mConnection = accept(mListener, nullptr, nullptr);
    }
    ~ForeignPeer()
    {
        // Closing the connection ends the child's read loop, so the waitpid below returns.
        if (mConnection >= 0)
            close(mConnection);
        if (mListener >= 0)
            close(mListener);
        if (mChild > 0)
            waitpid(mChild, nullptr, 0);
    }
    int Connection() const { return mConnection; }

private:
    int mListener = -1;
    int mConnection = -1;
    pid_t mChild = -1;
};

TEST_F(EmailSettingsTest, AnotherUsersPeerActsOnlyForItself)
{
    const passwd* nobody = getpwnam("nobody");
    // Changing uid needs root, so the test is skipped without it or without the user.
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    TMCmd root = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"LoggedInUserName", "root"}, {"To", "root@x"}});
    ASSERT_EQ(QVSvcUtils::UpdateEmailSetting(root, 0).GetCode(), 0u);
    const std::vector<std::string> keys = mStore->Keys();

    ForeignPeer peer(uid, gid);
    ASSERT_GE(peer.Connection(), 0);
    // The uid of the process on the far end of the loopback connection, which is the child's.
    const std::optional<uid_t> peerUid = platform::LoopbackPeerUid(peer.Connection());
    ASSERT_EQ(peerUid, std::optional<uid_t>(uid));

    TMCmd takeOver = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"LoggedInUserName", "root"}, {"To", "evil@x"}});
    // A non-root caller acting for root is refused with code 1, the read is refused too and clears
    // xml, and the store keeps its keys and values.
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(takeOver, *peerUid).GetCode(), 1u);
    std::string xml = "stale";
    EXPECT_EQ(QVSvcUtils::GetEmailSettings("root", xml, *peerUid).GetCode(), 1u);
    EXPECT_THAT(xml, IsEmpty());
    EXPECT_EQ(mStore->Keys(), keys);
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertTo"), "root@x");

    TMCmd own = Command(TMCmd::eCmdUpdateUserEmailSetting, {{"LoggedInUserName", "nobody"}, {"To", "me@x"}});
    // The same caller may store and read settings under its own user name.
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(own, *peerUid).GetCode(), 0u);
    ASSERT_EQ(QVSvcUtils::GetEmailSettings("nobody", xml, *peerUid).GetCode(), 0u);
    EXPECT_THAT(xml, HasSubstr("<To>me@x</To>"));
}

// Each setting holds a bounded number of characters: a longer value fails
// the command with code 2 and stores nothing, not even the other values;
// a value at its limit is stored. A user acting for itself is bounded too.
TEST_F(EmailSettingsTest, OversizedValuesFailAndStoreNothing)
{
    const std::vector<std::pair<std::string, std::string>> previous = {
        {"LoggedInUserName", "kim"}, {"To", "old@x"}, {"MailServer", "smtp.old"}, {"Password2", "scr"}};
    TMCmd first = Command(TMCmd::eCmdUpdateUserEmailSetting, previous);
    ASSERT_EQ(QVSvcUtils::UpdateEmailSetting(first, 0).GetCode(), 0u);
    const std::vector<std::string> keys = mStore->Keys();
    std::map<std::string, std::string> before;
    for (const std::string& key : keys)
        before[key] = mStore->Get(key)->bytes;
    auto unchanged = [&] {
        EXPECT_EQ(mStore->Keys(), keys);
        for (const auto& [key, value] : before)
            EXPECT_EQ(mStore->Get(key)->bytes, value) << key;
    };

    // Per-element limits, counted in characters.
    const std::pair<const char*, size_t> limits[] = {
        {"LoggedInUserName", 256}, {"Language", 256},    {"EnableEmailAlerts", 32}, {"To", 8192},
        {"From", 1024},            {"MailServer", 1024}, {"PortNumber", 32},        {"EnableAuthentication", 32},
        {"UserName", 1024},        {"Password", 1024},   {"Password2", 1024},       {"UseSSL", 32},
        {"TypeOfAlert", 32},
    };
    std::vector<std::pair<std::string, std::string>> atTheLimit;
    for (const auto& [element, limit] : limits) {
        SCOPED_TRACE(element);
        TraceCapture trace(UTrace::kTraceError);
        auto params = previous;
        // "é" is one character and two bytes: the limit counts characters.
        std::string value;
        // limit + 1 copies of a two-byte character: limit + 1 characters and 2 * (limit + 1)
        // bytes, one character over.
        for (size_t i = 0; i <= limit; ++i)
            value += "\xC3\xA9";
        // In place of the element's earlier value, if it had one.
        std::erase_if(params, [&](const auto& param) { return param.first == element; });
        params.emplace_back(element, value);
        TMCmd tooLong = Command(TMCmd::eCmdUpdateUserEmailSetting, params);
        EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(tooLong, 0).GetCode(), 2u);
        unchanged();
        EXPECT_TRUE(trace.Contains(" Error - QVSvcUtils::UpdateEmailSetting - " + std::string(element) +
                                   " is longer than " + std::to_string(limit) +
                                   " characters; nothing is stored"));
        // The rejected value is not echoed into the error trace.
        EXPECT_FALSE(trace.Contains("\xC3\xA9\xC3\xA9"));
        // Cut to exactly limit characters (2 * limit bytes); all elements at their limits are
        // stored together in one command at the end.
        value.resize(2 * limit);
        // The user name stays kim, so the limit-sized values land on the existing user.
        atTheLimit.emplace_back(element, element == std::string("LoggedInUserName") ? "kim" : value);
    }
    TMCmd full = Command(TMCmd::eCmdUpdateUserEmailSetting, atTheLimit);
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(full, 0).GetCode(), 0u);
    // To at 8192 characters takes 16384 bytes in the store.
    EXPECT_EQ(Stored("QVSvcUser1_EmailAlertTo").size(), 2u * 8192u);

    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ForeignPeer peer(nobody->pw_uid, nobody->pw_gid);
    ASSERT_GE(peer.Connection(), 0);
    const std::optional<uid_t> peerUid = platform::LoopbackPeerUid(peer.Connection());
    ASSERT_EQ(peerUid, std::optional<uid_t>(nobody->pw_uid));
    const std::vector<std::string> keysBefore = mStore->Keys();
    TMCmd bloat = Command(TMCmd::eCmdUpdateUserEmailSetting,
                          {{"LoggedInUserName", "nobody"}, {"To", std::string(900 * 1024, 'a')}});
    // A 900 KiB To from a caller acting for itself is still refused with code 2 and adds no keys.
    EXPECT_EQ(QVSvcUtils::UpdateEmailSetting(bloat, *peerUid).GetCode(), 2u);
    EXPECT_EQ(mStore->Keys(), keysBefore);
    std::string xml;
    ASSERT_EQ(QVSvcUtils::GetEmailSettings("nobody", xml, *peerUid).GetCode(), 0u);
    // Nothing was stored for nobody, so its To reads back empty.
    EXPECT_THAT(xml, HasSubstr("<To></To>"));
}
}  // namespace
