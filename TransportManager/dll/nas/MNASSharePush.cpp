/*
 * Forwards a unit's push request to MNASShareManager::DoUpdate after handing its serial to the
 * observer, if one is installed. The observer and its lock sit together in one heap object that is
 * never freed, and both functions reach it through TheObservers.
 */
#include "TransportManager/dll/nas/MNASSharePush.h"

#include <mutex>
#include <utility>

#include "TransportManager/dll/nas/MNASShareManager.h"

namespace {

struct Observers {
    std::mutex lock;
    MNASSharePush::Observer observer;
};

Observers& TheObservers()
{
    // Never destroyed: share work may still ask while the process ends.
    static Observers* observers = new Observers;
    return *observers;
}

}  // namespace

void MNASSharePush::Request(const std::wstring& serialNumber)
{
    // The observer is copied under the lock and called outside it, so it may itself call
    // SetObserver without deadlocking.
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(TheObservers().lock);
        observer = TheObservers().observer;
    }
    if (observer)
        observer(serialNumber);
    MNASShareManager::DoUpdate(serialNumber);
}

MNASSharePush::Observer MNASSharePush::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(TheObservers().lock);
    std::swap(observer, TheObservers().observer);
    return observer;
}
