/*
 * Records each tool call and answers it from that tool's own queue of scripted statuses.
 * Partition, MakeFileSystem and Relabel build the command line they report and pass the same
 * arguments to Record, which stores the call and pops the next status. Scripts, the record of
 * calls and the missing-tool list all sit under one mutex, so a test may read Calls while the code
 * under test runs on another thread.
 */
#include "platform/FakeDiskTools.h"

namespace platform {

void FakeDiskTools::ScriptPartition(std::vector<int> statuses)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Assigning replaces whatever an earlier script left unused. If {2, 3} was scripted and one
    // status was used, ScriptPartition({1}) leaves only {1}.
    mPartition.assign(statuses.begin(), statuses.end());
}

void FakeDiskTools::ScriptMakeFileSystem(std::vector<int> statuses)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMakeFileSystem.assign(statuses.begin(), statuses.end());
}

void FakeDiskTools::ScriptRelabel(std::vector<int> statuses)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRelabel.assign(statuses.begin(), statuses.end());
}

void FakeDiskTools::ScriptRescan(std::vector<int> errors)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRescan.assign(errors.begin(), errors.end());
}

void FakeDiskTools::SetMissingFormatTools(std::vector<std::string> tools)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMissingFormatTools = std::move(tools);
}

std::vector<FakeDiskTools::Call> FakeDiskTools::Calls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

void FakeDiskTools::ClearCalls()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
}

// The call is recorded before the script is checked, so unscripted calls still appear in Calls.
// With a script of {5} the first call answers 5, and every later call answers 0.
int FakeDiskTools::Record(const std::string& tool, std::vector<std::string> arguments, std::deque<int>& script)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back({tool, std::move(arguments)});
    if (script.empty())
        return 0;
    const int status = script.front();
    script.pop_front();
    return status;
}

// Gives the names used in recorded arguments. A value outside the four cases gives "?".
std::string FakeDiskTools::KindName(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::kJournaledHFSPlus:
        return "jhfs+";
    case FileSystemKind::kFAT32:
        return "fat32";
    case FileSystemKind::kExFAT:
        return "exfat";
    case FileSystemKind::kAPFS:
        return "apfs";
    }
    return "?";
}

DiskToolRun FakeDiskTools::Partition(const std::string& disk, FileSystemKind kind)
{
    DiskToolRun run;
    // The reported command starts with the tool name, while the recorded call keeps it apart.
    // Partition("disk2", kFAT32) reports {"partition", "disk2", "fat32"} and records tool
    // "partition" with {"disk2", "fat32"}.
    run.command = {"partition", disk, KindName(kind)};
    run.status = Record("partition", {disk, KindName(kind)}, mPartition);
    return run;
}

DiskToolRun FakeDiskTools::MakeFileSystem(const std::string& device, FileSystemKind kind, const std::string& name)
{
    DiskToolRun run;
    run.command = {"mkfs", device, KindName(kind), name};
    run.status = Record("mkfs", {device, KindName(kind), name}, mMakeFileSystem);
    return run;
}

DiskToolRun FakeDiskTools::Relabel(const std::string& device, const std::string& fileSystem, const std::string& name)
{
    DiskToolRun run;
    run.command = {"relabel", device, fileSystem, name};
    run.status = Record("relabel", {device, fileSystem, name}, mRelabel);
    return run;
}

// Builds no command; the popped script value is answered directly as the error number.
int FakeDiskTools::Rescan(const std::string& disk) { return Record("rescan", {disk}, mRescan); }

// The kind is ignored: every kind gets the same list.
std::vector<std::string> FakeDiskTools::MissingFormatTools(FileSystemKind)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMissingFormatTools;
}

}  // namespace platform
