/*
 * Recording fakes for the NAS device tests, plus two helpers that drive a LUN directly.
 * AdapterCalls, NASManager and RecordingShares collect calls under a mutex, and each of their
 * accessors returns a copy taken under that lock, so a test can read while device threads keep
 * calling. RecordingShares and RecordingLogins install themselves in a DeviceContext when built
 * and put back the previous service when destroyed. RecordingShares answers each share command
 * from its public flags. IsAdminNameChanged reads the device's admin configuration before it
 * decides.
 */
#include "nasdevice_support.h"

#include <chrono>

#include "TransportManager/dll/devices/ESANASLUN.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "tests/common/WaitUntil.h"

namespace nastest {

std::vector<AdapterCalls::Call> AdapterCalls::Calls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

std::vector<int> AdapterCalls::Ids()
{
    std::vector<int> ids;
    // Ids works on the copy from Calls, so the lock is not held while the ids are gathered.
    for (const Call& call : Calls())
        ids.push_back(call.id);
    return ids;
}

void NASManager::RemoveESADeviceAsync(ESADevice* device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRemovals.push_back(device);
}

std::vector<ESADevice*> NASManager::RemovalRequests()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRemovals;
}

// ---------------------------------------------------------------- RecordingShares

RecordingShares::RecordingShares(DeviceContext& context) : mContext(context), mPrevious(context.setShares(this)) {}

// Restoring the previous service lets nested fakes unwind in reverse order of construction.
RecordingShares::~RecordingShares() { mContext.setShares(mPrevious); }

bool RecordingShares::ManageNASDevice(ESANASDevice*, const std::string& xml, std::wstring& out)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Every document is kept, including one that is refused just below.
    mDocuments.push_back(xml);
    if (!mAccept)
        return false;
    // With no scripted answer the device gets its own document back, widened; otherwise it gets
    // mAnswer.
    out = mAnswer.empty() ? toWideString(xml) : mAnswer;
    return true;
}

void RecordingShares::ReleaseNASDevice(ESANASDevice* device)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReleases.push_back(device);
}

void RecordingShares::Record(Call call)
{
    // The hook runs before mMutex is taken, so it may call Calls or other locked accessors without
    // deadlocking.
    if (mOnCall)
        mOnCall(call.what);
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(std::move(call));
}

TWXError RecordingShares::UnmountAll(const std::wstring& serial)
{
    Call call;
    call.what = "UnmountAll";
    call.serial = serial;
    Record(call);
    return TWXError(kTWXSuccess);
}

bool RecordingShares::ClearAll(ESANASDevice* device)
{
    Call call;
    call.what = "ClearAll";
    call.device = device;
    Record(call);
    return true;
}

bool RecordingShares::MountShare(ESANASDevice* device, const std::wstring& share, const std::wstring& mountPoint,
                                 uint32_t& code)
{
    Call call;
    call.what = "MountShare";
    call.device = device;
    call.share = share;
    call.mountPoint = mountPoint;
    Record(call);
    // code is 0 when mMount is true and 10 otherwise; UnmountShare uses 11 in the same way.
    code = mMount ? 0 : 10;
    return mMount;
}

bool RecordingShares::UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code)
{
    Call call;
    call.what = "UnmountShare";
    call.device = device;
    call.share = share;
    Record(call);
    code = mUnmount ? 0 : 11;
    return mUnmount;
}

bool RecordingShares::MNASUserLogin(ESANASDevice* device, const std::string& login, bool adminChanged)
{
    Call call;
    call.what = "MNASUserLogin";
    call.device = device;
    call.login = login;
    call.adminChanged = adminChanged;
    Record(call);
    return mLogin;
}

TWXError RecordingShares::MNASUserLogout(ESANASDevice* device)
{
    Call call;
    call.what = "MNASUserLogout";
    call.device = device;
    Record(call);
    return mLogout;
}

