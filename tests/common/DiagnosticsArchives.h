#pragma once
// Test helpers for diagnostics archives: the entries of a zip archive as an
// independent reader sees them (Python's zipfile, run by /usr/bin/python3),
// so that what our writer makes is checked by code that is not ours; the
// host's logs as the test sets them; and what temporary files are left.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/HostDiagnostics.h"

struct ZipEntry {
    std::string name;
    int method = -1;                   // 8: deflate
    std::array<int, 6> dateTime{};     // year, month, day, hour, minute, second
    std::string content;
    bool hasExtra = false;
    bool hasComment = false;
};

struct ZipListing {
    bool read = false;    // the archive opened and every entry's check value matched
    std::vector<ZipEntry> entries;

    std::vector<std::string> Names() const;
    // The first entry of that name; null when none.
    const ZipEntry* Find(const std::string& name) const;
};

ZipListing ReadZip(const std::string& path);

// Installs a stand-in for the host's logs and devices for its life.
class StandInHostLogs {
public:
    StandInHostLogs();
    ~StandInHostLogs();
    StandInHostLogs(const StandInHostLogs&) = delete;
    StandInHostLogs& operator=(const StandInHostLogs&) = delete;

    platform::FakeHostDiagnostics* operator->() { return mHost.get(); }

private:
    std::shared_ptr<platform::FakeHostDiagnostics> mHost = std::make_shared<platform::FakeHostDiagnostics>();
    std::shared_ptr<platform::HostDiagnostics> mPrevious;
};

// What is left in the service's private temporary folder.
std::vector<std::string> TempLeftovers();
