#pragma once
// Test helper: the part of sysfs that the registry of vendor-driver services
// reads, written under a test's root (TempRoot): SCSI devices in their
// device folders with their attributes, and their entries in
// /sys/class/scsi_device and /sys/class/scsi_host, linked the way the kernel
// links them (relative links).
//
//   TempRoot root;
//   SysfsTree sysfs(root);
//   SysfsTree::ScsiDevice disk = SysfsTree::Device("6:0:0:0", "/sys/devices/.../host6/target6:0:0", "sdb");
//   disk.serial = "DX0000000200001";
//   sysfs.AddScsiDevice(disk);
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/TempRoot.h"

class SysfsTree {
public:
    struct ScsiDevice {
        std::string hctl;
        // The folder the device's folder (named hctl) lives in, under /sys.
        std::string parent;
        std::string vendor = "MOVRA   ";
        std::string model = "Movra Disk      ";
        // Written as a unit serial number page; none when empty.
        std::string serial;
        std::string disk;
        std::vector<std::string> partitions;
        std::string generic;
        // The host's driver name (scsi_host/hostH/proc_name); none when empty.
        std::string hostDriver;
    };

    // The maker's device with the disk (none when empty) and the defaults.
    static ScsiDevice Device(const std::string& hctl, const std::string& parent, const std::string& disk)
    {
        ScsiDevice device;
        device.hctl = hctl;
        device.parent = parent;
        device.disk = disk;
        return device;
    }

    explicit SysfsTree(const TempRoot& root) : mRoot(root.Folder()) {}

    // The absolute path as the test sees it.
    std::string Path(const std::string& absolute) const { return mRoot + absolute; }

    void WriteFile(const std::string& absolute, const std::string& bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(Path(absolute)).parent_path());
        std::ofstream(Path(absolute), std::ios::binary | std::ios::trunc) << bytes;
    }

    void MakeFolder(const std::string& absolute) const { std::filesystem::create_directories(Path(absolute)); }

    // A relative link at the path to the absolute target, as sysfs makes.
    void Link(const std::string& absolute, const std::string& target) const
    {
        const std::filesystem::path at(Path(absolute));
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_directory_symlink(std::filesystem::relative(Path(target), at.parent_path()), at);
    }

    // A USB device (its folder under /sys) with its serial.
    void AddUSBDevice(const std::string& folder, const std::string& serial) const
    {
        WriteFile(folder + "/idVendor", "1234\n");
        WriteFile(folder + "/busnum", "2\n");
        WriteFile(folder + "/serial", serial + "\n");
    }

    // The device's folder.
    std::string AddScsiDevice(const ScsiDevice& device) const
    {
        const std::string folder = device.parent + "/" + device.hctl;
        MakeFolder(folder);
        WriteFile(folder + "/vendor", device.vendor + "\n");
        WriteFile(folder + "/model", device.model + "\n");
        if (!device.serial.empty()) {
            std::string page = {0x00, static_cast<char>(0x80), 0x00, static_cast<char>(device.serial.size())};
            WriteFile(folder + "/vpd_pg80", page + device.serial);
        }
        if (!device.disk.empty()) {
            MakeFolder(folder + "/block/" + device.disk);
            for (size_t i = 0; i < device.partitions.size(); ++i)
                WriteFile(folder + "/block/" + device.disk + "/" + device.partitions[i] + "/partition",
                          std::to_string(i + 1) + "\n");
        }
        if (!device.generic.empty())
            MakeFolder(folder + "/scsi_generic/" + device.generic);
        Link("/sys/class/scsi_device/" + device.hctl + "/device", folder);
        if (!device.hostDriver.empty()) {
            const std::string host = "host" + device.hctl.substr(0, device.hctl.find(':'));
            WriteFile("/sys/class/scsi_host/" + host + "/proc_name", device.hostDriver + "\n");
        }
        return folder;
    }

private:
    std::string mRoot;
};
