// The iSCSI initiator control against a fake initiator tool: the argument
// vectors the tool gets (one argument per word of each line, the words that
// end every line included), the answers read from its output, the session
// list and its ids, CHAP set-up without the secret in any argument (the
// tool's included), trace or file, the transfer-size settings, and nothing run without the runtime or
// the tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/IScsiControl.h"
#include "TransportManager/dll/manager/NetBroadcastThread.h"
#include "initiator_support.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"

namespace initiatortest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using IScsiControlTest = InitiatorTest;

// The cases put the accepted MaxBurstLength between 262144 and 1048576 inclusive. A leading blank,
// a non-digit, a value out of range or one too large to hold all fall back to 1048576.
TEST_F(IScsiControlTest, TransferSizesComeFromTheSettingsWithinTheirLimits)
{
    struct Case {
        const wchar_t* text;  // null: no setting
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, 1048576},   {L"2000000", 1048576}, {L" 300000", 1048576}, {L"300000", 300000},
        {L"262143", 1048576}, {L"262144", 262144},   {L"1048576", 1048576}, {L"x300000", 1048576},
        {L"99999999999999999999999", 1048576},
    };
    // A fresh control is built after each change of the setting.
    for (const Case& c : cases) {
        if (c.text)
            TMPrefs::SetPref(L"MaxBurstLength", c.text);
        else
            TMPrefs::RemovePrefValue(L"MaxBurstLength");
        auto control = MakeControl();
        // The case's text is streamed so a failure names its input.
        EXPECT_EQ(control->MaxBurstLength, c.expected) << (c.text ? toNarrowString(c.text) : "none");
        EXPECT_EQ(control->FirstBurstLength, 1048576u);
        EXPECT_EQ(control->MaxRecvDataSegmentLength, 1048576u);
    }

    // The sizes go into the set-up line.
    Install();
    // Both values are in range, so the add line carries 524288 and 300000, while the segment
    // length keeps 1048576.
    TMPrefs::SetPref(L"MaxBurstLength", L"300000");
    TMPrefs::SetPref(L"FirstBurstLength", L"524288");
    auto control = MakeControl();
    uint32_t session = 0;
    // Starting at 7 shows that a successful login writes 0 into the connection id.
    uint32_t connection = 7;
    EXPECT_EQ(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "", "", session, connection).GetCode(), 0u);
    // With no answers scripted, the set-up listing is empty, so no status query runs before the
    // add and the login.
    EXPECT_THAT(Calls(), ElementsAre(SetupListing(), AddLine("10.0.0.1", kTarget, 524288, 300000),
                                     LoginLine("10.0.0.1", kTarget)));
    // The first session id is -2 read as a signed int, stored as 0xFFFFFFFE.
    EXPECT_EQ(static_cast<int>(session), -2);
    EXPECT_EQ(connection, 0u);
}

TEST_F(IScsiControlTest, ATargetSetUpForAnotherAddressIsRemovedThereAndSetUpAgain)
{
    Install();
    // 10.0.0.12 is not 10.0.0.1; a listed target whose name only begins
    // with ours is another target.
    Answer("listTargetsSetup", kTarget + " iSCSI 10.0.0.12:3260\n" + kTarget + "0 iSCSI 10.0.0.1:3260\n");
    auto control = MakeControl();
    uint32_t session = 0;
    uint32_t connection = 0;
    EXPECT_TRUE(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "", "", session, connection).IsSuccess());
    EXPECT_THAT(Calls(), ElementsAre(SetupListing(), RemoveLine("10.0.0.12:3260", kTarget),
                                     AddLine("10.0.0.1", kTarget), LoginLine("10.0.0.1", kTarget)));
    EXPECT_TRUE(mTrace.Contains("IScsiControl::isTargetAdded - Removing target with different address"));
    EXPECT_TRUE(mTrace.Contains("IScsiControl::isTargetAdded - Target not found"));
    EXPECT_TRUE(mTrace.Contains("IScsiControl::addTargets(10.0.0.1, " + kTarget + ", username, password)"));
    // Removing a target set up at another address is not followed by a pause, unlike the re-add in
    // the next test.
    EXPECT_THAT(Sleeps(), IsEmpty());
}

