#include "TransportManager/dll/devices/ESABlockLUN.h"

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"

ESABlockLUN::ESABlockLUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
                         const std::wstring& registryKey, std::unique_ptr<ESASCSISession> session)
    : ESALUN(devicePath, esaID, bsdName, registryKey), mSession(std::move(session)), mBSDName(bsdName)
{
}

ESABlockLUN::~ESABlockLUN() = default;

void ESABlockLUN::Close()
{
    if (mSession)
        mSession->close();
}

ESASCSISession* ESABlockLUN::getSession() const
{
    if (mSession)
        return mSession.get();
    if (mDevice)
        return dynamic_cast<ESASCSISession*>(mDevice->getSession());
    return nullptr;
}
