#pragma once
// Test helper: a fresh, empty QVSERVICE_ROOT for the life of the object, made
// inside the process's own root; the previous root comes back and the folder
// is removed when it ends. For tests that must see an empty file system view.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/Paths.h"

class TempRoot {
public:
    TempRoot()
    {
        const char* old = std::getenv(platform::kRootEnvironmentVariable);
        mHadOld = old != nullptr;
        if (old)
            mOld = old;
        std::string base = platform::RootPrefix();
        if (base.empty())
            base = std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/root.XXXXXX";
        if (mkdtemp(pattern.data()))
            mPath = pattern;
        setenv(platform::kRootEnvironmentVariable, mPath.c_str(), 1);
    }
    ~TempRoot()
    {
        if (mHadOld)
            setenv(platform::kRootEnvironmentVariable, mOld.c_str(), 1);
        else
            unsetenv(platform::kRootEnvironmentVariable);
        if (!mPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The root folder itself; Path("/x") is "/x" under it.
    const std::string& Folder() const { return mPath; }
    std::string Path(const std::string& absolute) const { return mPath + absolute; }

private:
    std::string mPath;
    std::string mOld;
    bool mHadOld = false;
};