TEST_F(IScsiControlTest, ATargetSetUpHereIsLeftAsItIsUnlessTheInitiatorLostIt)
{
    struct Case {
        const char* name;
        std::string output;
        std::string errors;
        bool reAdded;
    };
    const Case cases[] = {
        {"not available", "", "Target not available\n", true},
        {"logged out", kTarget + " iSCSI 10.0.0.1:3260 false\n", "", false},
        {"logged in", kTarget + " iSCSI 10.0.0.1:3260 true\n", "", false},
        {"no answer", "", "", false},
    };
    Install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer files, counts and calls are wiped per case, so each case's calls start from
        // an empty log.
        ClearFake();
        Answer("listTargetsSetup", kTarget + " iSCSI 10.0.0.1:3260\n");
        Answer("listTargetsStatus", c.output, c.errors);
        auto control = MakeControl();
        // mSleeps is shared by every control this fixture makes and keeps growing across cases, so
        // only the sleeps after this point belong to the case.
        const size_t sleepsBefore = Sleeps().size();
        uint32_t session = 0;
        uint32_t connection = 0;
        EXPECT_TRUE(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "", "", session, connection).IsSuccess());
        const std::vector<unsigned> sleeps = Sleeps();
        if (c.reAdded) {
            EXPECT_THAT(Calls(), ElementsAre(SetupListing(), StatusLine("10.0.0.1", kTarget),
                                             RemoveLine("10.0.0.1", kTarget), AddLine("10.0.0.1", kTarget),
                                             LoginLine("10.0.0.1", kTarget)));
            // Only the "Target not available" error leads to removal, a 1000 ms pause and a fresh
            // add.
            EXPECT_THAT(std::vector<unsigned>(sleeps.begin() + sleepsBefore, sleeps.end()), ElementsAre(1000u));
        } else {
            EXPECT_THAT(Calls(), ElementsAre(SetupListing(), StatusLine("10.0.0.1", kTarget),
                                             LoginLine("10.0.0.1", kTarget)));
            EXPECT_EQ(sleeps.size(), sleepsBefore);
        }
    }
}

TEST_F(IScsiControlTest, AFailedLoginRemovesTheTargetAndKeepsNoSession)
{
    struct Case {
        std::string errors;
        bool killed;
        uint32_t code;
    };
    // Authentication failure maps to code 6; any other failure, a killed run included, maps to
    // code 1.
    const Case cases[] = {
        {"iSCSI Login failure: authentication\n", false, 6},
        {"SEVERE: could not reach the portal\n", false, 1},
        // A run that never ended by itself said nothing: no login either.
        {"", true, 1},
    };
    Install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        ClearFake();
        Answer("loginTargets", "", c.errors);
        // The tool prints the empty answer and then kills itself, so the run ends by signal with
        // no status of its own.
        if (c.killed)
            KillOn("loginTargets");
        auto control = MakeControl();
        uint32_t session = 0;
        uint32_t connection = 0;
        EXPECT_EQ(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "", "", session, connection).GetCode(),
                  c.code);
        // Even after a failed login, the target that was just added is removed.
        EXPECT_THAT(Calls(), ElementsAre(SetupListing(), AddLine("10.0.0.1", kTarget), LoginLine("10.0.0.1", kTarget),
                                         RemoveLine("10.0.0.1", kTarget)));
        // The trace file holds the tool's words without their line feed.
        EXPECT_TRUE(mTrace.Contains("IScsiControl::loginTargets - stderr = " + c.errors.substr(0, c.errors.find('\n'))));
        EXPECT_THAT(control->GetSessions(), IsEmpty());
    }
}

