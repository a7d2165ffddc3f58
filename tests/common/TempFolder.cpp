/*
 * Makes a uniquely named empty folder when constructed and removes it, with everything in it, when
 * destroyed.
 */
#include "tests/common/TempFolder.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/Paths.h"

TempFolder::TempFolder(const char* stem)
{
    std::string base = platform::RootPrefix();
    if (base.empty())
        base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/" + stem + ".XXXXXX";
    // mkdtemp rewrites the XXXXXX in place; on failure mPath stays empty.
    if (mkdtemp(pattern.data()))
        mPath = pattern;
}

TempFolder::~TempFolder()
{
    if (!mPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
}
