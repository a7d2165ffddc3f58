// The share registry: what the status documents of a simulated NAS unit do
// to it (registration, the console user's stored login, the changes of the
// unit's shares, users and name), the share work they queue for the share
// worker (read from the queue: the worker plays no part here), the documents
// the clients get, and the device's out-of-band push and the registry's
// all-devices document through the share manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/VendorSettings.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/nas/MNASShareManagerServices.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "nasunit_support.h"
#include "platform/ConsoleUser.h"
#include "platform/Preferences.h"
#include "platform/ShareMounts.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace {

using sim::NASCommandAnswer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Prefs = MNASSharePreferenceHelper;

// A unit of the model that keeps no application share, and one that does.
const std::string kTarrowUnit = "DX0000001A00057";
// Differs from kTarrowUnit only in the model letter. The tests that expect the "MovraApps" share
// use this unit.
const std::string kDunmoreUnit = "DX0000001B00057";
// StoreLogin maps the serial to this id before the unit is seen, so alice's settings land under
// it.
const std::string kDiskPack = "81985529216486895";  // the simulated unit's

// One share of a simulated unit. users holds name and access pairs, where access "1" grants and
// "0" refuses.
struct ShareSpec {
    std::string name;
    std::vector<std::pair<std::string, std::string>> users;  // name, access
    bool timeMachine = false;
};

// Public: every guest; Media: bob yes, carol no; Docs: carol only.
const std::vector<ShareSpec> kShares = {
    {"Public", {{"Everyone", "1"}}, true},
    {"Media", {{"bob", "1"}, {"carol", "0"}}},
    {"Docs", {{"carol", "1"}}},
};

// Builds the unit's share configuration. version fills ConfigVersionBasis, every share is in state
// 1, and the user list defaults to bob and carol.
std::string SharesConfig(int version, const std::vector<ShareSpec>& shares,
                         const std::vector<std::string>& users = {"bob", "carol"})
{
    std::string xml = "<TWXShareConfig><ConfigVersionBasis>" + std::to_string(version) + "</ConfigVersionBasis><Shares>";
    for (const ShareSpec& share : shares) {
        xml += "<Share><ShareName>" + share.name + "</ShareName><ShareState>1</ShareState><TimeMachineEnabled>" +
               (share.timeMachine ? "1" : "0") + "</TimeMachineEnabled><ShareUsers>";
        for (const auto& [user, access] : share.users)
            xml += "<ShareUser><ShareUsername>" + user + "</ShareUsername><ShareUserAccess>" + access +
                   "</ShareUserAccess></ShareUser>";
        xml += "</ShareUsers></Share>";
    }
    xml += "</Shares><UserList>";
    for (const std::string& user : users)
        xml += "<UserEntry><User><Username>" + user + "</Username></User></UserEntry>";
    return xml + "</UserList></TWXShareConfig>";
}

// The network configuration carries the name the unit confirms.
std::string NetworkConfig(const std::string& name)
{
    return "<TWXNasNetworkConfig><NasName>" + name + "</NasName></TWXNasNetworkConfig>";
}

// One queued transaction as text: type, console user, serial, NAS user,
// password, share.
std::string Text(const MNASShareMapTransaction& t)
{
    // Uses the same layout as Q, so the queue can be compared as strings. The brackets keep an
    // empty password visible as "[]".
    return std::to_string(t.mType) + " " + toNarrowString(t.mConsoleUser) + " " + toNarrowString(t.mSerialNumber) +
           " " + toNarrowString(t.mMNASUsername) + " [" + toNarrowString(t.mPassword) + "] " +
           toNarrowString(t.mShareName);
}

// One "Share" element of a client document: name, drive letter, mounted,
// access type, state, Time Machine.
struct ShareView {
    std::string name, drive, mounted, access, state, timeMachine;
    // Defaulted equality lets whole share lists be compared with EXPECT_EQ; operator<< prints them
    // on failure.
    bool operator==(const ShareView&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ShareView& v)
{
    return out << v.name << "|" << v.drive << "|" << v.mounted << "|" << v.access << "|" << v.state << "|"
               << v.timeMachine;
}

// What the clients see of the share manager's additions.
struct ClientView {
    // hasLogin and hasShareInfo tell an absent element apart from one with empty text.
    std::string loggedIn;
    std::string isAdmin;
    std::vector<ShareView> shares;
    bool hasLogin = false;
    bool hasShareInfo = false;
};

ClientView View(const std::wstring& out)
{
    ClientView view;
    UXMLDocument doc;
    EXPECT_TRUE(doc.LoadXML(out)) << toNarrowString(out);
    const UXMLNode& root = doc.mRoot;
    view.hasLogin = root.DoesNodeExist("MNASLoggedinUserName");
    view.loggedIn = root["MNASLoggedinUserName"].GetNodeText();
    view.isAdmin = root["MNASUserIsAdmin"].GetNodeText();
    view.hasShareInfo = root.DoesNodeExist("mShareInfo");
    std::vector<UXMLNode> shares;
    root["mShareInfo"].GetChildren(shares);
    for (const UXMLNode& node : shares) {
        EXPECT_EQ(node.GetTagName(), "Share");
        // The elements come in this order.
        std::vector<UXMLNode> fields;
        node.GetChildren(fields);
        std::vector<std::string> names;
        for (const UXMLNode& field : fields)
            names.push_back(field.GetTagName());
        // Both the element names and their order are checked.
        EXPECT_THAT(names, ElementsAre("mShareName", "mDriveLetter", "mMounted", "mAccessType", "mShareState",
                                       "TimeMachineEnabled"));
        view.shares.push_back({node["mShareName"].GetNodeText(), node["mDriveLetter"].GetNodeText(),
                               node["mMounted"].GetNodeText(), node["mAccessType"].GetNodeText(),
                               node["mShareState"].GetNodeText(), node["TimeMachineEnabled"].GetNodeText()});
    }
    return view;
}

// Hands the devices' status documents to the share manager, as the service's
// adapter does. In its context for life.
class ShareManagerAdapter : public NASShareManagerServices {
public:
    // Installs itself as the context's share service and keeps the one it replaced; the destructor
    // puts that one back.
    explicit ShareManagerAdapter(DeviceContext& context) : mContext(context), mPrevious(context.setShares(this)) {}
    ~ShareManagerAdapter() override { mContext.setShares(mPrevious); }
    // Only this call does real work; the others are inert stubs.
    bool ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out) override
    {
        return MNASShareManager::ManageNASDevice(device, xml, out);
    }
    void ReleaseNASDevice(ESANASDevice*) override {}
    TWXError UnmountAll(const std::wstring&) override { return TWXError(); }
    bool ClearAll(ESANASDevice*) override { return true; }
    bool MountShare(ESANASDevice*, const std::wstring&, const std::wstring&, uint32_t&) override { return false; }
    bool UnmountShare(ESANASDevice*, const std::wstring&, uint32_t&) override { return false; }
    bool MNASUserLogin(ESANASDevice*, const std::string&, bool) override { return false; }
    TWXError MNASUserLogout(ESANASDevice*) override { return TWXError(); }
    bool IsAdminNameChanged(ESANASDevice*) override { return false; }

private:
    DeviceContext& mContext;
    NASShareManagerServices* mPrevious;
};