TEST_F(IScsiControlTest, SessionsTakeIdsFromMinusTwoDownward)
{
    Install();
    auto control = MakeControl();
    uint32_t first = 0;
    uint32_t second = 0;
    // 9 shows the first login resets the connection id to 0.
    uint32_t connection = 9;
    ASSERT_TRUE(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "", "", first, connection).IsSuccess());
    EXPECT_EQ(connection, 0u);
    ASSERT_TRUE(control->LoginTarget(NetworkAddress(2), 3260, kOtherTarget, "", "", second, connection).IsSuccess());
    EXPECT_EQ(static_cast<int>(first), -2);
    EXPECT_EQ(static_cast<int>(second), -3);
    const std::vector<IScsiControl::iSession> sessions = control->GetSessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].mTargetName, kTarget);
    EXPECT_EQ(sessions[0].mAddress, NetworkAddress(1));
    EXPECT_EQ(sessions[1].mTargetName, kOtherTarget);
    EXPECT_EQ(sessions[1].mAddress, NetworkAddress(2));

    int found = 0;
    // Found is 1 for an id the control holds.
    EXPECT_TRUE(control->QuerySessionStatus(first, found));
    EXPECT_EQ(found, 1);
    // The call still returns true for an id never handed out (-4) and sets found to 0, so the
    // return value does not tell whether the session was found.
    EXPECT_TRUE(control->QuerySessionStatus(static_cast<uint32_t>(-4), found));
    EXPECT_EQ(found, 0);

    // A session we hold is answered from the list.
    const size_t runs = Calls().size();
    int status = 0;
    uint32_t id = 0;
    EXPECT_TRUE(control->QuerySessionStatusByTargetName(kOtherTarget, status, id));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(static_cast<int>(id), -3);
    EXPECT_EQ(Calls().size(), runs);
}

TEST_F(IScsiControlTest, WhatCouldChangeALineIsRefusedBeforeAnythingRuns)
{
    Install();
    auto control = MakeControl();
    struct Case {
        std::string target;
        std::string user;
        std::string secret;
    };
    // Refused: a blank, a semicolon, a leading dash, a line feed, a two-digit year, an eui with 15
    // hex digits, an empty name, a name of 224 characters (the 22-character prefix plus 202), and
    // a user or secret holding a comma, LF or CR.
    const Case cases[] = {
        {"iqn.2004-08.com.movra:a b", "", ""},
        {"iqn.2004-08.com.movra:a;reboot", "", ""},
        {"-rf", "", ""},
        {"iqn.2004-08.com.movra:a\n", "", ""},
        {"iqn.04-08.com.movra:a", "", ""},
        {"eui.02004567A425678", "", ""},
        {"", "", ""},
        {std::string("iqn.2004-08.com.movra:") + std::string(202, 'a'), "", ""},
        {kTarget, "lun0", "s3c,ret"},
        {kTarget, "lun0", "s3cret\n"},
        {kTarget, "lun0", "s3c\rret"},
        {kTarget, "lun,0", "s3cret"},
        {kTarget, "lun0\n", "s3cret"},
    };
    for (const Case& c : cases) {
        uint32_t session = 0;
        uint32_t connection = 0;
        EXPECT_EQ(control->LoginTarget(NetworkAddress(1), 3260, c.target, c.user, c.secret, session, connection)
                      .GetCode(),
                  2u)
            << c.target << " " << c.user;
        // Status starts at 7 to show that a refused name still resets it to 0.
        if (c.target != kTarget) {
            int status = 7;
            EXPECT_FALSE(control->QuerySessionStatusByTargetName(c.target, status, session));
            EXPECT_EQ(status, 0);
        }
    }
    // Every refusal happens before any tool call.
    EXPECT_THAT(Calls(), IsEmpty());

    // The names that do pass.
    for (const std::string& name : {std::string("iqn.2004-08.com.movra:a.B-1"), std::string("eui.02004567A425678D"),
                                    std::string("naa.52004567BA64678D"), std::string("naa.") + std::string(32, 'f'),
                                    std::string("iqn.2004-08.com.movra:") + std::string(201, 'a')})
        EXPECT_TRUE(IsIScsiName(name)) << name;
}

