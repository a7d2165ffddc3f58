#pragma once
// What the host itself contributes to a unit's diagnostics archive: its
// system log and a listing of the SCSI devices it sees (the devices of our
// units among them, with their kernel names and serial numbers).
//
// On Linux the system log is /var/log/syslog when the host keeps one, else
// the newest part of the systemd journal, exported by journalctl (argument
// vector, time limit, size bound); the SCSI listing is read from sysfs
// (/sys/class/scsi_device). Paths and the tool are under the root prefix.
// Nothing is cached; calls may come from several threads at once.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace platform {

class HostDiagnostics {
public:
    virtual ~HostDiagnostics() = default;

    // The host's system log as a plain file (its path), when it keeps one;
    // else the empty text.
    virtual std::string SystemLogFile() = 0;
    // The newest lines of the system journal, for a host without a log file;
    // empty when there is no journal to read.
    virtual std::string JournalExport() = 0;
    // A text listing of the SCSI devices, one block of "name: value" lines
    // per device; empty when the host sees none.
    virtual std::string ScsiDevices() = 0;
};

class LinuxHostDiagnostics : public HostDiagnostics {
public:
    static constexpr const char* kSyslogPath = "/var/log/syslog";
    static constexpr const char* kJournalctlPath = "/usr/bin/journalctl";
    static constexpr const char* kScsiDeviceClassPath = "/sys/class/scsi_device";

    struct Limits {
        // How long journalctl may run, and how much of its output is kept
        // (the rest is cut and the tool stopped).
        std::chrono::milliseconds journalTime{15000};
        size_t journalBytes = 16u << 20;
        // The lines asked of journalctl.
        unsigned journalLines = 50000;
        // Devices listed at most, and bytes read of one attribute.
        size_t maxDevices = 1024;
        size_t attributeBytes = 512;
    };

    LinuxHostDiagnostics() = default;
    explicit LinuxHostDiagnostics(const Limits& limits) : mLimits(limits) {}

    std::string SystemLogFile() override;
    std::string JournalExport() override;
    std::string ScsiDevices() override;

private:
    Limits mLimits;
};

// For tests: answers what was set last, and counts the journal exports.
class FakeHostDiagnostics : public HostDiagnostics {
public:
    std::string SystemLogFile() override;
    std::string JournalExport() override;
    std::string ScsiDevices() override;

    void Set(const std::string& systemLogFile, const std::string& journal, const std::string& scsiDevices);
    int JournalExports();

private:
    std::mutex mLock;
    std::string mSystemLogFile;
    std::string mJournal;
    std::string mScsiDevices;
    int mJournalExports = 0;
};

}  // namespace platform
