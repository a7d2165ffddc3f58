/*
 * Test doubles for the transport-manager tests, all writing to one shared EventLog so a test can
 * read back the order of registry calls, start and stop steps, and listener notifications.
 * EventLog guards every access with its mutex and hands out copies of its lines. FakeRegistry
 * answers from public fields the test sets beforehand and logs most calls. RecordingListener logs
 * each notification and stores the documents it receives under its own lock. The fixture builds an
 * ESATransportManager from LoggingCollaborators, installs it as the process instance, and restores
 * the previous instance before destroying it.
 */
#include "manager_support.h"

#include <stdexcept>

#include "TransportManager/dll/devices/ESADevice.h"
#include "shared/StringConversions.h"

namespace managertest {

void EventLog::Add(const std::string& line)
{
    // The lock lets registry threads, listeners and the test append at the same time without
    // corrupting the vector.
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
}

std::vector<std::string> EventLog::Lines()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy taken under the lock, so a caller can iterate it while other threads keep
    // adding lines.
    return mLines;
}

void EventLog::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

// ---------------------------------------------------------------- registry

FakeRegistry::FakeRegistry(std::shared_ptr<EventLog> log) : mLog(std::move(log)) {}

// Logged from the destructor, so a test can see where in the stop sequence the manager deletes the
// registry it owns.
FakeRegistry::~FakeRegistry() { mLog->Add("registry: deleted"); }

bool FakeRegistry::Start(unsigned milliseconds, const std::string& threadName, bool waitForInit)
{
    mLog->Add("registry: Start(" + std::to_string(milliseconds) + ", " + threadName + ", " +
              std::to_string(waitForInit) + ")");
    // mStartResult lets a test make the manager's start fail after the call has been logged.
    return mStartResult;
}

bool FakeRegistry::EndThread(unsigned milliseconds)
{
    // As the registry's thread: the flag is set before the wait begins.
    mExiting.store(true);
    mLog->Add("registry: EndThread(" + std::to_string(milliseconds) + ")");
    return true;
}

size_t FakeRegistry::GetESAIDs(std::vector<std::wstring>& ids)
{
    mLog->Add("registry: GetESAIDs");
    ids = mIDs;
    // Copies the configured ids and returns their count; with mIDs empty the manager is told there
    // are zero devices.
    return ids.size();
}

void FakeRegistry::ForceUpdate(unsigned)
{
    mLog->Add("registry: ForceUpdate");
    // Throws only after logging, so the log still shows the call that failed.
    if (mForceUpdateThrows)
        throw std::runtime_error("registry failed");
}

void FakeRegistry::enumESAsAsync() { mLog->Add("registry: enumESAsAsync"); }

ESADevice* FakeRegistry::getESADevice(const std::wstring& esaID)
{
    auto found = mDevices.find(esaID);
    // Lookup is by exact id; the map holds raw pointers that the test owns.
    return found == mDevices.end() ? nullptr : found->second;
}

ESADevice* FakeRegistry::getActiveESADevice(const std::wstring& esaID)
{
    auto found = mDevices.find(esaID);
    // An unknown id and a disabled or stopped device both give nullptr.
    if (found == mDevices.end() || found->second->IsDisabledOrStopped())
        return nullptr;
    return found->second;
}

void FakeRegistry::RemoveESADeviceAsync(ESADevice* device, bool erase)
{
    // A null device is logged as "null" instead of being dereferenced.
    mLog->Add("registry: RemoveESADeviceAsync(" + (device ? toNarrowString(device->getESAID()) : std::string("null")) +
              ", erase=" + std::to_string(erase) + ")");
}

void FakeRegistry::SuspendDevice() { mLog->Add("registry: SuspendDevice"); }

void FakeRegistry::ResumeDevice() { mLog->Add("registry: ResumeDevice"); }

// ---------------------------------------------------------------- listener

RecordingListener::RecordingListener(const std::string& name, std::shared_ptr<EventLog> log)
    : mName(name), mLog(std::move(log))
{
}