// Setup and cleanup live in the constructor and destructor. Store, console user and share mounts
// are swapped in and restored in reverse order.
class ShareRegistryTest : public ::testing::Test {
protected:
    ShareRegistryTest()
    {
        mPreviousStore = TMPrefs::SetStore(mStore);
        mPreviousConsole = TransportManagerCommon::SetConsoleUserSource(mConsole);
        mPreviousMounts = platform::InstallShareMounts(mMounts);
        mPreviousSettle = MNASShareMapInfo::UnmountSettleTime();
        // A zero settle time keeps unmounts from waiting.
        MNASShareMapInfo::UnmountSettleTime() = std::chrono::milliseconds(0);
        Prefs::ForgetCachedUsers();
        // The share manager keeps its units, rows and queue in statics, so each test starts them
        // empty.
        MNASShareManager::ResetForTests();
    }
    ~ShareRegistryTest() override
    {
        MNASShareManager::ResetForTests();
        Prefs::ForgetCachedUsers();
        MNASShareMapInfo::UnmountSettleTime() = mPreviousSettle;
        platform::InstallShareMounts(mPreviousMounts);
        TransportManagerCommon::SetConsoleUserSource(mPreviousConsole);
        TMPrefs::SetStore(mPreviousStore);
    }

    // Forgets every unit and stored setting, as a fresh process would, and
    // starts the unit at 127.0.57.<last> with the shares of kShares at the
    // version, administrator "chief", named "Office NAS".
    void StartUnitIn(nastest::NASUnitFixture& nas, uint8_t last, const std::string& unitID = kTarrowUnit,
                     int version = 4)
    {
        // The manager is reset and the store replaced first, so each looped case starts with no
        // known unit and no stored setting.
        MNASShareManager::ResetForTests();
        Prefs::ForgetCachedUsers();
        TMPrefs::SetStore(mStore = std::make_shared<platform::MemoryPreferences>());
        mSerial = toWideString(unitID);
        ASSERT_TRUE(nas.Start(last, unitID));
        // The unit's configuration and its status document report the same version, so a first
        // document needs no re-fetch.
        nas.Unit().SetSharesConfig(SharesConfig(version, kShares));
        nas.Unit().SetAdminConfig("<TWXNasAdminConfig><UserName>chief</UserName><Password>boss-pass</Password>"
                                  "</TWXNasAdminConfig>");
        nas.Unit().SetNetworkConfig(NetworkConfig("Office NAS"));
        nas.Unit().SetStatusElement("mSledName", "Office NAS");
        nas.Unit().SetStatusElement("MNASConfigVersion", std::to_string(version));
    }
    void StartUnit(uint8_t last, const std::string& unitID = kTarrowUnit, int version = 4)
    {
        StartUnitIn(mNAS, last, unitID, version);
    }
    std::string Document() { return mNAS.Unit().StatusDocument(); }
    bool Manage(const std::string& xml, std::wstring& out)
    {
        // Calls the manager directly, with no adapter in between.
        return MNASShareManager::ManageNASDevice(mNAS.Device(), xml, out);
    }
    std::wstring Manage(const std::string& xml)
    {
        std::wstring out;
        // This overload also expects success, so tests that ignore the result still check it.
        EXPECT_TRUE(Manage(xml, out));
        return out;
    }

