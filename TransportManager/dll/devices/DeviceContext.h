#pragma once
// What a device, its LUNs and its sessions reach outside themselves: the
// transport manager (events, the listener count, the device lookup), the
// device registry (the plug-and-play manager), the alert manager, the host's
// iSCSI initiator control, the NAS share manager and the stored NAS logins.
// Each lives above the device library, so the context holds only the
// interfaces, none of them owned. The service shell builds the one real
// context (the transport manager owns it and fills in itself and its
// registry; the service fills in the rest as it makes them) and the registry
// hands it to every device it makes; a device hands it on to its LUNs and
// sessions. Tests build a context of fakes.
//
// Any interface may be absent (before start-up, after shut-down, or in a test
// that does not give one): its accessor then answers null and callers skip
// the call, as if the piece were not there.
//
// Thread rules: the entries are single words, filled and cleared by the
// service's main thread at start-up and shut-down (and by a test's thread)
// and read by any thread without a lock. What an entry points to must outlive
// every reader that may still hold it: the service's pieces live until the
// process ends or are cleared before they go.
#include <atomic>

class AlertManagerServices;
class ESATransportManagerServices;
class IScsiControlServices;
class NASShareManagerServices;
class NASStoredLogins;
class PNPManagerServices;

class DeviceContext {
public:
    DeviceContext() = default;
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // The context of a device or LUN that was given none: every interface is
    // absent, and nothing can be filled into it.
    static const DeviceContext& None()
    {
        static const DeviceContext none;
        return none;
    }

    ESATransportManagerServices* transportManager() const { return mTransportManager.load(); }
    PNPManagerServices* registry() const { return mRegistry.load(); }
    AlertManagerServices* alerts() const { return mAlerts.load(); }
    IScsiControlServices* iScsiControl() const { return mIScsiControl.load(); }
    NASShareManagerServices* shares() const { return mShares.load(); }
    NASStoredLogins* storedLogins() const { return mStoredLogins.load(); }

    // Each setter answers the previous entry (null clears it).
    ESATransportManagerServices* setTransportManager(ESATransportManagerServices* services)
    {
        return mTransportManager.exchange(services);
    }
    PNPManagerServices* setRegistry(PNPManagerServices* services) { return mRegistry.exchange(services); }
    AlertManagerServices* setAlerts(AlertManagerServices* services) { return mAlerts.exchange(services); }
    IScsiControlServices* setIScsiControl(IScsiControlServices* services) { return mIScsiControl.exchange(services); }
    NASShareManagerServices* setShares(NASShareManagerServices* services) { return mShares.exchange(services); }
    NASStoredLogins* setStoredLogins(NASStoredLogins* logins) { return mStoredLogins.exchange(logins); }

private:
    std::atomic<ESATransportManagerServices*> mTransportManager{nullptr};
    std::atomic<PNPManagerServices*> mRegistry{nullptr};
    std::atomic<AlertManagerServices*> mAlerts{nullptr};
    std::atomic<IScsiControlServices*> mIScsiControl{nullptr};
    std::atomic<NASShareManagerServices*> mShares{nullptr};
    std::atomic<NASStoredLogins*> mStoredLogins{nullptr};
};
