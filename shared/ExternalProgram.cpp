/*
 * Runs an outside tool as a child process and answers its exit status, or -1 or -2 when it did not
 * start or did not end cleanly. Each call copies the shared timing once and starts the tool with
 * Launch. Its reads and pauses all run against one deadline built from that timing, and it ends in
 * AwaitStatus, which stops a tool that is still running. The plain form may answer a prompt on the
 * tool's input. The output forms collect the tool's streams as wide text, which StreamText decodes
 * from UTF-8 across reads. The forms that take argument text split it at blanks and pass it on to
 * the Argv forms.
 */
#include "shared/ExternalProgram.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Paths.h"
#include "platform/ProgramRunner.h"
#include "platform/SystemLog.h"
#include "shared/StringConversions.h"

namespace {

using platform::ChildProcess;
using Clock = ChildProcess::Clock;
using Transfer = ChildProcess::Transfer;

// How many reads the prompt phase of QVServiceRunExternalProgram makes.
constexpr int kPromptReads = 3;
// A tool's output that holds this is never answered.
constexpr const wchar_t* kRefusal = L"Oops!";
constexpr const char* kExceptionInvokingTask = "Exception invoking task";
constexpr const char* kException = "Exception";

// Shared by every call. A call takes a copy at its start, so a change made meanwhile applies only
// to later calls.
std::mutex gTimingLock;
ExternalProgramTiming gTiming;  // under gTimingLock

// Each single space ends an argument: "a  b" gives "a", "" and "b", and empty text gives one empty
// argument.
std::vector<std::string> SplitAtBlanks(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ' ')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

bool ContainsIgnoringCase(const std::wstring& text, const std::wstring& part)
{
    // An empty part never matches, so an empty stop text never stops and an empty prompt never
    // gets an answer. Only A to Z are folded.
    if (part.empty())
        return false;
    const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](wchar_t a, wchar_t b) { return fold(a) == fold(b); }) != text.end();
}

// Sleeps for the pause, but not past the deadline.
void PauseUntil(std::chrono::milliseconds pause, Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left > Clock::duration::zero())
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
}

// Decodes the bytes as UTF-8 and takes what it decoded out of them. Unless the
// stream is complete, a character cut off at the end stays in the bytes for
// the next read; anything that is not UTF-8 becomes U+FFFD.
std::wstring DecodeTaking(std::string& bytes, bool complete)
{
    std::wstring text;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        // The lead byte sets the length: C2 to DF give two bytes, E0 to EF three, and F0 to F4
        // four. A stray continuation byte, C0, C1, or F5 and above get 0 and count as broken.
        const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                              : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                               : 0;
        // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3
        // A9 the value is (0x03 << 6) | 0x29 = 0xE9.
        uint32_t value = lead & (0x7Fu >> length);
        size_t have = 1;
        bool broken = length == 0;
        for (; !broken && have < length && i + have < bytes.size(); ++have) {
            const auto next = static_cast<unsigned char>(bytes[i + have]);
            broken = (next & 0xC0) != 0x80;
            value = (value << 6) | (next & 0x3Fu);
        }
        // The bytes ran out before the character ended. While more may come, decoding stops here
        // and the tail waits in bytes; at the stream's end the character is broken.
        if (!broken && have < length) {
            if (!complete)
                break;
            broken = true;
        }
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Also rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogate halves and values
        // past 0x10FFFF.
        if (broken || value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            text.push_back(L'\uFFFD');
            // Only the lead is skipped, so the bytes after a broken lead are decoded again on
            // their own.
            ++i;
            continue;
        }
        text.push_back(static_cast<wchar_t>(value));
        i += length;
    }
    bytes.erase(0, i);
    return text;
}

// One of the tool's output streams, read as text.
class StreamText {
public:
    StreamText(ChildProcess& child, bool errorStream) : mChild(child), mErrorStream(errorStream) {}

    // One read: its text (empty when nothing was read) and how it went.
    Transfer Read(std::wstring& text, Clock::time_point deadline)
    {
        const Transfer transfer =
            mErrorStream ? mChild.ReadError(mBytes, deadline) : mChild.ReadOutput(mBytes, deadline);
        // Only the end of the stream lets a cut-off character become U+FFFD; after any other read
        // its bytes stay in mBytes.
        text = DecodeTaking(mBytes, transfer == Transfer::kEnd);
        return transfer;
    }

private:
    ChildProcess& mChild;
    bool mErrorStream;
    std::string mBytes;  // the start of a character cut off by the last read
};