TEST_F(IScsiControlTest, TheSessionStatusOfATargetComesFromTheToolWhenNotInTheList)
{
    Install();
    struct Case {
        std::string output;
        bool loggedIn;
    };
    // A line counts only with exactly four whitespace-split tokens, the same target name and
    // "true" last. Leading blanks, a tab, doubled spaces and CRLF are tolerated.
    const Case cases[] = {
        {kTarget + " iSCSI 10.0.0.7:3260 true extra\n", false},  // five tokens
        {kTarget + " iSCSI 10.0.0.7:3260 false\n", false},
        {"", false},
        {kTarget + "9 iSCSI 10.0.0.7:3260 true\n", false},  // another target
        {"  " + kTarget + "\tiSCSI 10.0.0.7:3260  true\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ClearFake();
        Answer("listTargetsStatus", c.output);
        auto control = MakeControl();
        int status = 7;
        uint32_t id = 0;
        EXPECT_EQ(control->QuerySessionStatusByTargetName(kTarget, status, id), c.loggedIn);
        EXPECT_EQ(status, c.loggedIn ? 1 : 0);
        // A query by name lists that target alone, with no address.
        EXPECT_THAT(Calls(), ElementsAre(TargetStatusLine(kTarget)));
        if (!c.loggedIn) {
            EXPECT_THAT(control->GetSessions(), IsEmpty());
            continue;
        }
        // Logged in outside the service: it joins the list with the
        // portal's address and a new id, and the next query runs nothing.
        EXPECT_EQ(static_cast<int>(id), -2);
        const std::vector<IScsiControl::iSession> sessions = control->GetSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].mAddress, NetworkAddress(7));
        status = 0;
        id = 0;
        EXPECT_TRUE(control->QuerySessionStatusByTargetName(kTarget, status, id));
        EXPECT_EQ(static_cast<int>(id), -2);
        // The second query is answered from the list; the call count stays at the first listing.
        EXPECT_EQ(Calls().size(), 1u);
    }
}

TEST_F(IScsiControlTest, LogoutByIdLogsOutAndRemovesTheTarget)
{
    Install();
    auto control = MakeControl();
    // An id that was never ours: nothing runs.
    EXPECT_FALSE(control->Logout(static_cast<uint32_t>(-2)));
    EXPECT_FALSE(control->Logout(12345u, true));
    EXPECT_THAT(Calls(), IsEmpty());

    Answer("listTargetsStatus", kTarget + " iSCSI 10.0.0.7:3260 true\n");
    int status = 0;
    uint32_t id = 0;
    ASSERT_TRUE(control->QuerySessionStatusByTargetName(kTarget, status, id));
    ClearFake();
    EXPECT_TRUE(control->Logout(id, false));
    // Logout and removal both use the portal's address without its port.
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine("10.0.0.7", kTarget), RemoveLine("10.0.0.7", kTarget)));
    EXPECT_THAT(control->GetSessions(), IsEmpty());
    // The session is gone, so the same id is refused.
    EXPECT_FALSE(control->Logout(id));

    // A failed logout still takes the session out of the list.
    Answer("listTargetsStatus", kTarget + " iSCSI 10.0.0.7:3260 true\n");
    ASSERT_TRUE(control->QuerySessionStatusByTargetName(kTarget, status, id));
    // Ids are not reused: the next session takes -3 although -2 was freed.
    EXPECT_EQ(static_cast<int>(id), -3);
    // The logout exits with 1, so Logout is false, yet the session still leaves the list.
    Answer("logoutTargets", "", "logout failed\n", 1);
    EXPECT_FALSE(control->Logout(id));
    EXPECT_TRUE(mTrace.Contains("IScsiControl::logoutTargets - stderr = logout failed"));
    EXPECT_THAT(control->GetSessions(), IsEmpty());
}

