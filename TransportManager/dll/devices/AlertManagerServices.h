#pragma once
// What devices ask of the alert manager: a one-shot alert mail for a saved
// iSCSI login that failed. The alert manager lives in the service shell above
// the device library, so it implements this interface; the service puts it
// into its device context (DeviceContext) once it has been made and takes it
// out before it goes. Until then, and in tests that give none, the context
// answers null and callers trace that the mail could not be sent.
#include <string>

namespace TM {
struct ESAUpdate;
}

class AlertManagerServices {
public:
    virtual ~AlertManagerServices() = default;

    // Queues a one-shot alert history for a failed login to the target of the
    // device that the record describes (its name is taken from the record),
    // under the key; an alert already queued under the key is replaced. The
    // manager mails it once and then drops it.
    virtual void AddTargetLoginFailedAlert(const std::wstring& key, const TM::ESAUpdate& update,
                                           const std::wstring& targetName) = 0;
};
