#pragma once
// The alert manager: one per process, a listener of the transport manager
// that hears every device's status and removal. This form holds the alert
// manager's place in the service's start and stop (created and registered
// after the transport manager starts, unregistered and deleted before it
// stops) and does nothing with what it hears: no alert is mailed yet.
#include <string>

#include "TransportManager/QVService/QSvcClient.h"

class QSvcAlertManager : public QSvcClient {
public:
    QSvcAlertManager() = default;
    ~QSvcAlertManager() override = default;
    QSvcAlertManager(const QSvcAlertManager&) = delete;
    QSvcAlertManager& operator=(const QSvcAlertManager&) = delete;

    void ESAUpdated(const std::string& esaID) override;
    void ESAUpdated(const std::string& esaID, const std::string& xml, bool force) override;
    void ESARemoved(const std::string& esaID) override;
    void ESARemoved(const std::string& esaID, const std::string& xml) override;
};
