/*
 * Binds the discovery login worker to a login function: either the injected one, or by default an
 * IScsiMgmtLoginThread run in place for each record against the given registry.
 */
#include "TransportManager/dll/manager/IScsiAutoDiscoveryThread.h"

#include "TransportManager/dll/manager/IScsiMgmtLoginThread.h"

IScsiAutoDiscoveryThread::IScsiAutoDiscoveryThread(LoginFunction login, PNPManagerInterface* registry)
    : mLogin(std::move(login))
{
    if (!mLogin) {
        mLogin = [registry](const _DiscoveryServerInfo& record) {
            // The login reads the record only; it works on a copy of its own.
            _DiscoveryServerInfo copy = record;
            IScsiMgmtLoginThread thread(&copy, registry);
            thread.ProcessLogin();
        };
    }
}

IScsiAutoDiscoveryThread::~IScsiAutoDiscoveryThread()
{
    UThread::StUnkillable unkillable;
    EndWorker();
}

// The addresses are ignored; only the record reaches the login.
void IScsiAutoDiscoveryThread::Login(const _DiscoveryServerInfo& record, const Addresses&) { mLogin(record); }
