/*
 * Reads a /proc-style folder to find processes by their comm name, and derives the kernel's word
 * size from uname's machine name. VisitProcessesNamed is the single walk over the folder.
 * CountProcessesNamed and OtherProcessNamed each pass it a callback that decides when to stop, and
 * the folder is read afresh on every call.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace platform {

namespace {

// Only entries whose names are non-empty and all decimal digits count as process folders, so
// "self" and other entries are skipped.
bool IsProcessFolderName(const char* name)
{
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

}  // namespace

bool LinuxProcessTable::VisitProcessesNamed(const std::string& name, const std::function<bool(pid_t)>& found)
{
    const std::string& folder = mProcFolder;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    if (!listing)
        return false;
    // The wanted name is cut to the kernel's 15 bytes, so a longer name still matches its cut
    // comm. The comparison below also requires equal lengths, so a mere prefix does not match.
    const std::string wanted = name.substr(0, kCommandNameBytes);
    for (;;) {
        const dirent* entry = readdir(listing.get());
        if (!entry)
            return true;
        if (!IsProcessFolderName(entry->d_name))
            continue;
        // A process that ended meanwhile has no file any more.
        std::ifstream comm(folder + "/" + entry->d_name + "/comm");
        std::string command;
        // getline drops the newline that ends the comm file.
        if (!comm || !std::getline(comm, command))
            continue;
        if (command.size() == wanted.size() && strncasecmp(command.c_str(), wanted.c_str(), wanted.size()) == 0 &&
            !found(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10))))
            return true;
    }
}

int LinuxProcessTable::CountProcessesNamed(const std::string& name, int limit)
{
    int count = 0;
    // The callback stops the walk once the count reaches the limit: with limit 3 and five matches
    // it stops at 3. A limit of 0 or below still counts the first match before stopping, which is
    // why the result is clamped to max(limit, 0).
    if (!VisitProcessesNamed(name, [&](pid_t) { return ++count < limit; }))
        return -1;
    return std::min(count, std::max(limit, 0));
}

pid_t LinuxProcessTable::OtherProcessNamed(const std::string& name)
{
    // The table may number processes in another namespace than ours.
    char self[32] = {};
    // readlink writes no terminator. The buffer starts zeroed and one byte is held back, so self
    // stays a terminated string.
    const ssize_t length = readlink((mProcFolder + "/self").c_str(), self, sizeof self - 1);
    const pid_t own = length > 0 && IsProcessFolderName(self) ? static_cast<pid_t>(std::strtol(self, nullptr, 10))
                                                              : getpid();
    pid_t other = 0;
    // Our own id is passed over and the first other match stops the walk. other stays 0 when there
    // is none or when the folder cannot be opened.
    VisitProcessesNamed(name, [&](pid_t id) {
        if (id == own)
            return true;
        other = id;
        return false;
    });
    return other;
}

int LinuxProcessTable::KernelWordBits()
{
    struct utsname names{};
    if (uname(&names) != 0)
        return 0;
    return WordBitsOfMachine(names.machine);
}

int LinuxProcessTable::WordBitsOfMachine(const std::string& machine)
{
    if (machine.empty())
        return 0;
    // x86_64, aarch64, ppc64le, riscv64, mips64, sparc64, loongarch64, ia64
    // and the two whose names do not say it.
    if (machine.find("64") != std::string::npos || machine == "s390x" || machine == "alpha")
        return 64;
    return 32;
}

}  // namespace platform
