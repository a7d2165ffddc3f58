/*
 * Opens, archives, removes and copies files that a client names, using the uid of the innermost
 * Scope on the calling thread. Each Scope links itself into a thread-local chain and puts the
 * outer one back when it is destroyed, so scopes must end in reverse order on their own thread.
 * CreateArchive and FinishArchive bracket one PendingUserFile. It is committed only when the zip
 * closes whole and the command's result is a success.
 */
#include "TransportManager/dll/devices/ClientFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/FileIO.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"
#include "shared/ZipArchive.h"

namespace {

// The innermost scope of this thread; null outside every scope.
thread_local ClientFiles::Scope* tScope = nullptr;

// The read size for CopyIntoFolder. The maxBytes check runs before each write, so the chunk that
// crosses the limit is read but never written.
constexpr size_t kCopyChunkBytes = 65536;

}  // namespace

ClientFiles::Scope::Scope(UserFinder finder) : mFinder(std::move(finder)), mOuter(tScope) { tScope = this; }

ClientFiles::Scope::~Scope() { tScope = mOuter; }

uid_t ClientFiles::CurrentUser()
{
    Scope* scope = tScope;
    if (!scope)
        return ::geteuid();
    // The finder runs at most once per scope. A scope without a finder caches platform::kNoUser,
    // and every open in that scope then passes it on.
    if (!scope->mUid)
        scope->mUid = scope->mFinder ? scope->mFinder() : platform::kNoUser;
    return *scope->mUid;
}

platform::Descriptor ClientFiles::OpenForReading(const std::string& path, int& error)
{
    return platform::OpenFileForReadingAsUser(path, CurrentUser(), error);
}

platform::Descriptor ClientFiles::OpenForWriting(const std::string& path, platform::UserFileCreation creation,
                                                 int& error)
{
    return platform::OpenFileForWritingAsUser(path, CurrentUser(), creation, error);
}

int ClientFiles::CreateArchive(ZipArchive& archive, const std::wstring& path, platform::PendingUserFile& target)
{
    const std::string narrow = toNarrowString(path);
    int error = 0;
    platform::Descriptor file = target.Begin(narrow, CurrentUser(), error);
    // A failed Begin is only traced. The negative descriptor still goes to CreateZipFile, whose
    // answer becomes the result.
    if (file.get() < 0)
        UTrace::TraceError("ClientFiles::CreateArchive - %s cannot be written for user %u: %s", narrow.c_str(),
                           static_cast<unsigned>(CurrentUser()), std::strerror(error));
    return archive.CreateZipFile(path, std::move(file));
}

TWXError ClientFiles::FinishArchive(ZipArchive& archive, platform::PendingUserFile& target, const TWXError& result)
{
    const std::string narrow = toNarrowString(archive.GetPath());
    // The zip is closed first in every case. A close failure turns a success into kTWXFailed but
    // keeps an earlier failure's code, and the pending file is discarded.
    if (archive.CloseZipFile() != 0) {
        UTrace::TraceError("ClientFiles::FinishArchive - the archive %s could not be written whole", narrow.c_str());
        target.Discard();
        return result.IsSuccess() ? TWXError(kTWXFailed) : result;
    }
    if (!result.IsSuccess()) {
        target.Discard();
        return result;
    }
    if (const int error = target.Commit()) {
        UTrace::TraceError("ClientFiles::FinishArchive - the archive cannot be put in place at %s: %s", narrow.c_str(),
                           std::strerror(error));
        return TWXError(kTWXFailed);
    }
    return result;
}

int ClientFiles::Remove(const std::string& path) { return platform::RemoveFileAsUser(path, CurrentUser()); }

std::string ClientFiles::CopyIntoFolder(const std::string& path, const UTempFolder& folder, uint64_t maxBytes,
                                        int& error)
{
    const std::string copy = folder.GetFilePath(path);
    if (copy.empty()) {
        error = ENOENT;
        return std::string();
    }
    platform::Descriptor source = OpenForReading(path, error);
    if (source.get() < 0)
        return std::string();
    // The copy is created with the service's rights, not the client's, and mode 0600 gives only
    // its owner access.
    platform::Descriptor target = platform::CreateNewFile(copy, 0600, error);
    if (target.get() < 0)
        return std::string();
    std::vector<char> chunk(kCopyChunkBytes);
    uint64_t copied = 0;
    for (;;) {
        const ssize_t got = platform::ReadSome(source.get(), chunk.data(), chunk.size());
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            error = 0;
            break;
        }
        copied += static_cast<uint64_t>(got);
        // Example: with maxBytes 100000 and a 150000-byte file, the first chunk brings copied to
        // 65536 and is written. The second brings it to 131072, which is past the limit, so EFBIG
        // ends the loop with only 65536 bytes written.
        if (copied > maxBytes) {
            error = EFBIG;
            break;
        }
        if ((error = platform::WriteAll(target.get(), chunk.data(), static_cast<size_t>(got))) != 0)
            break;
    }
    if (error == 0 && target.Close() != 0)
        error = errno;
    if (error != 0) {
        target.Close();
        UFileUtils::RemoveFile(copy);
        return std::string();
    }
    return copy;
}