    std::vector<std::string> Queue()
    {
        std::vector<std::string> texts;
        // The queue is copied under its own lock because the manager may add to it.
        UThread::Locker lock(MNASShareManager::gShareMapTransactionQueueCS);
        for (const MNASShareMapTransaction& t : MNASShareManager::gShareMapTransactionQueue)
            texts.push_back(Text(t));
        return texts;
    }
    void ClearQueue()
    {
        UThread::Locker lock(MNASShareManager::gShareMapTransactionQueueCS);
        MNASShareManager::gShareMapTransactionQueue.clear();
    }
    std::vector<MNASShareMapInfo> Rows()
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        // Returns a copy made under the lock, so callers can read it without holding the lock.
        return MNASShareManager::mShareMap;
    }
    // The caller must hold gShareMapCS; the pointer refers into the live map and is valid only
    // while that lock is held.
    MNASShareMapInfo* RowLocked(const std::wstring& share)
    {
        for (MNASShareMapInfo& row : MNASShareManager::mShareMap)
            if (row.mShareName == share)
                return &row;
        return nullptr;
    }
    bool Known()
    {
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        return MNASShareManager::mMNASConfig.count(mSerial) != 0;
    }
    // What a type-9 transaction leaves of the unit: nothing.
    void ForgetUnit()
    {
        {
            // Each map is cleared under its own lock, one at a time.
            UThread::Locker lock(MNASShareManager::gShareMapCS);
            MNASShareManager::mShareMap.clear();
        }
        {
            UThread::Locker lock(MNASShareManager::gSerialToNameMapCS);
            MNASShareManager::gSerialToNameMap.erase(mSerial);
        }
        // The disk pack mapping goes too, so the next document registers the unit from scratch.
        MNASDiskPackIDMap::Erase(mSerial);
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        MNASShareManager::mMNASConfig.erase(mSerial);
    }

    // alice's stored login for the unit, stored before the unit is seen.
    void StoreLogin(const std::wstring& user, const std::wstring& password)
    {
        // Maps the serial to kDiskPack so alice's login key exists before the unit registers.
        MNASDiskPackIDMap::Set(mSerial, toWideString(kDiskPack));
        // Loading numbers and caches alice; without it the setter would store nothing.
        Prefs::LoadQVServiceUserPreferences();
        Prefs::SetMNASUsernameAndPassword(L"alice", mSerial, user, password);
    }
    std::pair<std::wstring, std::wstring> Login()
    {
        std::wstring user, password;
        Prefs::GetMNASUsernameAndPassword(L"alice", mSerial, user, password);
        return {user, password};
    }
    // The login checks that reached the unit.
    static size_t LoginChecks(const sim::SimNASUnit& unit)
    {
        size_t count = 0;
        // Counts the command messages sent to the unit whose CmdID is the device login.
        for (const sim::NASMessage& message : unit.Messages(sim::NASMatch::Type(kNetTMTMCmd))) {
            UXMLDocument doc;
            if (doc.LoadXML(message.Text()) &&
                static_cast<const UXMLNode&>(doc.mRoot)["CmdID"].GetNodeLong() == TMCmd::eCmdDeviceLogin)
                ++count;
        }
        return count;
    }
    void RefuseLogins()
    {
        // From now on, every login check gets the answer the refused case below uses.
        mNAS.Unit().SetCommandAnswer(TMCmd::eCmdDeviceLogin, "",
                                     NASCommandAnswer::Text(NASCommandAnswer::Packed(5), ""));
    }
    // Builds the expected queue text in the same layout as Text, with the serial taken from
    // mSerial.
    std::string Q(uint32_t type, const std::string& console, const std::string& user, const std::string& password,
                  const std::string& share)
    {
        return std::to_string(type) + " " + console + " " + toNarrowString(mSerial) + " " + user + " [" + password +
               "] " + share;
    }

    TempRoot mRoot;
    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::shared_ptr<platform::FakeConsoleUser> mConsole = std::make_shared<platform::FakeConsoleUser>("alice");
    std::shared_ptr<platform::ConsoleUser> mPreviousConsole;
    std::shared_ptr<platform::FakeShareMounts> mMounts = std::make_shared<platform::FakeShareMounts>();
    std::shared_ptr<platform::ShareMounts> mPreviousMounts;
    std::chrono::milliseconds mPreviousSettle{0};
    // Tests that loop start a fresh fixture in each pass, each at its own address byte.
    nastest::NASUnitFixture mNAS;
    std::wstring mSerial;
};

// ---------------------------------------------------------------- early exits

TEST_F(ShareRegistryTest, DocumentsThatAreNotForShareManagementPassUnchangedAndRegisterNothing)
{
    StartUnit(1);
    const struct {
        const char* what;
        const char* status;  // null: no "MNASStatus"
        const char* console;
        const char* trace;
    } cases[] = {
        {"no status", nullptr, "alice",
         "MNASShareManager::ManageNASDevice - getMNASStatus() failed. Not adding share info for ESA "},
        {"status 3", "3", "alice",
         "MNASShareManager::ManageNASDevice - getMNASStatus() failed. Not adding share info for ESA "},
        {"nobody at the console", "6", "",
         "MNASShareManager::ManageNASDevice - console user is null. Not adding share info for ESA "},
    };
    // The count of configuration reads taken before the loop proves none of these documents asked
    // the unit anything.
    const size_t readsBefore = mNAS.ConfigReads().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null status removes the element, so "no status" and status "3" take the same early
        // exit.
        if (c.status)
            mNAS.Unit().SetStatusElement("MNASStatus", c.status);
        else
            mNAS.Unit().RemoveStatusElement("MNASStatus");
        mConsole->Set(c.console);
        const std::string document = Document();
        // The "stale" value shows the output is replaced by the input document itself.
        std::wstring out = L"stale";
        EXPECT_TRUE(Manage(document, out));
        EXPECT_EQ(out, toWideString(document));
        EXPECT_TRUE(mTrace.Contains(c.trace + toNarrowString(mSerial)));
    }
    // No configuration was read, no unit or row was registered, nothing was queued and the worker
    // was never started.
    EXPECT_EQ(mNAS.ConfigReads().size(), readsBefore);
    EXPECT_FALSE(Known());
    EXPECT_THAT(Rows(), IsEmpty());
    EXPECT_THAT(Queue(), IsEmpty());
    EXPECT_EQ(MNASShareManager::mWorkerThread, nullptr);
}

TEST_F(ShareRegistryTest, AUnitWhoseConfigurationCannotBeFetchedPassesUnchangedAndRegistersNothing)
{
    StartUnit(2);
    // The admin configuration fetch fails, so registration stops before the name is recorded.
    mNAS.Unit().SetCommandAnswer(TMCmd::eCmdGetConfig, "TWXNasAdminConfig",
                                 NASCommandAnswer::Text(NASCommandAnswer::Packed(7), ""));
    const std::string document = Document();
    EXPECT_EQ(Manage(document), toWideString(document));
    EXPECT_TRUE(mTrace.Contains("MNASShareManager::ManageNASDevice - MNASConfiguration is not OK. Not adding share info "
                                "for ESA " +
                                toNarrowString(mSerial)));
    EXPECT_FALSE(Known());
    EXPECT_THAT(Rows(), IsEmpty());
    EXPECT_THAT(Queue(), IsEmpty());
    // An unregistered serial reads back as an empty name.
    EXPECT_EQ(MNASShareManager::getMNASName(mSerial), L"");
    EXPECT_EQ(MNASShareManager::mWorkerThread, nullptr);
}

// ---------------------------------------------------------------- a new unit

