#include "TransportManager/dll/devices/ESABlockLUN.h"

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"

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

uint32_t ESABlockLUN::getSession(const std::wstring& targetName)
{
    IScsiControlServices* control = IScsiControlServices::Get();
    int status = 0;
    uint32_t sessionID = kNoInitiatorSession;
    if (!control || !control->QuerySessionStatusByTargetName(toNarrowString(targetName), status, sessionID) ||
        status != 1)
        return kNoInitiatorSession;
    return sessionID;
}
