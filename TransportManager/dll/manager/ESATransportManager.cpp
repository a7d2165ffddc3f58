/*
 * Builds and runs the process's transport manager, and the plain entry functions through which the
 * service shell reaches it. The constructor wires the collaborators in a fixed order: the
 * diagnostics watcher, then the device registry made against the manager's own device context,
 * then the iSCSI session manager. initialize runs the start hooks and starts the registry's
 * thread; finalize or the destructor ends that thread and hands the registry over for deletion.
 * The fire methods, Sleep and Wake walk the listener list under mListenersLock. The registry
 * pointer is an atomic that every caller reads and that is cleared under that same lock, so a
 * fan-out that loaded it under the lock keeps it alive until the lock is released. Each entry
 * function reaches the manager through getInstance and keeps exceptions in, except the unwinding
 * of a thread that is being ended.
 */
#include "TransportManager/dll/manager/ESATransportManager.h"

#include <algorithm>
#include <mutex>

#include "TMShared/TMDiagsSettings.h"
#include "TMShared/TWXError.h"
#include "TMShared/UDiagUtils.h"
#include "TransportManager/SMBSigning/SMBSigning.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/manager/IScsiControl.h"
#include "TransportManager/dll/manager/KAiSCSIManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/protocol/NASLinkPeers.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UDirectoryMonitor.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace {

// Null until getInstance builds an instance or SetInstance installs one; a destroyed manager
// clears it only when it is still the one stored.
std::atomic<ESATransportManager*> gInstance{nullptr};
// Only the building of the first instance; getInstance reads without it.
std::mutex gInstanceMutex;

// An empty std::function is skipped here instead of throwing std::bad_function_call.
void Run(const std::function<void()>& step)
{
    if (step)
        step();
}

}  // namespace

// ---------------------------------------------------------------- life cycle

ESATransportManager::Collaborators ESATransportManager::DefaultCollaborators()
{
    Collaborators collaborators;
    // The registry's own defaults with only the context swapped in; the context is the manager's
    // member, declared first so that it outlives the registry.
    collaborators.makePNPManager = [](const DeviceContext& context) {
        PNPManager::Collaborators registry = PNPManager::DefaultCollaborators();
        registry.context = &context;
        return std::unique_ptr<PNPManagerInterface>(std::make_unique<PNPManager>(std::move(registry)));
    };
    collaborators.signalEndThreads = [] { UThread::SignalEndThreads(); };
    collaborators.hooks.clearStaleInitiatorEntries = [] { IScsiControl::Instance()->ClearStaleInitiatorEntries(); };
    collaborators.hooks.iScsiControl = []() -> IScsiControlServices* { return IScsiControl::Instance(); };
    // Calling Instance is enough to build the session manager; the pointer it answers is dropped.
    collaborators.hooks.makeiSCSISessionManager = [] { KAiSCSIManager::Instance(); };
    collaborators.hooks.enableiSCSISessionPolling = [](bool on) { KAiSCSIManager::Instance()->EnableAutoDiscovery(on); };
    collaborators.hooks.stopiSCSISessionPolling = [] { KAiSCSIManager::Instance()->StopPolling(); };
    collaborators.hooks.disableSMBSigning = [] { SMBSigning().disableSigning(); };
    return collaborators;
}

ESATransportManager::ESATransportManager(Collaborators collaborators) : mCollaborators(std::move(collaborators))
{
    // The folder events are moved into the monitor, so mCollaborators.folderEvents is null from
    // here on.
    if (mCollaborators.watchDiagsSettings)
        mDirectoryMonitor = std::make_unique<UDirectoryMonitor>(std::move(mCollaborators.folderEvents));
    TWXError::SetDefaultComponent(kTWXComponentTransportManager);
    UTrace::SetComponentName(kComponentName);
    if (mDirectoryMonitor) {
        // The monitor is started before TMDiagsSettings is built on it, and the destructor resets
        // the settings before the monitor.
        mDirectoryMonitor->Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true);
        mDiagsSettings = std::make_unique<TMDiagsSettings>(*mDirectoryMonitor);
    }
    // A null factory or a null answer leaves the manager without a registry; the fire methods, the
    // lookups, Sleep and Wake then do nothing.
    if (mCollaborators.makePNPManager)
        mPNPManagerOwner = mCollaborators.makePNPManager(mDeviceContext);
    if (mPNPManagerOwner) {
        mPNPManager.store(mPNPManagerOwner.get());
        mDeviceContext.setRegistry(mPNPManagerOwner.get());
    }
    Run(mCollaborators.hooks.makeiSCSISessionManager);
    // The context names this manager only after the registry and the session manager are in place.
    mDeviceContext.setTransportManager(this);
}

