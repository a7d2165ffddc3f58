/*
 * Gives each upload test its own in-memory preference store and a fresh UploadManager, both
 * installed process-wide and swapped back in the destructor. Settings are written only after the
 * store is swapped in, and the manager is built after them. Device events fired during an upload
 * are stored raw under a mutex, and are parsed into StatusReport values only when a test reads
 * them. Helpers build the upload command XML, make archives owned by the client's uid, start HTTPS
 * peers signed by one shared test CA, and poll the upload thread's completed count.
 */
#include "upload_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "TMShared/TransferSettings.h"
#include "TMShared/tmprefs.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WaitUntil.h"
#include "TransportManager/dll/diags/UploadDiagsThread.h"

namespace uploadtest {

namespace {

// One test CA for the whole process: openssl takes a while.
TestCertificates& Certificates()
{
    // A function-local static is built on the first call and shared by every fixture afterwards;
    // C++ makes that first construction thread-safe.
    static TestCertificates certificates;
    return certificates;
}

int Number(const UXMLNode& root, const char* name)
{
    UXMLNode child;
    // Returns -12345 when the element is absent, so a test can tell a missing field from a real
    // zero; the long value is narrowed to int.
    return root.GetChild(name, child) ? static_cast<int>(child.GetNodeLong()) : -12345;
}

std::string Text(const UXMLNode& root, const char* name)
{
    UXMLNode child;
    // The "<missing>" marker plays the same role for text fields.
    return root.GetChild(name, child) ? child.GetNodeText() : "<missing>";
}

}  // namespace

void RecordingEvents::fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml)
{
    std::lock_guard<std::mutex> hold(mLock);
    // The lock is needed because the upload thread fires events while the test thread may be
    // reading Count or Reports.
    mEvents.emplace_back(esaID, xml);
}

size_t RecordingEvents::Count() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mEvents.size();
}

std::vector<StatusReport> RecordingEvents::Reports() const
{
    std::vector<std::pair<std::wstring, std::wstring>> events;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // The events are copied under the lock and parsed afterwards, so the firing thread is
        // never blocked while the XML is parsed.
        events = mEvents;
    }
    std::vector<StatusReport> reports;
    for (const auto& [id, xml] : events) {
        StatusReport report;
        report.id = toNarrowString(id);
        UXMLDocument document;
        // When the XML does not load, the report keeps only its id, and every other field stays at
        // its default.
        if (document.LoadXML(xml)) {
            UXMLNode& root = document.mRoot;
            report.root = root.GetTagName();
            std::vector<UXMLNode> children;
            root.GetChildren(children);
            for (const UXMLNode& child : children)
                report.children.push_back(child.GetTagName());
            report.status = Number(root, "Status");
            report.progress = Number(root, "Progress");
            report.responseCode = Number(root, "ResponseCode");
            report.errorMessage = Text(root, "ErrorMessage");
            report.responseMessage = Text(root, "ResponseMessage");
            report.fileName = Text(root, "Filename");
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

std::vector<int> Statuses(const std::vector<StatusReport>& reports)
{
    std::vector<int> statuses;
    for (const StatusReport& report : reports)
        statuses.push_back(report.status);
    return statuses;
}

std::string UploadRequest(const std::string& folder, const std::string& fileName, const std::string& description)
{
    // Values are inserted verbatim in this fixed element order, and the ESAID and EMail elements
    // come from the fixture constants.
    return std::string("<Params><ESAID>") + UploadFixture::kSerial + "</ESAID><EMail>" + UploadFixture::kEmail +
           "</EMail><FilePath>" + folder + "</FilePath><Description>" + description +
           "</Description><FileName>" + fileName + "</FileName></Params>";
}

std::vector<uint8_t> ArchiveBytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
    return bytes;
}

UploadFixture::UploadFixture()
    : mStore(std::make_shared<platform::MemoryPreferences>()), mPreviousStore(TMPrefs::SetStore(mStore))
{
    EXPECT_TRUE(OpenFolderToEveryone(mFiles.Path()));
    SetSetting(kTransferCAFileSetting, Certificates().CA());
    SetSetting(L"UploadPolicyAPIKey", kPolicyKey);
    SetSetting(L"RegistrationAPIKey", kRegistrationKey);
    UploadManager::Collaborators collaborators;
    collaborators.events = &mEvents;
    // The manager reports through mEvents, which is a member of this fixture and therefore
    // outlives the manager.
    mManager = std::make_unique<UploadManager>(collaborators);
    mPreviousManager = UploadManager::SetInstance(mManager.get());
}

UploadFixture::~UploadFixture()
{
    // The manager is uninstalled before it is destroyed, so the global pointer never refers to a
    // freed object; the previous store goes back last.
    UploadManager::SetInstance(mPreviousManager);
    mManager.reset();
    TMPrefs::SetStore(mPreviousStore);
}

bool UploadFixture::Ready() const { return Certificates().Ready(); }

std::unique_ptr<PeerProcess> UploadFixture::StartPeer(std::vector<std::string> arguments, const std::string& record)
{
    // The peer outlives the longest wait of a test (the object ends it
    // sooner): its lifetime only ends one whose test went away.
    std::vector<std::string> all = {"--cert", Certificates().ServerCert(), "--key", Certificates().ServerKey(),
                                    "--lifetime", "300"};
    // "--record" is added only when a folder is given.
    if (!record.empty()) {
        all.push_back("--record");
        all.push_back(record);
    }
    // The caller's options follow the fixed certificate, key and lifetime options.
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto peer = std::make_unique<PeerProcess>(PeerProcess::HttpPeer(), all);
    // A port of 0 fails the test, but the check does not abort, so the peer is still returned.
    EXPECT_NE(peer->Port(), 0);
    return peer;
}

void UploadFixture::UsePeer(const wchar_t* setting, const PeerProcess& peer)
{
    SetSetting(setting, peer.HostAndPort());
}

void UploadFixture::SetSetting(const wchar_t* name, const std::string& value)
{
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, name, toWideString(value));
}

// Under root the uploads are attributed to uid 65534 rather than to root; otherwise the tests' own
// effective uid is used.
uid_t UploadFixture::ClientUid() { return geteuid() == 0 ? 65534 : geteuid(); }

std::string UploadFixture::MakeArchive(const std::string& name, size_t size)
{
    const std::string path = mFiles.File(name);
    WriteFile(path, ArchiveBytes(size));
    // A gid of -1 leaves the group unchanged, and mode 0600 gives access to the owner alone.
    EXPECT_EQ(chown(path.c_str(), ClientUid(), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
}

std::string UploadFixture::MakeSparseArchive(const std::string& name, uint64_t size)
{
    const std::string path = mFiles.File(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // ftruncate extends the empty file to its size without writing any data, so even a very large
    // size leaves the file sparse.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    EXPECT_EQ(chown(path.c_str(), ClientUid(), static_cast<gid_t>(-1)), 0);
    return path;
}

bool UploadFixture::WaitForCompleted(unsigned count, int seconds)
{
    return WaitUntil(
        [&] {
            // The upload thread can be null before the first upload starts, which counts as not
            // yet done.
            UploadDiagsThread* thread = mManager->GetUploadThread();
            return thread && thread->GetCompletedCount() >= count;
        },
        std::chrono::seconds(seconds));
}

}  // namespace uploadtest
