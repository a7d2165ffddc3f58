#include "device_support.h"

#include <cwchar>

#include "TMShared/StatusDocument.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"
#include "shared/util.h"

namespace devicetest {

// The LUN always gets "disk9" as its third base argument. A null log is allowed; the LUN then
// records nothing.
FakeLUN::FakeLUN(const std::wstring& id, LUNLog* log, const std::wstring& registryKey, const std::wstring& devicePath)
    : ESALUN(devicePath, id, L"disk9", registryKey), mID(id), mLog(log)
{
}

FakeLUN::~FakeLUN()
{
    // The log is not owned and is written from the destructor, so it must outlive every LUN that
    // points at it.
    if (mLog)
        mLog->deleted.push_back(mID);
}

// Only records the close; unlike FakeBlockLUN it does not call the base class's Close.
void FakeLUN::Close()
{
    if (mLog)
        mLog->closed.push_back(mID);
}

// The device path is always "/dev/fake", whatever the caller wants; the session is moved into the
// base, which then owns it.
FakeBlockLUN::FakeBlockLUN(const std::wstring& id, uint16_t uniqueLUNID, uint8_t lunNumber, LUNLog* log,
                           std::unique_ptr<ESASCSISession> session, const std::wstring& registryKey)
    : ESABlockLUN(L"/dev/fake", id, L"disk9", registryKey, std::move(session)), mID(id), mLog(log)
{
    // Both fields belong to the base class, so they are assigned in the body rather than in the
    // initialiser list.
    mUniqueLUNID = uniqueLUNID;
    mLUNNumber = lunNumber;
}

FakeBlockLUN::~FakeBlockLUN()
{
    if (mLog)
        mLog->deleted.push_back(mID);
}

void FakeBlockLUN::Close()
{
    if (mLog)
        mLog->closed.push_back(mID);
    // After recording, the base class's own close still runs.
    ESABlockLUN::Close();
}

uint64_t FakeBlockLUN::getOSUsedCapacity()
{
    // Lets a test make the host's figure unknown while still answering a number: with mUsedKnown
    // false, mHostCapacityValid becomes false and mUsed (0 by default) is still returned.
    mHostCapacityValid = mUsedKnown;
    return mUsed;
}

bool FakeBlockLUN::unmountVolumes(std::wstring& failedName)
{
    // The attempt is logged whether or not it succeeds.
    if (mLog)
        mLog->unmounted.push_back(mID);
    if (!mUnmounts)
        failedName = L"Volume of " + mID;
    return mUnmounts;
}

// With no argument the serial is "DX0000000200001", which is what SerialOf(2) builds.
FakeDevice::FakeDevice(const std::wstring& serial) { setSerialNumber(serial); }

// Stops the poll thread before this object's members go, because polling calls back into these
// overrides and reads mXML and the counters.
FakeDevice::~FakeDevice() { TerminatePolling(); }

std::wstring FakeDevice::getESAUpdateXML()
{
    ++mPolls;
    // mXML is read here without a lock, so it must be set before polling starts.
    return mXML;
}

bool FakeDevice::setESATime()
{
    ++mClockSets;
    // Each call is counted; only with mRealClock does the base class set the unit's clock,
    // otherwise the call just reports success.
    return mRealClock.load() ? ESADevice::setESATime() : true;
}

TWXError FakeDevice::ForceUpdate(EForceUpdateFlags flags)
{
    ++mForcedUpdates;
    return ESADevice::ForceUpdate(flags);
}

TWXError FakeDevice::processCommand(TMCmd& cmd, std::string& reply)
{
    {
        // The lock covers only the push, so the base call below runs unlocked. If that call
        // reaches a handler here, RecordKindCall takes mMutex again, and std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mMutex);
        mCommands.push_back(static_cast<TMCmd::ECommands>(cmd));
    }
    return ESADevice::processCommand(cmd, reply);
}

// The name is always recorded, but the serialised record only when a command is passed.
// KindRecords can therefore be shorter than KindCalls, and its entries do not line up with the
// calls by index.
void FakeDevice::RecordKindCall(const std::string& name, const TMCmd* cmd)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mKindCalls.push_back(name);
    if (cmd)
        mKindRecords.push_back(static_cast<std::string>(*cmd));
}

TWXError FakeDevice::restartESA(bool force)
{
    RecordKindCall(force ? "restartESA forced" : "restartESA");
    return mKindResult;
}

bool FakeDevice::InstallFirmware(const std::wstring& path, std::wstring& installedPath)
{
    // installedPath gets mInstalledPath whether the answer is true or false.
    RecordKindCall("InstallFirmware " + toNarrowString(path));
    installedPath = mInstalledPath;
    return mKindAnswer;
}

