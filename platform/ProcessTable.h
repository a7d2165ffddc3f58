#pragma once
// The host's process table, as far as the service asks about it at start:
// how many processes carry a command name and which other one does, and the
// kernel's word size. On
// Linux the names are the "comm" files of /proc (the kernel's short process
// names, at most 15 bytes) and the word size comes from the machine name of
// uname. /proc is the host's own, never read under the root prefix: the
// kernel's processes are those of the host whatever view of the files the
// service has.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

namespace platform {

class ProcessTable {
public:
    // The longest command name the kernel keeps; longer names are cut.
    static constexpr size_t kCommandNameBytes = 15;

    virtual ~ProcessTable() = default;

    // How many processes have the command name, compared without regard to
    // case (A to Z) after the name is cut as the kernel cuts it; the count
    // stops at the limit. -1 when the table cannot be read.
    virtual int CountProcessesNamed(const std::string& name, int limit) = 0;
    // The id of a process other than this one that has the command name
    // (compared as CountProcessesNamed compares), as the table numbers it;
    // 0 when there is none or the table cannot be read.
    virtual pid_t OtherProcessNamed(const std::string& name) = 0;
    // The kernel's word size in bits (32 or 64); 0 when it is not known.
    virtual int KernelWordBits() = 0;
};

class LinuxProcessTable : public ProcessTable {
public:
    static constexpr const char* kProcFolder = "/proc";

    // Tests name a folder of their own in place of /proc.
    explicit LinuxProcessTable(std::string procFolder = kProcFolder) : mProcFolder(std::move(procFolder)) {}

    int CountProcessesNamed(const std::string& name, int limit) override;
    // This process is the one that the folder's "self" link names, or the
    // one with this process's id where the folder has no such link.
    pid_t OtherProcessNamed(const std::string& name) override;
    int KernelWordBits() override;

    // The word size of a kernel whose machine name (uname -m) is the text;
    // 0 for an empty text.
    static int WordBitsOfMachine(const std::string& machine);

private:
    // Calls found with the id of each process that has the command name,
    // until it answers false: false when the table cannot be read.
    bool VisitProcessesNamed(const std::string& name, const std::function<bool(pid_t)>& found);

    const std::string mProcFolder;
};

// For tests: answers what the test set and records the names asked for.
class FakeProcessTable : public ProcessTable {
public:
    int CountProcessesNamed(const std::string& name, int limit) override
    {
        mAskedName = name;
        return mCount < limit ? mCount : limit;
    }
    pid_t OtherProcessNamed(const std::string&) override { return mCount >= 2 ? mOtherId : 0; }
    int KernelWordBits() override { return mKernelWordBits; }

    int mCount = 1;
    pid_t mOtherId = 0;
    int mKernelWordBits = static_cast<int>(sizeof(void*) * 8);
    std::string mAskedName;
};

}  // namespace platform