void RecordingListener::ESAUpdated(const std::string& esaID) { mLog->Add(mName + ": ESAUpdated(" + esaID + ")"); }

void RecordingListener::ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force)
{
    // The document is kept before the line is logged: a test that sees the
    // line then finds the document.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDocuments.push_back(document.Text());
    }
    mLog->Add(mName + ": ESAUpdated(" + esaID + ", force=" + std::to_string(force) + ")");
    // mOnUpdate runs after the line is logged and after mMutex is released, so it may call
    // Documents without deadlocking on the non-recursive mutex.
    if (mOnUpdate)
        mOnUpdate();
}

void RecordingListener::ESARemoved(const std::string& esaID) { mLog->Add(mName + ": ESARemoved(" + esaID + ")"); }

void RecordingListener::ESARemoved(const std::string& esaID, const std::string& xml)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDocuments.push_back(xml);
    }
    mLog->Add(mName + ": ESARemoved(" + esaID + ", document)");
}

void RecordingListener::ESATMSpecificInfoSent(const std::wstring& id, const std::wstring& xml)
{
    mLog->Add(mName + ": ESATMSpecificInfoSent(" + toNarrowString(id) + ")");
    // Here the line is logged before the document is stored, the reverse of the other two document
    // handlers.
    std::lock_guard<std::mutex> lock(mMutex);
    mWideDocuments.push_back(xml);
}

void RecordingListener::Sleep() { mLog->Add(mName + ": Sleep"); }

void RecordingListener::Wake() { mLog->Add(mName + ": Wake"); }

std::vector<std::string> RecordingListener::Documents()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDocuments;
}

std::vector<std::wstring> RecordingListener::WideDocuments()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWideDocuments;
}

// ---------------------------------------------------------------- fixture

TransportManagerTest::TransportManagerTest()
{
    mManager = std::make_unique<ESATransportManager>(LoggingCollaborators());
    // SetInstance returns the instance it replaced, which is kept so the destructor can put it
    // back.
    mPreviousInstance = ESATransportManager::SetInstance(mManager.get());
}

TransportManagerTest::~TransportManagerTest()
{
    // The previous instance is restored before the manager is destroyed, so the process instance
    // never points at a freed manager.
    ESATransportManager::SetInstance(mPreviousInstance);
    mManager.reset();
}

ESATransportManager::Collaborators TransportManagerTest::LoggingCollaborators()
{
    ESATransportManager::Collaborators collaborators;
    collaborators.watchDiagsSettings = false;
    // The step lambdas capture this shared_ptr copy rather than reaching mLog through this.
    std::shared_ptr<EventLog> log = mLog;
    collaborators.makePNPManager = [this, log](const DeviceContext&) {
        auto registry = std::make_unique<FakeRegistry>(log);
        // Keeps a raw pointer before ownership passes to the manager; it dangles once the manager
        // deletes the registry.
        mRegistry = registry.get();
        return std::unique_ptr<PNPManagerInterface>(std::move(registry));
    };
    collaborators.signalEndThreads = [log] { log->Add("step: signalEndThreads"); };
    ESATransportManager::Hooks& hooks = collaborators.hooks;
    hooks.makeiSCSISessionManager = [log] { log->Add("step: makeiSCSISessionManager"); };
    hooks.disableSMBSigning = [log] { log->Add("step: disableSMBSigning"); };
    hooks.clearStaleInitiatorEntries = [log] { log->Add("step: clearStaleInitiatorEntries"); };
    hooks.enableiSCSISessionPolling = [log](bool on) {
        log->Add("step: enableiSCSISessionPolling(" + std::to_string(on) + ")");
    };
    hooks.stopiSCSISessionPolling = [log] { log->Add("step: stopiSCSISessionPolling"); };
    return collaborators;
}

std::vector<std::string> TransportManagerTest::LinesStartingWith(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : mLog->Lines())
        if (line.rfind(text, 0) == 0)
            lines.push_back(line);
    return lines;
}

}  // namespace managertest
