#include "TransportManager/QVService/QSvcAlertManager.h"

void QSvcAlertManager::ESAUpdated(const std::string&) {}

void QSvcAlertManager::ESAUpdated(const std::string&, const std::string&, bool) {}

void QSvcAlertManager::ESARemoved(const std::string&) {}

void QSvcAlertManager::ESARemoved(const std::string&, const std::string&) {}
