#include "platform/ProcessTable.h"

#include <dirent.h>
#include <strings.h>
#include <sys/utsname.h>

#include <fstream>
#include <memory>

namespace platform {

namespace {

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

int LinuxProcessTable::CountProcessesNamed(const std::string& name, int limit)
{
    const std::string& folder = mProcFolder;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
    if (!listing)
        return -1;
    const std::string wanted = name.substr(0, kCommandNameBytes);
    int count = 0;
    while (count < limit) {
        const dirent* entry = readdir(listing.get());
        if (!entry)
            break;
        if (!IsProcessFolderName(entry->d_name))
            continue;
        // A process that ended meanwhile has no file any more.
        std::ifstream comm(folder + "/" + entry->d_name + "/comm");
        std::string command;
        if (!comm || !std::getline(comm, command))
            continue;
        if (command.size() == wanted.size() && strncasecmp(command.c_str(), wanted.c_str(), wanted.size()) == 0)
            ++count;
    }
    return count;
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