TEST_F(ShareRegistryTest, AFactoryUnitLogsTheConsoleUserInAsAdminAndStartsTheWorker)
{
    const struct {
        const char* what;
        bool storedBefore;
        const char* setting;  // the factory password setting, or none
        uint32_t type;
        std::string password;
    } cases[] = {
        {"new to the console user", false, nullptr, 7, "quirked"},
        {"known to the console user", true, nullptr, 5, "quirked"},
        {"password from the setting", false, "Fact0ry!", 7, "Fact0ry!"},
    };
    // Each case runs on its own fixture at its own address byte.
    uint8_t last = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace(UTrace::kTraceFunction);
        nastest::NASUnitFixture nas;
        // Version 10 is the one the later tests treat as the factory state.
        StartUnitIn(nas, last++, kTarrowUnit, 10);
        // A unit at its factory settings reports no configuration version.
        nas.Unit().RemoveStatusElement("MNASConfigVersion");
        // Here a stored login exists, yet the factory login replaces it. The stored login only
        // changes the queued type from 7 to 5.
        if (c.storedBefore)
            StoreLogin(L"bob", L"bob-pass");
        if (c.setting)
            TMPrefs::SetPref(TMPrefs::kDefaultPrefix, L"NASFactoryAdminPassword", toWideString(c.setting));

        std::wstring out;
        EXPECT_TRUE(MNASShareManager::ManageNASDevice(nas.Device(), nas.Unit().StatusDocument(), out));
        // One login entry is queued for the console user with share "*", carrying the factory
        // Admin password.
        EXPECT_THAT(Queue(), ElementsAre(Q(c.type, "alice", "Admin", c.password, "*")));
        EXPECT_EQ(Login(), std::make_pair(std::wstring(L"Admin"), toWideString(c.password)));
        // The factory login is not checked with the unit.
        EXPECT_EQ(LoginChecks(nas.Unit()), 0u);
        EXPECT_EQ(View(out).loggedIn, "Admin");
        // The password never appears in the trace.
        EXPECT_EQ(trace.Count(c.password), 0u);
        EXPECT_TRUE(
            trace.Contains("MNASShareManager::ManageNASDevice - Adding new MNAS - Office NAS (" + kTarrowUnit + ")"));
        EXPECT_EQ(MNASShareManager::getMNASName(mSerial), L"Office NAS");

        // The first registration starts the worker with this name and a 5000 timeout, and it is
        // running.
        ASSERT_NE(MNASShareManager::mWorkerThread, nullptr);
        EXPECT_EQ(MNASShareManager::mWorkerThread->GetName(), "tMNASShareManager::WorkerThread");
        EXPECT_EQ(MNASShareManager::mWorkerThread->GetTimeout(), 5000u);
        EXPECT_TRUE(MNASShareManager::mWorkerThread->IsRunning());
    }
}

TEST_F(ShareRegistryTest, AStoredLoginIsCheckedWithTheUnitAndForgottenWhenRefused)
{
    const struct {
        const char* what;
        const wchar_t* user;  // stored before; null: nothing stored
        const wchar_t* password;
        bool refuse;
        size_t checks;
        const char* queued;  // user and password queued
        const char* password2;
        bool cleared;
    } cases[] = {
        {"accepted", L"bob", L"bob-pass", false, 1, "bob", "bob-pass", false},
        {"refused", L"bob", L"bob-pass", true, 1, "Everyone", "", true},
        {"empty password", L"bob", L"", false, 0, "Everyone", "", true},
        {"nothing stored", nullptr, nullptr, false, 0, "Everyone", "", false},
    };
    uint8_t last = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace(UTrace::kTraceFunction);
        nastest::NASUnitFixture nas;
        StartUnitIn(nas, last++);
        if (c.user)
            StoreLogin(c.user, c.password);
        if (c.refuse)
            nas.Unit().SetCommandAnswer(TMCmd::eCmdDeviceLogin, "",
                                        NASCommandAnswer::Text(NASCommandAnswer::Packed(5), ""));

        std::wstring out;
        EXPECT_TRUE(MNASShareManager::ManageNASDevice(nas.Device(), nas.Unit().StatusDocument(), out));
        EXPECT_EQ(LoginChecks(nas.Unit()), c.checks);
        // Every case here queues type 5 for the whole unit. Only the user and password differ.
        EXPECT_THAT(Queue(), ElementsAre(Q(5, "alice", c.queued, c.password2, "*")));
        EXPECT_EQ(Login().first, toWideString(c.queued));
        // The clearing trace appears only when a stored login is dropped, not when nothing was
        // stored.
        EXPECT_EQ(trace.Contains("MNASShareManager::ManageNASDevice - Authentication of bob on " + kTarrowUnit +
                                 " failed.  Clearing last login"),
                  c.cleared);
        EXPECT_EQ(trace.Count("bob-pass"), 0u);
    }
}

// ---------------------------------------------------------------- client documents

