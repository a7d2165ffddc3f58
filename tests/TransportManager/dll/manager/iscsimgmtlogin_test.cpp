// The management-target login of a discovered SAN unit, against a fake
// initiator tool: call-backs within 90 s are ignored, a connected device is
// left alone, an existing session is logged out first, the first address and
// then the second are tried with the user "management" and the secret of the
// settings, and the portal that worked is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/manager/IScsiMgmtLoginThread.h"
#include "initiator_support.h"
#include "shared/StringConversions.h"

namespace initiatortest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

_DiscoveryServerInfo Record(const std::string& name)
{
    _DiscoveryServerInfo info{};
    std::memcpy(info.signature, "TWXDPROP", 8);
    std::memcpy(info.name, name.data(), name.size());
    // As the call-back listener leaves them: addresses in network byte
    // order, ports in host order.
    info.address1.mAddress = NetworkAddress(1);
    info.address1.mPort = 3260;
    info.address2.mAddress = NetworkAddress(2);
    info.address2.mPort = 3261;
    return info;
}

// Each test has a unit of its own: the times of the call-backs are kept for
// the life of the process.
std::string Name(int unit)
{
    return "iqn.2004-08.com.movra:san.dx00000004000" + std::to_string(10 + unit) + ".management";
}

class MgmtLoginTest : public InitiatorTest {
protected:
    MgmtLoginTest()
    {
        Install();
        mControl = MakeControl();
    }

    // A login object whose clock, registry and portal memory are the test's.
    std::unique_ptr<IScsiMgmtLoginThread> Thread(_DiscoveryServerInfo* info)
    {
        IScsiMgmtLoginThread::Collaborators collaborators;
        collaborators.control = mControl.get();
        collaborators.clock = [this] { return mNow.load(); };
        collaborators.isDeviceConnected = [this](const std::wstring& id) {
            std::lock_guard<std::mutex> hold(mLock);
            mLookedUp.push_back(id);
            return mConnected.count(id) > 0;
        };
        collaborators.addTargetPortal = [this](const std::wstring& target, const _NetAddress& portal) {
            std::lock_guard<std::mutex> hold(mLock);
            mPortals.push_back({target, portal.mAddress, portal.mPort});
        };
        return std::make_unique<IScsiMgmtLoginThread>(info, collaborators);
    }

    // Without a secret no set-up script runs, which keeps the tests short.
    void WithoutSecret() { TMPrefs::SetPref(IScsiMgmtLoginThread::kManagementSecretSetting, L""); }

    struct Portal {
        std::wstring target;
        uint32_t address;
        uint16_t port;
        bool operator==(const Portal&) const = default;
    };

    std::unique_ptr<IScsiControl> mControl;
    std::atomic<time_t> mNow{1000};
    std::mutex mLock;
    std::set<std::wstring> mConnected;
    std::vector<std::wstring> mLookedUp;
    std::vector<Portal> mPortals;
};

TEST_F(MgmtLoginTest, ACallBackWithinNinetySecondsIsIgnored)
{
    WithoutSecret();
    const std::string name = Name(1);
    _DiscoveryServerInfo info = Record(name);
    Thread(&info)->ProcessLogin();
    EXPECT_THAT(Calls(), ElementsAre(TargetStatusLine(name), SetupListing(), AddLine("10.0.0.1", name), LoginLine("10.0.0.1", name)));
    EXPECT_THAT(mPortals, ElementsAre(Portal{toWideString(name), NetworkAddress(1), 3260}));

    mNow = 1089;
    ClearFake();
    Thread(&info)->ProcessLogin();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("IScsiMgmtLoginThread::ProcessLogin() - We got a discovery less than a minute ago "
                                "from " + name + "...ignoring this one"));

    // Ninety seconds on it is processed again: the session it holds is
    // logged out first, in case the unit's address changed.
    mNow = 1090;
    Thread(&info)->ProcessLogin();
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine("10.0.0.1", name), RemoveLine("10.0.0.1", name), SetupListing(),
                                     AddLine("10.0.0.1", name), LoginLine("10.0.0.1", name)));
    EXPECT_TRUE(mTrace.Contains("IScsiMgmtLoginThread::ProcessLogin() - Device " + name +
                                " is already logged in. Logout and back in; in case the IP changed"));
    EXPECT_EQ(mTrace.Count("IScsiMgmtLoginThread::ProcessLogin() - Processing login for " + name), 3u);
    EXPECT_EQ(mPortals.size(), 2u);
}

