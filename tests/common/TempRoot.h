#pragma once
// Test helper: a fresh, empty QVSERVICE_ROOT for the life of the object, made
// inside the process's own root; the previous root comes back and the folder
// is removed when it ends. For tests that must see an empty file system view.
#include <stdlib.h>

#include <string>

#include "platform/Paths.h"
#include "tests/common/TempFolder.h"

class TempRoot {
public:
    // The folder is made inside the root that holds before.
    TempRoot() : mFolder("root")
    {
        const char* old = std::getenv(platform::kRootEnvironmentVariable);
        mHadOld = old != nullptr;
        if (old)
            mOld = old;
        setenv(platform::kRootEnvironmentVariable, Folder().c_str(), 1);
    }
    // The folder goes with mFolder, after the old root is back.
    ~TempRoot()
    {
        if (mHadOld)
            setenv(platform::kRootEnvironmentVariable, mOld.c_str(), 1);
        else
            unsetenv(platform::kRootEnvironmentVariable);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The root folder itself; Path("/x") is "/x" under it.
    const std::string& Folder() const { return mFolder.Path(); }
    std::string Path(const std::string& absolute) const { return Folder() + absolute; }

private:
    TempFolder mFolder;
    std::string mOld;
    bool mHadOld = false;
};
