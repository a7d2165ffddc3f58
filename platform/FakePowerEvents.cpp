/*
 * Register keeps the callback when mRegisterResult allows it. Send posts work to mMessages, which
 * runs on the attached run loop and calls whatever callback is current at that moment. Each
 * service call is logged first.
 */
#include "platform/FakePowerEvents.h"

namespace platform {

void FakePowerEvents::Log(const std::string& line)
{
    if (mJournal)
        mJournal("power: " + line);
}

bool FakePowerEvents::Register(Callback callback)
{
    Log("register");
    // A refused register is still logged and keeps any earlier callback.
    if (!mRegisterResult)
        return false;
    mCallback = std::move(callback);
    return true;
}

bool FakePowerEvents::AddToRunLoop(RunLoop& loop)
{
    Log("add to run loop");
    return mMessages.Attach(loop);
}

void FakePowerEvents::RemoveFromRunLoop(RunLoop& loop)
{
    Log("remove from run loop");
    mMessages.DetachFrom(loop);
}

void FakePowerEvents::Deregister()
{
    Log("deregister");
    mCallback = nullptr;
}

void FakePowerEvents::AllowPowerChange()
{
    Log("allow power change");
    ++mAllowed;
}

void FakePowerEvents::Send(PowerMessage message)
{
    mMessages.Post([this, message] {
        // Calling through a local copy keeps a callback that deregisters itself alive while it
        // runs.
        if (Callback callback = mCallback)
            callback(message);
    });
}

}  // namespace platform
