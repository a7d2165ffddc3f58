#pragma once
// The transport manager: the one object through which the service shell
// starts and stops the device layer, and through which every device,
// discovery worker and background job reports to the rest of the service. It
// owns the plug-and-play manager (the device registry), keeps the list of
// listeners and fans four kinds of events out to them, each on the thread
// that fires it: a device's status, a device's removal, a notice for an id,
// and system sleep and wake. It owns the service's one device context
// (DeviceContext), in which it stands as the devices' transport manager for
// its life and its registry as theirs while it has one; the registry hands
// that context to every device it makes.
//
// getInstance holds the one instance of the process. Its collaborators (the
// registry's factory, the diagnostics-settings watcher, the process-wide
// stop and the start and stop steps of the neighbouring parts) are given at
// construction, so that tests build fresh objects with fakes.
//
// The listener-list lock guards the list and is held during every listener
// call; the stop also takes the registry away under it, so that no fan-out
// goes on with a registry that is being deleted. Lock order: a device's
// command lock (held by the poll that fires an update), then the
// listener-list lock, then the registry's device-map lock (Wake resumes the
// devices under it). The registry's ending flag is read without a lock: it
// only shortens fan-outs during the stop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/manager/PNPManagerInterface.h"
#include "TransportManager/dll/manager/TransportManagerListener.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "platform/FolderEvents.h"
#include "shared/UThread.h"

class ESADevice;
class TMDiagsSettings;
class UDirectoryMonitor;

class ESATransportManager : public ESATransportManagerServices {
public:
    // The plug-and-play thread's period, in seconds.
    static constexpr int32_t kPollPeriodSeconds = 5;
    static constexpr const char* kPNPThreadName = "tPNPManager";
    // How long the stop waits for the plug-and-play thread.
    static constexpr unsigned kPNPEndMilliseconds = 60000;

    // The start and stop steps that belong to neighbouring parts of the
    // transport manager. An empty one is skipped.
    struct Hooks {
        // At construction: builds the direct-attached iSCSI session manager.
        std::function<void()> makeiSCSISessionManager;
        // At the start, first: turns the SMB client's message signing off.
        std::function<void()> disableSMBSigning;
        // At the start: removes the initiator's targets of our units that are
        // set up and not logged in.
        std::function<void()> clearStaleInitiatorEntries;
        // At the start, next: the initiator control that the devices reach
        // from then on (not owned; it outlives the manager).
        std::function<IScsiControlServices*()> iScsiControl;
        // At the start, last: iSCSI session polling on (automatic discovery
        // on) or off.
        std::function<void(bool)> enableiSCSISessionPolling;
        // At the stop: ends iSCSI session polling.
        std::function<void()> stopiSCSISessionPolling;
    };

    struct Collaborators {
        // Makes the device registry, which hands the context (the manager's
        // own) to every device it makes; a null answer means none.
        std::function<std::unique_ptr<PNPManagerInterface>(const DeviceContext& context)> makePNPManager;
        // Whether to watch and apply "DiagsSettings.xml"; tests that read
        // the trace leave it off.
        bool watchDiagsSettings = true;
        // The folder events of that watcher; the host's when null.
        std::unique_ptr<platform::FolderEvents> folderEvents;
        // Raises the process-wide stop that every worker thread ends at.
        std::function<void()> signalEndThreads;
        Hooks hooks;
    };

    // What the service runs with.
    static Collaborators DefaultCollaborators();

    // Builds the manager: the diagnostics-settings watcher, the registry (not
    // started) and the iSCSI session manager; the error component becomes
    // the transport manager's and the trace component "TM".
    explicit ESATransportManager(Collaborators collaborators);
    // Only fresh objects of tests are deleted: the service's instance lives
    // until the process ends.
    ~ESATransportManager() override;
    ESATransportManager(const ESATransportManager&) = delete;
    ESATransportManager& operator=(const ESATransportManager&) = delete;

    // The process's instance, built with DefaultCollaborators on the first
    // call when none was installed.
    static ESATransportManager* getInstance();
    // Installs the instance that getInstance answers (null removes it) and
    // answers the previous one; the caller keeps ownership of both.
    static ESATransportManager* SetInstance(ESATransportManager* instance);

    // Starts the device layer. The arguments are passed on by the shell and
    // not used.
    void initialize(bool, int, int, bool, bool);
    // Stops it: the process-wide stop, iSCSI polling, the registry's thread;
    // then the registry is deleted. Events are dropped from then on.
    void finalize();
    // Set once initialize has run to its end (also when the registry's
    // thread did not start); the command router waits for it.
    bool IsInitialized() const { return mInitialized.load(); }

