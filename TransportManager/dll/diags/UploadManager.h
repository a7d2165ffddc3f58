#pragma once
// The process-wide entry of the support upload and the registered e-mail
// lookup: what the command router calls for the upload, cancel and lookup
// commands. It holds the upload thread, made by the first upload.
//
// getInstance holds the service's one manager, made on first use and never
// deleted; tests build fresh objects and install them with SetInstance.
// mThreadLock guards only the making of the thread; readers load the thread
// pointer without it.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "TMShared/TWXError.h"
#include "shared/UThread.h"

class ESATransportManagerServices;
class UploadDiagsThread;

class UploadManager {
public:
    struct Collaborators {
        // Where the status documents go; when null, where each start says.
        ESATransportManagerServices* events = nullptr;
    };

    UploadManager();
    explicit UploadManager(Collaborators collaborators);
    // Only tests delete a manager: it ends the thread.
    ~UploadManager();
    UploadManager(const UploadManager&) = delete;
    UploadManager& operator=(const UploadManager&) = delete;

    // The process's manager, made on the first call when none was installed.
    static UploadManager* getInstance();
    // Installs the manager that getInstance answers (null removes it) and
    // answers the previous one; the caller keeps ownership of both.
    static UploadManager* SetInstance(UploadManager* instance);

    // Starts the upload that the request describes (the "Params" element of
    // the command as XML text: "ESAID", "EMail", "FilePath", "Description",
    // "FileName"), for the client whose connection's peer has the uid: the
    // archive is read with that user's rights. Makes and starts the thread on
    // first use. A running upload is cancelled first, and this returns once
    // it has ended and the new one is handed over; the upload then goes on,
    // reporting through status documents. Always true.
    // events: where this upload's status documents go when the manager was
    // given none (not owned; it outlives the upload).
    bool StartUpload(const std::string& request, uid_t peerUid, ESATransportManagerServices* events = nullptr);
    // Cancels a running upload and returns once it has ended; at once when
    // none runs.
    void CancelUpload();
    // The e-mail address registered for the serial number (UTF-8 texts),
    // asked on the caller's thread (UploadDiagsThread::GetRegisteredEmailForDevice).
    TWXError GetRegisteredEmail(const std::string& serialNumber, std::string& address);

    // The upload thread; null before the first upload.
    UploadDiagsThread* GetUploadThread() const { return mThread.load(); }

private:
    Collaborators mCollaborators;
    UThread::CriticalSection mThreadLock{"UploadManager::mThreadLock"};
    std::unique_ptr<UploadDiagsThread> mThreadOwner;
    std::atomic<UploadDiagsThread*> mThread{nullptr};
};
