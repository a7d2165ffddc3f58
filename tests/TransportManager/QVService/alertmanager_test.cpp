/*
 * Tests for the alert manager. Status documents fed through ESAUpdated build one alert history per
 * device id, and each mailer tick (HandleTimeoutEvent) takes one pending status bit from the first
 * history in key order and mails it to users whose level and alert switch admit it. User email
 * settings persist in the preference store under numbered keys. AlertManagerTest swaps in a
 * RecordingStore and builds the manager with a fixed clock and send and pause callbacks that only
 * record, so tests call Make, then AddUser and Feed, then Tick. AlertSendTest drives real SMTP
 * sends against a recording peer process, and every fixture restores the global store and send
 * timing it replaced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TMShared/ESAUpdate.h"
#include "TMShared/TransferSettings.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/QVService/AlertMailer.h"
#include "TransportManager/QVService/MyFileMailerSW.h"
#include "TransportManager/QVService/QSvcAlertManager.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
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

// Status bit values as Doc.status carries them. kRed is bit 1 (0x2 == 1 << 1), kYellow is bit 2
// and kFanFailure is bit 22 (0x400000 == 1 << 22), which is why the tick test reads
// GetLastSent(1), (2) and (22). kLoginFailed is bit 38, beyond 32 bits, so all of them are
// uint64_t.
constexpr uint64_t kRed = 0x2;
constexpr uint64_t kYellow = 0x4;
constexpr uint64_t kFanFailure = 0x400000;
constexpr uint64_t kLoginFailed = uint64_t(1) << 38;
// The history clock always returns this value, so GetLastSent of a bit that was taken equals kNow,
// while a bit not yet taken reads 0.
constexpr time_t kNow = 2000000;

// A store that also keeps the order in which keys were written.
class RecordingStore : public platform::MemoryPreferences {
public:
    // Records the key before delegating, so mWritten keeps every write in call order, repeats
    // included; the base class result is returned unchanged.
    bool Set(const std::string& key, const platform::PreferenceValue& value) override
    {
        mWritten.push_back(key);
        return MemoryPreferences::Set(key, value);
    }
    // Only ever appended to, never cleared; tests read its tail to isolate the writes of a single
    // call.
    std::vector<std::string> mWritten;
};

// One settings map from "name=value" texts.
Settings User(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> values)
{
    // A later pair with the same name overwrites an earlier one, because assignment replaces the
    // map entry.
    Settings settings;
    for (const auto& [name, value] : values)
        settings[name] = value;
    return settings;
}

class AlertManagerTest : public ::testing::Test {
protected:
    // One captured send: the EmailAlertTo of the settings passed to the callback (empty when
    // absent), plus the email's subject, text and severity.
    struct Sent {
        std::wstring to;
        std::wstring subject;
        std::wstring text;
        uint32_t severity;
    };

    // Installs mStore as the global preference store before any manager exists, so all the manager
    // reads and writes go there; the previous store is kept to be put back.
    AlertManagerTest() { mPrevious = TMPrefs::SetStore(mStore); }
    ~AlertManagerTest() override
    {
        // The manager is destroyed first, so anything it does on teardown still reaches mStore
        // rather than the restored store.
        mManager.reset();
        TMPrefs::SetStore(mPrevious);
    }

    void Make()
    {
        QSvcAlertManager::Options options;
        // The mailer is not started; tests run its passes themselves through Tick.
        options.startMailer = false;
        options.historyClock = [] { return kNow; };
        // Stands in for the real sender: records the recipient and email in mSent, logs "send
        // <address>" in mEvents, and returns 0 as success, so no mail leaves the process.
        options.mailer.send = [this](const QSvcEmail& email, const Settings& settings, std::wstring&) {
            const auto to = settings.find(L"EmailAlertTo");
            mSent.push_back({to == settings.end() ? L"" : to->second, email.getSubject(), email.getMessageText(),
                             email.getSeverity()});
            mEvents.push_back("send " + toNarrowString(to == settings.end() ? L"" : to->second));
            return 0;
        };
        // Each pause the mailer asks for is logged as "pause <milliseconds>" in the same event
        // list as the sends, so their order can be checked; it reports true.
        options.mailer.pause = [this](unsigned milliseconds) {
            mEvents.push_back("pause " + std::to_string(milliseconds));
            return true;
        };
        mManager = std::make_unique<QSvcAlertManager>(options);
    }

    // Parses the document's XML and hands the parsed tree to ESAUpdated under the document's id;
    // the dereference assumes the XML parses.
    void Feed(const Doc& doc) { mManager->ESAUpdated(doc.id, *TM::StatusDocument::Parse(doc.Xml()), false); }
    // Runs one mailer pass and checks that it asks to be called again after the regular period.
    void Tick() { EXPECT_EQ(mManager->GetMailer()->HandleTimeoutEvent(), AlertMailer::kPeriodMilliseconds); }

    // A user who gets alerts of the level.
    void AddUser(const wchar_t* name, const wchar_t* level, const wchar_t* alerts = L"1", const wchar_t* locale = L"")
    {
        // The address is the name plus "@example.test", which the tests compare with mSent and
        // mEvents. setEmailSettings must return 0 for the user to count as added.
        const std::wstring to = std::wstring(name) + L"@example.test";
        ASSERT_EQ(mManager->setEmailSettings(User({{L"Username", name},
                                                   {L"EmailAlertTo", to.c_str()},
                                                   {L"EmailAlertLevel", level},
                                                   {L"EmailAlerts", alerts},
                                                   {L"EmailAlertLocale", locale}})),
                  0);
    }

    // Made fresh for each test, so every test starts with an empty store and an empty write log.
    std::shared_ptr<RecordingStore> mStore = std::make_shared<RecordingStore>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    std::unique_ptr<QSvcAlertManager> mManager;
    std::vector<Sent> mSent;
    std::vector<std::string> mEvents;
};

TEST_F(AlertManagerTest, OneHistoryPerDeviceAndUnparsableDocumentsDropped)
{
    Make();
    Doc office;
    office.bays = {Bay(0)};
    Feed(office);
    Feed(office);
    // A document without the expected content is dropped: ESA-2 gets no history, and the two
    // identical feeds of ESA-1 left exactly one.
    mManager->ESAUpdated("ESA-2", *TM::StatusDocument::Parse("<ESATMUpdate><mStatus>4</mStatus>"), false);
    EXPECT_EQ(mManager->GetHistoryCount(), 1u);
    EXPECT_EQ(mManager->GetHistory(L"ESA-2"), nullptr);

    // A drive appears in the empty bay: that is news.
    office.bays = {Bay(1000000)};
    Feed(office);
    // The change against the previous document of the same device sets kStatusDrivesAdded in the
    // pending status.
    EXPECT_NE(mManager->GetHistory(L"ESA-1")->GetPendingStatus() & kStatusDrivesAdded, 0u);

    // Once the device is gone, its next document starts a fresh history
    // that takes the drives it holds as they are.
    mManager->ESARemoved("ESA-1");
    EXPECT_EQ(mManager->GetHistoryCount(), 0u);
    Feed(office);
    ASSERT_NE(mManager->GetHistory(L"ESA-1"), nullptr);
    // The fresh history takes the filled bay as its starting state, so it has no pending bits and
    // there is nothing to mail.
    EXPECT_EQ(mManager->GetHistory(L"ESA-1")->GetPendingStatus(), 0u);
    EXPECT_EQ(mManager->getNextAlertHistory(), nullptr);
}

TEST_F(AlertManagerTest, TheTreeHandedOverIsReadWithoutParsingTheTextAgain)
{
    Make();
    Doc office;
    office.bays = {Bay(0)};
    const std::shared_ptr<const TM::StatusDocument> document = TM::StatusDocument::Parse(office.Xml());
    // Counts the XML parses on this thread before the call; the same count afterwards shows
    // ESAUpdated used the tree it was handed instead of parsing text again.
    const uint64_t parses = UXMLDocument::ParsesOnThisThread();
    mManager->ESAUpdated(office.id, *document, false);
    EXPECT_EQ(UXMLDocument::ParsesOnThisThread(), parses);
    ASSERT_NE(mManager->GetHistory(L"ESA-1"), nullptr);
}

TEST_F(AlertManagerTest, OneShotLoginAlertIsMailedOnceToEligibleUsersAndGone)
{
    Make();
    // alice at level 1 and carol at level 2 get the warning-severity login alert; bob at level 0
    // does not.
    AddUser(L"alice", L"1");
    AddUser(L"bob", L"0");
    AddUser(L"carol", L"2");
    Doc office;
    Feed(office);

    TM::ESAUpdate update;
    TM::SetText(update.mName, L"Office");
    // The login alert becomes its own history under the given key, next to the ESA-1 device
    // history.
    mManager->AddTargetLoginFailedAlert(L"ESA-1TARGET", update, L"iqn.2001-01.test:target0");
    ASSERT_NE(mManager->GetHistory(L"ESA-1TARGET"), nullptr);
    Tick();
    ASSERT_EQ(mSent.size(), 2u);
    EXPECT_EQ(mSent[0].to, L"alice@example.test");
    EXPECT_EQ(mSent[1].to, L"carol@example.test");
    EXPECT_THAT(toNarrowString(mSent[0].text), HasSubstr("Failed to log into target iqn.2001-01.test:target0."));
    EXPECT_EQ(mSent[0].severity, ESAAlertHistory::kSeverityWarning);
    // Once mailed, the one-shot history is removed, while the device history stays.
    EXPECT_EQ(mManager->GetHistory(L"ESA-1TARGET"), nullptr);
    EXPECT_NE(mManager->GetHistory(L"ESA-1"), nullptr);

    // A second tick finds nothing pending and sends nothing more.
    Tick();
    EXPECT_EQ(mSent.size(), 2u);
    // A second failure stores a new one under the same key.
    mManager->AddTargetLoginFailedAlert(L"ESA-1TARGET", update, L"iqn.2001-01.test:target0");
    EXPECT_EQ(mManager->GetHistory(L"ESA-1TARGET")->GetPendingStatus(), kLoginFailed);
}

TEST_F(AlertManagerTest, OneBitPerTickFromTheFirstDeviceInKeyOrderEvenWithoutUsers)
{
    Make();
    Doc second;
    second.id = "B-unit";
    second.status = kRed | kFanFailure;
    Doc first;
    first.id = "A-unit";
    first.status = kYellow;
    // B-unit arrives first, yet A-unit's bit goes out first: the tick picks by key order, not by
    // arrival.
    Feed(second);
    Feed(first);
    const auto a = mManager->GetHistory(L"A-unit");
    const auto b = mManager->GetHistory(L"B-unit");

    // Each tick marks exactly one bit as sent at kNow: first A's bit 2, then B's bit 1, then B's
    // bit 22.
    Tick();
    EXPECT_EQ(a->GetLastSent(2), kNow);
    EXPECT_EQ(b->GetLastSent(1), 0);
    EXPECT_EQ(b->GetLastSent(22), 0);
    Tick();
    EXPECT_EQ(b->GetLastSent(1), kNow);
    EXPECT_EQ(b->GetLastSent(22), 0);
    Tick();
    EXPECT_EQ(b->GetLastSent(22), kNow);
    // Everything is taken and nothing is sent or retried later.
    EXPECT_EQ(mManager->getNextAlertHistory(), nullptr);
    EXPECT_THAT(mSent, IsEmpty());
    EXPECT_THAT(mEvents, IsEmpty());
}

TEST_F(AlertManagerTest, LevelDecidesWhoGetsAWarningAndUsersAreSpacedOut)
{
    // Captures the simple-level trace, which is where the mailer writes its per-alert line.
    TraceCapture trace(UTrace::kTraceSimple);
    Make();
    AddUser(L"alice", L"0");
    AddUser(L"bob", L"2");
    Doc office;
    office.status = kYellow;
    Feed(office);
    Tick();
    // alice at level 0 gets no yellow warning. bob at level 2 gets one pause of 5000 ms and then
    // the send.
    EXPECT_THAT(mEvents, ElementsAre("pause 5000", "send bob@example.test"));
    // The line gives the bit mask 0x4 and severity 1, and it appears exactly once for this alert.
    EXPECT_EQ(trace.Count("AlertMailer - Send alert: 0x4, severity: 1"), 1u);
}

TEST_F(AlertManagerTest, AlertsOffOrUnsetGetNothingAndNoLocaleMeansEnglish)
{
    Make();
    AddUser(L"dan", L"2", L"0");
    AddUser(L"eve", L"2", L"");
    AddUser(L"fay", L"2", L"1");
    AddUser(L"gus", L"2", L"1", L"de_DE");
    Doc office;
    office.status = kRed;
    Feed(office);
    Tick();
    // dan (alerts 0) and eve (alerts empty) get no mail; only fay and gus are sent to, each send
    // preceded by a pause.
    EXPECT_THAT(mEvents, ElementsAre("pause 5000", "pause 5000", "send fay@example.test", "pause 5000",
                                     "send gus@example.test"));
    ASSERT_EQ(mSent.size(), 2u);
    // An empty locale gives the English subject and de_DE the German one, each with the device
    // name after the dashes.
    EXPECT_EQ(mSent[0].subject, L"Critical Movra Alert -- Office");
    EXPECT_EQ(mSent[1].subject, L"Kritischer Movra-Alarm -- Office");
}

TEST_F(AlertManagerTest, UsersAreStoredUnderStableNumbersInTheirOrder)
{
    Make();
    ASSERT_EQ(mManager->setEmailSettings(User({{L"Username", L"zed"},
                                               {L"EmailAlertMailServer", L"mail.example.test"},
                                               {L"EmailAlertPort", L"587"},
                                               {L"EmailAlertAuth", L"1"},
                                               {L"EmailAlertAuthUsername", L"zed"},
                                               {L"EmailAlertAuthPassword", L"old-scramble"},
                                               {L"EmailAlertAuthPassword2", L"new-scramble"},
                                               {L"EmailAlertAuthSSL", L"1"},
                                               {L"EmailAlertTo", L"zed@example.test"},
                                               {L"EmailAlertFrom", L"qv@example.test"},
                                               {L"EmailAlertLevel", L"2"},
                                               {L"EmailAlerts", L"1"},
                                               {L"EmailAlertLocale", L"fr"}})),
              0);
    // The last 13 writes are this call's, one per setting given. The order checked below is the
    // order of the store writes, not the order of the settings map.
    const std::vector<std::string> written(mStore->mWritten.end() - 13, mStore->mWritten.end());
    // Every key of the first user shares this prefix with the number 1.
    const std::string p = "Software_Movra_TM_QVSvcUser1_";
    EXPECT_THAT(written, ElementsAre(p + "EmailAlertMailServer", p + "EmailAlertPort", p + "EmailAlertAuth",
                                     p + "EmailAlertAuthUsername", p + "EmailAlertAuthPassword2",
                                     p + "EmailAlertAuthPassword", p + "EmailAlertAuthSSL", p + "EmailAlertTo",
                                     p + "EmailAlertFrom", p + "EmailAlertLevel", p + "Username", p + "EmailAlerts",
                                     p + "EmailAlertLocale"));
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUsers")->bytes, "1");
    // When a second password is given, the first password is stored empty.
    EXPECT_EQ(mStore->Get(p + "EmailAlertAuthPassword")->bytes, "");
    EXPECT_EQ(mStore->Get(p + "EmailAlertAuthPassword2")->bytes, "new-scramble");

    // A name that sorts first is appended; a name stored again keeps its
    // number and the count stays.
    AddUser(L"amy", L"1");
    AddUser(L"zed", L"0");
    // amy becomes user 2 although her name sorts first; zed keeps number 1 and the count becomes
    // 2.
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUsers")->bytes, "2");
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUser2_Username")->bytes, "amy");
    EXPECT_EQ(mStore->Get(p + "EmailAlertLevel")->bytes, "0");
    // Storing zed again replaced the whole user: the mail server, not given this time, is now
    // empty.
    EXPECT_EQ(mStore->Get(p + "EmailAlertMailServer")->bytes, "");

    Settings before;
    mManager->getEmailSettings(L"amy", before);
    // An empty user name is refused with -1.
    EXPECT_EQ(mManager->setEmailSettings(L"", {L"EmailAlertTo=x"}), -1);
    // Each text splits at its first '=', so the From value keeps "a=b", as checked after the
    // restart.
    ASSERT_EQ(mManager->setEmailSettings(L"kim", {L"EmailAlertTo=kim@example.test", L"EmailAlertFrom=a=b"}), 0);

    // A restart reads the same users.
    mManager.reset();
    // The new manager reads its users back from the same store.
    Make();
    // Names come back sorted (amy 2, kim 3, zed 1) regardless of their stored numbers.
    EXPECT_THAT(mManager->GetMailer()->GetUserNames(), ElementsAre(L"amy", L"kim", L"zed"));
    Settings after;
    mManager->getEmailSettings(L"amy", after);
    EXPECT_EQ(after, before);
    Settings kim;
    mManager->getEmailSettings(L"kim", kim);
    EXPECT_EQ(kim[L"EmailAlertFrom"], L"a=b");
    // A setting kim never gave reads back as empty.
    EXPECT_EQ(kim[L"EmailAlertLevel"], L"");
    Settings unknown = User({{L"EmailAlertTo", L"left alone"}});
    // An unknown user returns 0 and leaves the passed map untouched.
    EXPECT_EQ(mManager->getEmailSettings(L"nobody", unknown), 0);
    EXPECT_EQ(unknown, User({{L"EmailAlertTo", L"left alone"}}));
}

TEST_F(AlertManagerTest, NumbersGivenByNasLoginsAreKept)
{
    // NAS share management numbered two console users first.
    mStore->Set("Software_Movra_TM_QVSvcUsers", platform::PreferenceValue::Text("2"));
    mStore->Set("Software_Movra_TM_QVSvcUser1_Username", platform::PreferenceValue::Text("nas"));
    mStore->Set("Software_Movra_TM_QVSvcUser2_Username", platform::PreferenceValue::Text("amy"));
    // Users 1 and 2 exist only as Username entries with no alert settings, so the mailer lists
    // neither.
    Make();
    // A console user without alert settings is no alert user.
    EXPECT_THAT(mManager->GetMailer()->GetUserNames(), IsEmpty());
    AddUser(L"zoe", L"1");
    AddUser(L"amy", L"2");
    // zoe takes number 3 after the existing count, and amy reuses number 2 from the existing
    // entry.
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUsers")->bytes, "3");
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUser3_Username")->bytes, "zoe");
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUser2_EmailAlertLevel")->bytes, "2");
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUser1_Username")->bytes, "nas");
    // The nas entry stays as it was, and no alert keys are added for it.
    EXPECT_FALSE(mStore->Get("Software_Movra_TM_QVSvcUser1_EmailAlertTo").has_value());
}

// ---------------------------------------------------------------- sending

// A password of plain printable text and its scrambled form (first or
// second scramble) as a client would send it: text that survives the trip
// through a document and the store.
std::pair<std::string, std::wstring> Scrambled(bool second, unsigned seed)
{
    // Seeded, so the same seed always yields the same password and scramble.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> printable(0x21, 0x7E);
    std::uniform_int_distribution<size_t> length(3, 8);
    // Draws printable passwords of 3 to 8 characters until one scrambles into valid UTF-8 whose
    // wide form has no control characters and converts back byte for byte. Only such text comes
    // through a document and the store unchanged.
    for (int i = 0; i < 1000000; ++i) {
        std::string password(length(random), ' ');
        for (char& c : password)
            c = static_cast<char>(printable(random));
        // 16 bytes of output room; count comes back as the scrambled length used below.
        unsigned char bytes[16];
        size_t count = sizeof(bytes);
        if (!(second ? TMPrefs::Obscure2(password, bytes, count) : TMPrefs::Obscure(password, bytes, count)))
            continue;
        const std::string scrambled(reinterpret_cast<const char*>(bytes), count);
        if (!IsValidUTF8(scrambled))
            continue;
        const std::wstring text = toWideString(scrambled);
        bool plain = true;
        for (wchar_t c : text)
            plain = plain && c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
        if (plain && toNarrowString(text) == scrambled)
            return {password, text};
    }
    // An empty pair means no candidate qualified within a million draws; the TLS test asserts its
    // scrambles are not empty.
    return {};
}

class AlertSendTest : public ::testing::Test {
protected:
    AlertSendTest()
    {
        mPrevious = TMPrefs::SetStore(mStore);
        // Clears the process-wide time of the last send, so spacing from an earlier test cannot
        // delay this one.
        AlertMailer::ResetLastSend();
        // No real pauses between the sends of a test.
        mTiming = AlertMailer::SetSendTiming({[] { return int64_t(0); }, [](unsigned) {}});
    }
    ~AlertSendTest() override
    {
        // Puts back the saved timing, clears the last-send time again, then restores the store.
        AlertMailer::SetSendTiming(mTiming);
        AlertMailer::ResetLastSend();
        TMPrefs::SetStore(mPrevious);
    }

    std::unique_ptr<PeerProcess> Peer(std::vector<std::string> extra)
    {
        // Every peer records into this fixture's folder; the extra arguments add TLS or login
        // options.
        std::vector<std::string> arguments = {"--record", mRecord.Path(), "--lifetime", "120"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<PeerProcess>(PeerProcess::SmtpPeer(), arguments);
    }

    Settings Server(int port, const wchar_t* auth, const wchar_t* ssl)
    {
        // Settings for the loopback peer; only the port, the auth switch and the SSL switch vary
        // between tests.
        return User({{L"EmailAlertMailServer", L"127.0.0.1"},
                     {L"EmailAlertPort", std::to_wstring(port).c_str()},
                     {L"EmailAlertAuth", auth},
                     {L"EmailAlertAuthSSL", ssl},
                     {L"EmailAlertAuthUsername", L"mailer"},
                     {L"EmailAlertTo", L"admin@example.test"},
                     {L"EmailAlertFrom", L"qv@example.test"}});
    }

    QSvcEmail Mail()
    {
        QSvcEmail email;
        email.setSubject(L"Movra Warning -- Office");
        // Holds both a bare \n and a \r\n, so the mail shows that both arrive as CRLF and never as
        // \r\r.
        email.setMessageText(L"First line\nSecond line\r\n");
        return email;
    }

    std::vector<ReceivedMail> Mails(size_t count)
    {
        // Waits until the peer has recorded count mails or the patient wait ends, then reads
        // again; callers assert the size themselves.
        WaitUntil([&] { return ReadMails(mRecord.Path()).size() >= count; }, kPatientWait);
        return ReadMails(mRecord.Path());
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    AlertMailer::SendTiming mTiming;
    TempFolder mRecord{"smtp"};
};

TEST_F(AlertSendTest, WithoutAuthenticationTheMailGoesPlainWithoutCredentials)
{
    auto peer = Peer({});
    ASSERT_GT(peer->Port(), 0);
    Settings settings = Server(peer->Port(), L"0", L"1");
    // A second password is present, but auth is off, so the peer must see no login.
    settings[L"EmailAlertAuthPassword2"] = Scrambled(true, 1).second;
    // A stale error text must be cleared by a successful send.
    std::wstring error = L"stale";
    ASSERT_EQ(AlertMailer::SendTo(Mail(), settings, error), 0) << toNarrowString(error);
    EXPECT_THAT(error, IsEmpty());
    const std::vector<ReceivedMail> mails = Mails(1);
    ASSERT_EQ(mails.size(), 1u);
    // SSL is switched on, yet with auth off the session stays without TLS.
    EXPECT_FALSE(mails[0].tls);
    EXPECT_EQ(mails[0].login, "-");
    EXPECT_THAT(mails[0].content, HasSubstr("Subject: Movra Warning -- Office\r\n"));
    // The body starts after the blank line, with every line ending in CRLF.
    EXPECT_THAT(mails[0].content, HasSubstr("\r\n\r\nFirst line\r\nSecond line\r\n"));
    EXPECT_THAT(mails[0].content, Not(HasSubstr("\r\r")));
}

TEST_F(AlertSendTest, SecondPasswordWinsAndTlsIsVerified)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.Ready());
    // Seeds 2 and 3 give two different passwords; the peer accepts only the one scrambled with the
    // second method.
    const auto [right, rightScrambled] = Scrambled(true, 2);
    const auto [wrong, wrongScrambled] = Scrambled(false, 3);
    ASSERT_FALSE(rightScrambled.empty());
    ASSERT_FALSE(wrongScrambled.empty());
    auto peer = Peer({"--tls-cert", certs.ServerCert(), "--tls-key", certs.ServerKey(), "--login", "mailer:" + right});
    ASSERT_GT(peer->Port(), 0);
    Settings settings = Server(peer->Port(), L"1", L"1");
    settings[L"EmailAlertAuthPassword"] = wrongScrambled;
    settings[L"EmailAlertAuthPassword2"] = rightScrambled;

    // The test CA is not trusted yet.
    std::wstring error;
    // The test CA is unknown, so certificate verification fails, SendTo returns nonzero, and the
    // error is filled.
    EXPECT_NE(AlertMailer::SendTo(Mail(), settings, error), 0);
    EXPECT_THAT(error, Not(IsEmpty()));

    // Pointing the transfer CA file setting at the test CA lets the same send verify and go
    // through.
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, kTransferCAFileSetting, toWideString(certs.CA()));
    ASSERT_EQ(AlertMailer::SendTo(Mail(), settings, error), 0) << toNarrowString(error);
    const std::vector<ReceivedMail> mails = Mails(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].login, "mailer");

    // The first password alone is the wrong one.
    settings.erase(L"EmailAlertAuthPassword2");
    EXPECT_NE(AlertMailer::SendTo(Mail(), settings, error), 0);
    // The error text must not contain the clear password.
    EXPECT_THAT(toNarrowString(error), Not(HasSubstr(wrong)));
}

TEST_F(AlertSendTest, RequiredTlsWithoutStartTlsSendsNothing)
{
    auto peer = Peer({"--login", "mailer:pw"});
    ASSERT_GT(peer->Port(), 0);
    std::wstring error;
    // Auth and SSL are on against a peer that offers no TLS: the send fails with an error instead
    // of going plain, and the peer records no mail.
    EXPECT_NE(AlertMailer::SendTo(Mail(), Server(peer->Port(), L"1", L"1"), error), 0);
    EXPECT_THAT(error, Not(IsEmpty()));
    EXPECT_THAT(ReadMails(mRecord.Path()), IsEmpty());
}

TEST(AlertSendSpacing, SendsOfTheProcessAreFiveSecondsApart)
{
    // Fake clock in milliseconds; each sleep advances it, so the spacing logic sees that time has
    // passed.
    int64_t now = 1000000;
    std::vector<unsigned> sleeps;
    AlertMailer::ResetLastSend();
    const AlertMailer::SendTiming previous = AlertMailer::SetSendTiming(
        {[&now] { return now; }, [&now, &sleeps](unsigned milliseconds) {
             sleeps.push_back(milliseconds);
             now += milliseconds;
         }});
    auto send = [] {
        MyFileMailerSW mailer;
        // Nobody listens there: the attempt fails at once, and counts.
        mailer.SetMailServer(L"127.0.0.1");
        mailer.SetMailPort(1);
        mailer.SetFrom(L"a@example.test");
        mailer.SetSendTo(L"b@example.test");
        std::wstring error;
        // The refused attempt makes SendIt return nonzero and fills the error.
        EXPECT_NE(AlertMailer::SendIt(mailer, error), 0);
        EXPECT_THAT(error, Not(IsEmpty()));
    };
    send();
    now += 2000;
    send();
    now += 6000;
    send();
    // The second send came 2000 ms after the first, so it slept 3000 to reach 5000. The third came
    // 6000 ms after the second had gone out, past 5000, and did not sleep.
    EXPECT_THAT(sleeps, ElementsAre(3000u));
    AlertMailer::SetSendTiming(previous);
    AlertMailer::ResetLastSend();
}

}  // namespace
