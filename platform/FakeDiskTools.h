#pragma once
// Disk tools for tests: every call is recorded, and each kind of call
// answers the statuses the test scripted for it, in order (0 once they are
// used up).
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DiskTools.h"

namespace platform {

class FakeDiskTools : public DiskTools {
public:
    // One call: its kind ("partition", "mkfs", "relabel", "rescan") and
    // its arguments as texts (the kind of file system by name: "jhfs+",
    // "fat32", "exfat", "apfs").
    struct Call {
        std::string tool;
        std::vector<std::string> arguments;
        bool operator==(const Call&) const = default;
    };

    void ScriptPartition(std::vector<int> statuses);
    void ScriptMakeFileSystem(std::vector<int> statuses);
    void ScriptRelabel(std::vector<int> statuses);
    // Error numbers of the rescans.
    void ScriptRescan(std::vector<int> errors);
    // What MissingFormatTools answers from now on (nothing missing at first).
    void SetMissingFormatTools(std::vector<std::string> tools);

    std::vector<Call> Calls() const;
    void ClearCalls();

    DiskToolRun Partition(const std::string& disk, FileSystemKind kind) override;
    DiskToolRun MakeFileSystem(const std::string& device, FileSystemKind kind, const std::string& name) override;
    DiskToolRun Relabel(const std::string& device, const std::string& fileSystem, const std::string& name) override;
    int Rescan(const std::string& disk) override;
    // Not recorded as a call: it runs nothing.
    std::vector<std::string> MissingFormatTools(FileSystemKind kind) override;

    static std::string KindName(FileSystemKind kind);

private:
    int Record(const std::string& tool, std::vector<std::string> arguments, std::deque<int>& script);

    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    std::deque<int> mPartition;
    std::deque<int> mMakeFileSystem;
    std::deque<int> mRelabel;
    std::deque<int> mRescan;
    std::vector<std::string> mMissingFormatTools;
};

}  // namespace platform
