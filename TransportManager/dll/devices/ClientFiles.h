#pragma once
// Files that a dashboard client names in a device command: the diagnostics
// archive of command 29, the NAS unit's detailed log of command 38, and the
// firmware image or package of command 27. The service runs as root for
// every local user, so such a file is opened only as the client's own user
// could open it: with that user's file-system identity (platform/UserFiles.h),
// never through a link at the path, and only when it is a regular file.
//
// The router names the client around each device command with a Scope on its
// own connection's thread; the device code that opens the file runs on that
// same thread and asks here. The client's uid is looked up only when a file
// is opened, once per scope. Outside every scope (the service's own work)
// files open with the service's own rights. A scope belongs to its thread
// and needs no lock.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "TMShared/TWXError.h"
#include "platform/Descriptor.h"
#include "platform/UserFiles.h"

class UTempFolder;
class ZipArchive;

class ClientFiles {
public:
    // Finds the uid of the client's user; platform::kNoUser when it cannot
    // be found (nothing is then opened for the client).
    using UserFinder = std::function<uid_t()>;

    // Files opened on this thread during the scope's life are the client's.
    // Scopes nest: the inner one holds until it ends.
    class Scope {
    public:
        explicit Scope(UserFinder finder);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class ClientFiles;
        UserFinder mFinder;
        std::optional<uid_t> mUid;
        Scope* mOuter;
    };

    // The uid that files open for: the client's within a scope, the
    // service's own outside.
    static uid_t CurrentUser();

    // A regular file to read (O_NONBLOCK while opening, so a FIFO never
    // waits); the errors are platform::OpenFileForReadingAsUser's.
    static platform::Descriptor OpenForReading(const std::string& path, int& error);
    // A regular file to write, new or emptied; a new file belongs to the
    // client (0600). The errors are platform::OpenFileForWritingAsUser's.
    static platform::Descriptor OpenForWriting(const std::string& path, platform::UserFileCreation creation,
                                               int& error);
    // Creates the archive for the path as the client, in a file of the
    // path's folder that takes the path's place only when FinishArchive
    // finds the command succeeded (platform::PendingUserFile), so that a
    // command that fails leaves nothing there: ZipArchive::CreateZipFile's
    // answer, -1 with a trace line when the client's user cannot write
    // there.
    static int CreateArchive(ZipArchive& archive, const std::wstring& path, platform::PendingUserFile& target);
    // Closes the archive and puts it in place at its path when the result
    // is a success and the archive was written whole; otherwise removes it.
    // The result, or a failure (traced) when the archive could not be
    // written whole or put in place.
    static TWXError FinishArchive(ZipArchive& archive, platform::PendingUserFile& target, const TWXError& result);
    // Removes a file that the client's command made: 0 or the errno value.
    static int Remove(const std::string& path);
    // Copies the regular file at the path, read as the client, into the
    // folder under its last path component, so that later steps open the
    // service's own copy and never the client's path: the copy's path; the
    // empty text with error set (EFBIG past maxBytes, ENOENT without a
    // folder or a name, or what the open, read or write gave).
    static std::string CopyIntoFolder(const std::string& path, const UTempFolder& folder, uint64_t maxBytes,
                                      int& error);
};
