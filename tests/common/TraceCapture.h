#pragma once
// Test helper: points the trace at a file in a private temporary folder, at a
// chosen level, for the life of the object, and reads back what was written.
// The capture starts with the size and history count of a fresh process (20
// MB, no count); the previous level, component name, size, history count and
// trace file come back when it ends. Use one capture at a time.
//
//   TraceCapture cap(UTrace::kTraceFunction);
//   DoSomething();
//   EXPECT_TRUE(cap.Contains("DoSomething() - Enter"));
//   EXPECT_THAT(cap.Messages(), Contains("Widget::Load - read 3 items"));
//
// Lines() holds every line of every trace file of the folder (rotated ones
// included, in name order), without the line feed. Messages() holds, for
// each line, the text after its level word (" Error - ", " Warning - ",
// " Information - ", " Function - "), or the whole line when it has none.
#include <string>
#include <vector>

#include "shared/UTrace.h"
#include "tests/common/TempFolder.h"

class TraceCapture {
public:
    // component: the component name for the lines; null leaves it as it is.
    explicit TraceCapture(UTrace::ETracingLevel level = UTrace::kTraceFunction, const char* component = nullptr);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    std::vector<std::string> Messages() const;
    // The messages that start with the text, in order.
    std::vector<std::string> MessagesStartingWith(const std::string& text) const;
    // Whether some line holds the text.
    bool Contains(const std::string& text) const;
    // How many lines hold the text.
    size_t Count(const std::string& text) const;
    // The trace files of the folder, in name order.
    std::vector<std::string> Files() const;

    const std::string& Folder() const { return mFolder.Path(); }
    // Folder + "/" + kTMDiagNamePattern.
    std::string Prefix() const;

    // The text after the level word of a trace line.
    static std::string MessageOf(const std::string& line);

private:
    TempFolder mFolder;
    UTrace::FileState mSaved;
    UTrace::ETracingLevel mSavedLevel;
    std::string mSavedComponent;
};
