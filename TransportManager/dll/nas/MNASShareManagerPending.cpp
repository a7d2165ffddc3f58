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