TEST_F(ShareRegistryTest, TheDocumentCarriesTheLoginAndTheSharesTheLoginMaySee)
{
    const struct {
        const char* what;
        const wchar_t* user;  // null: the guest
        bool appsShared;
        const char* loggedIn;
        const char* isAdmin;
        std::vector<ShareView> shares;
    } cases[] = {
        {"guest",
         nullptr,
         true,
         "",
         "0",
         {{"Public", "", "0", "2", "1", "1"}, {"Media", "", "0", "0", "5", "0"}, {"Docs", "", "0", "0", "5", "0"}}},
        {"named user, the application share for administrators only",
         L"bob",
         true,
         "bob",
         "0",
         {{"Public", "", "0", "2", "1", "1"}, {"Media", "", "0", "2", "1", "0"}, {"Docs", "", "0", "0", "6", "0"}}},
        {"administrator",
         L"chief",
         true,
         "chief",
         "1",
         {{"Public", "", "0", "2", "1", "1"},
          {"Media", "", "0", "2", "1", "0"},
          {"Docs", "", "0", "2", "1", "0"},
          {"MovraApps", "", "0", "2", "1", "0"}}},
        {"administrator, application share off",
         L"chief",
         false,
         "chief",
         "1",
         {{"Public", "", "0", "2", "1", "1"}, {"Media", "", "0", "2", "1", "0"}, {"Docs", "", "0", "2", "1", "0"}}},
    };
    uint8_t last = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nastest::NASUnitFixture nas;
        // This model keeps the application share, so its row exists for every case.
        StartUnitIn(nas, last++, kDunmoreUnit);
        // The status document tells whether the application share is offered.
        nas.Unit().SetStatusElement("MNASMovraAppsShared", c.appsShared ? "1" : "0");
        if (c.user)
            StoreLogin(c.user, L"bob-pass");

        std::wstring out;
        EXPECT_TRUE(MNASShareManager::ManageNASDevice(nas.Device(), nas.Unit().StatusDocument(), out));
        const ClientView view = View(out);
        EXPECT_TRUE(view.hasLogin);
        EXPECT_EQ(view.loggedIn, c.loggedIn);
        EXPECT_EQ(view.isAdmin, c.isAdmin);
        EXPECT_EQ(view.shares, c.shares);
        // The unit's own elements are all still there.
        UXMLDocument doc;
        ASSERT_TRUE(doc.LoadXML(out));
        EXPECT_EQ(static_cast<const UXMLNode&>(doc.mRoot)["mName"].GetNodeText(), "SimNAS");
        // The application share has a row whether it is shown or not.
        EXPECT_EQ(Rows().size(), 4u);
    }
}

TEST_F(ShareRegistryTest, AStoredMountPointMakesTheRowWantAMountAndMountedRowsShowTheirMountPoint)
{
    StartUnit(40);
    StoreLogin(L"bob", L"bob-pass");
    // A mount point of "*" is stored before the unit is seen.
    Prefs::SetShareMap(L"alice", mSerial, L"bob", L"Media", L"*");
    std::wstring out = Manage(Document());
    // Media's stored mount point shows as state 2, against state 1 for a share without one.
    EXPECT_EQ(View(out).shares[1], (ShareView{"Media", "", "0", "2", "2", "0"}));
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        MNASShareMapInfo* media = RowLocked(L"Media");
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->mMountPoint, L"*");
        // Simulates the worker having mounted Media.
        media->mStatus = MNASShareMapInfo::kStatusMounted;
        media->mMountPoint = L"/Volumes/MovraHolt/x/0/Media";
        // Docs is marked deleted, so the next document omits it.
        RowLocked(L"Docs")->mStatus = MNASShareMapInfo::kStatusDeleted;
    }
    out = Manage(Document());
    // The mounted row shows its mount point in the drive element, mounted "1" and state 3.
    EXPECT_THAT(View(out).shares,
                ElementsAre(ShareView{"Public", "", "0", "2", "1", "1"},
                            ShareView{"Media", "/Volumes/MovraHolt/x/0/Media", "1", "2", "3", "0"}));
}

TEST_F(ShareRegistryTest, ADocumentThatIsNotXMLGivesFalseAndTheDeviceSendsNothing)
{
    StartUnit(41);
    ShareManagerAdapter adapter{mNAS.Context()};
    nastest::NASManager listeners{mNAS.Context()};
    listeners.mDevice = mNAS.Device();
    // The root element is never closed, so the manager can read the unit's values but cannot add
    // its share info.
    const std::string broken = "<ESATMUpdate><mSerial>" + kTarrowUnit +
                               "</mSerial><MNASStatus>6</MNASStatus><mSledName>Office NAS</mSledName>"
                               "<MNASConfigVersion>4</MNASConfigVersion><mDiskPackID>7</mDiskPackID>";
    std::wstring out = L"untouched";
    // The call reports failure and leaves the output untouched.
    EXPECT_FALSE(Manage(broken, out));
    EXPECT_EQ(out, L"untouched");
    EXPECT_TRUE(mTrace.Contains("MNASShareManager::addShareInfoToESAUpdate -- Failed to load ESA update XML."));
    // The unit is registered all the same: its values were read.
    EXPECT_TRUE(Known());

    // Through the device's stream: no document for the clients.
    mNAS.Unit().QueueNotify(sim::NotifyFrame::Document(broken));
    // Through the device's stream the same document leaves no update text, and the push raises no
    // event.
    EXPECT_EQ(mNAS.Device()->getESAUpdateXML(), L"");
    mNAS.Device()->doOutOfBandESAUpdate();
    EXPECT_THAT(listeners.Events(), IsEmpty());
}

// ---------------------------------------------------------------- a known unit

TEST_F(ShareRegistryTest, EveryDocumentOfAKnownUnitQueuesOneRecheckWithoutAskingTheUnitAgain)
{
    // Version 10 with no version element is the factory state from the earlier test.
    StartUnit(50, kTarrowUnit, 10);
    mNAS.Unit().RemoveStatusElement("MNASConfigVersion");
    Manage(Document());
    // The first registration queues one entry; it is cleared so the loop sees only what later
    // documents add.
    ASSERT_EQ(Queue().size(), 1u);
    ClearQueue();
    const size_t reads = mNAS.ConfigReads().size();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(View(Manage(Document())).loggedIn, "Admin");
        // Each later document queues one type-10 recheck with the factory login, and no
        // configuration read.
        EXPECT_THAT(Queue(), ElementsAre(Q(10, "alice", "Admin", "quirked", "*")));
        ClearQueue();
    }
    // A document without a version is at version 10, the cached one's.
    EXPECT_EQ(mNAS.ConfigReads().size(), reads);
    EXPECT_TRUE(mTrace.Contains("MNASShareManager::ManageNASDevice - Checking for changes to MNAS Office NAS (" +
                                kTarrowUnit + ")"));
    EXPECT_EQ(mTrace.Count("quirked"), 0u);
}

// A unit that pushes status fast while the worker is busy (here: not
// running at all) leaves one re-check waiting, not one per document.
TEST_F(ShareRegistryTest, ManyDocumentsWhileTheWorkerIsBusyLeaveOneRecheckWaiting)
{
    StartUnit(50, kTarrowUnit, 10);
    Manage(Document());
    ClearQueue();
    // A hundred documents with nothing dequeued still leave a single recheck, so a waiting recheck
    // is not queued twice.
    for (int i = 0; i < 100; ++i)
        Manage(Document());
    EXPECT_THAT(Queue(), ElementsAre(Q(10, "alice", "Admin", "quirked", "*")));
}