TEST_F(MgmtLoginTest, AConnectedDeviceIsLeftAlone)
{
    WithoutSecret();
    const std::string name = Name(2);
    // From after the second-to-last "." on, twelve characters.
    const std::wstring id = L"dx0000000400";
    EXPECT_EQ(IScsiMgmtLoginThread::DeviceIDFromTargetName(toWideString(name)), id);
    EXPECT_EQ(IScsiMgmtLoginThread::DeviceIDFromTargetName(L"iqn.x.management"), L"x.management");
    EXPECT_EQ(IScsiMgmtLoginThread::DeviceIDFromTargetName(L"unit.management"), L"");
    EXPECT_EQ(IScsiMgmtLoginThread::DeviceIDFromTargetName(L"management"), L"");

    mConnected.insert(id);
    _DiscoveryServerInfo info = Record(name);
    Thread(&info)->ProcessLogin();
    EXPECT_THAT(mLookedUp, ElementsAre(id));
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("IScsiMgmtLoginThread::ProcessLogin() - Device " + name +
                                " is already present and connected, ignore discovery"));

    // Registered but not connected: logged in.
    mConnected.clear();
    mNow += 90;
    Thread(&info)->ProcessLogin();
    EXPECT_THAT(Calls(), ElementsAre(TargetStatusLine(name), SetupListing(), AddLine("10.0.0.1", name), LoginLine("10.0.0.1", name)));

    // No record: nothing.
    ClearFake();
    mNow += 90;
    Thread(nullptr)->ProcessLogin();
    EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(MgmtLoginTest, ASessionTheInitiatorHoldsIsLoggedOutBeforeTheLogin)
{
    WithoutSecret();
    const std::string name = Name(3);
    Answer("listTargetsStatus", name + " iSCSI 10.0.0.9:3260 true\n");
    _DiscoveryServerInfo info = Record(name);
    Thread(&info)->ProcessLogin();
    EXPECT_THAT(Calls(), ElementsAre(TargetStatusLine(name), LogoutLine("10.0.0.9", name), RemoveLine("10.0.0.9", name), SetupListing(),
                                     AddLine("10.0.0.1", name), LoginLine("10.0.0.1", name)));

    // A logout that fails ends the attempt.
    const std::string other = Name(4);
    ClearFake();
    Answer("listTargetsStatus", other + " iSCSI 10.0.0.9:3260 true\n");
    Answer("logoutTargets", "", "", 1);
    _DiscoveryServerInfo second = Record(other);
    Thread(&second)->ProcessLogin();
    EXPECT_THAT(Calls(), ElementsAre(TargetStatusLine(other), LogoutLine("10.0.0.9", other), RemoveLine("10.0.0.9", other)));
    EXPECT_TRUE(mTrace.Contains("IScsiMgmtLoginThread::ProcessLogin() - Logout failed"));
    EXPECT_EQ(mPortals.size(), 1u);
}

TEST_F(MgmtLoginTest, TheSecondAddressIsTriedWhenTheFirstFails)
{
    WithoutSecret();
    const std::string name = Name(5);
    Answer("loginTargets", "", "SEVERE: no route\n", 0, 1);
    _DiscoveryServerInfo info = Record(name);
    auto thread = Thread(&info);
    EXPECT_TRUE(thread->iSCSIAddAndLogin(&info));
    EXPECT_THAT(Calls(), ElementsAre(SetupListing(), AddLine("10.0.0.1", name), LoginLine("10.0.0.1", name),
                                     RemoveLine("10.0.0.1", name), SetupListing(), AddLine("10.0.0.2", name),
                                     LoginLine("10.0.0.2", name)));
    // The second address's portal, its port as the unit gave it.
    EXPECT_THAT(mPortals, ElementsAre(Portal{toWideString(name), NetworkAddress(2), 3261}));
    EXPECT_TRUE(mTrace.Contains("IScsiMgmtLoginThread::iSCSIAddAndLogin(" + name + ")"));
    EXPECT_TRUE(mTrace.Contains("KAiDiscoveryThread::iSCSIAddAndLogin() - Logged into: 0x200000a: " + name));

    // Both refused: false, nothing recorded.
    const std::string other = Name(6);
    ClearFake();
    Answer("loginTargets", "", "iSCSI Login failure\n");
    _DiscoveryServerInfo second = Record(other);
    EXPECT_FALSE(Thread(&second)->iSCSIAddAndLogin(&second));
    EXPECT_EQ(Calls().size(), 8u);
    EXPECT_EQ(mPortals.size(), 1u);
    EXPECT_EQ(mControl->GetSessions().size(), 1u);
}

TEST_F(MgmtLoginTest, TheManagementUserLogsInWithTheSecretOfTheSettings)
{
    struct Case {
        const wchar_t* setting;  // null: none stored
        std::string secret;
    };
    const Case cases[] = {
        {nullptr, "MovraMgmtChap15"},
        {L"site-secret-000", "site-secret-000"},
    };
    int unit = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        if (c.setting)
            TMPrefs::SetPref(IScsiMgmtLoginThread::kManagementSecretSetting, c.setting);
        ClearFake();
        const std::string name = Name(unit++);
        _DiscoveryServerInfo info = Record(name);
        Thread(&info)->ProcessLogin();
        EXPECT_THAT(Calls(),
                    ElementsAre(TargetStatusLine(name), SetupListing(),
                                "[addTargets][-session][FirstBurstLength=1048576,MaxBurstLength=1048576][-connection]"
                                "[MaxRecvDataSegmentLength=1048576][-security][-][-address][10.0.0.1][" + name + "]",
                                LoginLine("10.0.0.1", name)));
        EXPECT_EQ(Security(), "CHAP,TargetUserName=management,TargetSecret=" + c.secret + "\n");
        EXPECT_FALSE(mTrace.Contains(c.secret));
        EXPECT_EQ(mPortals.back(), (Portal{toWideString(name), NetworkAddress(1), 3260}));
    }
}

}  // namespace
}  // namespace initiatortest