ESATransportManager::~ESATransportManager()
{
    // Undone first, in the reverse of the constructor's last step.
    mDeviceContext.setTransportManager(nullptr);
    // Waits up to kPNPEndMilliseconds for the registry's thread before the registry is deleted.
    if (PNPManagerInterface* manager = mPNPManager.load())
        manager->EndThread(kPNPEndMilliseconds);
    TakePNPManager().reset();
    // The settings go before the monitor they were built on.
    mDiagsSettings.reset();
    mDirectoryMonitor.reset();
    ESATransportManager* self = this;
    // Clears the global only when it still holds this object, so deleting a test object that was
    // never installed leaves the installed instance in place.
    gInstance.compare_exchange_strong(self, nullptr);
}

ESATransportManager* ESATransportManager::getInstance()
{
    // Fast path without the mutex; the second load under the lock keeps two first callers from
    // each building an instance.
    if (ESATransportManager* instance = gInstance.load())
        return instance;
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance.load()) {
        // The service's instance lives until the process ends.
        gInstance.store(std::make_unique<ESATransportManager>(DefaultCollaborators()).release());
    }
    return gInstance.load();
}

ESATransportManager* ESATransportManager::SetInstance(ESATransportManager* instance)
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // The mutex keeps an install from racing getInstance's first build.
    return gInstance.exchange(instance);
}

void ESATransportManager::initialize(bool, int, int, bool, bool)
{
    StTraceFunction trace("ESATransportManager::initialize()");
    const Hooks& hooks = mCollaborators.hooks;
    Run(hooks.disableSMBSigning);
    Run(hooks.clearStaleInitiatorEntries);
    // The initiator control goes into the context before the registry's thread is started below.
    if (hooks.iScsiControl)
        mDeviceContext.setIScsiControl(hooks.iScsiControl());
    // Start takes milliseconds: mPollPeriod of 5 seconds gives 5 × 1000 = 5000.
    PNPManagerInterface* manager = mPNPManager.load();
    // A registry whose thread did not start is not reported; the service
    // comes up all the same.
    if (manager)
        manager->Start(static_cast<unsigned>(mPollPeriod) * 1000, kPNPThreadName, true);
    // Polling is turned on only when there is a registry and its automatic discovery is enabled;
    // otherwise the hook gets false.
    if (hooks.enableiSCSISessionPolling)
        hooks.enableiSCSISessionPolling(manager && manager->IsAutoDiscoveryEnabled());
    // Set even without a registry or a started thread, so a caller waiting on IsInitialized is
    // never held up by a failed start.
    mInitialized.store(true);
}

void ESATransportManager::finalize()
{
    StTraceFunction trace("ESATransportManager::finalize()");
    Run(mCollaborators.signalEndThreads);
    Run(mCollaborators.hooks.stopiSCSISessionPolling);
    // From here on the registry reports that it is ending, and the events
    // stop reaching the listeners.
    if (PNPManagerInterface* manager = mPNPManager.load())
        manager->EndThread(kPNPEndMilliseconds);
    // The discovery agent, the devices and the directory monitor end with
    // the process-wide stop; only the registry goes now.
    TakePNPManager().reset();
}

std::unique_ptr<PNPManagerInterface> ESATransportManager::TakePNPManager()
{
    {
        // No fan-out holds the registry once this is done.
        UThread::Locker lock(mListenersLock);
        // Cleared under the listener lock: a fan-out that loaded the registry under this lock
        // finishes before this block does, and any later fan-out loads null.
        mPNPManager.store(nullptr);
    }
    // The context is cleared only while it still points at the owned registry, so a registry set
    // into it by other code stays.
    if (mPNPManagerOwner && mDeviceContext.registry() == mPNPManagerOwner.get())
        mDeviceContext.setRegistry(nullptr);
    // Leaves mPNPManagerOwner empty, so a second call, from finalize and then the destructor,
    // answers null and deletes nothing.
    return std::move(mPNPManagerOwner);
}

// A null registry counts as gone, so callers need no separate null check.
bool ESATransportManager::IsGoneOrExiting(PNPManagerInterface* manager) { return !manager || manager->IsExiting(); }

// ---------------------------------------------------------------- listeners

void ESATransportManager::addListener(TM::TransportManagerListener* listener)
{
    if (!listener)
        return;
    UThread::Locker lock(mListenersLock);
    mListeners.push_back(listener);
    // The count is stored under the lock, so getListenerCount, which reads without it, only sees
    // sizes the list really had.
    mListenerCount.store(mListeners.size());
}

