#pragma once
// What the transport manager tells the rest of the service: a device's new
// status, a device's removal, a notice for an id that need not be a device,
// and system sleep and wake. The client proxies and the alert manager derive
// from it and register with registerESAEventListener.
//
// Every call comes on the thread that fired the event, with the transport
// manager's listener-list lock held: a listener returns quickly (it queues
// the work for a thread of its own) and never registers, unregisters or
// fires an event from inside a call, since that lock is not recursive.
//
// Ids and document texts of the update and removal calls are UTF-8 (the ESA id
// narrowed from its wide form); the notice passes its wide texts unchanged.
#include <string>

#include "TMShared/StatusDocument.h"

namespace TM {

class TransportManagerListener {
public:
    virtual ~TransportManagerListener();

    // Not called by the transport manager; kept for listeners that want only
    // the id.
    virtual void ESAUpdated(const std::string& esaID) = 0;
    // The device's status document, with its extended status, type and
    // model, as text and as the tree that text was written from (none when
    // it did not parse). The document lives for the call; a listener that
    // keeps something copies it. force is set when the poll was asked for
    // and reports even an unchanged status.
    virtual void ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force) = 0;
    virtual void ESARemoved(const std::string& esaID) = 0;
    // Follows the one-argument form with the "ESATMRemoval" document.
    virtual void ESARemoved(const std::string& esaID, const std::string& xml) = 0;
    // Firmware-install progress for a device id, "SoftwareUpdates" progress
    // of uploads and update checks.
    virtual void ESATMSpecificInfoSent(const std::wstring& id, const std::wstring& xml);
    virtual void Sleep();
    virtual void Wake();
};

}  // namespace TM
