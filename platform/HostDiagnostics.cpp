/*
 * Gathers what the host contributes to a diagnostics archive on Linux. SystemLogFile only checks
 * that the rooted syslog path is a regular file. JournalExport runs journalctl with piped output
 * and keeps at most journalBytes of what it prints before its deadline. ScsiDevices walks the
 * rooted scsi_device class folder and builds one text block per device from its attribute files,
 * its unit serial page and its block and generic folders. The fake returns whatever Set stored,
 * under one lock, and counts journal exports.
 */
#include "platform/HostDiagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/HostDisks.h"
#include "platform/Paths.h"
#include "platform/ProgramRunner.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// The attributes of a SCSI device that say which device it is and how it
// is doing, in the order they are listed.
const char* const kAttributes[] = {"vendor", "model", "rev", "type", "scsi_level", "state"};

// The header of the unit serial number page: its serial starts after it.
constexpr size_t kVpdHeader = 4;

// The plain entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> ListFolder(const std::string& path)
{
    // Only names that pass IsPlainDeviceName are kept. An error ends the walk but keeps the names
    // already seen, and sorting gives a stable listing order from one read to the next.
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (IsPlainDeviceName(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Up to limit bytes of the file; empty when it cannot be read.
std::string ReadBytes(const std::string& path, size_t limit)
{
    // Reading stops at the first call that returns zero or fails, so a short or failing attribute
    // yields what was read before that. The buffer is then cut back to that length.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::string();
    std::string bytes(limit, '\0');
    size_t have = 0;
    while (have < limit) {
        const ssize_t got = ::read(fd.get(), bytes.data() + have, limit - have);
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

// One value of the listing: blanks, line ends and zero bytes around it go,
// control characters within become "?".
std::string Printable(const std::string& bytes)
{
    // Bytes up to 0x20 count as blank when compared unsigned, so bytes above 0x7F are kept and
    // copied unchanged. Example: "  ATA  \n" gives "ATA" and "a\tb" gives "a?b". All-blank input
    // gives the empty text, because first is then not before last.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    const auto first = std::find_if_not(bytes.begin(), bytes.end(), blank);
    const auto last = std::find_if_not(bytes.rbegin(), bytes.rend(), blank).base();
    std::string text;
    for (auto it = first; it < last; ++it)
        text += static_cast<unsigned char>(*it) < 0x20 || *it == 0x7F ? '?' : *it;
    return text;
}

std::string Joined(const std::vector<std::string>& names)
{
    // Names are joined with ", ", so {"sda", "sdb"} gives "sda, sdb". No names give the empty
    // text, which callers take as nothing to list.
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::string LinuxHostDiagnostics::SystemLogFile()
{
    // lstat does not follow a link, so a syslog that is a symbolic link, or anything but a regular
    // file, counts as no log file.
    const std::string path = RootedPath(kSyslogPath);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        return path;
    return std::string();
}

std::string LinuxHostDiagnostics::JournalExport()
{
    // journalctl itself caps the number of lines; the byte and time limits are enforced by the
    // loop below.
    const std::vector<std::string> arguments = {RootedPath(kJournalctlPath), "--no-pager", "--quiet",
                                                "--output=short-iso",
                                                "--lines=" + std::to_string(mLimits.journalLines)};
    ChildOptions options;
    options.streams = ChildStreams::kPipes;
    StartError error;
    std::unique_ptr<ChildProcess> child = ChildProcess::Start(arguments, options, error);
    if (!child)
        return std::string();
    const auto deadline = ChildProcess::Clock::now() + mLimits.journalTime;
    std::string text;
    // Each ReadOutput call appends to text. Reading ends once the kept text reaches journalBytes
    // or a read returns anything but kData.
    while (text.size() < mLimits.journalBytes && child->ReadOutput(text, deadline) == ChildProcess::Transfer::kData) {
    }
    // What is beyond the bound is not waited for.
    child->Stop();
    // The last read may overshoot the bound, so the text is cut to exactly journalBytes.
    if (text.size() > mLimits.journalBytes)
        text.resize(mLimits.journalBytes);
    return text;
}

std::string LinuxHostDiagnostics::ScsiDevices()
{
    const std::string classPath = RootedPath(kScsiDeviceClassPath);
    std::vector<std::string> names = ListFolder(classPath);
    // Since names are sorted, the devices past maxDevices in name order are the ones dropped.
    if (names.size() > mLimits.maxDevices)
        names.resize(mLimits.maxDevices);
    std::string text;
    for (const std::string& name : names) {
        const std::string device = classPath + "/" + name + "/device";
        // Each block starts with the device name, unindented; its lines follow indented by four
        // blanks. Attributes that are missing or blank are left out.
        text += name + "\n";
        for (const char* attribute : kAttributes) {
            const std::string value = Printable(ReadBytes(device + "/" + attribute, mLimits.attributeBytes));
            if (!value.empty())
                text += std::string("    ") + attribute + ": " + value + "\n";
        }
        const std::string page = ReadBytes(device + "/vpd_pg80", mLimits.attributeBytes);
        if (page.size() > kVpdHeader) {
            // Bytes 2 and 3 of the page hold the serial's length, high byte first: 0x00 0x0C gives
            // 12, taken from byte 4 on. substr stops at the end of what was read, so a page cut at
            // attributeBytes still yields the first part of the serial.
            const size_t length = (static_cast<uint8_t>(page[2]) << 8) | static_cast<uint8_t>(page[3]);
            const std::string serial = Printable(page.substr(kVpdHeader, length));
            if (!serial.empty())
                text += "    serial: " + serial + "\n";
        }
        // Lists the kernel names of the block and generic nodes that belong to this SCSI device.
        const std::string blocks = Joined(ListFolder(device + "/block"));
        if (!blocks.empty())
            text += "    block: " + blocks + "\n";
        const std::string generic = Joined(ListFolder(device + "/scsi_generic"));
        if (!generic.empty())
            text += "    generic: " + generic + "\n";
    }
    return text;
}

std::string FakeHostDiagnostics::SystemLogFile()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mSystemLogFile;
}

std::string FakeHostDiagnostics::JournalExport()
{
    std::lock_guard<std::mutex> lock(mLock);
    // Counts every call, so a test can check whether the journal was asked for.
    ++mJournalExports;
    return mJournal;
}

std::string FakeHostDiagnostics::ScsiDevices()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mScsiDevices;
}

void FakeHostDiagnostics::Set(const std::string& systemLogFile, const std::string& journal,
                              const std::string& scsiDevices)
{
    std::lock_guard<std::mutex> lock(mLock);
    // All three answers change under one lock, so a concurrent reader sees either the old set or
    // the new one.
    mSystemLogFile = systemLogFile;
    mJournal = journal;
    mScsiDevices = scsiDevices;
}

int FakeHostDiagnostics::JournalExports()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mJournalExports;
}

}  // namespace platform
