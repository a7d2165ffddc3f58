/*
 * Carries out the whole-process test helpers declared in process_support.h. The interface check
 * and the settings writer run before the service starts, and TraceText reads what it logged
 * afterwards. RunClient starts the client as a child process with piped streams and gives it a
 * single 60-second deadline. PushReader keeps one socket and a sticky mEnded flag between calls:
 * once set, no further Next call reads anything.
 */
#include "process_support.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/ProgramRunner.h"
#include "session_support.h"
#include "tests/common/WaitUntil.h"

namespace processtest {

namespace fs = std::filesystem;

bool OnlyLoopbackReachable()
{
    ifaddrs* addresses = nullptr;
    // A failing getifaddrs counts as not only loopback. An empty list counts as only loopback.
    if (getifaddrs(&addresses) != 0)
        return false;
    bool onlyLoopback = true;
    // Every entry is checked, including entries without an address, so one non-loopback flag
    // anywhere makes the result false.
    for (ifaddrs* entry = addresses; entry; entry = entry->ifa_next)
        if (!(entry->ifa_flags & IFF_LOOPBACK))
            onlyLoopback = false;
    freeifaddrs(addresses);
    return onlyLoopback;
}

void WriteDiagsSettings(const TempRoot& root, int level)
{
    const std::string folder = root.Path(std::string(kAllUsersFolder) + "/settings");
    fs::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // It is written before the service reads it.
    std::ofstream(folder + "/DiagsSettings.xml")
        << "<?xml version=\"1.0\"?>\n<Diags><DiagDirectoryMac>" << kAllUsersFolder
        << "/Logs</DiagDirectoryMac><EnableFileTrace>1</EnableFileTrace><EnableSocketTrace>0</EnableSocketTrace>"
        << "<TraceLevel>" << level << "</TraceLevel>"
        << "<NumberOfHistoryLogs>5</NumberOfHistoryLogs><TraceFileSize>5</TraceFileSize></Diags>\n";
}

std::string TraceText(const TempRoot& root)
{
    std::string text;
    std::error_code error;
    // The error_code overload means a missing Logs folder gives an empty string instead of
    // throwing. The files are joined in the unspecified order the directory iteration gives.
    for (const fs::directory_entry& entry : fs::directory_iterator(root.Path(std::string(kAllUsersFolder) + "/Logs"), error)) {
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

ClientRun RunClient(const std::vector<std::string>& arguments, const std::vector<std::string>& launcher)
{
    std::vector<std::string> command = launcher;
    command.push_back(QV_CLIENT_EXECUTABLE);
    command.insert(command.end(), arguments.begin(), arguments.end());
    platform::ChildOptions options;
    options.streams = platform::ChildStreams::kPipes;
    platform::StartError error;
    ClientRun run;
    // If the start fails, the run is returned with exitStatus -1 and empty streams.
    std::unique_ptr<platform::ChildProcess> client = platform::ChildProcess::Start(command, options, error);
    if (!client)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Standard output and standard error share one deadline, so a slow output read leaves less
    // time for the other stream and for the wait.
    while (client->ReadOutput(run.output, deadline) == platform::ChildProcess::Transfer::kData) {
    }
    // The client writes a few lines at most there: the pipe holds them
    // while the output is read.
    while (client->ReadError(run.error, deadline) == platform::ChildProcess::Transfer::kData) {
    }
    // A client still running at the deadline is stopped, and exitStatus stays -1.
    if (client->WaitForEnd(deadline))
        run.exitStatus = client->Result().exitStatus;
    else
        client->Stop();
    return run;
}

std::string ReplyOf(const ClientRun& run)
{
    std::string text = run.output;
    // Every trailing line feed is removed, so "a\n\n" gives "a". Inner line feeds stay.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool PushReader::Subscribe(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string subscribe = sessiontest::ClientHeader(1, 0);
    for (;;) {
        // A refused connection is retried every 200 ms until the limit. A failed send after a
        // successful connect returns false without a retry.
        if (mSocket.Connect(sessiontest::kLoopback, 4502, 5))
            return mSocket.Send(subscribe.data(), subscribe.size(), true, 5) == subscribe.size();
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool PushReader::Next(Push& push, std::chrono::milliseconds limit)
{
    if (mEnded)
        return false;
    char header[16];
    int error = 0;
    uint64_t got =
        mSocket.RecvWithTimeoutMilliseconds(header, sizeof header, true, static_cast<int>(limit.count()), &error);
    // A push whose header has begun to come is read whole, whatever the
    // limit: what came of it is not lost to the next read.
    if (got > 0 && got < sizeof header && (error == ETIMEDOUT || error == EAGAIN))
        got += mSocket.RecvWithTimeoutMilliseconds(header + got, sizeof header - got, true,
                                                   static_cast<int>(kPatientWait.count()), &error);
    // Zero bytes with a timeout means no push came, and the subscription goes on. Any other short
    // header, or another error, ends it for good.
    if (got != sizeof header) {
        if (got == 0 && (error == ETIMEDOUT || error == EAGAIN))
            return false;
        mEnded = true;
        ADD_FAILURE() << "the subscription ended, errno " << error;
        return false;
    }
    // "TWXQVSVC", opcode 7, version 1, an update type, reserved 0.
    EXPECT_EQ(std::string(header, 10), std::string("TWXQVSVC\x07\x01", 10));
    EXPECT_EQ(header[11], 0);
    push.updateType = static_cast<uint8_t>(header[10]);
    EXPECT_TRUE(push.updateType == 1 || push.updateType == 3 || push.updateType == 4) << int{push.updateType};
    // The body length is big-endian in bytes 12 to 15. For example, bytes 00 00 00 2c give 44.
    const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(header[12])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(header[13])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(header[14])) << 8) |
                            static_cast<uint8_t>(header[15]);
    // A length of zero, or one above 16 MiB, ends the subscription before any buffer is sized from
    // it.
    if (length == 0 || length > (1u << 24)) {
        mEnded = true;
        ADD_FAILURE() << "a push of " << length << " bytes";
        return false;
    }
    push.document.assign(length, '\0');
    // The rest of a push follows its header at once.
    if (mSocket.RecvWithTimeoutMilliseconds(push.document.data(), length, true, static_cast<int>(kPatientWait.count()),
                                            &error) != length) {
        mEnded = true;
        ADD_FAILURE() << "a push ended short, errno " << error;
        return false;
    }
    // The last byte is removed even when it is not a NUL, after the failure has been recorded.
    EXPECT_EQ(push.document.back(), '\0');
    push.document.pop_back();
    return true;
}

}  // namespace processtest
