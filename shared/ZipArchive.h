#pragma once
// The writer of diagnostics archives: a standard zip file made with minizip,
// one deflated entry per file added, named by the file's last path component
// and dated with its modification time (local calendar). There are no
// folders inside the archive.
//
// The archive file is created new or replaces a file at its path, but never
// follows a link there; or it is written into a file that the caller opened
// (a client's file, opened with the client's rights). Files to add are read only when they are regular
// files and not links: a log in a shared folder cannot make the archive
// carry some other file. Such a file, like a missing one, gives an empty
// entry under its name.
//
// One archive belongs to the one thread that builds it; there is no lock.
// "creating", "error opening" and "error in closing" lines go to standard
// output.
#include <string>

#include "platform/Descriptor.h"

class ZipArchive {
public:
    // The answer of AddFileToZip when no archive is open.
    static constexpr int kNoArchive = -104;

    ZipArchive() = default;
    // Closes an archive that is still open (as CloseZipFile).
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Creates the archive at the path (an archive still open is closed
    // first): 0, or -1 when it cannot be created. The path is remembered
    // either way.
    int CreateZipFile(const std::wstring& path);
    // The same in a regular file already open for writing and empty, which
    // the archive takes over; the path only names it (-1 for an empty
    // descriptor).
    int CreateZipFile(const std::wstring& path, platform::Descriptor file);
    // Adds the file as one entry: 0, the first error of the zip library, or
    // kNoArchive.
    int AddFileToZip(const std::wstring& path);
    // The same, with the entry named entryName rather than by the path.
    int AddFileToZip(const std::wstring& path, const std::string& entryName);
    // Closes the archive (no comment) and forgets it: the zip library's
    // result.
    int CloseZipFile();

    bool IsOpen() const { return mZip != nullptr; }
    const std::wstring& GetPath() const { return mPath; }

private:
    // Both forms of CreateZipFile: the archive at the path, or in the file
    // when one is given.
    int Create(const std::wstring& path, platform::Descriptor* file);

    std::wstring mPath;
    void* mZip = nullptr;  // the minizip handle (zipFile)
};