    // The listener list. The same listener may be added more than once and
    // then gets every event as often; remove takes out one registration.
    // Null is ignored.
    void addListener(TM::TransportManagerListener* listener);
    void removeListener(TM::TransportManagerListener* listener);
    // Read without the lock.
    size_t getListenerCount() override { return mListenerCount.load(); }

    // A device's finished status document to every listener.
    void fireESAStatusDocument(const std::wstring& esaID, const TM::StatusDocument& document, bool force) override;
    // A device's status to every listener, with the type and model added.
    // The lengths are not used.
    void fireESAInfoChangeEvent(const TM::ESAUpdate& update, const std::wstring& xml, uint32_t bufferLength,
                                uint32_t dataLength, bool force) override;
    // The status document with "mDeviceType", "mModel" and, for units
    // reached over the network, "mConnectionType" set by the product id of
    // its "mSerial"; an existing element is overwritten in place, a missing
    // one appended. A text that does not parse is copied unchanged and the
    // answer is false.
    bool addDeviceType(const std::wstring& xml, std::string& out) override;
    // A device's removal to every listener: both ESARemoved calls, the
    // second with the "ESATMRemoval" document. An empty id reaches no one.
    void fireESARemovalEvent(const std::wstring& esaID) override;
    // A notice for an id to every listener, texts unchanged.
    void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) override;
    // System sleep: every device is suspended, then every listener told.
    void Sleep();
    // System wake: every listener is told, then every device resumed.
    void Wake();

    // The registry's alias-aware lookup; null without a registry.
    ESADevice* getESADevice(const std::wstring& esaID);
    ESANASDeviceInterface* getESANASDevice(const std::wstring& esaID) override;
    // Removes the device from the registry on a thread of its own.
    void RemoveESADeviceAsync(ESADevice* device) override;
    // Does nothing: device code calls it after catching an exception.
    void LogException() override {}

    // The registry; null when there is none, from the start of the stop's
    // hand-over on.
    PNPManagerInterface* getPNPManager() const { return mPNPManager.load(); }

    // The service's device context; the service fills in the pieces it
    // makes (the alert manager, the share manager, the stored logins).
    DeviceContext& deviceContext() { return mDeviceContext; }

private:
    // True when the registry is gone or its thread is being ended.
    static bool IsGoneOrExiting(PNPManagerInterface* manager);
    // The status fan-out: a finished document, or else a text that is
    // tagged first.
    void FireStatus(const std::wstring& id, const TM::StatusDocument* document, const std::wstring* xml, bool force);
    // The text parsed and tagged with the type and model, written again; a
    // text that does not parse as it is, without a tree.
    static std::shared_ptr<const TM::StatusDocument> TypedDocument(std::string text);
    // Takes the registry away from the device side and from the fan-outs;
    // the caller deletes what it answers.
    std::unique_ptr<PNPManagerInterface> TakePNPManager();

    // Declared first: it outlives the registry and its devices.
    DeviceContext mDeviceContext;
    // The registry: the owner, and the pointer every reader loads.
    std::unique_ptr<PNPManagerInterface> mPNPManagerOwner;
    std::atomic<PNPManagerInterface*> mPNPManager{nullptr};
    std::vector<TM::TransportManagerListener*> mListeners;
    UThread::CriticalSection mListenersLock{nullptr};
    std::atomic<size_t> mListenerCount{0};
    std::atomic<bool> mInitialized{false};
    int32_t mPollPeriod = kPollPeriodSeconds;
    std::unique_ptr<UDirectoryMonitor> mDirectoryMonitor;
    std::unique_ptr<TMDiagsSettings> mDiagsSettings;

    Collaborators mCollaborators;
};

// The entry functions of the device layer, which the service shell calls.
// None lets an exception out.

// Builds the transport manager if needed and starts it. The arguments are
// passed on and not used. Always 0.
int TMInit(bool, int, int, bool, bool);
// Stops the transport manager.
void TMExit();
void registerESAEventListener(TM::TransportManagerListener* listener);
void unregisterESAEventListener(TM::TransportManagerListener* listener);
// The ESA ids of every registered device; the count.
size_t getESAIDs(std::vector<std::wstring>& ids);
// One poll at once on every registered device; false when it failed.
bool ForceUpdate();
// Asks the registry to enumerate the host's units at once.
void ESATMFireEnumESAsAsync();
