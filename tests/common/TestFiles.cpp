/*
 * File-system helpers for tests: whole-file reads and writes, sorted folder listings, permission
 * lookups, and opening the path down to a test folder so another user can reach it.
 */
#include "tests/common/TestFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/Paths.h"

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> NamesInFolder(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // Iteration stops at the first error, so a folder that cannot be opened yields an empty list
    // rather than an exception.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int ModeOf(const std::string& path)
{
    struct stat info{};
    // lstat reports on a link itself, not its target.
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

bool OpenFolderToEveryone(const std::string& folder)
{
    if (chmod(folder.c_str(), 0755) != 0)
        return false;
    // Only folders inside the temporary folder (where every test's roots
    // are), or else inside the test's own root, change.
    std::string limit = std::filesystem::temp_directory_path().string();
    // Comparing against the limit plus a slash keeps a sibling such as /tmpx from counting as
    // inside /tmp.
    if (folder.compare(0, limit.size() + 1, limit + "/") != 0)
        limit = platform::RootPrefix();
    if (limit.empty())
        return true;
    // Walks upward while the path still starts with the limit; for folder /tmp/root.ab/x/y with
    // limit /tmp it visits /tmp/root.ab/x, /tmp/root.ab, then /tmp, and stops there.
    for (std::filesystem::path above = std::filesystem::path(folder).parent_path();
         above.string().size() >= limit.size() && above.string().compare(0, limit.size(), limit) == 0;
         above = above.parent_path()) {
        struct stat info{};
        if (stat(above.c_str(), &info) != 0)
            return false;
        // Only folders lacking the others' search bit change, gaining 0711 on top of their
        // existing mode.
        if ((info.st_mode & S_IXOTH) == 0 && chmod(above.c_str(), (info.st_mode & 07777) | 0711) != 0)
            return false;
        if (above.string().size() == limit.size())
            break;
    }
    return true;
}
