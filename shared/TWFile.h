#pragma once
// A plain file handle: open, read, write, close, with the system error number
// of the last failure. Used for firmware images, diagnostics files and
// transfers. One thread at a time; the destructor closes the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Descriptor.h"

class TWFile {
public:
    enum eOpenMode {
        // Read-only; the file's size is recorded.
        eRead = 0,
        // Write-only from the start: created when missing (0666 less the
        // process's mask), emptied when it exists.
        eWrite = 1,
        // Write-only at the end: created when missing, never emptied.
        eAppend = 2,
        // Write-only, only when no file of that name exists yet: for files
        // made in shared or temporary folders.
        eCreateNew = 3,
    };

    TWFile() = default;
    ~TWFile();
    TWFile(const TWFile&) = delete;
    TWFile& operator=(const TWFile&) = delete;

    // 0, or the system error number (also kept as the last error); 1 when a
    // file is already open. Write modes never follow a link at the path.
    int Open(const std::wstring& path, eOpenMode mode);
    int Open(const wchar_t* path, eOpenMode mode);
    int Open(const std::string& path, eOpenMode mode);
    int Open(const char* path, eOpenMode mode);
    // Takes over a file that was opened elsewhere (a client's file, opened
    // with the client's rights): 0; EBADF for an empty descriptor, 1 when a
    // file is already open (the descriptor is closed either way). Its size
    // is recorded as for reading.
    int Attach(platform::Descriptor file);
    // Up to count bytes; 0 with the count read (0 at the end of the file), or
    // the system error number with a count of 0.
    int Read(void* buffer, uint32_t count, uint32_t* countRead);
    // All count bytes; 0 with the count written, or the system error number
    // with a count of 0.
    int Write(const void* bytes, uint32_t count, uint32_t* countWritten);
    // Always 0.
    int Close();
    // The current offset, -1 when no file is open.
    int64_t GetPosition() const;
    // Cuts the file to size bytes and goes on writing there; 0 or the
    // system error number.
    int TruncateTo(int64_t size);

    bool IsOpen() const { return mFD >= 0; }
    int GetLastError() const { return mLastError; }
    // The size found when the file was opened for reading.
    int64_t GetFileSize() const { return mFileSize; }

private:
    int mFD = -1;
    int mLastError = 0;
    int64_t mFileSize = 0;
};