TWXError FakeDevice::runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply)
{
    // Not recorded. With no SCSI session it answers kTWXDeviceNotAvailable; otherwise it answers
    // whatever the session answers.
    ESASCSISession* session = getSCSISession();
    if (!session)
        return TWXError(kTWXDeviceNotAvailable);
    return session->runEsaCommand(length, command, reply);
}

TWXError FakeDevice::modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer)
{
    ESASCSISession* session = getSCSISession();
    if (!session)
        return TWXError(kTWXDeviceNotAvailable);
    return session->modeSense(page, subpage, length, buffer);
}

TWXError FakeDevice::SetAdmin(TMCmd& cmd)
{
    RecordKindCall("SetAdmin", &cmd);
    return mKindResult;
}

TWXError FakeDevice::GetAdmin(TMCmd& cmd, std::string& reply)
{
    RecordKindCall("GetAdmin", &cmd);
    // The reply text is fixed and is written even when mKindResult is a failure.
    reply = "GetAdmin reply";
    return mKindResult;
}

TWXError FakeDevice::SetDimming(TMCmd& cmd)
{
    RecordKindCall("SetDimming", &cmd);
    return mKindResult;
}

TWXError FakeDevice::GetDimming(TMCmd& cmd, std::string& reply)
{
    RecordKindCall("GetDimming", &cmd);
    reply = "GetDimming reply";
    return mKindResult;
}

TWXError FakeDevice::DeviceLogin(TMCmd& cmd)
{
    RecordKindCall("DeviceLogin", &cmd);
    return mKindResult;
}

TWXError FakeDevice::DeviceLogout()
{
    RecordKindCall("DeviceLogout");
    return mKindResult;
}

TWXError FakeDevice::Mount(TMCmd& cmd)
{
    RecordKindCall("Mount", &cmd);
    return mKindResult;
}

TWXError FakeDevice::Unmount(TMCmd& cmd)
{
    RecordKindCall("Unmount", &cmd);
    return mKindResult;
}

TWXError FakeDevice::GetConfig(TMCmd& cmd, std::string& reply)
{
    RecordKindCall("GetConfig", &cmd);
    // The reply is written even when mGetConfigResult is a failure.
    reply = mConfigReply;
    return mGetConfigResult;
}

// The reply is left untouched.
TWXError FakeDevice::SetConfig(TMCmd& cmd, std::string&)
{
    RecordKindCall("SetConfig", &cmd);
    return mSetConfigResult;
}

bool FakeDevice::Reset()
{
    RecordKindCall("Reset");
    return mKindAnswer;
}

TWXError FakeDevice::iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool, std::wstring&)
{
    // Every attempt is logged before its answer is known. An id missing from mLoginResults answers
    // kTWXFailed.
    mLogins.emplace_back(uniqueLUNID, secret);
    auto found = mLoginResults.find(uniqueLUNID);
    const TWXError result = found == mLoginResults.end() ? TWXError(kTWXFailed) : found->second;
    if (result.IsSuccess()) {
        // Only a successful login gets a session. Ids count up from 500 (first success 500, second
        // 501). A repeated LUN id replaces its map entry but still uses up a new id.
        AddSession(uniqueLUNID, mNextSessionID++, secret);
        mLoginStates.Set(uniqueLUNID, ESATargetLoginState::kLoggedIn);
    }
    return result;
}

// The accessors return copies taken under the lock, so a test can read them while the poll thread
// is still adding entries.
std::vector<std::string> FakeDevice::KindCalls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mKindCalls;
}

std::vector<std::string> FakeDevice::KindRecords()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mKindRecords;
}

std::map<uint16_t, iSCSISessionInfo> FakeDevice::SessionMap()
{
    // Uses the base class's session lock, the same lock AddSession takes.
    UThread::Locker lock(mSessionMapLock);
    return mSessionMap;
}

void FakeDevice::AddSession(uint16_t uniqueLUNID, uint32_t sessionID, const std::wstring& secret)
{
    UThread::Locker lock(mSessionMapLock);
    // Replaces any session already held for the LUN id.
    mSessionMap[uniqueLUNID] = iSCSISessionInfo{sessionID, secret};
}

std::map<uint16_t, ESATargetLoginState::ESALoginState> FakeDevice::LoginStates()
{
    return mLoginStates.Copy();
}

std::vector<int> FakeDevice::Commands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommands;
}

void FakeDevice::SetCachedUpdate(const TM::ESAUpdate& update)
{
    UThread::Locker lock(mCachedUpdateLock);
    mCachedUpdate = update;
}

void FakeDevice::SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state)
{
    mLoginStates.Set(uniqueLUNID, state);
}

