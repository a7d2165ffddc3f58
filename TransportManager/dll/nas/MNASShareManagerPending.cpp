// Provisional bodies while the share registry and the share worker are
// being built side by side; each goes when its real one lands.
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/nas/MNASShareManager.h"

// --- registry (provisional) ---
bool MNASShareManager::ManageNASDevice(ESANASDevice*, const std::string& xml, std::wstring& out)
{
    return NASShareManagerServices::PassThrough(xml, out);
}
void MNASShareManager::DoUpdate(const std::wstring&) {}
bool MNASShareManager::authenticateUser(ESANASDevice*, const std::wstring&, const std::wstring&) { return false; }

// --- worker and commands (provisional) ---
MNASShareManager::WorkerThread::~WorkerThread()
{
    UThread::StUnkillable unkillable;
    EndThread(2000);
}
unsigned MNASShareManager::WorkerThread::HandleTimeoutEvent() { return kWorkerPeriodMs; }
void MNASShareMapTransaction::execute() {}
void MNASShareManager::ReleaseNASDevice(ESANASDevice*) {}
TWXError MNASShareManager::UnmountAll(const std::wstring&) { return TWXError(); }