TEST_F(ShareRegistryTest, ARenamedShareIsDeletedUnderItsOldNameAndAddedWithoutAStaleMountPoint)
{
    // The same rename is run with Media unmounted and mounted.
    for (const bool mounted : {false, true}) {
        SCOPED_TRACE(mounted ? "mounted" : "not mounted");
        nastest::NASUnitFixture nas;
        StartUnitIn(nas, mounted ? 61 : 60);
        StoreLogin(L"bob", L"bob-pass");
        std::wstring out;
        ASSERT_TRUE(MNASShareManager::ManageNASDevice(nas.Device(), nas.Unit().StatusDocument(), out));
        ClearQueue();
        if (mounted) {
            UThread::Locker lock(MNASShareManager::gShareMapCS);
            RowLocked(L"Media")->mStatus = MNASShareMapInfo::kStatusMounted;
        }
        // A mount point of an earlier share called "Movies".
        Prefs::SetShareMap(L"alice", mSerial, L"bob", L"Movies", L"/Volumes/old");

        // Only Media is renamed, to "Movies", at version 5.
        std::vector<ShareSpec> renamed = kShares;
        renamed[1].name = "Movies";
        nas.Unit().SetSharesConfig(SharesConfig(5, renamed));
        nas.Unit().SetStatusElement("MNASConfigVersion", "5");
        ASSERT_TRUE(MNASShareManager::ManageNASDevice(nas.Device(), nas.Unit().StatusDocument(), out));

        // A type-1 deletion of Media for every console user and NAS user ("*") is queued first,
        // then the recheck with bob's login.
        EXPECT_THAT(Queue(), ElementsAre(Q(1, "*", "*", "", "Media"), Q(10, "alice", "bob", "bob-pass", "*")));
        const std::vector<MNASShareMapInfo> rows = Rows();
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[1].mShareName, L"Media");
        // The old row stays in place with a status that depends on whether it was mounted.
        EXPECT_EQ(rows[1].mStatus, mounted ? 98u : 99u);
        EXPECT_EQ(rows[3].mShareName, L"Movies");
        // The new row is appended last in state 1, with no mount point. The stale stored mount
        // point is cleared as well.
        EXPECT_EQ(rows[3].mMountPoint, L"");
        EXPECT_EQ(rows[3].mStatus, 1u);
        std::wstring stored = L"unset";
        Prefs::GetShareMap(L"alice", mSerial, L"bob", L"Movies", stored);
        EXPECT_EQ(stored, L"");
        std::vector<std::string> names;
        for (const ShareView& share : View(out).shares)
            names.push_back(share.name);
        // The document drops Media and lists Movies last, following the row order.
        EXPECT_THAT(names, ElementsAre("Public", "Docs", "Movies"));
        EXPECT_TRUE(mTrace.Contains("MNASShareManager::CheckForAndRemoveDeletedShares() - Deleting share " +
                                    kTarrowUnit + " - Media"));
    }
}

TEST_F(ShareRegistryTest, UsersRemovedOnTheUnitQueueOneDeletionEach)
{
    StartUnit(62);
    // Three users are registered, then two are removed by the next version.
    mNAS.Unit().SetSharesConfig(SharesConfig(4, kShares, {"bob", "carol", "dave"}));
    Manage(Document());
    ClearQueue();
    mNAS.Unit().SetSharesConfig(SharesConfig(6, kShares, {"bob"}));
    mNAS.Unit().SetStatusElement("MNASConfigVersion", "6");
    Manage(Document());
    // Each removed user gets one type-2 entry for every console user and share ("*"), followed by
    // one recheck.
    EXPECT_THAT(Queue(), ElementsAre(Q(2, "*", "carol", "", "*"), Q(2, "*", "dave", "", "*"),
                                     Q(10, "alice", "Everyone", "", "*")));
    EXPECT_TRUE(mTrace.Contains("MNASShareManager::CheckForAndRemoveDeletedUsers - User carol deleted."));
}

TEST_F(ShareRegistryTest, AChangedConfigurationChecksTheStoredLoginAgainAndFollowsAccessChanges)
{
    // bob may use every share; then he loses Media.
    std::vector<ShareSpec> before = kShares;
    // bob is given Docs too, so Media is the only share he loses.
    before[2].users.push_back({"bob", "1"});
    std::vector<ShareSpec> after = before;
    after[1].users = {{"carol", "1"}};
    // Resets the manager, registers the unit at version 4 with bob's stored login, empties the
    // queue and marks Media mounted. The store is kept between scenarios.
    const auto registerBobWithMediaMounted = [&] {
        MNASShareManager::ResetForTests();
        mNAS.Unit().SetSharesConfig(SharesConfig(4, before));
        mNAS.Unit().SetStatusElement("MNASConfigVersion", "4");
        StoreLogin(L"bob", L"bob-pass");
        Manage(Document());
        ClearQueue();
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        RowLocked(L"Media")->mStatus = MNASShareMapInfo::kStatusMounted;
    };
    StartUnit(63);

    // The unit now refuses bob's password.
    registerBobWithMediaMounted();
    mNAS.Unit().SetSharesConfig(SharesConfig(7, after));
    mNAS.Unit().SetStatusElement("MNASConfigVersion", "7");
    RefuseLogins();
    std::wstring out = Manage(Document());
    // The refusal queues type 8 for bob with the password blanked, then a recheck as the guest. No
    // per-share deletion is queued for the lost Media.
    EXPECT_THAT(Queue(), ElementsAre(Q(8, "alice", "bob", "", "*"), Q(10, "alice", "Everyone", "", "*")));
    EXPECT_EQ(Login().first, L"Everyone");
    EXPECT_EQ(View(out).loggedIn, "");

    // bob is accepted: the mounted share he lost goes.
    mNAS.Unit().SetCommandAnswer(TMCmd::eCmdDeviceLogin, "", NASCommandAnswer::Text(NASCommandAnswer::Packed(0), ""));
    registerBobWithMediaMounted();
    mNAS.Unit().SetSharesConfig(SharesConfig(7, after));
    mNAS.Unit().SetStatusElement("MNASConfigVersion", "7");
    out = Manage(Document());
    // bob lost Media while it was mounted, so a type-2 entry for that share comes before the
    // recheck.
    EXPECT_THAT(Queue(), ElementsAre(Q(2, "alice", "bob", "bob-pass", "Media"), Q(10, "alice", "bob", "bob-pass", "*")));
    EXPECT_TRUE(mTrace.Contains("MNASShareManager::CheckForAndRemoveDeletedUserAccess - Removing access to bob for "
                                "Media"));
    EXPECT_EQ(View(out).loggedIn, "bob");

    // The unit went back to its factory settings: the factory login.
    registerBobWithMediaMounted();
    // Version 10 means factory settings: bob's login gives way to the Admin login.
    mNAS.Unit().SetSharesConfig(SharesConfig(10, before));
    mNAS.Unit().SetStatusElement("MNASConfigVersion", "10");
    out = Manage(Document());
    EXPECT_THAT(Queue(), ElementsAre(Q(10, "alice", "Admin", "quirked", "*")));
    EXPECT_EQ(View(out).loggedIn, "Admin");
    EXPECT_EQ(mTrace.Count("bob-pass"), 0u);
    EXPECT_EQ(mTrace.Count("quirked"), 0u);
}

