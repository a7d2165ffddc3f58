/*
 * Redirects the trace into a temporary folder for one object's life and reads the written lines
 * back. The constructor swaps out the trace's file state, then sets component, level and file; the
 * destructor swaps the saved state back, closes the capture's descriptor, and restores level and
 * component. Messages, Count, Contains and MessagesStartingWith all build on Lines().
 */
#include "tests/common/TraceCapture.h"

#include <unistd.h>

#include <fstream>

TraceCapture::TraceCapture(UTrace::ETracingLevel level, const char* component)
    : mFolder("trace"),
      mSavedLevel(UTrace::GetTracingLevel()),
      mSavedComponent(UTrace::GetComponentName())
{
    // Swapping in an empty state first leaves the previous trace file untouched, so the destructor
    // can hand it back.
    mSaved = UTrace::ExchangeFileStateForTests({});
    if (component)
        UTrace::SetComponentName(component);
    UTrace::SetTracingLevel(level);
    // When the folder could not be made, no trace file is set.
    if (!Folder().empty())
        UTrace::SetTraceFile(Prefix().c_str());
}

TraceCapture::~TraceCapture()
{
    // The descriptor opened during the capture belongs to the capture, so it is closed here
    // instead of passing into the restored state.
    UTrace::FileState mine = UTrace::ExchangeFileStateForTests(mSaved);
    if (mine.fd >= 0)
        close(mine.fd);
    UTrace::SetTracingLevel(mSavedLevel);
    UTrace::SetComponentName(mSavedComponent.c_str());
    // The folder goes with mFolder, after the trace has left it.
}

std::string TraceCapture::Prefix() const { return Folder() + "/" + kTMDiagNamePattern; }

std::vector<std::string> TraceCapture::Files() const
{
    std::set<std::string> found = UTrace::GetFileListInFolder(Folder(), kTMDiagNamePattern);
    return std::vector<std::string>(found.begin(), found.end());
}

std::vector<std::string> TraceCapture::Lines() const
{
    std::vector<std::string> lines;
    for (const std::string& path : Files()) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
            lines.push_back(line);
    }
    return lines;
}

std::string TraceCapture::MessageOf(const std::string& line)
{
    static const char* const kWords[] = {" Error - ", " Warning - ", " Information - ", " Function - "};
    size_t best = std::string::npos;
    size_t length = 0;
    for (const char* word : kWords) {
        size_t at = line.find(word);
        // Takes the earliest level word, so a message containing another level word keeps it: "x
        // Information - a Error - b" gives "a Error - b".
        if (at != std::string::npos && (best == std::string::npos || at < best)) {
            best = at;
            length = std::char_traits<char>::length(word);
        }
    }
    return best == std::string::npos ? line : line.substr(best + length);
}

std::vector<std::string> TraceCapture::Messages() const
{
    std::vector<std::string> messages;
    for (const std::string& line : Lines())
        messages.push_back(MessageOf(line));
    return messages;
}

std::vector<std::string> TraceCapture::MessagesStartingWith(const std::string& text) const
{
    std::vector<std::string> selected;
    for (const std::string& message : Messages())
        if (message.rfind(text, 0) == 0)
            selected.push_back(message);
    return selected;
}

bool TraceCapture::Contains(const std::string& text) const { return Count(text) > 0; }

size_t TraceCapture::Count(const std::string& text) const
{
    size_t count = 0;
    for (const std::string& line : Lines())
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}