void ESATransportManager::removeListener(TM::TransportManagerListener* listener)
{
    if (!listener)
        return;
    UThread::Locker lock(mListenersLock);
    auto found = std::find(mListeners.begin(), mListeners.end(), listener);
    // Only the first matching registration is erased; a listener that was never added changes
    // nothing.
    if (found != mListeners.end())
        mListeners.erase(found);
    mListenerCount.store(mListeners.size());
}

// ---------------------------------------------------------------- events

void ESATransportManager::fireESAStatusDocument(const std::wstring& esaID, const TM::StatusDocument& document,
                                                bool force)
{
    FireStatus(esaID, &document, nullptr, force);
}

void ESATransportManager::fireESAInfoChangeEvent(const TM::ESAUpdate& update, const std::wstring& xml, uint32_t,
                                                 uint32_t, bool force)
{
    FireStatus(update.mESAID, nullptr, &xml, force);
}

void ESATransportManager::FireStatus(const std::wstring& id, const TM::StatusDocument* document,
                                     const std::wstring* xml, bool force)
{
    // The id is narrowed once, for the trace and for every listener.
    const std::string esaID = toNarrowString(id);
    StTraceFunction trace("ESATransportManager::fireESAInfoChangeEvent(%s)", esaID.c_str());
    // Checked before any parsing, so a stopped manager does no work for the event.
    if (IsGoneOrExiting(mPNPManager.load())) {
        UTrace::TraceSimple("ESATransportManager::fireESAInfoChangeEvent() - PNPManager is NULL or exiting.");
        return;
    }
    // A text is tagged here. A finished document that did not parse is
    // tried once more, as every document always was here, so that the trace
    // keeps this step's refusal; it goes on unchanged.
    std::shared_ptr<const TM::StatusDocument> typed;
    // fireESAInfoChangeEvent always passes a null document, so its text is always tagged; an
    // already parsed document passes through unchanged.
    if (!document || !document->IsParsed()) {
        typed = TypedDocument(document ? document->Text() : toNarrowString(*xml));
        // typed keeps the new document alive until the fan-out below ends.
        document = typed.get();
    }
    UThread::Locker lock(mListenersLock);
    // Loaded again under the lock: the stop may have taken the registry since the first check, and
    // holding the lock keeps it from being deleted during the loop.
    PNPManagerInterface* manager = mPNPManager.load();
    for (TM::TransportManagerListener* listener : mListeners) {
        if (IsGoneOrExiting(manager))
            break;
        listener->ESAUpdated(esaID, *document, force);
    }
}

std::shared_ptr<const TM::StatusDocument> ESATransportManager::TypedDocument(std::string text)
{
    auto tree = std::make_unique<UXMLDocument>();
    // A failed parse or a tree without a valid root gives a document that holds only the text.
    if (!tree->LoadXML(text) || !tree->mRoot.IsValid())
        return std::make_shared<const TM::StatusDocument>(std::move(text));
    // The type and model elements are added to the tree before it is written back as text.
    ESAStatusDocument::AddDeviceType(tree->mRoot);
    std::string typed;
    tree->GetXML(typed);
    // The tree moves into the document together with its text, so listeners get both.
    return std::make_shared<const TM::StatusDocument>(std::move(tree), std::move(typed));
}

bool ESATransportManager::addDeviceType(const std::wstring& xml, std::string& out)
{
    const std::shared_ptr<const TM::StatusDocument> typed = TypedDocument(toNarrowString(xml));
    out = typed->Text();
    // False when the text did not parse; out then holds it unchanged.
    return typed->IsParsed();
}

void ESATransportManager::fireESARemovalEvent(const std::wstring& esaID)
{
    StTraceFunction trace("ESATransportManager::fireESARemovalEvent");
    if (esaID.empty()) {
        UTrace::TraceError("ESATransportManager::fireESARemovalEvent - ESA ID is NULL or empty");
        return;
    }
    if (IsGoneOrExiting(mPNPManager.load())) {
        UTrace::TraceSimple("ESATransportManager::fireESARemovalEvent - PNPManager is NULL or exiting.");
        return;
    }
    std::string removal;
    UXMLDocument document;
    // Without the removal document each listener still gets the one-argument ESARemoved.
    if (document.CreateEmptyDoc(nullptr, "ESATMRemoval")) {
        document.mRoot["mESAID"] = esaID;
        removal = document.mRoot.GetXMLText();
    } else {
        UTrace::TraceError("ESATransportManager::fireESARemovalEvent - Could not create empty XML document");
    }
    const std::string narrowID = toNarrowString(esaID);
    UThread::Locker lock(mListenersLock);
    // Each listener hears both calls before the next listener is called.
    for (TM::TransportManagerListener* listener : mListeners) {
        listener->ESARemoved(narrowID);
        if (!removal.empty())
            listener->ESARemoved(narrowID, removal);
    }
}