TEST_F(IScsiControlTest, ALUNLogoutGoesByTargetOrToTheDirectAttachedSessions)
{
    Install();
    auto control = MakeControl();
    uint32_t session = 0;
    uint32_t connection = 0;
    ASSERT_TRUE(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "", "", session, connection).IsSuccess());
    ClearFake();

    // Not the initiator's: the direct-attached sessions answer, nothing runs.
    SetDirectAttachedAnswer(false);
    // An iodevice path is handed to the direct-attached hook, whose answer is returned unchanged.
    EXPECT_FALSE(control->Logout("iodevice/disk2", kTarget, true));
    SetDirectAttachedAnswer(true);
    EXPECT_TRUE(control->Logout("iodevice/disk2", kTarget, true));
    // Too short to name a target, and a target we hold no session of.
    EXPECT_FALSE(control->Logout("atto/disk2", "iqn", true));
    EXPECT_FALSE(control->Logout("atto/disk2", "xyz.2004-08.com.movra:dx0000000400009", true));
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_THAT(DirectAttachedLogouts(), ElementsAre(L"iodevice/disk2", L"iodevice/disk2"));

    // The first session whose target holds the text without its first three
    // characters; the direct-attached sessions learn its address.
    EXPECT_TRUE(control->Logout("atto/disk2", "xyz.2004-08.com.movra:dx0000000400001", true));
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine("10.0.0.1", kTarget), RemoveLine("10.0.0.1", kTarget)));
    EXPECT_THAT(DirectAttachedLogouts(), ElementsAre(L"iodevice/disk2", L"iodevice/disk2", L"10.0.0.1"));
    EXPECT_THAT(control->GetSessions(), IsEmpty());
}

TEST_F(IScsiControlTest, LoginByAddressUsesTheOneTargetOfferedThere)
{
    Install();
    Answer("discoverTargets", kTarget + "\n" + kOtherTarget + "\n", "discovery done\n");
    auto control = MakeControl();
    // With two targets offered, the name returned is the first line's.
    EXPECT_EQ(control->GetTargetName("10.0.0.1"), kTarget);
    EXPECT_TRUE(mTrace.Contains("IScsiControl::discoverTargets - stderr = discovery done"));
    ClearFake();
    Answer("discoverTargets", kTarget + "\n");

    uint32_t session = 0;
    uint32_t connection = 0;
    EXPECT_TRUE(control->Login("10.0.0.1", session, connection));
    const std::string discover = "[discoverTargets][-verbose][-address][10.0.0.1]" + kSuffix1;
    // A login by address discovers, asks that target's status, then takes the usual set-up path.
    EXPECT_THAT(Calls(), ElementsAre(discover, TargetStatusLine(kTarget), SetupListing(),
                                     AddLine("10.0.0.1", kTarget), LoginLine("10.0.0.1", kTarget)));
    EXPECT_EQ(static_cast<int>(session), -2);
    // Logged in already: nothing more than the discovery.
    EXPECT_TRUE(control->Login("10.0.0.1", session, connection));
    // The second login finds the session already held and adds only a discovery, the sixth call.
    EXPECT_EQ(Calls().size(), 6u);
    EXPECT_EQ(Calls().back(), discover);

    // Nothing offered, or no address: false.
    ClearFake();
    Answer("discoverTargets", "");
    EXPECT_FALSE(control->Login("10.0.0.1", session, connection));
    // An address with extra text and a host name are refused without running anything; only the
    // discovery at 696 is logged.
    EXPECT_EQ(control->GetTargetName("10.0.0.1 -x"), "");
    EXPECT_EQ(control->GetTargetName("host.example"), "");
    EXPECT_EQ(Calls().size(), 1u);
}

// The status listing of every target, for the refresh and the start-up
// clean-up.
std::string AllTargets()
{
    return "iqn.2004-08.com.movra:dx1.lun0 iSCSI 10.0.0.1:3260 false\n"
           "iqn.2004-08.com.movra:dx1.lun1 iSCSI 10.0.0.1:3260 true\n"
           "iqn.2004-08.com.movradata:dx2.lun0 iSCSI 10.0.0.2:3260 false\n"
           "iqn.2001-04.com.other:disk1 iSCSI 10.0.0.3:3260 false\n"
           "iqn.2004-08.com.movra:dx3.lun0 iSCSI 10.0.0.4:3260 false extra\n"
           "-all iSCSI 10.0.0.5:3260 false\n"
           "iqn.2004-08.com.movra:dx4.lun0 iSCSI -x false\n";
}