// Starts the tool; null with the call's result in failure when it did not start.
std::unique_ptr<ChildProcess> Launch(const std::string& launchPath, const std::vector<std::string>& arguments,
                                     platform::ChildStreams streams, const ExternalProgramTiming& timing,
                                     bool logs, int& failure)
{
    std::vector<std::string> line{platform::RootedPath(launchPath)};
    line.insert(line.end(), arguments.begin(), arguments.end());
    platform::StartError error;
    auto child = ChildProcess::Start(line, platform::ChildOptions{streams, timing.stopGrace}, error);
    if (!child) {
        // -2 when the start failed for lack of resources, -1 for any other failure; only -1 is
        // written to the system log.
        failure = error.noResources ? -2 : -1;
        if (failure == -1 && logs)
            platform::WriteSystemLog(kExceptionInvokingTask);
    }
    return child;
}

// Starts the tool of an output-collecting form and waits out the pause after
// the launch; deadline is the call's.
std::unique_ptr<ChildProcess> LaunchForOutput(const std::string& launchPath, const std::vector<std::string>& arguments,
                                              const ExternalProgramTiming& timing, int& failure,
                                              Clock::time_point& deadline)
{
    auto child = Launch(launchPath, arguments, platform::ChildStreams::kPipes, timing, true, failure);
    // The deadline covers the start pause plus every output check: 1 s plus 50 checks of 100 ms
    // gives 6 s. It is set even when the start failed.
    deadline = Clock::now() + timing.startPause + timing.checkPause * timing.outputChecks;
    if (child)
        PauseUntil(timing.startPause, deadline);
    return child;
}

// Waits for the end, checking at most the given number of times one pause
// apart and never past the deadline; stops a tool that still runs.
int AwaitStatus(ChildProcess& child, int checks, const ExternalProgramTiming& timing, Clock::time_point deadline,
                bool logs)
{
    // Each pause is cut at the deadline, so time spent on earlier reads shortens this wait.
    for (int check = 0; check < checks && !child.HasEnded() && Clock::now() < deadline; ++check)
        PauseUntil(timing.checkPause, deadline);
    if (!child.HasEnded()) {
        child.Stop();
        if (logs)
            platform::WriteSystemLog(kExceptionInvokingTask);
        return -1;
    }
    const platform::ProgramResult& result = child.Result();
    if (result.error != 0) {
        if (logs)
            platform::WriteSystemLog(kExceptionInvokingTask);
        return -1;
    }
    // A tool ended by a signal answers -1 without a log line; otherwise its exit status comes
    // back.
    return result.signal != 0 ? -1 : result.exitStatus;
}

}  // namespace

ExternalProgramTiming SetExternalProgramTiming(const ExternalProgramTiming& timing)
{
    std::lock_guard<std::mutex> hold(gTimingLock);
    // Answers the timing it replaced, so that a caller can put it back afterwards.
    ExternalProgramTiming previous = gTiming;
    gTiming = timing;
    return previous;
}

ExternalProgramTiming GetExternalProgramTiming()
{
    std::lock_guard<std::mutex> hold(gTimingLock);
    return gTiming;
}

int QVServiceRunExternalProgram(const std::string& launchPath, const std::string& argumentText,
                                const std::string& prompt, bool readStandardOutput, const std::string& answer,
                                const std::string& stopText)
{
    return QVServiceRunExternalProgramArgv(launchPath, SplitAtBlanks(argumentText), prompt, readStandardOutput,
                                           answer, stopText);
}

int QVServiceRunExternalProgramArgv(const std::string& launchPath, const std::vector<std::string>& arguments,
                                    const std::string& prompt, bool readStandardOutput, const std::string& answer,
                                    const std::string& stopText)
{
    const ExternalProgramTiming timing = GetExternalProgramTiming();
    const bool talks = !answer.empty();
    int failure = 0;
    // The tool's streams are piped only when there is an answer to give. This form writes no
    // system-log lines on failure.
    auto child = Launch(launchPath, arguments,
                        talks ? platform::ChildStreams::kPipes : platform::ChildStreams::kSharedOutput, timing,
                        false, failure);
    if (!child)
        return failure;
    // The whole call, both the prompt reads and the wait for the end, must fit in promptChecks
    // check pauses.
    const auto deadline = Clock::now() + timing.checkPause * timing.promptChecks;

    if (talks) {
        const std::wstring wantedPrompt = toWideString(prompt);
        const std::wstring stop = toWideString(stopText);
        // readStandardOutput chooses which stream is watched; false watches the error stream.
        StreamText watched(*child, !readStandardOutput);
        // An empty read also uses up one of the three reads, after a pause. Each read's text is
        // searched on its own, and the stop text is checked before the prompt.
        for (int read = 0; read < kPromptReads; ++read) {
            std::wstring text;
            if (watched.Read(text, deadline) == Transfer::kTimedOut)
                break;  // the call's time is up: nothing more will come in time
            if (text.empty()) {
                PauseUntil(timing.emptyReadPause, deadline);
                continue;
            }
            if (ContainsIgnoringCase(text, stop))
                break;
            if (ContainsIgnoringCase(text, wantedPrompt)) {
                // The answer goes out once, followed by a line feed, and reading ends.
                child->WriteInput(answer + "\n", deadline);
                break;
            }
        }
    }
    return AwaitStatus(*child, timing.promptChecks, timing, deadline, false);
}