void ESATransportManager::fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml)
{
    StTraceFunction trace(L"ESATransportManager::fireESASpecificEvent for %ls", esaID.c_str());
    // An empty id or a gone or exiting registry drops the notice.
    if (esaID.empty() || IsGoneOrExiting(mPNPManager.load()))
        return;
    UThread::Locker lock(mListenersLock);
    for (TM::TransportManagerListener* listener : mListeners)
        listener->ESATMSpecificInfoSent(esaID, xml);
}

void ESATransportManager::Sleep()
{
    StTraceFunction trace("ESATransportManager::Sleep");
    PNPManagerInterface* manager = mPNPManager.load();
    if (!manager)
        return;
    // The devices first, outside the listener-list lock.
    manager->SuspendDevice();
    UThread::Locker lock(mListenersLock);
    // Loaded again under the lock, as the stop may have taken the registry while the devices were
    // being suspended.
    manager = mPNPManager.load();
    for (TM::TransportManagerListener* listener : mListeners) {
        if (IsGoneOrExiting(manager))
            break;
        listener->Sleep();
    }
}

void ESATransportManager::Wake()
{
    StTraceFunction trace("ESATransportManager::Wake");
    UThread::Locker lock(mListenersLock);
    // Loaded under the lock, so the registry cannot be deleted before ResumeDevice below has run.
    PNPManagerInterface* manager = mPNPManager.load();
    if (!manager)
        return;
    // Every listener hears of the wake before any device polls again.
    for (TM::TransportManagerListener* listener : mListeners) {
        if (IsGoneOrExiting(manager))
            break;
        listener->Wake();
    }
    // Runs under the listener lock, which comes before the registry's device-map lock in the lock
    // order.
    manager->ResumeDevice();
}

// ---------------------------------------------------------------- registry

ESADevice* ESATransportManager::getESADevice(const std::wstring& esaID)
{
    PNPManagerInterface* manager = mPNPManager.load();
    return manager ? manager->getESADevice(esaID) : nullptr;
}

ESANASDeviceInterface* ESATransportManager::getESANASDevice(const std::wstring& esaID)
{
    // Null when the lookup answers null or when the device does not derive from
    // ESANASDeviceInterface.
    return dynamic_cast<ESANASDeviceInterface*>(getESADevice(esaID));
}

void ESATransportManager::RemoveESADeviceAsync(ESADevice* device)
{
    if (PNPManagerInterface* manager = mPNPManager.load())
        manager->RemoveESADeviceAsync(device, true);
}

// ---------------------------------------------------------------- entry functions

namespace {

// Inside a catch (...) block: lets the unwinding of a thread that is being
// ended go on; everything else stops here.
void SwallowUnlessForcedUnwind()
{
    // A bare throw rethrows the exception being handled, so this may only be called from inside a
    // catch block.
    if (UThread::IsForcedUnwind())
        throw;
}

}  // namespace

int TMInit(bool a, int b, int c, bool d, bool e)
{
    try {
        ESATransportManager::getInstance()->initialize(a, b, c, d, e);
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
    // The trace and the answer 0 follow whether or not the start threw.
    UTrace::TraceSimple("::TMInit");
    return 0;
}

void TMExit()
{
    StTraceFunction trace("::TMExit");
    try {
        ESATransportManager::getInstance()->finalize();
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
}

void registerESAEventListener(TM::TransportManagerListener* listener)
{
    try {
        ESATransportManager::getInstance()->addListener(listener);
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
}

void unregisterESAEventListener(TM::TransportManagerListener* listener)
{
    try {
        ESATransportManager::getInstance()->removeListener(listener);
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
}

size_t getESAIDs(std::vector<std::wstring>& ids)
{
    try {
        // Without a registry the list is emptied and the count is 0; an exception also gives 0 and
        // leaves ids as it was.
        if (PNPManagerInterface* manager = ESATransportManager::getInstance()->getPNPManager())
            return manager->GetESAIDs(ids);
        ids.clear();
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
    return 0;
}

bool ForceUpdate()
{
    StTraceFunction trace("::ForceUpdate");
    try {
        if (PNPManagerInterface* manager = ESATransportManager::getInstance()->getPNPManager())
            manager->ForceUpdate(0);
        // True also when there is no registry; only an exception gives false.
        return true;
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
    return false;
}

void ESATMFireEnumESAsAsync()
{
    try {
        if (PNPManagerInterface* manager = ESATransportManager::getInstance()->getPNPManager())
            manager->enumESAsAsync();
    } catch (...) {
        SwallowUnlessForcedUnwind();
    }
}