TEST_F(IScsiControlTest, StaleTargetsOfTheMakersUnitsAreRemovedAtStart)
{
    Install();
    Answer("listTargetsStatus", AllTargets());
    auto control = MakeControl();
    control->ClearStaleInitiatorEntries();
    // Only logged-out, well-formed lines whose names begin with the maker's prefix are removed;
    // that prefix catches the second name, but not the logged-in lun1, the other maker or the
    // malformed lines.
    EXPECT_THAT(Calls(), ElementsAre(AllStatusLine(), RemoveLine("10.0.0.1:3260", "iqn.2004-08.com.movra:dx1.lun0"),
                                     RemoveLine("10.0.0.2:3260", "iqn.2004-08.com.movradata:dx2.lun0")));
}

TEST_F(IScsiControlTest, RefreshRemovesTargetsNoLongerLoggedInAndDropsTheirSessions)
{
    Install();
    auto control = MakeControl();
    Answer("listTargetsStatus", "iqn.2004-08.com.movra:dx1.lun0 iSCSI 10.0.0.1:3260 true\n");
    int status = 0;
    uint32_t id = 0;
    ASSERT_TRUE(control->QuerySessionStatusByTargetName("iqn.2004-08.com.movra:dx1.lun0", status, id));
    ClearFake();
    Answer("listTargetsStatus", AllTargets());

    // The session for dx1.lun0 is dropped because the listing now shows it logged out, though it
    // was logged in when queried.
    EXPECT_EQ(control->RefreshSessionStatus(L"iqn.2004-08.com.movra:dx1").GetCode(), 0u);
    EXPECT_THAT(Calls(), ElementsAre(AllStatusLine(), RemoveLine("10.0.0.1:3260", "iqn.2004-08.com.movra:dx1.lun0")));
    EXPECT_THAT(control->GetSessions(), IsEmpty());

    // Every target when the prefix is empty, but never a line that is not
    // a target and a portal.
    ClearFake();
    Answer("listTargetsStatus", AllTargets());
    EXPECT_EQ(control->RefreshSessionStatus(L"").GetCode(), 0u);
    // An empty prefix removes the other maker's logged-out target too; lun1 and the malformed
    // lines still stay.
    EXPECT_THAT(Calls(), ElementsAre(AllStatusLine(), RemoveLine("10.0.0.1:3260", "iqn.2004-08.com.movra:dx1.lun0"),
                                     RemoveLine("10.0.0.2:3260", "iqn.2004-08.com.movradata:dx2.lun0"),
                                     RemoveLine("10.0.0.3:3260", "iqn.2001-04.com.other:disk1")));
}

TEST_F(IScsiControlTest, TheInitiatorNameIsReadOnceAndCut)
{
    Install();
    Answer("getInitiatorName", "Reading...\n");
    auto control = MakeControl();
    char name[256] = "junk";
    // An answer without a name: true with an empty name, asked again later.
    EXPECT_TRUE(control->GetInitiatorName(name, sizeof name));
    EXPECT_STREQ(name, "");
    Answer("getInitiatorName", "iqn.2004-01.host.test:tester\n");
    EXPECT_TRUE(control->GetInitiatorName(name, sizeof name));
    EXPECT_STREQ(name, "iqn.2004-01.host.test:tester");
    char shortName[9];
    // The name is cut to the buffer: 9 bytes hold 8 characters ("iqn.2004") and the terminator,
    // with no new tool call.
    EXPECT_TRUE(control->GetInitiatorName(shortName, sizeof shortName));
    EXPECT_STREQ(shortName, "iqn.2004");
    // A null buffer or a zero size gives false.
    EXPECT_FALSE(control->GetInitiatorName(nullptr, 10));
    EXPECT_FALSE(control->GetInitiatorName(name, 0));
    const std::string line = "[getInitiatorName]" + kSuffix4;
    // Two runs only: the empty answer and the first real name; the cut copy came from the kept
    // name.
    EXPECT_THAT(Calls(), ElementsAre(line, line));
}