bool RecordingShares::IsAdminNameChanged(ESANASDevice* device)
{
    std::string xml;
    // The device is read outside mMutex. Record takes the lock on its own for the call list, and
    // only after that is mMutex held for mAdminReads, the parse and the compare.
    const TWXError result = device->getAdminConfig(xml);
    Call call;
    call.what = "IsAdminNameChanged";
    call.device = device;
    Record(call);
    std::lock_guard<std::mutex> lock(mMutex);
    mAdminReads.emplace_back(result, xml);
    UXMLDocument doc;
    // A failed read or an answer that does not parse counts as unchanged. With mCachedAdmin
    // L"admin", a UserName of "admin" gives false and "root" gives true.
    if (!result.IsSuccess() || !doc.LoadXML(xml))
        return false;
    return doc.mRoot["UserName"].GetNodeTextW() != mCachedAdmin;
}

std::vector<std::string> RecordingShares::Documents()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDocuments;
}

std::vector<ESANASDevice*> RecordingShares::Releases()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReleases;
}

std::vector<RecordingShares::Call> RecordingShares::Calls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

std::vector<std::string> RecordingShares::Names()
{
    std::vector<std::string> names;
    // Names works on the copy from Calls, so the lock is not held while the names are gathered.
    for (const Call& call : Calls())
        names.push_back(call.what);
    return names;
}

// ---------------------------------------------------------------- RecordingLogins

RecordingLogins::RecordingLogins(DeviceContext& context) : mContext(context), mPrevious(context.setStoredLogins(this)) {}

RecordingLogins::~RecordingLogins() { mContext.setStoredLogins(mPrevious); }

bool RecordingLogins::GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                                 std::wstring& user, std::wstring& password)
{
    // Every lookup is logged, found or not; this fake takes no lock, so calls must come from one
    // thread at a time.
    mLookups.emplace_back(consoleUser, serial);
    const auto found = mStored.find({consoleUser, serial});
    // An unknown (console user, serial) pair falls back to kGuestUser with an empty password, and
    // the call still reports success.
    if (found == mStored.end()) {
        user = kGuestUser;
        password.clear();
    } else {
        user = found->second.first;
        password = found->second.second;
    }
    return true;
}

bool RecordingLogins::RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser)
{
    // Renames are only recorded and mStored is left as it is, so a later lookup still returns the
    // old user.
    mRenames.push_back({serial, oldUser, newUser});
    return true;
}

// ---------------------------------------------------------------- the unit

bool SendRecordToUnit(ESANASLUN* lun, const std::string& record, UXMLDocument& answer, TWXError& result)
{
    std::string text;
    uint32_t status = 0;
    result = lun->sendTMCmd(record, text, status, false);
    // A successful send with an empty answer also returns false, and result keeps the link's
    // success.
    if (!result.IsSuccess() || text.empty())
        return false;
    if (!answer.LoadXML(text)) {
        // The link worked but the answer is not XML, so result is forced to kTWXFailed.
        result = TWXError(kTWXFailed);
        return false;
    }
    // true means an XML answer arrived; whether the command itself succeeded is carried in result.
    result = TWXError(static_cast<unsigned long long>(answer.mRoot["Result"].GetNodeUINT64()));
    return true;
}

bool OpenUnit(ESANASDevice& device, const sim::SimNASUnit& unit)
{
    const _NetAddress notify{unit.Address(), unit.NotifyPort()};
    const _NetAddress command{unit.Address(), unit.Port()};
    // The addresses match AdapterUnit's: the unit's notify port for notifications and its command
    // port for commands.
    if (!device.InitializeDevice({new ESANASLUN(toWideString(unit.UnitID()), notify, command, 0x4)}))
        return false;
    // An empty first status document ends the attempt before any wait for the session.
    if (device.getESAUpdateXML().empty())
        return false;
    return WaitUntil([&] { return device.getNASLUN()->isConnected(); }, kPatientWait);
}

}  // namespace nastest
