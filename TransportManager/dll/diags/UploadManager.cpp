/*
 * Backs the upload and e-mail lookup commands through one shared manager, made lazily under a
 * mutex and checked twice so that later calls need no lock. StartUpload makes and starts the
 * upload thread on first use, publishes it through an atomic pointer and hands every request to
 * it. CancelUpload acts only once that pointer is set. GetRegisteredEmail converts UTF-8 to wide
 * text and back around the static lookup.
 */
#include "TransportManager/dll/diags/UploadManager.h"

#include <mutex>

#include "TransportManager/dll/diags/UploadDiagsThread.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

std::atomic<UploadManager*> gInstance{nullptr};
// Only the making of the first instance; getInstance reads without it.
std::mutex gInstanceMutex;

}  // namespace

UploadManager::UploadManager() : UploadManager(Collaborators()) {}

UploadManager::UploadManager(Collaborators collaborators) : mCollaborators(collaborators) {}

UploadManager::~UploadManager()
{
    UThread::StUnkillable unkillable;
    // The pointer is cleared before the thread is destroyed, so that a later CancelUpload or
    // GetUploadThread finds null rather than an object being deleted.
    mThread.store(nullptr);
    mThreadOwner.reset();
}

UploadManager* UploadManager::getInstance()
{
    // Fast path: once a manager exists, no lock is taken.
    if (UploadManager* instance = gInstance.load())
        return instance;
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // Checked again under the mutex, because another caller may have made the manager between the
    // first load and the lock.
    if (!gInstance.load()) {
        // The service's manager lives until the process ends.
        gInstance.store(std::make_unique<UploadManager>().release());
    }
    return gInstance.load();
}

UploadManager* UploadManager::SetInstance(UploadManager* instance)
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // The manager it replaces is returned, and not deleted.
    return gInstance.exchange(instance);
}

bool UploadManager::StartUpload(const std::string& request, uid_t peerUid, ESATransportManagerServices* events)
{
    StTraceFunction trace("UploadManager::StartUpload");
    UploadDiagsThread* thread = mThread.load();
    if (!thread) {
        // Two command threads may come here at once: one makes the thread.
        UThread::Locker hold(mThreadLock);
        // A second caller that waited on the lock finds the thread the first one made, and does
        // not make another.
        thread = mThread.load();
        if (!thread) {
            mThreadOwner = std::make_unique<UploadDiagsThread>(mCollaborators.events);
            if (!mThreadOwner->Start(UploadDiagsThread::kPeriodMilliseconds, UploadDiagsThread::kThreadName, true))
                UTrace::TraceError("UploadManager::StartUpload - the upload thread did not start");
            thread = mThreadOwner.get();
            mThread.store(thread);
        }
    }
    // Blocks until any running upload has been cancelled and has ended.
    thread->StartUpload(request, peerUid, events);
    return true;
}

void UploadManager::CancelUpload()
{
    StTraceFunction trace("UploadManager::CancelUpload");
    if (UploadDiagsThread* thread = mThread.load())
        thread->StopUpload();
}

TWXError UploadManager::GetRegisteredEmail(const std::string& serialNumber, std::string& address)
{
    StTraceFunction trace("UploadManager::GetRegisteredEmail");
    std::wstring found;
    const TWXError result = UploadDiagsThread::GetRegisteredEmailForDevice(toWideString(serialNumber), found);
    // Converted whatever the result, so for result 1 the caller gets an empty string.
    address = toNarrowString(found);
    return result;
}