TEST_F(IScsiControlTest, TheToolIsFoundInEitherPlace)
{
    // With libexec false the tool sits only under /usr/sbin and is still found.
    Install(ToolSetup{true, 0, true, false});
    Answer("getInitiatorName", "iqn.2004-01.host.test:tester\n");
    auto control = MakeControl();
    char name[256];
    EXPECT_TRUE(control->GetInitiatorName(name, sizeof name));
    EXPECT_STREQ(name, "iqn.2004-01.host.test:tester");
}

TEST_F(IScsiControlTest, WithoutTheRuntimeOrTheToolNothingRuns)
{
    struct Case {
        const char* name;
        ToolSetup setup;
        bool javaMissing;
    };
    const Case cases[] = {
        {"no runtime", ToolSetup{false, 0, true, true}, true},
        {"runtime fails", ToolSetup{true, 1, true, true}, true},
        {"no tool", ToolSetup{true, 0, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Host answers are remembered, so they are forgotten and /usr is removed to stop the
        // previous case's scripts deciding this one.
        Utils::ResetRememberedHostValuesForTests();
        std::filesystem::remove_all(mRoot.Path("/usr"));
        ClearFake();
        Install(c.setup);
        const size_t traced = mTrace.Count("IScsiControl::IsJavaInstalled - Java is NOT installed");
        auto control = MakeControl();
        uint32_t session = 0;
        uint32_t connection = 0;
        // Two rounds show the missing runtime or tool stays remembered and is traced once.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "lun0", "s3cret", session, connection)
                          .GetCode(),
                      1u);
            char name[256];
            EXPECT_FALSE(control->GetInitiatorName(name, sizeof name));
            int status = 0;
            EXPECT_FALSE(control->QuerySessionStatusByTargetName(kTarget, status, session));
            // The session list needs only the runtime.
            EXPECT_EQ(control->QuerySessionStatus(session, status), !c.javaMissing);
            EXPECT_EQ(status, 0);
            EXPECT_FALSE(control->Logout(session));
            EXPECT_FALSE(control->Logout("atto/disk2", kTarget, false));
            // The iodevice logout reaches the direct-attached hook only with the runtime, once per
            // round, hence 2.
            EXPECT_EQ(control->Logout("iodevice/disk2", kTarget, false), !c.javaMissing);
            EXPECT_EQ(control->RefreshSessionStatus(L"").GetCode(), 1u);
            control->ClearStaleInitiatorEntries();
            EXPECT_FALSE(control->Login("10.0.0.1", session, connection));
            EXPECT_EQ(control->GetTargetName("10.0.0.1"), "");
        }
        EXPECT_THAT(Calls(), IsEmpty());
        EXPECT_THAT(ShellCalls(), IsEmpty());
        // The direct-attached sessions are asked only with the runtime there.
        EXPECT_EQ(DirectAttachedLogouts().size(), c.javaMissing ? 0u : 2u);
        // Said once, for the life of the object.
        EXPECT_EQ(mTrace.Count("IScsiControl::IsJavaInstalled - Java is NOT installed") - traced,
                  c.javaMissing ? 1u : 0u);
    }
}

