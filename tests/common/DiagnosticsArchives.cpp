/*
 * Checks written zip archives with an outside reader. ReadZip runs a short Python zipfile script
 * in a child process and parses its line-per-entry output into a ZipListing, which Names and Find
 * then search. StandInHostLogs installs a fake host-diagnostics source for its lifetime and
 * restores the previous one. TempLeftovers lists the file names left in the private temporary
 * folder.
 */
#include "tests/common/DiagnosticsArchives.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/ProgramRunner.h"
#include "shared/HostLogs.h"
#include "shared/UFileUtils.h"

namespace {

// One line "ok" (or "bad"), then one line per entry: name (hex), method, the
// six date fields, content (hex, "-" when empty), extra length, comment
// length.
const char* const kReader = R"(
import sys, zipfile
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        print("ok" if z.testzip() is None else "bad")
        for i in z.infolist():
            d = z.read(i)
            print(i.filename.encode().hex() or "-", i.compress_type, *i.date_time, d.hex() or "-",
                  len(i.extra), len(i.comment))
except Exception as e:
    print("bad", e)
)";

// Turns each pair of hex digits into one byte, so "6869" gives "hi". "-" stands for empty, and a
// trailing odd digit is ignored by the i + 1 bound.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    if (hex == "-")
        return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

std::vector<std::string> ZipListing::Names() const
{
    std::vector<std::string> names;
    for (const ZipEntry& entry : entries)
        names.push_back(entry.name);
    return names;
}

const ZipEntry* ZipListing::Find(const std::string& name) const
{
    for (const ZipEntry& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// Any failure to start the reader, or any answer other than "ok", returns a listing with read
// false and no entries.
ZipListing ReadZip(const std::string& path)
{
    ZipListing listing;
    platform::ChildOptions options;
    options.streams = platform::ChildStreams::kPipes;
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> child =
        platform::ChildProcess::Start({"/usr/bin/python3", "-c", kReader, path}, options, error);
    if (!child)
        return listing;
    // A single 30-second deadline covers both reading the output and waiting for the child to end.
    const auto deadline = platform::ChildProcess::Clock::now() + std::chrono::seconds(30);
    std::string output;
    // Output is gathered until ReadOutput stops reporting data, so the loop body is empty.
    while (child->ReadOutput(output, deadline) == platform::ChildProcess::Transfer::kData) {
    }
    child->WaitForEnd(deadline);

    std::istringstream lines(output);
    std::string line;
    // A failed integrity check prints "bad", and an exception prints "bad" with its message, so
    // neither matches "ok".
    if (!std::getline(lines, line) || line != "ok")
        return listing;
    listing.read = true;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, content;
        ZipEntry entry;
        size_t extra = 0, comment = 0;
        // Fields are read in the order the script prints them. Names and contents are hex-encoded,
        // so blanks inside them cannot split a line.
        fields >> name >> entry.method;
        for (int& field : entry.dateTime)
            fields >> field;
        fields >> content >> extra >> comment;
        entry.name = FromHex(name);
        entry.content = FromHex(content);
        entry.hasExtra = extra != 0;
        entry.hasComment = comment != 0;
        listing.entries.push_back(entry);
    }
    return listing;
}

// mHost is declared before mPrevious, so it exists when it is passed in. The value returned by
// SetHostDiagnosticsSource is kept and reinstalled by the destructor.
StandInHostLogs::StandInHostLogs() : mPrevious(TransportManagerCommon::SetHostDiagnosticsSource(mHost)) {}

StandInHostLogs::~StandInHostLogs() { TransportManagerCommon::SetHostDiagnosticsSource(mPrevious); }

std::vector<std::string> TempLeftovers()
{
    std::vector<std::string> names;
    std::error_code error;
    // Lists only the top level of the folder. Any iteration error, such as a missing folder, ends
    // the listing early rather than throwing.
    for (std::filesystem::directory_iterator it(UFileUtils::GetPrivateTempFolder(), error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}