TEST_F(ShareRegistryTest, AChangedConfigurationThatCannotBeFetchedKeepsTheCachedOne)
{
    StartUnit(64);
    Manage(Document());
    ClearQueue();
    // A newer version is reported, but its share configuration cannot be fetched.
    mNAS.Unit().SetStatusElement("MNASConfigVersion", "8");
    mNAS.Unit().SetCommandAnswer(TMCmd::eCmdGetConfig, "TWXShareConfig",
                                 NASCommandAnswer::Text(NASCommandAnswer::Packed(5), ""));
    const std::wstring out = Manage(Document());
    // The cached configuration stays at version 4, its three shares are still shown and a recheck
    // is still queued.
    EXPECT_EQ(MNASShareManager::getMNASConfig(mSerial).getVersion(), 4);
    EXPECT_EQ(View(out).shares.size(), 3u);
    EXPECT_THAT(Queue(), ElementsAre(Q(10, "alice", "Everyone", "", "*")));
}

TEST_F(ShareRegistryTest, TurningTheApplicationShareOffUnmountsAndHidesIt)
{
    StartUnit(65, kDunmoreUnit);
    mNAS.Unit().SetStatusElement("MNASMovraAppsShared", "1");
    // chief is the unit's administrator, so the application share is shown.
    StoreLogin(L"chief", L"bob-pass");
    const std::string mountPoint = "/Volumes/Movra/" + kDunmoreUnit + "/0/MovraApps";
    EXPECT_EQ(View(Manage(Document())).shares.back().name, "MovraApps");
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        RowLocked(L"MovraApps")->mStatus = MNASShareMapInfo::kStatusMounted;
        RowLocked(L"MovraApps")->mMountPoint = toWideString(mountPoint);
    }
    // The fake mount table lists the share, so turning it off has something to unmount.
    mMounts->AddMounted({mountPoint, "//Office NAS/MovraApps", "cifs"});
    const size_t reads = mNAS.ConfigReads().size();

    mNAS.Unit().SetStatusElement("MNASMovraAppsShared", "0");
    const ClientView view = View(Manage(Document()));
    EXPECT_EQ(view.shares.size(), 3u);
    // Exactly that mount point is unmounted.
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(mountPoint));
    const std::vector<MNASShareMapInfo> rows = Rows();
    // The row is kept, hidden and back at state 1, and no configuration is fetched for this
    // toggle.
    EXPECT_FALSE(rows.back().mVisible);
    EXPECT_EQ(rows.back().mStatus, 1u);
    EXPECT_FALSE(MNASShareManager::getMNASConfig(mSerial).isMovraAppsShared());
    EXPECT_EQ(mNAS.ConfigReads().size(), reads);

    mNAS.Unit().SetStatusElement("MNASMovraAppsShared", "1");
    // Turning it on again shows the share once more.
    EXPECT_EQ(View(Manage(Document())).shares.back().name, "MovraApps");
}

// ---------------------------------------------------------------- the unit's name

TEST_F(ShareRegistryTest, ANewNameConfirmedByTheUnitReleasesItAndTheNextRegistrationTakesIt)
{
    StartUnit(70);
    Manage(Document());
    ClearQueue();

    // A name in the document that the unit's configuration does not confirm
    // changes nothing.
    mNAS.Unit().SetStatusElement("mSledName", "Passing Name");
    // A name the network configuration does not confirm queues only the usual recheck.
    Manage(Document());
    EXPECT_THAT(Queue(), ElementsAre(Q(10, "alice", "Everyone", "", "*")));
    ClearQueue();

    // The network configuration now confirms the new name.
    mNAS.Unit().SetNetworkConfig(NetworkConfig("Lab NAS"));
    mNAS.Unit().SetStatusElement("mSledName", "Lab NAS");
    const std::string document = Document();
    std::wstring out;
    EXPECT_TRUE(Manage(document, out));
    // On a confirmed rename the document passes through unchanged and the change is traced once.
    EXPECT_EQ(out, toWideString(document));
    EXPECT_TRUE(
        mTrace.Contains("MNASShareManager::ManageNASDevice - Name change (Office NAS -> Lab NAS) without a removal."));
    EXPECT_EQ(mTrace.Count("Name change"), 1u);
    // The release is queued; no re-check.
    EXPECT_THAT(Queue(), ElementsAre(Q(9, "alice", "", "", "*")));
    // The old name stays until the release queued above has run.
    EXPECT_EQ(MNASShareManager::getMNASName(mSerial), L"Office NAS");

    // Once the release has run, the unit registers anew under its new name.
    ForgetUnit();
    ClearQueue();
    const ClientView view = View(Manage(Document()));
    EXPECT_EQ(MNASShareManager::getMNASName(mSerial), L"Lab NAS");
    EXPECT_EQ(MNASShareManager::getMNASConfig(mSerial).getName(), L"Lab NAS");
    EXPECT_EQ(view.shares.size(), 3u);
    // Registering again takes the new name and queues type 5 as for a new unit.
    EXPECT_THAT(Queue(), ElementsAre(Q(5, "alice", "Everyone", "", "*")));
}

