#pragma once
// What the tests of the share transactions and share commands stand on: a
// fresh root and settings store, "alice" at the console (numbered and
// cached), the recording fake mount tool with no unmount settle time, empty
// registry, queue and unit tables before and after, and the status pushes
// that the share work asks for, recorded. Rows go into the registry directly.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASShareMapInfo.h"
#include "TransportManager/dll/nas/MNASShareMapTransaction.h"
#include "platform/ConsoleUser.h"
#include "platform/Preferences.h"
#include "platform/ShareMounts.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace nastest {

// The recording fake mount tool, with mounts that can be held (the worker
// is then busy mounting) and unmounts that fail for chosen mount points.
class ScriptedShareMounts : public platform::FakeShareMounts {
public:
    int Mount(const platform::ShareMountRequest& request) override;
    int Unmount(const std::string& mountPoint) override;

    // Mounts wait from now on until Release.
    void Hold();
    void Release();
    // Whether a mount waits in Hold, up to the time.
    bool WaitForHeldMount(unsigned milliseconds);
    void FailUnmountOf(const std::string& mountPoint, int error);

private:
    std::mutex mHoldLock;
    std::condition_variable mHoldChanged;
    bool mHolding = false;
    unsigned mWaiting = 0;
    std::mutex mFailLock;
    std::vector<std::pair<std::string, int>> mFailing;
};

class ShareWorld {
public:
    // Product id 26: mounted under "/Volumes/MovraHolt".
    static constexpr const wchar_t* kSerial = L"DX0000001A00001";
    static constexpr const wchar_t* kOtherSerial = L"DX0000001A00002";
    static constexpr const wchar_t* kDiskPack = L"DP1";
    static constexpr const wchar_t* kOtherDiskPack = L"DP2";
    static constexpr const wchar_t* kHost = L"holt1";

    ShareWorld();
    ~ShareWorld();
    ShareWorld(const ShareWorld&) = delete;
    ShareWorld& operator=(const ShareWorld&) = delete;

    // Gives the unit its tables: disk pack id, name and address.
    void AddUnit(const std::wstring& serial, const std::wstring& diskPack, const std::wstring& host);

    // A row of the console user's on the unit; users: NAS user and access
    // value of the share.
    static MNASShareMapInfo MakeRow(const std::wstring& share, uint32_t status, const std::wstring& mountPoint = L"",
                                std::vector<std::pair<std::wstring, std::wstring>> users = {{L"bob", L"1"}},
                                const std::wstring& serial = kSerial, const std::wstring& consoleUser = L"alice");
    void Add(const MNASShareMapInfo& row);
    // A row of status 3 whose share the mount table lists at its default
    // mount point.
    void AddMounted(MNASShareMapInfo row);
    std::vector<MNASShareMapInfo> Rows();
    // The first row of the unit's share; an empty row with status 0 when
    // there is none.
    MNASShareMapInfo RowOf(const std::wstring& share, const std::wstring& serial = kSerial);
    // (share, status) of every row of the unit, in registry order.
    std::vector<std::pair<std::wstring, uint32_t>> Statuses(const std::wstring& serial = kSerial);

    std::vector<MNASShareMapTransaction> Queue();
    // Runs the queue to its end, as one pass of the worker does.
    void RunQueue();

    // alice's stored login and mount points for the unit.
    void StoreLogin(const std::wstring& user, const std::wstring& password, const std::wstring& serial = kSerial);
    std::pair<std::wstring, std::wstring> StoredLogin(const std::wstring& serial = kSerial);
    void StoreMountPoint(const std::wstring& nasUser, const std::wstring& share, const std::wstring& mountPoint,
                         const std::wstring& serial = kSerial);
    // "<none>" when no setting holds one.
    std::string StoredMountPoint(const std::wstring& nasUser, const std::wstring& share,
                                 const std::wstring& serial = kSerial);
    std::vector<std::string> SettingKeys() { return mStore->Keys(); }

    // "/Volumes/MovraHolt/<serial>/<alice's number>/<share>".
    static std::wstring DefaultMountPoint(const std::wstring& share, const std::wstring& serial = kSerial);
    // The mount points of the mount table, in mount order.
    std::vector<std::string> MountTable();
    std::vector<std::string> MountRequests();

    // The units whose status push was asked for, in order.
    std::vector<std::wstring> Pushes();

    // Whether some trace line holds the text.
    bool Traced(const std::string& text) const { return mTrace.Contains(text); }
    // No trace line holds the text.
    bool NeverTraced(const std::string& text) const { return mTrace.Count(text) == 0; }

    TempRoot mRoot;
    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<ScriptedShareMounts> mMounts = std::make_shared<ScriptedShareMounts>();
    std::shared_ptr<platform::FakeConsoleUser> mConsole = std::make_shared<platform::FakeConsoleUser>("alice");

private:
    static void ClearTables();

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::shared_ptr<platform::ShareMounts> mPreviousMounts;
    std::shared_ptr<platform::ConsoleUser> mPreviousConsole;
    std::chrono::milliseconds mPreviousSettle{0};
    std::mutex mPushLock;
    std::vector<std::wstring> mPushes;
};

}  // namespace nastest
