#pragma once
// Test helper: a fresh, empty folder inside the current root (the system's
// temporary folder when there is none), named after the stem
// ("files.XXXXXX"), removed with what it holds when it ends.
#include <string>

class TempFolder {
public:
    explicit TempFolder(const char* stem = "files");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};
