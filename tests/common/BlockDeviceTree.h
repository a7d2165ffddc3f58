#pragma once
// Test helper: the host's block devices and mounts as the kernel shows them,
// written under a test's root (TempRoot): /sys/devices/... holds the devices
// (partitions inside their disk), /sys/class/block and /sys/dev/block link
// to them, logical volumes list their slaves and their slaves name them as
// holders; /proc/self/mountinfo, /proc/swaps, the label links and the udev
// data hold what the test writes.
//
//   TempRoot root;
//   BlockDeviceTree tree(root);
//   tree.Disk("sdb", "8:16");
//   tree.Partition("sdb", "sdb1", "8:17", 1);
//   tree.MountInfo({BlockDeviceTree::Mount(30, "8:17", "/media/data", "ext4", "/dev/sdb1")});
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/common/TempRoot.h"

class BlockDeviceTree {
public:
    explicit BlockDeviceTree(const TempRoot& root) : mRoot(root) {}

    // A disk in the folder (absolute, under /sys); by default one of its own.
    void Disk(const std::string& name, const std::string& number, const std::string& folder = std::string())
    {
        const std::string at = folder.empty() ? "/sys/devices/pci/block/" + name : folder;
        mDiskFolders[name] = at;
        Device(at, name, number);
    }
    // Partition index of the disk, inside the disk's folder.
    void Partition(const std::string& disk, const std::string& name, const std::string& number, unsigned index)
    {
        const auto known = mDiskFolders.find(disk);
        const std::string folder =
            (known != mDiskFolders.end() ? known->second : "/sys/devices/pci/block/" + disk) + "/" + name;
        Device(folder, name, number);
        Write(folder + "/partition", std::to_string(index) + "\n");
    }
    // A logical volume on the slaves; each slave names it as a holder.
    void Logical(const std::string& name, const std::string& number, const std::vector<std::string>& slaves)
    {
        namespace fs = std::filesystem;
        const std::string folder = "/sys/devices/virtual/block/" + name;
        Device(folder, name, number);
        fs::create_directories(mRoot.Path(folder + "/slaves"));
        for (const std::string& slave : slaves) {
            fs::create_directory_symlink("../../" + slave, mRoot.Path(folder + "/slaves/" + slave));
            const std::string holders = mRoot.Path("/sys/class/block/" + slave + "/holders");
            fs::create_directories(holders);
            fs::create_directory_symlink("../../" + name, holders + "/" + name);
        }
    }
    void Label(const std::string& link, const std::string& device)
    {
        std::filesystem::create_directories(mRoot.Path("/dev/disk/by-label"));
        std::filesystem::create_symlink("../../" + device, mRoot.Path("/dev/disk/by-label/" + link));
    }
    void UdevType(const std::string& number, const std::string& type)
    {
        Write("/run/udev/data/b" + number, "S:disk/by-uuid/x\nE:ID_FS_TYPE=" + type + "\nE:ID_FS_USAGE=filesystem\n");
    }
    void MountInfo(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        Write("/proc/self/mountinfo", text);
    }
    void Swaps(const std::vector<std::string>& lines)
    {
        std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
        for (const std::string& line : lines)
            text += line + "\n";
        Write("/proc/swaps", text);
    }
    void Write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(mRoot.Path(path)).parent_path());
        std::ofstream(mRoot.Path(path), std::ios::trunc) << text;
    }

    // One mountinfo line; the mount point and source as the kernel writes
    // them (blanks as "\040").
    static std::string Mount(int id, const std::string& number, const std::string& mountPoint, const std::string& type,
                             const std::string& source)
    {
        return std::to_string(id) + " 1 " + number + " / " + mountPoint + " rw,relatime shared:1 - " + type + " " +
               source + " rw";
    }

private:
    void Device(const std::string& folder, const std::string& name, const std::string& number)
    {
        namespace fs = std::filesystem;
        fs::create_directories(mRoot.Path(folder));
        Write(folder + "/dev", number + "\n");
        fs::create_directories(mRoot.Path("/sys/class/block"));
        fs::create_directories(mRoot.Path("/sys/dev/block"));
        fs::create_directory_symlink(mRoot.Path(folder), mRoot.Path("/sys/class/block/" + name));
        fs::create_directory_symlink(mRoot.Path(folder), mRoot.Path("/sys/dev/block/" + number));
    }

    const TempRoot& mRoot;
    std::map<std::string, std::string> mDiskFolders;
};