// ---------------------------------------------------------------- through the registry

// A registry that holds the unit's device, in the context for its life; the
// share manager finds its units there (its own adapter is put in and taken
// out again, so that the test's adapter, if any, stays).
class RegistryWithUnit {
public:
    RegistryWithUnit(DeviceContext& context, std::unique_ptr<ESANASDevice> device)
        : mContext(context), mRegistry(PNPManager::Collaborators{})
    {
        // The registry takes ownership of the device; the raw pointer is kept for the tests.
        mDevice = device.get();
        mRegistry.AddESAMPDevice(device.release(), mDevice->getESAID());
        mPrevious = context.setRegistry(&mRegistry);
        // Installing the share manager services replaces the context's share service, so the saved
        // one, possibly the test's adapter, is put back.
        NASShareManagerServices* shares = context.shares();
        InstallShareManagerServices(context);
        context.setShares(shares);
    }
    ~RegistryWithUnit()
    {
        // The destructor withdraws the services and restores the previous registry.
        WithdrawShareManagerServices();
        mContext.setRegistry(mPrevious);
    }

    PNPManager& Registry() { return mRegistry; }
    ESANASDevice* Device() { return mDevice; }

private:
    DeviceContext& mContext;
    PNPManager mRegistry;
    ESANASDevice* mDevice = nullptr;
    PNPManagerServices* mPrevious = nullptr;
};

TEST_F(ShareRegistryTest, DoUpdatePushesTheUnitsDocumentWithItsSharesAtOnce)
{
    StartUnit(80);
    nastest::NASManager listeners{mNAS.Context()};
    ShareManagerAdapter adapter{mNAS.Context()};
    RegistryWithUnit registry(mNAS.Context(), mNAS.TakeDevice());
    listeners.mDevice = registry.Device();

    // DoUpdate finds the device by serial in the registry and pushes its document with share info
    // at once.
    MNASShareManager::DoUpdate(mSerial);
    const auto events = listeners.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].esaID, mSerial);
    EXPECT_EQ(View(events[0].xml).shares.size(), 3u);
    EXPECT_TRUE(Known());

    // An unknown serial raises no event and only traces that no device was found.
    MNASShareManager::DoUpdate(L"DX0000001A00099");
    EXPECT_EQ(listeners.Events().size(), 1u);
    EXPECT_THAT(mTrace.Messages(),
                Contains(HasSubstr("MNASShareManager::DoUpdate() - Device not found for serial# = DX0000001A00099")));
}

TEST_F(ShareRegistryTest, TheAllDevicesDocumentCarriesTheUnitsShareRows)
{
    StartUnit(81);
    nastest::NASManager listeners{mNAS.Context()};
    RegistryWithUnit registry(mNAS.Context(), mNAS.TakeDevice());
    listeners.mDevice = registry.Device();

    // Returns the single child of the all-devices document, which is the unit's last pushed
    // document.
    const auto child = [&](std::string& xml) {
        EXPECT_EQ(registry.Registry().GetAllDevicesStatusXML(xml), kTWXSuccess);
        UXMLDocument all;
        EXPECT_TRUE(all.LoadXML(xml)) << xml;
        std::vector<UXMLNode> children;
        static_cast<const UXMLNode&>(all.mRoot).GetChildren(children);
        EXPECT_EQ(children.size(), 1u);
        return children.empty() ? std::string() : children[0].GetXMLText();
    };
    // Each entry is the document the unit was last pushed with: none before
    // its first push.
    std::string xml = "untouched";
    EXPECT_EQ(registry.Registry().GetAllDevicesStatusXML(xml), kTWXSuccess);
    // Before any push the document is an empty root.
    EXPECT_EQ(xml, "<ESAAllDeviceStatus/>");
    // Pushed without a share manager: the unit's document as it is.
    MNASShareManager::DoUpdate(mSerial);
    ASSERT_EQ(listeners.Events().size(), 1u);
    std::string unit = child(xml);
    EXPECT_THAT(unit, HasSubstr("<mSerial>" + kTarrowUnit + "</mSerial>"));
    EXPECT_THAT(unit, Not(HasSubstr("mShareInfo")));

    // The share rows come with the next push.
    ShareManagerAdapter adapter{mNAS.Context()};
    // Installing an adapter alone leaves the stored entry as it was; it changes only with the next
    // push.
    EXPECT_THAT(child(xml), Not(HasSubstr("mShareInfo")));
    MNASShareManager::DoUpdate(mSerial);
    ASSERT_EQ(listeners.Events().size(), 2u);
    unit = child(xml);
    const ClientView view = View(toWideString(unit));
    EXPECT_TRUE(view.hasShareInfo);
    EXPECT_EQ(view.shares.size(), 3u);
    EXPECT_EQ(view.shares[0], (ShareView{"Public", "", "0", "2", "1", "1"}));
}

TEST(ShareRegistryFactoryPassword, AnEmptySettingFallsBackToTheBuiltInPassword)
{
    auto store = std::make_shared<platform::MemoryPreferences>();
    auto previous = TMPrefs::SetStore(store);
    // With nothing stored the built-in password is returned. An empty setting also falls back to
    // it, while any other value is used as is.
    EXPECT_EQ(GetNASFactoryAdminPassword(), L"quirked");
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, L"NASFactoryAdminPassword", L"");
    EXPECT_EQ(GetNASFactoryAdminPassword(), L"quirked");
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, L"NASFactoryAdminPassword", L"other");
    EXPECT_EQ(GetNASFactoryAdminPassword(), L"other");
    // The previous store is restored by hand, since this test has no fixture.
    TMPrefs::SetStore(previous);
}

}  // namespace
