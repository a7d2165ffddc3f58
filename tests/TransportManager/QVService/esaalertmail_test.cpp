/*
 * Drives ESAAlertHistory through status documents built by Doc and checks the alert mail it
 * produces: subjects, short and long bodies, drive listings, the choice of language and the
 * withdrawal of one-time events. The fixture parses each Doc into a UXMLDocument and builds a
 * history from the first one, with a fixed clock and a sleep callback that only records its calls.
 * Later Docs go through Update on the same history, so each test sets up a state and then changes
 * it. The last tests check the text tables, placeholder filling and QSvcEmail's line-end
 * conversion without a history.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TMUtils.h"
#include "TransportManager/QVService/ESAAlertHistory.h"
#include "TransportManager/QVService/ESAAlertStrings.h"
#include "TransportManager/QVService/QSvcEmail.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/Utils.h"
#include "shared/VendorConstants.h"
#include "tests/common/TraceCapture.h"

#include "AlertStatusDocument.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a bit position into a one-bit mask; number must lie in 0..63, so Bit(7) is 0x80, the
// status word used for a bit that has no text of its own.
uint64_t Bit(int number) { return uint64_t(1) << number; }

// Feature word flags passed through Doc::features; the NoRedundancy table below combines the first
// two as the "dual" case.
constexpr uint32_t kDualCapable = 0x4000;
constexpr uint32_t kDetailedRedundancy = 0x200000;
constexpr uint32_t kTransactionalTier = 0x20000000;
constexpr uint32_t kHasExtendedFeatures = 0x80000000;
// A model whose bays report the extended drive fields.
constexpr int kExtendedModel = 16;
// A model whose volume usage is watched.
constexpr int kVolumeModel = 9;

// The decimal separator and the host name are the service's; each test
// fixes them.
class AlertMailTest : public ::testing::Test {
protected:
    // Runs before every test, so Subject and Body results can be compared with fixed strings; a
    // test may still override either value afterwards, as the comma-separator and empty-host-name
    // tests do.
    void SetUp() override
    {
        Utils::SetLocalHostNameForTests(std::string("localhost"));
        TMUtils::SetDecimalSeparatorSource([] { return std::string("."); });
    }
    void TearDown() override
    {
        // Passes an empty optional and an empty function, so the values set in SetUp do not carry
        // over once the fixture is gone.
        Utils::SetLocalHostNameForTests(std::nullopt);
        TMUtils::SetDecimalSeparatorSource({});
    }

    // Builds a fresh history from doc, replacing any earlier one, so a test may call Start twice
    // to compare two devices; the first Update must return 0 and must not be followed by a stored
    // Apply on the old history.
    void Start(const Doc& doc)
    {
        UXMLDocument document;
        ASSERT_TRUE(document.LoadXML(doc.Xml()));
        // The clock always reports 1000000 seconds, and the sleep callback logs each requested
        // delay into mSlept, runs mOnSleep if a test set one, and returns true so the history
        // keeps waiting; no real time passes.
        mHistory = std::make_unique<ESAAlertHistory>(
            document.mRoot, [] { return time_t(1000000); },
            [this](unsigned milliseconds) {
                mSlept.push_back(milliseconds);
                if (mOnSleep)
                    mOnSleep();
                return true;
            });
        EXPECT_EQ(mHistory->Update(document.mRoot), 0);
    }

    // Feeds a later state to the existing history; Start must have run first or mHistory is null.
    // The history compares it with the state it already holds, which is how changes such as added
    // drives or a finished rebuild become pending bits.
    void Apply(const Doc& doc)
    {
        UXMLDocument document;
        ASSERT_TRUE(document.LoadXML(doc.Xml()));
        EXPECT_EQ(mHistory->Update(document.mRoot), 0);
    }

    // Defaults to English because most expectations here are English strings; the locale test goes
    // through getAlertEmailForStatusAndLocale instead.
    std::wstring Subject(uint64_t bit, EmailLanguages language = kEmailEnglish)
    {
        return mHistory->getSubjectForStatusBitAndLanguage(bit, language);
    }

    // longForm adds the opening line naming the device and the severity, as the long-form test
    // shows.
    std::wstring Body(uint64_t bit, bool longForm = false)
    {
        return mHistory->getMessageForStatusBitAndLanguage(bit, kEmailEnglish, longForm);
    }

    // The lines that end every English body of this host.
    static std::wstring HostBlock()
    {
        // The trailing space after the host name is part of the expected text, not a formatting
        // slip in the test.
        std::wstring block = L"\r\n\r\nMessage sent from:\r\nHost Name: localhost \r\n";
        // The IP line appears only when the host has an address, so the expected block is rebuilt
        // from the same lookup instead of hard-coded.
        const std::string address = Utils::GetLocalHostIp();
        if (!address.empty())
            block += L"Host IP Address(es): " + toWideString(address) + L"\r\n";
        return block;
    }

    // Null until Start runs; every helper above dereferences it.
    std::unique_ptr<ESAAlertHistory> mHistory;
    // One entry per sleep request, in call order; the withdrawal tests read both its length and
    // its values.
    std::vector<unsigned> mSlept;
    // Lets a test act while the history is waiting, for example to apply a new document between
    // two sleeps.
    std::function<void()> mOnSleep;
};

// --- Subjects ----------------------------------------------------------------

TEST_F(AlertMailTest, EnglishSubjectsNameTheSeverityAndTheDevice)
{
    // Simple-level tracing is captured so the last check can find the debug line logged for bit
    // 0x8.
    TraceCapture trace(UTrace::kTraceSimple);
    Doc doc;
    Start(doc);
    // Three severities map onto three subject prefixes; the device name from the default Doc
    // follows the "--" separator.
    EXPECT_EQ(Subject(ESAStatus::NoDisks), L"Critical Movra Alert -- Office");
    EXPECT_EQ(Subject(ESAStatus::FanMissing), L"Critical Movra Alert -- Office");
    EXPECT_EQ(Subject(ESAStatus::YellowThresholdExceeded), L"Movra Warning -- Office");
    EXPECT_EQ(Subject(kStatusTargetLoginFailed), L"Movra Warning -- Office");
    EXPECT_EQ(Subject(kStatusDrivesAdded), L"Movra Notification -- Office");
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::getSubjectForStatusBitAndLanguage status bit is 0x8."));
}

TEST_F(AlertMailTest, AFinishedRebuildIsNamedInTheSubjectAndTheBody)
{
    Doc doc;
    Start(doc);
    // Setting the rebuild status and then clearing it on the next update is what produces the
    // completed-rebuild bit.
    doc.status = ESAStatus::RelayoutInProgress;
    Apply(doc);
    doc.status = 0;
    Apply(doc);
    ASSERT_EQ(mHistory->getStatusBit(), kStatusRelayoutComplete);

    // The locale en_US selects English; the subject gains a suffix that only this bit carries.
    std::unique_ptr<QSvcEmail> mail = mHistory->getAlertEmailForStatusAndLocale(kStatusRelayoutComplete, "en_US");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->getSubject(), L"Movra Notification -- Office rebuild completed");
    EXPECT_EQ(Body(kStatusRelayoutComplete), L"Office has completed rebuilding your data." + HostBlock());
    // Mail lines end in CR LF; the host block's own CR LF gains a second CR.
    std::wstring expected = L"Office has completed rebuilding your data." + HostBlock();
    // ConvertLFsInString applies the same CR insertion as the mail record, so the expected text is
    // built from the English body plus host block.
    EXPECT_EQ(mail->getMessageText(), ConvertLFsInString(expected.c_str()));
    EXPECT_THAT(mail->getMessageText(), HasSubstr(L"\r\r\n\r\r\nMessage sent from:\r\r\n"));
    // A completed rebuild is informational and carries no attachment.
    EXPECT_EQ(mail->getSeverity(), ESAAlertHistory::kSeverityInformational);
    EXPECT_TRUE(mail->getAttachment().empty());
}

TEST_F(AlertMailTest, WhileSingleRedundancyIsPendingEverySubjectSaysSo)
{
    Doc doc;
    Start(doc);
    // With the single-redundancy bit pending, every subject below takes the warning prefix and the
    // conversion suffix, even for a critical bit such as NoDisks or an informational one such as
    // DrivesAdded.
    doc.status = ESAStatus::RedThresholdExceeded | kStatusSDRUpdated;
    Apply(doc);
    for (uint64_t bit : {ESAStatus::RedThresholdExceeded, ESAStatus::NoDisks, kStatusDrivesAdded, kStatusSDRUpdated})
        EXPECT_EQ(Subject(bit), L"Movra Warning -- Office converted to SDR") << std::hex << bit;
    EXPECT_EQ(Body(kStatusSDRUpdated),
              L"Office converted from dual disk redundancy to single disk redundancy." + HostBlock());
}

TEST_F(AlertMailTest, WhileTheTransactionalTierRuleIsUnmetSubjectsAreWarnings)
{
    Doc doc;
    doc.features = kTransactionalTier;
    Start(doc);
    // On a device with the transactional tier flag, an unmet SSD rule lowers NoDisks from a
    // critical subject to a warning.
    doc.status = ESAStatus::NoDisks | kStatus3SSDRequired;
    Apply(doc);
    EXPECT_EQ(Subject(ESAStatus::NoDisks), L"Movra Warning -- Office");
    EXPECT_EQ(Body(kStatus3SSDRequired),
              L"3 SSD drives and 3 HDD drives are required to enable Transactional Tier in DDR mode, this feature "
              L"is disabled for Office." +
                  HostBlock());
}

TEST_F(AlertMailTest, ANameGoesInAsItIs)
{
    Doc doc;
    // The name holds a percent sign, the @1 and @2 placeholders, a printf conversion and 300 more
    // characters; every expectation requires it to appear unchanged and untruncated.
    doc.name = "50% @1 @2 %ls " + std::string(300, 'x');
    Start(doc);
    const std::wstring name = toWideString(doc.name);
    EXPECT_EQ(Subject(ESAStatus::NoDisks), L"Critical Movra Alert -- " + name);
    EXPECT_EQ(Subject(kStatusRelayoutComplete), L"Movra Notification -- " + name + L" rebuild completed");
    EXPECT_EQ(Body(kStatusSDRUpdated),
              name + L" converted from dual disk redundancy to single disk redundancy." + HostBlock());
}

// --- Bodies ------------------------------------------------------------------

TEST_F(AlertMailTest, EachBitHasItsText)
{
    Doc doc;
    Start(doc);
    // Each row pairs a status bit with its expected English body; the host block is added in the
    // loop.
    struct Case {
        uint64_t bit;
        const wchar_t* text;
    };
    const Case cases[] = {
        {ESAStatus::NoDisks, L"Movra does not detect any hard drives. Please insert a hard drive immediately. "},
        {ESAStatus::FanFailure, L"A fan unit failure has been detected. The cooling of this device is compromised. "
                                L"Replace the fan unit on this device immediately."},
        {ESAStatus::MismatchedDisks,
         L"Movra doesn't recognize some of the drives you have installed in the data bays. They may have been "
         L"previously formatted by Movra or are from another Movra. To troubleshoot, please consult the User's Guide "
         L"or visit https://support.movra.example/. "},
        {ESAStatus::UnknownStatus, L"Please review our support website at https://support.movra.example/. "},
        {kStatusAllVolumesOverLimit, L"Movra volume used capacity has reached 95%. Recommended Actions: Free up disk "
                                     L"space by deleting non-critical data."},
        {kStatusDDRUpdated, L"Movra is converting to dual disk redundancy."},
        // A bit without a text of its own.
        {Bit(7), L"Movra reported alert 0x80."},
    };
    // The hex bit is streamed into the failure message so a failing row can be identified.
    for (const Case& c : cases)
        EXPECT_EQ(Body(c.bit), c.text + HostBlock()) << std::hex << c.bit;
    // Only part of this body is checked; the remaining text is long and keeps its own LF line
    // ends.
    EXPECT_THAT(Body(ESAStatus::IncompatibleDiskPack),
                HasSubstr(L"transfer your data back on to this Movra.\n\nFor more information, please visit "
                          L"https://support.movra.example/migration. "));
}

TEST_F(AlertMailTest, TheLongFormOpensWithTheDeviceAndTheSeverity)
{
    Doc doc;
    Start(doc);
    // The long form puts a descriptor and a severity line, then a blank line, in front of the
    // short body.
    EXPECT_EQ(Body(ESAStatus::NoDisks, true),
              L"Your Movra: \"Office\" has reported the following critical alert.\n\nMovra does not detect any hard "
              L"drives. Please insert a hard drive immediately. " +
                  HostBlock());
    EXPECT_THAT(Body(ESAStatus::YellowThresholdExceeded, true),
                StartsWith(L"Your Movra: \"Office\" has reported the following warning alert.\n\n"));
    // The conversion to dual redundancy is informational but reads as a warning.
    EXPECT_THAT(Body(kStatusDDRUpdated, true),
                StartsWith(L"Your Movra: \"Office\" has reported the following warning alert.\n\n"));
    EXPECT_THAT(Body(kStatusDrivesAdded, true),
                StartsWith(L"Your Movra: \"Office\" has reported the following informational alert.\n\n"));

    // With this id the descriptor becomes the shared one; Start builds a new history so the
    // earlier one plays no part.
    doc.id = "netesa-7";
    Start(doc);
    EXPECT_THAT(Body(ESAStatus::NoDisks, true), StartsWith(L"Your Shared Movra: \"Office\" has reported"));
}

TEST_F(AlertMailTest, AFailedDriveOrCardPicksItsTextAndListsWhatFailed)
{
    struct Case {
        std::vector<Bay> bays;
        const wchar_t* text;
    };
    // Bay status AND 0x8F is 0x86 for a failed drive; disk type 4 is the card.
    const Case cases[] = {
        {{Bay(1000, 0x86, 0), Bay(1000, 3, 0)},
         L"Red Alert. Movra detected a hard drive failure. Replace the hard drive indicated by the blinking red "
         L"light. "},
        {{Bay(1000, 3, 0), Bay(1000, 0x96, 4)},
         L"Movra detected the Accelerator Card has failed. Replace the Accelerator Card located underneath Movra. "},
        {{Bay(1000, 0x86, 4), Bay(1000, 0x87, 0), Bay(1000, 0x86, 2)},
         L"Movra detected the Accelerator Card and a hard drive failures. Replace the Accelerator Card located "
         L"underneath Movra and the hard drives indicated by the blinking red light: "},
    };
    for (const Case& c : cases) {
        Doc doc;
        doc.product = kExtendedModel;
        doc.bays = c.bays;
        // A new history for each row, since the bays differ; the BadDisk status arrives on the
        // second update, as it would from a later poll.
        Start(doc);
        doc.status = ESAStatus::BadDisk;
        Apply(doc);
        // An empty locale still yields the English mail, as the locale test also shows.
        std::unique_ptr<QSvcEmail> mail = mHistory->getAlertEmailForStatusAndLocale(ESAStatus::BadDisk, "");
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->getSubject(), L"Critical Movra Alert -- Office");
        EXPECT_EQ(mail->getSeverity(), ESAAlertHistory::kSeverityCritical);
        const std::wstring& text = mail->getMessageText();
        // The chosen text is followed by a blank line in CR LF form before the drive listing
        // begins.
        EXPECT_THAT(text, StartsWith(std::wstring(c.text) + L"\r\n\r\n"));
        size_t failed = 0;
        // Rebuilds the expected headings from the same rule: a failed card gets the card heading,
        // while a failed drive is headed with its bay index, so the third row expects Drive 2.
        for (size_t i = 0; i < c.bays.size(); ++i) {
            if ((c.bays[i].status & 0x8F) != 0x86)
                continue;
            ++failed;
            const std::wstring heading = c.bays[i].diskType == 4
                                             ? std::wstring(L"===== Accelerator Card =====\r\n")
                                             : L"======== Drive " + std::to_wstring(i) + L" ========\r\n";
            EXPECT_THAT(text, HasSubstr(heading));
        }
        // Counts every "Health: Drive failure" line; the count must equal the failed bays found
        // above, so no healthy bay is listed as failed.
        size_t listed = 0;
        for (size_t at = text.find(L"Health: Drive failure"); at != std::wstring::npos;
             at = text.find(L"Health: Drive failure", at + 1))
            ++listed;
        EXPECT_EQ(listed, failed);
    }
}

TEST_F(AlertMailTest, ABadDiskStatusWithoutAFailedDriveMailsNothing)
{
    Doc doc;
    doc.product = kExtendedModel;
    // Neither bay passes the 0x86 test (3 and 0x87), so no text can be chosen and no mail is
    // built.
    doc.bays = {Bay(1000, 3, 0), Bay(1000, 0x87, 0)};
    Start(doc);
    doc.status = ESAStatus::BadDisk;
    Apply(doc);
    // Error-level tracing is captured only after the updates, so it holds just what the mail
    // attempt logs.
    TraceCapture trace(UTrace::kTraceError);
    EXPECT_FALSE(mHistory->getAlertEmailForStatusAndLocale(ESAStatus::BadDisk, "en_US"));
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::getMessageForStatusBitAndLanguage - Reading ESAStatus::BadDisk but "
                               "no failed disks found"));
}

TEST_F(AlertMailTest, NoRedundancyDependsOnTheRedundancyReport)
{
    // An empty text in a row below means that row must yield no mail at all.
    const std::wstring noRedundancy = L"Movra cannot currently protect your data against hard drive failures. ";
    const std::wstring noExtraDrive = L"Drive redundancy in critical state with no extra drives due to a failed or "
                                      L"removed drive, do not remove any drive.";
    const std::wstring oneExtraDrive =
        L"Degraded with one extra drive, you are protected against one hard drive failure.";
    const std::wstring critical = L"Critical Movra Alert -- Office";
    const std::wstring warning = L"Movra Warning -- Office";
    struct Case {
        const char* what;
        uint32_t features;
        uint64_t states;
        uint64_t extraStatus;
        uint32_t doubleDegraded;
        uint32_t relayouts;
        std::wstring text;  // empty: no mail
        std::wstring subject;
        bool warningFormat;
    };
    const uint32_t detailed = kDetailedRedundancy;
    const uint32_t dual = kDetailedRedundancy | kDualCapable;
    const uint64_t relayout = ESAStatus::RelayoutInProgress;
    // Rules the rows pin down: without the redundancy report a drive failure or a rebuild
    // suppresses the mail; with it, a mail needs a nonzero relayout or double-degraded count;
    // during a rebuild the counts pick the critical or the one-spare text and a warning long form.
    const Case cases[] = {
        {"plain", 0, 0, 0, 0, 0, noRedundancy, critical, false},
        {"plain, a drive failed", 0, 0, ESAStatus::BadDisk, 0, 0, L"", critical, false},
        {"plain, rebuilding", 0, 0, relayout, 0, 0, L"", critical, false},
        {"single, rebuilding", detailed, 0, relayout, 0, 1, noExtraDrive, warning, true},
        {"single, rebuilding, no relayouts", detailed, 0, relayout, 0, 0, L"", warning, false},
        {"single", detailed, 0, 0, 0, 1, noRedundancy, critical, false},
        {"single, no relayouts", detailed, 0, 0, 0, 0, L"", critical, false},
        {"dual, rebuilding, double degraded", dual, 1, relayout, 1, 1, noExtraDrive, warning, true},
        {"dual, rebuilding, relayouts", dual, 1, relayout, 0, 1, oneExtraDrive, warning, true},
        {"dual, rebuilding, no counts", dual, 1, relayout, 0, 0, L"", critical, false},
        {"dual, double degraded", dual, 1, 0, 1, 0, noRedundancy, critical, false},
        {"dual, nothing counted", dual, 1, 0, 0, 0, L"", critical, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Doc doc;
        doc.features = c.features;
        doc.states = c.states;
        // features and states go into the first document; status and the two counts arrive only
        // with the second update.
        Start(doc);
        doc.status = ESAStatus::NoRedundancy | c.extraStatus;
        doc.doubleDegraded = c.doubleDegraded;
        doc.relayouts = c.relayouts;
        Apply(doc);
        EXPECT_EQ(Subject(ESAStatus::NoRedundancy), c.subject);
        // The severity of any mail built here stays critical even when its subject and long form
        // read as warnings.
        std::unique_ptr<QSvcEmail> mail = mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoRedundancy, "en");
        if (c.text.empty()) {
            EXPECT_FALSE(mail);
            continue;
        }
        ASSERT_TRUE(mail);
        EXPECT_EQ(Body(ESAStatus::NoRedundancy), c.text + HostBlock());
        EXPECT_EQ(mail->getSeverity(), ESAAlertHistory::kSeverityCritical);
        EXPECT_THAT(Body(ESAStatus::NoRedundancy, true),
                    StartsWith(c.warningFormat ? L"Your Movra: \"Office\" has reported the following warning alert."
                                               : L"Your Movra: \"Office\" has reported the following critical alert."));
    }
}

TEST_F(AlertMailTest, WhileConvertingToDualRedundancyNoRedundancyIsAWarningWithoutMail)
{
    Doc doc;
    doc.features = kDetailedRedundancy | kDualCapable;
    Start(doc);
    // Setting states to 1 on the second update, on a dual-capable device with the redundancy
    // report, makes the conversion to dual redundancy pending.
    doc.states = 1;
    doc.status = ESAStatus::NoRedundancy;
    Apply(doc);
    ASSERT_TRUE(mHistory->GetPendingStatus() & kStatusDDRUpdated);
    EXPECT_EQ(Subject(ESAStatus::NoRedundancy), L"Movra Warning -- Office");
    EXPECT_FALSE(mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoRedundancy, "en"));
}

TEST_F(AlertMailTest, AVolumeOverTheLimitIsNamedTwice)
{
    Doc doc;
    doc.product = kVolumeModel;
    // Only the second volume is above 95 percent (96 of 100); its index 1 is named Volume2, and
    // the text keeps a space after the name each time it appears.
    doc.volumes = {{0, 10, 100}, {1, 96, 100}};
    Start(doc);
    ASSERT_TRUE(mHistory->GetPendingStatus() & kStatusVolumeOverLimit);
    EXPECT_EQ(Body(kStatusVolumeOverLimit),
              L"Volume2  has reached 95% full.\r\nRecommended Actions: Free up disk space by deleting non-critical "
              L"data in Volume2 . Consider relocating folders or files to another volume that is not near full." +
                  HostBlock());
}

TEST_F(AlertMailTest, NoMailWhenTheUnitMailsItselfOrForBitZero)
{
    Doc doc;
    Start(doc);
    // Bit 0 never produces a mail, while NoDisks does on a plain device.
    EXPECT_FALSE(mHistory->getAlertEmailForStatusAndLocale(0, "en_US"));
    EXPECT_TRUE(mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoDisks, "en_US"));

    // Once the document says the unit sends mail itself, the history builds none for the same bit.
    doc.unitMails = "true";
    Apply(doc);
    EXPECT_FALSE(mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoDisks, "en_US"));

    Doc off;
    // An extended feature word of 0x10 on a fresh history also stops the mail before any status
    // update.
    off.features = kHasExtendedFeatures;
    off.extFtr = 0x10;
    Start(off);
    EXPECT_FALSE(mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoDisks, "en_US"));
}

TEST_F(AlertMailTest, AFailedTargetLoginNamesTheTargetWithoutAHostBlock)
{
    // This constructor takes an update record and a target name instead of a status document; no
    // host block is appended to the resulting message.
    TM::ESAUpdate update;
    // The target holds format conversions, a placeholder and 400 extra characters; the message
    // must contain it verbatim.
    const std::wstring target = L"iqn.2004-01.example:%s%n@1-" + std::wstring(400, L't');
    ESAAlertHistory history(update, target);
    std::unique_ptr<QSvcEmail> mail = history.getAlertEmailForStatusAndLocale(kStatusTargetLoginFailed, "en_US");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->getMessageText(), L"Failed to log into target " + target + L".");
    EXPECT_EQ(mail->getSeverity(), ESAAlertHistory::kSeverityWarning);
}

TEST_F(AlertMailTest, WithoutAHostNameThereIsNoHostBlock)
{
    // An empty host name drops the whole block, including the IP line that HostBlock would
    // otherwise add.
    Utils::SetLocalHostNameForTests(std::string());
    Doc doc;
    Start(doc);
    EXPECT_EQ(Body(ESAStatus::NoDisks),
              L"Movra does not detect any hard drives. Please insert a hard drive immediately. ");
}

// --- Drive listings ------------------------------------------------------------

TEST_F(AlertMailTest, AnAddedDriveIsListedWithItsDetails)
{
    Doc doc;
    doc.product = kExtendedModel;
    // Bay 1 starts empty (capacity 0); giving it a drive on the next update makes the drives-added
    // bit pending.
    doc.bays = {Bay(1000), Bay(0)};
    Start(doc);
    // The 20-character make is split in the listing into an 8-character vendor ID and a
    // 12-character product ID; disk type 1 is shown as HDD with a SAS interface.
    doc.bays[1] = Bay(2000398934016, 3, 1, 2, "ABCDEFGH0123456789XY", "SER-42", "", 0);
    Apply(doc);
    ASSERT_EQ(mHistory->getStatusBit(), kStatusDrivesAdded);

    // GetAlertMail returns a mail record by value holding the added-drive list, which can then
    // render any language.
    ESAAlertMail mail = mHistory->GetAlertMail(kStatusDrivesAdded);
    EXPECT_EQ(mail.getMessageForStatusBitAndLanguage(kEmailEnglish),
              L"Movra detected new drive(s) added.\n\n"
              L"======== Drive 1 ========\n"
              L"Vender ID: ABCDEFGH\n"
              L"Product ID: 0123456789XY\n"
              L"Serial: SER-42\n"
              L"Health: Good\n"
              L"Capacity: 2 TB\n"
              L"Drive Type: HDD\n"
              L"Drive Interface: SAS\n"
              L"\n" +
                  HostBlock());
    // Every recipient's mail of the tick comes from the same copy...
    EXPECT_THAT(mail.getMessageForStatusBitAndLanguage(kEmailGerman),
                HasSubstr(L"======== Laufwerk 1 ========\nHersteller-ID: ABCDEFGH\n"));
    // ...while the history has handed the list over.
    EXPECT_TRUE(mHistory->GetAddedDrives().empty());
    // After the handover the history's own body still has the heading but lists no drive, leaving
    // three line feeds before the host block.
    EXPECT_EQ(mHistory->getMessageForStatusBitAndLanguage(kStatusDrivesAdded, kEmailEnglish),
              L"Movra detected new drive(s) added.\n\n\n" + HostBlock());
}

TEST_F(AlertMailTest, ARemovedDriveIsListedAsItWas)
{
    Doc doc;
    // This device uses the default model, whose bays lack the extended fields, so the listing
    // below has no vendor, serial, type or interface lines.
    doc.bays = {Bay(500107862016, 3, 0, 1, "Maker", "S1")};
    Start(doc);
    // Emptying the only bay makes the removed-drive bit pending; the listing shows the drive as it
    // was before removal, with 500107862016 bytes printed as 500 GB.
    doc.bays[0] = Bay(0);
    Apply(doc);
    // Bays without the extended fields report no disk type.
    EXPECT_EQ(mHistory->getMessageForStatusBitAndLanguage(kStatusDrivesRemoved, kEmailEnglish),
              L"Movra detected drive(s) removed.\n\n"
              L"======== Drive 0 ========\n"
              L"Product ID: Maker\n"
              L"Health: Good\n"
              L"Capacity: 500 GB\n"
              L"\n" +
                  HostBlock());
}

TEST_F(AlertMailTest, DriveBlocksFollowTheKindOfDrive)
{
    Doc doc;
    doc.product = kExtendedModel;
    Start(doc);
    struct Case {
        const char* what;
        TM::SlotUpdate2 record;
        std::wstring block;
    };
    // Builds a slot record with only the fields the listing reads; TM::SetText fills the make
    // text.
    auto record = [](uint8_t type, const wchar_t* make, uint32_t state, uint64_t capacity) {
        TM::SlotUpdate2 r;
        r.mDiskType = type;
        TM::SetText(r.mMake, make, 43);
        r.mDiskState = state;
        r.mPhysicalCapacity = capacity;
        return r;
    };
    // Expected per row: type 4 gets the card heading, SSD and mSATA; type 3 gives SSD over SAS and
    // a 16-character make prints no ID lines; type 2 gives SATA; type 9 gives Unknown; type 255
    // drops both type lines. States 0, 2, 3, 0x11 and 7 read Good, Warning, Failed, Healed and
    // Unknown; a zero capacity prints no capacity line.
    const Case cases[] = {
        {"card", record(4, L"Card", 2, 128000000000),
         L"===== Accelerator Card =====\nProduct ID: Card\nHealth: Warning\nCapacity: 128 GB\nDrive Type: SSD\n"
         L"Drive Interface: mSATA\n"},
        {"SAS make of 16", record(3, L"ABCDEFGH01234567", 3, 0),
         L"======== Drive 5 ========\nHealth: Failed\nDrive Type: SSD\nDrive Interface: SAS\n"},
        {"SATA, empty make", record(2, L"", 0x11, 0),
         L"======== Drive 5 ========\nProduct ID: \nHealth: Healed\nDrive Type: SSD\nDrive Interface: SATA\n"},
        {"unknown kind", record(9, L"M", 7, 0),
         L"======== Drive 5 ========\nProduct ID: M\nHealth: Unknown\nDrive Type: Unknown\nDrive Interface: Unknown\n"},
        {"not reported", record(255, L"M", 0, 0), L"======== Drive 5 ========\nProduct ID: M\nHealth: Good\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The body is the given title, a blank line, the drive blocks and one more line feed; slot
        // 5 supplies the bay index in the heading.
        EXPECT_EQ(mHistory->GetEmailRelatedMsgBody(L"T", kEmailEnglish, {{5, c.record}}), L"T\n\n" + c.block + L"\n");
    }

    // Critical-level tracing is captured so the log lines of the lookups below can be checked.
    TraceCapture trace(UTrace::kTraceCritical);
    EXPECT_EQ(ESAAlertHistory::GetDriveType(255, kEmailEnglish), L"");
    EXPECT_EQ(ESAAlertHistory::GetDriveInterface(255, kEmailEnglish), L"");
    // For state 0x25 the expected trace names state 5, and the text falls back to Unknown.
    EXPECT_EQ(ESAAlertHistory::GetDiskState(0x25, kEmailEnglish), L"Unknown");
    EXPECT_EQ(ESAAlertHistory::GetDriveType(6, kEmailEnglish), L"Unknown");
    // The interface lookup for type 4 gives mSATA in Japanese too.
    EXPECT_EQ(ESAAlertHistory::GetDriveInterface(4, kEmailJapanese), L"mSATA");
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::GetDriveType disk type info is not provided by device"));
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::GetDriveInterface disk type info is not provided by device"));
    EXPECT_TRUE(trace.Contains("TMUtils::GetDiskState the given state 5 does not exist"));
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::GetDriveType the given disk type 6 does not exist"));
}

TEST_F(AlertMailTest, TheCapacityOfAListedDriveUsesTheLocaleSeparator)
{
    // Overrides the separator set in SetUp before the history is built; 1500301910016 bytes are
    // then expected as "1,50 TB" in the German listing.
    TMUtils::SetDecimalSeparatorSource([] { return std::string(","); });
    Doc doc;
    Start(doc);
    TM::SlotUpdate2 drive;
    drive.mPhysicalCapacity = 1500301910016;
    EXPECT_THAT(mHistory->GetEmailRelatedMsgBody(L"T", kEmailGerman, {{0, drive}}), HasSubstr(L"Kapazität: 1,50 TB\n"));
}

// --- Languages and withdrawals -------------------------------------------------

TEST_F(AlertMailTest, TheLocalePicksTheLanguage)
{
    Doc doc;
    Start(doc);
    struct Case {
        const char* locale;
        const wchar_t* subject;
    };
    // An empty locale, an English one and an unknown one all fall back to English; the others
    // select by language code.
    const Case cases[] = {
        {"", L"Critical Movra Alert -- Office"},        {"en_US", L"Critical Movra Alert -- Office"},
        {"de_DE", L"Kritischer Movra-Alarm -- Office"}, {"fr", L"Alerte critique Movra -- Office"},
        {"ja_JP", L"Movra 重大アラート -- Office"},     {"zh_TW", L"Movra 严重警报 -- Office"},
        {"zh-Hant", L"Movra 嚴重警報 -- Office"},       {"ko", L"Movra 심각한 경고 -- Office"},
        {"xx_YY", L"Critical Movra Alert -- Office"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QSvcEmail> mail = mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoDisks, c.locale);
        ASSERT_TRUE(mail) << c.locale;
        EXPECT_EQ(mail->getSubject(), c.subject) << c.locale;
    }
    // The Korean host block is translated; the others keep the English one.
    std::unique_ptr<QSvcEmail> korean = mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoDisks, "ko_KR");
    // In the Korean mail only the host-name line is translated; the heading line stays English.
    EXPECT_THAT(korean->getMessageText(), HasSubstr(L"Message sent from:\r\r\n호스트 이름: localhost \r\r\n"));
    std::unique_ptr<QSvcEmail> german = mHistory->getAlertEmailForStatusAndLocale(ESAStatus::NoDisks, "de_DE");
    EXPECT_THAT(german->getMessageText(), HasSubstr(L"Message sent from:\r\r\nHost Name: localhost \r\r\n"));
}

TEST_F(AlertMailTest, OneTimeEventsAreWithdrawnOnce)
{
    Doc doc;
    doc.features = kTransactionalTier;
    Start(doc);
    // The transactional tier flag lets the SSD rule bit become pending next to the threshold bit.
    doc.status = ESAStatus::RedThresholdExceeded | kStatus3SSDRequired;
    Apply(doc);
    // Successive getStatusBit calls hand out the pending bits one per call, here the threshold bit
    // first.
    ASSERT_EQ(mHistory->getStatusBit(), ESAStatus::RedThresholdExceeded);
    ASSERT_EQ(mHistory->getStatusBit(), kStatus3SSDRequired);
    // Building mails withdraws nothing.
    EXPECT_TRUE(mHistory->getAlertEmailForStatusAndLocale(kStatus3SSDRequired, "en"));
    EXPECT_TRUE(mHistory->getAlertEmailForStatusAndLocale(kStatus3SSDRequired, "de"));
    EXPECT_TRUE(mHistory->GetPendingStatus() & kStatus3SSDRequired);

    // Withdrawing the event clears its pending bit; the sleep log stays empty because only the
    // single-redundancy withdrawal waits.
    mHistory->WithdrawOneTimeEvent(kStatus3SSDRequired);
    EXPECT_FALSE(mHistory->GetPendingStatus() & kStatus3SSDRequired);
    EXPECT_EQ(mHistory->GetLastSent(41), 0);
    // A condition is not an event: it stays.
    mHistory->WithdrawOneTimeEvent(ESAStatus::RedThresholdExceeded);
    EXPECT_TRUE(mHistory->GetPendingStatus() & ESAStatus::RedThresholdExceeded);
    EXPECT_TRUE(mSlept.empty());
}

// A device in dual redundancy with 4000 bytes protected falls back to single
// redundancy; its protected capacity has not moved yet.
class SingleRedundancyTest : public AlertMailTest {
protected:
    void SetUp() override
    {
        AlertMailTest::SetUp();
        // The first document is dual-capable with states 1 and 4000 bytes protected; the second
        // clears states, which makes the single-redundancy bit pending while the capacity is still
        // 4000.
        mDoc.features = kDualCapable;
        mDoc.states = 1;
        mDoc.protectedCapacity = 4000;
        Start(mDoc);
        mDoc.states = 0;
        Apply(mDoc);
        ASSERT_TRUE(mHistory->GetPendingStatus() & kStatusSDRUpdated);
    }
    Doc mDoc;
};

TEST_F(SingleRedundancyTest, TheWithdrawalWaitsAtMostThreeSeconds)
{

    TraceCapture trace(UTrace::kTraceSimple);
    mHistory->WithdrawOneTimeEvent(kStatusSDRUpdated);
    // Six sleeps of 500 ms add up to the three-second limit; the capacity never changes here, so
    // the wait runs out and a trace line reports the stale 4000.
    EXPECT_EQ(mSlept, std::vector<unsigned>(6, 500));
    EXPECT_TRUE(trace.Contains(
        "ESAAlertHistory::getAlertEmailForStatusAndLocale, the capacity is not up to date to SDR mode. 4000"));
    EXPECT_FALSE(mHistory->GetPendingStatus() & kStatusSDRUpdated);
}

TEST_F(SingleRedundancyTest, TheWithdrawalEndsOnceThePollBringsTheNewCapacity)
{

    // The poll applies documents while the withdrawal sleeps: it must not
    // find the history locked.
    mOnSleep = [&] {
        if (mSlept.size() == 2) {
            mDoc.protectedCapacity = 2000;
            Apply(mDoc);
        }
    };
    TraceCapture trace(UTrace::kTraceSimple);
    mHistory->WithdrawOneTimeEvent(kStatusSDRUpdated);
    EXPECT_EQ(mSlept.size(), 2u);
    EXPECT_FALSE(trace.Contains("not up to date to SDR mode"));
    EXPECT_FALSE(mHistory->GetPendingStatus() & kStatusSDRUpdated);
}

// --- Text tables and the mail record --------------------------------------------

// Every translation keeps the placeholders and the line ends of its English text.
TEST(AlertTextsTest, TranslationsKeepPlaceholdersAndLineEnds)
{
    // The 62 rows are checked below; the size assertion keeps the loop and this list in step.
    const AlertTextRow* rows[] = {
        &kAlertString_EmailSubject_Critical, &kAlertString_EmailSubject_Warning,
        &kAlertString_EmailSubject_Notification, &kUIString_Rebuild, &kUIString_ToSDR_Title,
        &kAlertString_EmailMessage_SharedMovraDescriptor, &kAlertString_EmailMessage_MovraDescriptor,
        &kAlertString_EmailMessageFormat_Critical, &kAlertString_EmailMessageFormat_Warning,
        &kAlertString_EmailMessageFormat_Informational, &kStatusString_IncompatibleMovraOnMovraShare,
        &kStatusString_BadDisk, &kStatusString_Bad_MSATA, &kStatusString_Bad_All,
        &kStatusString_VolumeUsageOverLimit, &kStatusString_VolumeUsageOverLimitAll,
        &kStatusString_RedThresholdExceeded, &kStatusString_NoRedundancy_DualDiskUpgrade, &kUIString_ConvertToSDR,
        &kUIString_RelayoutCompleted, &kUIString_3SSDRequired, &kAlertString_DP_DWOED, &kAlertString_DP_DWNED,
        &kStatusString_NoRedundancy, &kStatusString_RelayoutInProgress, &kStatusString_YellowThresholdExceeded,
        &kStatusString_IncompatibleDiskPack, &kStatusString_MismatchedDisks, &kStatusString_UnknownVersion,
        &kStatusString_TooManyMissingDisks, &kStatusString_NoDisks, &kStatusString_UnknownStatus,
        &kAlertString_Fan_Failure, &kAlertString_Fan_Missing, &kUIString_PTDDisabled,
        &kAlertString_Fan_Partial_Failure, &kAlertString_PowerSupply_Missing, &kHelpString_DriveRemoved,
        &kHelpString_DriveAdded, &kAlertString_TargetLoginFailed, &kUIString_MessageFrom, &kUIString_HostName,
        &kUIString_HostIp, &kUIString_Drive, &kUIString_AcceleratorCard, &kUIString_VenderId, &kUIString_ProductId,
        &kUIString_Serial, &kUIString_BadDisk, &kUIString_Health, &kUIString_Capacity, &kUIString_DriveType,
        &kUIString_DriveInterface, &kUIString_DriveType_HDD, &kUIString_DriveType_SSD, &kUIString_Unknown,
        &kUIString_DriveInterface_SATA, &kUIString_DriveInterface_SAS, &kUIString_DiskHealth_Good,
        &kUIString_DiskHealth_Healed, &kUIString_DiskHealth_Warning, &kUIString_DiskHealth_Failed,
    };
    ASSERT_EQ(std::size(rows), 62u);
    // Counts occurrences, including overlapping ones since the search restarts one character after
    // each match.
    auto count = [](const std::wstring& text, const wchar_t* what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (size_t r = 0; r < std::size(rows); ++r) {
        // Index 0 is English; every other language must have a text with as many of each mark as
        // the English one.
        const std::wstring english = (*rows[r])[0];
        for (size_t language = 1; language < kEmailLanguageCount; ++language) {
            const std::wstring text = (*rows[r])[language];
            SCOPED_TRACE("row " + std::to_string(r + 1) + ", language " + std::to_string(language));
            EXPECT_FALSE(text.empty());
            // LF is counted on its own as well as in CR LF, so a translation cannot swap one
            // line-end style for the other.
            for (const wchar_t* mark : {L"@1", L"@2", L"@3", L"\r\n", L"\n", L"%"})
                EXPECT_EQ(count(text, mark), count(english, mark)) << toNarrowString(mark);
        }
    }
    // The web addresses are in every language.
    for (size_t language = 0; language < kEmailLanguageCount; ++language) {
        EXPECT_THAT(kStatusString_MismatchedDisks[language], HasSubstr(kMovraSupportWebAddress));
        EXPECT_THAT(kStatusString_UnknownStatus[language], HasSubstr(kMovraSupportWebAddress));
        EXPECT_THAT(kStatusString_IncompatibleDiskPack[language], HasSubstr(kMovraMigrationWebAddress));
    }
}

TEST(AlertTextsTest, PlaceholdersAreFilledFromTheTextOnly)
{
    // Only the first @1 becomes %ls; a text without @1 comes back unchanged.
    EXPECT_EQ(Replace_At1_By_PercentS(L"Host Name: @1 \r\n"), L"Host Name: %ls \r\n");
    EXPECT_EQ(Replace_At1_By_PercentS(L"@1 and @1"), L"%ls and @1");
    EXPECT_EQ(Replace_At1_By_PercentS(L"none"), L"none");
    // A value holding a placeholder stays as it is; so does a second one.
    EXPECT_EQ(FillPlaceholders(L"@1/@2/@3/@1", {{L"@1", L"@2"}, {L"@2", L"%s"}, {L"@3", L"@1"}}), L"@2/%s/@1/@1");
    EXPECT_EQ(FillPlaceholders(L"@3 before @1", {{L"@1", L"one"}, {L"@3", L"three"}}), L"three before one");
}

TEST(QSvcEmailTest, MessageLinesEndInCarriageReturnAndLineFeed)
{
    QSvcEmail mail;
    // Each LF gets a CR put in front of it even when one is already there, so "\r\n" turns into
    // "\r\r\n".
    mail.setMessageText(L"a\nb\r\nc");
    EXPECT_EQ(mail.getMessageText(), L"a\r\nb\r\r\nc");
    mail.setSubject(L"S");
    mail.setAttachment(L"/tmp/x");
    mail.setSeverity(2);
    // The copy must carry all four fields: subject, text, attachment path and severity.
    QSvcEmail copy(mail);
    EXPECT_EQ(copy.getSubject(), L"S");
    EXPECT_EQ(copy.getMessageText(), L"a\r\nb\r\r\nc");
    EXPECT_EQ(copy.getAttachment(), L"/tmp/x");
    EXPECT_EQ(copy.getSeverity(), 2u);
}

}  // namespace