int QVServiceRunExternalProgramWithOutput(const std::string& launchPath, const std::string& argumentText,
                                          const std::string& prompt, bool showPrompt, const std::string& answer,
                                          std::wstring& standardOutput, std::wstring& standardError)
{
    return QVServiceRunExternalProgramWithOutputArgv(launchPath, SplitAtBlanks(argumentText), prompt, showPrompt,
                                                     answer, standardOutput, standardError);
}

int QVServiceRunExternalProgramWithOutputArgv(const std::string& launchPath, const std::vector<std::string>& arguments,
                                              const std::string& prompt, bool showPrompt, const std::string& answer,
                                              std::wstring& standardOutput, std::wstring& standardError)
{
    const ExternalProgramTiming timing = GetExternalProgramTiming();
    int failure = 0;
    Clock::time_point deadline;
    auto child = LaunchForOutput(launchPath, arguments, timing, failure, deadline);
    if (!child)
        return failure;
    StreamText output(*child, false);
    StreamText errors(*child, true);

    // One read looks for the prompt. The answer is written only with showPrompt, a prompt found in
    // that read, no refusal text in it and a non-empty answer.
    if (!prompt.empty() || !answer.empty()) {
        std::wstring text;
        if (output.Read(text, deadline) == Transfer::kFailed) {
            platform::WriteSystemLog(kException);
        } else {
            standardOutput += text;
            if (showPrompt && !text.empty()) {
                platform::WriteSystemLog("StdOut prompt:  " + std::to_string(text.size()) +
                                         " bytes.  string = " + toNarrowString(text));
                if (!ContainsIgnoringCase(text, kRefusal) && ContainsIgnoringCase(text, toWideString(prompt)) &&
                    !answer.empty())
                    child->WriteInput(answer + "\n", deadline);
            } else {
                // Empty text, or no showPrompt, pauses for emptyReadPause instead.
                PauseUntil(timing.emptyReadPause, deadline);
            }
        }
    }
    // What the tool wrote before the answer is not the caller's.
    standardOutput.clear();

    // After the prompt phase, one read of the output and one of the error stream make up what the
    // caller gets. A failed output read leaves the error stream unread, and standardError is
    // appended to, not cleared.
    std::wstring text;
    if (output.Read(text, deadline) == Transfer::kFailed) {
        platform::WriteSystemLog(kException);
    } else {
        standardOutput += text;
        text.clear();
        if (errors.Read(text, deadline) == Transfer::kFailed)
            platform::WriteSystemLog(kException);
        else
            standardError += text;
    }
    // Unlike the plain form, failures here are written to the system log.
    return AwaitStatus(*child, timing.outputChecks, timing, deadline, true);
}

int QVServiceRunExternalProgramWithOutputNoPrompt(const std::string& launchPath, const std::string& argumentText,
                                                  const std::string& endMarker, std::wstring& standardOutput,
                                                  std::wstring& standardError)
{
    return QVServiceRunExternalProgramWithOutputNoPromptArgv(launchPath, SplitAtBlanks(argumentText), endMarker,
                                                             standardOutput, standardError);
}

int QVServiceRunExternalProgramWithOutputNoPromptArgv(const std::string& launchPath,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& endMarker, std::wstring& standardOutput,
                                                      std::wstring& /*standardError: the tool's error stream is not read*/)
{
    const ExternalProgramTiming timing = GetExternalProgramTiming();
    int failure = 0;
    Clock::time_point deadline;
    auto child = LaunchForOutput(launchPath, arguments, timing, failure, deadline);
    if (!child)
        return failure;

    // Reads go on until a read fails, the stream ends, the deadline passes, or one read's text
    // holds the marker, matched with case. An empty marker reads to the end or the deadline.
    const std::wstring marker = toWideString(endMarker);
    StreamText output(*child, false);
    for (;;) {
        std::wstring text;
        const Transfer transfer = output.Read(text, deadline);
        if (transfer == Transfer::kFailed) {
            platform::WriteSystemLog(kException);
            break;
        }
        // Text is appended, so whatever the caller passed in stays in front. The error stream is
        // never read.
        standardOutput += text;
        if (transfer != Transfer::kData || (!marker.empty() && text.find(marker) != std::wstring::npos))
            break;
    }
    return AwaitStatus(*child, timing.outputChecks, timing, deadline, true);
}
