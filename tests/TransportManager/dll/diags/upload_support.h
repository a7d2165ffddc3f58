#pragma once
// The support upload against three HTTPS peers (upload-policy API, support
// storage, registration API) with a test CA, the settings that point the
// service at them, and a recording stand-in for the transport manager that
// keeps every "UploadStatus" notice.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransportManager/dll/diags/UploadManager.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TransferPeers.h"

namespace platform {
class MemoryPreferences;
class PreferencesStore;
}  // namespace platform

namespace uploadtest {

// One "UploadStatus" notice as a client reads it.
struct StatusReport {
    std::string id;
    std::string root;
    // The root's children, in order.
    std::vector<std::string> children;
    int status = 0;
    int progress = 0;
    int responseCode = 0;
    std::string errorMessage;
    std::string responseMessage;
    std::string fileName;
};

// Keeps every device-specific notice; safe to read while an upload runs.
class RecordingEvents : public ESATransportManagerServices {
public:
    void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) override;
    std::vector<StatusReport> Reports() const;
    size_t Count() const;

private:
    mutable std::mutex mLock;
    std::vector<std::pair<std::wstring, std::wstring>> mEvents;
};

// The status codes of the reports, in order.
std::vector<int> Statuses(const std::vector<StatusReport>& reports);

// The "Params" element of an upload command.
std::string UploadRequest(const std::string& folder, const std::string& fileName,
                          const std::string& description = "Disk 2 clicks");

class UploadFixture {
public:
    // The API keys the settings hold.
    static constexpr const char* kPolicyKey = "PolicyKey-Test-0123456789abcdefghijKLMNOP";
    static constexpr const char* kRegistrationKey = "Reg-Test-Key-0123456789";
    static constexpr const char* kSerial = "DX1234567890123";
    static constexpr const char* kEmail = "owner@example.com";

    UploadFixture();
    ~UploadFixture();

    // Whether the test CA was made.
    bool Ready() const;

    // An HTTPS peer of the test CA with the answer options, recording into
    // the folder when one is given.
    std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> arguments, const std::string& record = "");
    // Points the setting of a host at the peer.
    void UsePeer(const wchar_t* setting, const PeerProcess& peer);
    void SetSetting(const wchar_t* name, const std::string& value);

    // The user the uploads are made for: an ordinary user when the tests run
    // as root, else the tests' own.
    static uid_t ClientUid();
    // A file of the size in the upload folder, owned by the client's user.
    std::string MakeArchive(const std::string& name, size_t size);
    // A sparse file of the size, owned by the client's user.
    std::string MakeSparseArchive(const std::string& name, uint64_t size);
    // The folder, with its trailing "/".
    std::string Folder() const { return mFiles.Path() + "/"; }

    // The manager under test, installed as the process's manager.
    UploadManager& Manager() { return *mManager; }
    // Waits until that many upload attempts have ended.
    bool WaitForCompleted(unsigned count, int seconds = 30);

    RecordingEvents mEvents;
    TempFolder mFiles{"upload"};

private:
    std::shared_ptr<platform::MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::unique_ptr<UploadManager> mManager;
    UploadManager* mPreviousManager = nullptr;
};

// The content of the archive MakeArchive writes.
std::vector<uint8_t> ArchiveBytes(size_t size);

}  // namespace uploadtest
