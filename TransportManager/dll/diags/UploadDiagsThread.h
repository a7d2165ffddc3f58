#pragma once
// The thread "tProcessUpload", which sends a client's diagnostics archive to
// the maker's support storage, and the lookup of the e-mail address
// registered for a unit's serial number.
//
// An upload has two steps: a JSON request to the upload-policy API answers a
// signed upload policy, and the archive is then posted with that policy to
// the support storage as a form. Every step that a client should see is
// reported as an "UploadStatus" document fired under the id
// "SoftwareUpdates" to every listener of the transport manager. Command
// threads start and cancel uploads; the upload itself runs here, one at a
// time. The archive is opened with the rights of the client's user (see
// platform/UserFiles.h), never with the service's own.
//
// Locks: mStartLock orders whole starts, so that two clients starting at
// once never interleave their cancel-wait-store steps; mRequestLock guards
// the stored request and the peer's uid; mBucketLock guards the pointer to
// the bucket request, so that a cancel reaches the request only while it
// exists. The in-progress flag and the count of ended attempts are atomic.
// The report fields (announced size, last response code, last percentage,
// current file name) belong to the upload thread alone.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "TMShared/TWXError.h"
#include "platform/Descriptor.h"
#include "shared/HttpProcess.h"
#include "shared/UThread.h"

class ESATransportManagerServices;

class UploadDiagsThread : public UThread {
public:
    static constexpr const char* kThreadName = "tProcessUpload";
    static constexpr unsigned kPeriodMilliseconds = 10;
    // The id that the status documents are fired under.
    static constexpr const wchar_t* kEventID = L"SoftwareUpdates";
    // The texts of the status 5 reports that the thread makes itself.
    static constexpr const char* kFetchFailedText = "Fetch bucket details failed";
    static constexpr const char* kParseFailedText = "Parse bucket details failed";
    static constexpr const char* kOpenFailedText = "Open upload file failed";
    // How deep arrays and objects may nest in a policy answer (the answer
    // itself is one level); a deeper answer is a bad answer.
    static constexpr unsigned kMaxPolicyAnswerDepth = 32;

    // events: where the status documents go; when null, where the start of
    // each upload says (none when it says none).
    explicit UploadDiagsThread(ESATransportManagerServices* events = nullptr);
    ~UploadDiagsThread() override;

    // Cancels an upload that runs and waits for its end, then stores the
    // request (the "Params" element of the upload command as XML text) with
    // the uid of the client's peer and has the thread run it.
    void StartUpload(const std::string& request, uid_t peerUid, ESATransportManagerServices* events = nullptr);
    // When an upload is in progress: cancels it and waits for its end.
    void StopUpload();
    // Sets the cancel flag of the bucket request when there is one.
    void CancelActiveUpload();
    // Waits until no upload is in progress (or the thread has gone).
    void WaitForUploadComplete();
    // From the start of an upload until its attempt has ended.
    bool IsUploadInProgress() const { return mUploadInProgress.load(); }
    // How many attempts have ended ("eCompleteUpload" fired).
    unsigned GetCompletedCount() const { return mCompletedCount.load(); }

    // Runs the stored request on "eProcessUpload"; ignores any other event.
    // Always true: the thread goes on.
    bool HandleEvent(Event* event) override;

    // One status of the bucket request (see _HTTPStatusCode): stores what
    // the status carries and reports it, except the start and progress
    // steps that change no whole percentage.
    void ProcessHttpCallback(_HTTPStatusCode code, const std::wstring& text);

    // Asks the registration API which e-mail address is registered for the
    // serial number, on the caller's thread: 0 with the address, 1 when the
    // serial is not registered (the address empty), 9 when the answer is not
    // XML (a failed transfer included).
    static TWXError GetRegisteredEmailForDevice(const std::wstring& serialNumber, std::wstring& address);

private:
    // What one upload asks for, read from the request.
    struct UploadRequest {
        std::wstring serialNumber;
        std::wstring email;
        std::wstring folder;
        std::wstring description;
        std::wstring fileName;
    };

    void RunUpload();
    // The policy request; true with the policy answer's text.
    bool GetBucketDetails(const UploadRequest& request, std::wstring& answer);
    // True with the answer's string members when the answer is a JSON object
    // without "errorMessage"; otherwise reports status 5.
    bool ValidateReponseJSON(const std::wstring& answer, std::map<std::string, std::wstring>& members);
    // Posts the archive with the policy to the support storage.
    void UploadFileToBucket(const std::map<std::string, std::wstring>& members, const UploadRequest& request,
                            platform::Descriptor file);
    // Clears the in-progress flag and fires "eCompleteUpload".
    void CompleteUpload();
    // Fires the status document of the code and text.
    void Report(int code, const std::wstring& text);
    static void HttpStatusCallback(_HTTPStatusCode code, const std::wstring& text, void* context);

    ESATransportManagerServices* mEvents;
    // Where the last start said the status documents go.
    std::atomic<ESATransportManagerServices*> mRequestEvents{nullptr};
    Event* mProcessUpload = nullptr;
    Event* mCompleteUpload = nullptr;

    UThread::CriticalSection mStartLock{"UploadDiagsThread::mStartLock"};
    UThread::CriticalSection mRequestLock{"UploadDiagsThread::mRequestLock"};
    std::string mRequest;
    uid_t mPeerUid = 0;

    UThread::CriticalSection mBucketLock{"UploadDiagsThread::mBucketLock"};
    CHttpProcess* mBucketRequest = nullptr;

    // Bytes announced by the bucket request's start; 64 bits, so that no
    // archive size can overflow it.
    uint64_t mAnnouncedSize = 0;
    // Neither is reset between uploads.
    int32_t mResponseCode = 0;
    int32_t mLastPercentage = -1;
    std::wstring mFileName;

    std::atomic<bool> mUploadInProgress{false};
    std::atomic<unsigned> mCompletedCount{0};
};
