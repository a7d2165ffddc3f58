// Provisional bodies while the share registry and the share worker are
// being built side by side; each goes when its real one lands.
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/nas/MNASShareManager.h"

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