TEST_F(IScsiControlTest, ChapSecretsReachTheToolOnlyThroughStandardInput)
{
    Install();
    // Quotes, a backslash, a substitution and a trailing blank all arrive
    // unchanged.
    const std::string secret = "s3c\"r$(id)\\t' ";
    auto control = MakeControl();
    uint32_t session = 0;
    uint32_t connection = 0;
    EXPECT_TRUE(control->LoginTarget(NetworkAddress(1), 3260, kTarget, "lun0", secret, session, connection)
                    .IsSuccess());

    const std::vector<std::string> shell = ShellCalls();
    ASSERT_EQ(shell.size(), 1u);
    // The first bracketed word of bash's line is the script's path.
    const std::string scriptPath = shell[0].substr(1, shell[0].find(']') - 1);
    EXPECT_EQ(shell[0], "[" + scriptPath + "][10.0.0.1][" + kTarget + "]" + kSuffix2);
    EXPECT_EQ(scriptPath.rfind(mRoot.Path("/tmp/"), 0), 0u) << scriptPath;
    // The script is named "qvs", 8 letters or digits, then 10 digits, and its mode as bash got it
    // is 600.
    EXPECT_THAT(std::filesystem::path(scriptPath).filename().string(), ::testing::MatchesRegex("qvs[A-Za-z0-9]{8}[0-9]{10}"));
    EXPECT_EQ(ScriptMode(), "600\n");
    // The script prompts, reads one raw line and pipes it to the tool with "-security -"; the
    // address and target arrive as $1 and $2.
    EXPECT_EQ(Script(), "#!/bin/bash\n"
                        "sleep 1\n"
                        "echo -n \"Password: \"\n"
                        "IFS= read -r share\n"
                        "printf '%s\\n' \"$share\" | "
                        "'" + ToolFile() + "' addTargets -session FirstBurstLength=1048576,MaxBurstLength=1048576"
                        " -connection MaxRecvDataSegmentLength=1048576 -security - -address \"$1\" \"$2\"\n");

    // The tool reads its CHAP settings from its standard input: its argument
    // vector, which every user can read in /proc, holds no secret.
    EXPECT_THAT(Calls(), ElementsAre(SetupListing(),
                                     "[addTargets][-session][FirstBurstLength=1048576,MaxBurstLength=1048576]"
                                     "[-connection][MaxRecvDataSegmentLength=1048576][-security][-]"
                                     "[-address][10.0.0.1][" + kTarget + "]",
                                     LoginLine("10.0.0.1", kTarget)));
    // The control answers the prompt with the whole CHAP line, which reaches the tool's stdin
    // unchanged, trailing blank included.
    EXPECT_EQ(Security(), "CHAP,TargetUserName=lun0,TargetSecret=" + secret + "\n");
    EXPECT_EQ(static_cast<int>(session), -2);

    // Nothing of ours keeps the secret: no argument, trace, log line or file.
    EXPECT_EQ(shell[0].find(secret), std::string::npos);
    for (const std::string& call : Calls())
        EXPECT_EQ(call.find("s3c\"r"), std::string::npos) << call;
    EXPECT_FALSE(mTrace.Contains("s3c\"r"));
    EXPECT_TRUE(mTrace.Contains("IScsiControl::addTargets(10.0.0.1, " + kTarget + ", username, password)"));
    for (const std::string& line : SystemLog())
        EXPECT_EQ(line.find("s3c\"r"), std::string::npos) << line;
    // The temporary script is gone once the login returns.
    EXPECT_THAT(TemporaryFiles(), IsEmpty());
}

TEST_F(IScsiControlTest, TheStartAndTheAnnouncerReachTheProcesssControl)
{
    Install();
    Answer("getInitiatorName", "iqn.2004-01.host.test:tester\n");
    Answer("listTargetsStatus", AllTargets());
    auto control = MakeControl();
    // Default collaborators reach the control only through this instance, so it is set before they
    // are built.
    IScsiControl* previous = IScsiControl::SetInstance(control.get());
    EXPECT_EQ(IScsiControl::Instance(), control.get());

    std::string name;
    EXPECT_TRUE(NetBroadcastThread::DefaultCollaborators().initiatorName(name));
    EXPECT_EQ(name, "iqn.2004-01.host.test:tester");

    const ESATransportManager::Collaborators manager = ESATransportManager::DefaultCollaborators();
    ASSERT_TRUE(manager.hooks.clearStaleInitiatorEntries);
    manager.hooks.clearStaleInitiatorEntries();
    // The devices reach the same control through the service's context.
    ASSERT_TRUE(manager.hooks.iScsiControl);
    EXPECT_EQ(manager.hooks.iScsiControl(), control.get());
    EXPECT_THAT(Calls(), ElementsAre("[getInitiatorName]" + kSuffix4, AllStatusLine(),
                                     RemoveLine("10.0.0.1:3260", "iqn.2004-08.com.movra:dx1.lun0"),
                                     RemoveLine("10.0.0.2:3260", "iqn.2004-08.com.movradata:dx2.lun0")));

    // The previous instance is restored before the control is destroyed, so the global is not left
    // pointing at a freed object.
    IScsiControl::SetInstance(previous);
    control.reset();
}

}  // namespace
}  // namespace initiatortest