// The lambdas capture this, so the FakeTiming must outlive every device given this Timing.
// sleepSeconds only records the wait and never sleeps.
ESADevice::Timing FakeTiming::Timing()
{
    ESADevice::Timing timing;
    timing.pollStamp = [this] { return now.load(); };
    timing.sleepSeconds = [this](unsigned seconds) { sleeps.push_back(seconds); };
    return timing;
}

// setTransportManager hands back the service it replaces; that service is kept here so the
// destructor can put it back.
RecordingManager::RecordingManager(DeviceContext& context) : mContext(context), mPrevious(context.setTransportManager(this)) {}

RecordingManager::~RecordingManager() { mContext.setTransportManager(mPrevious); }

void RecordingManager::fireESAStatusDocument(const std::wstring& esaID, const TM::StatusDocument& document,
                                             bool force)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The status document's text is stored widened, together with esaID and force.
    mEvents.push_back({esaID, toWideString(document.Text()), force});
}

std::vector<InfoEvent> RecordingManager::Events()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

void RecordingManager::fireESARemovalEvent(const std::wstring& esaID)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRemovals.push_back(esaID);
}

std::vector<std::wstring> RecordingManager::Removals()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRemovals;
}

RecordingInitiator::RecordingInitiator(DeviceContext& context) : mContext(context), mPrevious(context.setIScsiControl(this)) {}

RecordingInitiator::~RecordingInitiator() { mContext.setIScsiControl(mPrevious); }

bool RecordingInitiator::Logout(const std::string& devicePath, const std::string& target, bool flag)
{
    // Every logout by target is logged. The answer is the one for its device path in
    // mAnswersByPath, else mAnswer.
    mLogouts.push_back({devicePath, target, flag});
    auto found = mAnswersByPath.find(devicePath);
    return found == mAnswersByPath.end() ? mAnswer : found->second;
}

bool RecordingInitiator::QuerySessionStatusByTargetName(const std::string& targetName, int& status,
                                                        uint32_t& sessionID)
{
    auto found = mSessions.find(targetName);
    // A target in mSessions reports status 1, any other 0. sessionID is written only for a known
    // target, so otherwise the caller's value stays. The call always returns true.
    status = found == mSessions.end() ? 0 : 1;
    if (found != mSessions.end())
        sessionID = found->second;
    return true;
}

TWXError RecordingInitiator::RefreshSessionStatus(const std::wstring& targetPrefix)
{
    mRefreshes.push_back(targetPrefix);
    return TWXError(kTWXSuccess);
}

RecordingAlerts::RecordingAlerts(DeviceContext& context) : mContext(context), mPrevious(context.setAlerts(this)) {}

RecordingAlerts::~RecordingAlerts() { mContext.setAlerts(mPrevious); }

void RecordingAlerts::AddTargetLoginFailedAlert(const std::wstring& key, const TM::ESAUpdate& update,
                                                const std::wstring& targetName)
{
    // Keeps the key, the update's name as text, and the target name.
    mAlerts.push_back({key, TM::TextOf(update.mName), targetName});
}

RecordingPNPManager::RecordingPNPManager(DeviceContext& context) : mContext(context), mPrevious(context.setRegistry(this)) {}

RecordingPNPManager::~RecordingPNPManager() { mContext.setRegistry(mPrevious); }

bool RecordingPNPManager::RemoveESADevice(ESADevice* device, bool erase)
{
    // The device pointer is only stored, not owned. Every removal is accepted.
    mRemovals.emplace_back(device, erase);
    return true;
}

void RecordingPNPManager::setIPAddressAndSubnetMask(const std::wstring& serial, uint32_t address, uint32_t mask,
                                                    uint16_t mtu)
{
    // Numbers are written in decimal: serial L"S", address 167772165, mask 4294967040, mtu 9000
    // give "S 167772165 4294967040 9000".
    mPortSettings.push_back(serial + L" " + std::to_wstring(address) + L" " + std::to_wstring(mask) + L" " +
                            std::to_wstring(mtu));
}

void RecordingPNPManager::setDefaultIPAddressAndSubnetMask(const std::wstring& serial)
{
    mPortSettings.push_back(serial + L" default");
}

std::wstring SerialOf(int productID)
{
    // Four wide characters hold three hex digits and the terminator, so ids from 0 to 0xFFF fill
    // the digits exactly.
    wchar_t digits[4];
    swprintf(digits, 4, L"%03X", static_cast<unsigned>(productID));
    // Product 8 gives "008", so the serial is "DX0000000800001".
    return std::wstring(L"DX00000") + digits + L"00001";
}

}  // namespace devicetest
