// Which command ids each device kind and each NAS adapter answers itself,
// which it hands on and which it refuses: every id 0 to 88 and two that no
// command has, sent with empty parameters (but for the numbers a command
// requires, each at 0, as empty parameters read) to a kind that has no unit
// behind it, so that every handler ends early with its own code and trace
// line. The
// expected tables were taken from the dispatchers as they were before they
// became tables; the result code and the dispatch lines (the kinds' and the
// base's "processCommand" lines, the hand-over to the base, the refusals)
// must stay exactly as they were, in order; 48 alone answers 1 now, since a
// kind that has pushed no status has none to answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/MovraNXAdapter.h"
#include "TransportManager/dll/devices/MovraSWAdapter.h"
#include "arraydevice_support.h"
#include "blockdevice_support.h"
#include "tests/common/TraceCapture.h"

namespace {

using ::testing::ElementsAre;

// The ids walked: every command and two that no command has.
std::vector<int> Ids()
{
    // The walk order shared by every table: ids ascending from 0, then the two extra ones. With
    // eCmdGetRegisteredEmail at 88, as the tables' row comments show, that makes 89 command ids
    // plus 2, so 91 ids, matching the 91 rows of each expected vector one for one by position; row
    // i of a table is always compared with ids[i], never looked up by id.
    std::vector<int> ids;
    // The bound is inclusive, so eCmdGetRegisteredEmail itself is walked. The end comes from the
    // enum rather than a literal, so if that enumerator's value moved, the number of ids would no
    // longer equal the number of rows and Walk's size assertion would stop before comparing
    // anything, instead of every later row being compared with the wrong id.
    for (int id = 0; id <= TMCmd::eCmdGetRegisteredEmail; ++id)
        ids.push_back(id);
    // 89 sits just past the last command and 1000 far from any; both are sent like any other id,
    // through the same Command and RequiredParams path, which gives them empty parameters. Their
    // block, array and NAS rows end in the base's not-supported line, their NX rows in its
    // unhandled-command line and their SW rows in the same error line most of its ids give.
    ids.push_back(89);
    ids.push_back(1000);
    return ids;
}

// What one command did: its result code and the dispatch lines it left.
std::string Outcome(unsigned code, const std::vector<std::string>& messages)
{
    // The code always opens the outcome, so a command that left no dispatch line at all still has
    // a row, the bare number, as in the NAS rows for 22, 27 and 29 or most NX rows for ids the
    // adapter takes.
    std::string outcome = std::to_string(code);
    for (const std::string& message : messages) {
        // Only messages naming processCommand or CmdPassThrough are kept; every other trace line
        // of a handler is dropped, so the tables fix the dispatch path and not each handler's own
        // wording. A handler line that carries the method name in its text still counts, as the SW
        // adapter's lines do. For code 3 and messages A (naming processCommand), B (naming
        // neither) and C (naming CmdPassThrough), the outcome is 3 | A | C, in the order the lines
        // were written.
        if (message.find("processCommand") == std::string::npos && message.find("CmdPassThrough") == std::string::npos)
            continue;
        // Each kept message is cut to its first 90 characters, so anything a message holds past
        // that point, however long, cannot change the outcome; shorter messages are taken whole.
        outcome += " | " + message.substr(0, 90);
    }
    return outcome;
}

// The messages of the lines the calling thread wrote: a kind's poll thread
// may trace a poll of an earlier id's device while the next id runs.
std::vector<std::string> CallerMessages(const TraceCapture& capture)
{
    // The caller's thread id, printed with %p and followed by a space, is what each captured line
    // is searched for; the trailing space keeps it from matching the start of a longer id. This
    // must run on the thread that ran the command, as Walk does, since pthread_self gives the id
    // of whoever calls it.
    char self[32];
    std::snprintf(self, sizeof self, "%p ", reinterpret_cast<void*>(pthread_self()));
    std::vector<std::string> messages;
    for (const std::string& line : capture.Lines()) {
        // Of each matching line only the message that TraceCapture::MessageOf takes out of it is
        // kept, in capture order; these are the texts Outcome filters.
        if (line.find(self) != std::string::npos)
            messages.push_back(TraceCapture::MessageOf(line));
    }
    return messages;
}

// Runs one record through a fresh kind; its result code.
using Runner = std::function<unsigned(TMCmd& cmd)>;

// Declared ahead because Walk builds each record with it, while its definition needs
// RequiredParams and so follows it further down.
TMCmd Command(int id);

// Runs each id through run and compares with the expected outcomes; with
// COMMAND_TABLES_PRINT set it prints them instead.
void Walk(const char* kind, const Runner& run, const std::vector<std::string>& expected)
{
    // Each id gets its own capture, its own record and, through run, whatever object the caller
    // builds for it, so neither traced lines nor device state from one id reach the next id's
    // outcome. Ids returns the same list every time, so the order here and in RefusedWithoutParams
    // agree.
    const std::vector<int> ids = Ids();
    // Print mode is on whenever COMMAND_TABLES_PRINT is set, whatever its value; it replaces every
    // comparison with printing and makes no assertion at all.
    const bool print = std::getenv("COMMAND_TABLES_PRINT") != nullptr;
    // The size check is skipped when printing, so a new table can be printed while its expected
    // vector is still empty or short. Otherwise ASSERT_EQ returns from Walk on a mismatch before
    // any id runs, which also keeps expected[i] below from reading past the end of a short table.
    if (!print) {
        ASSERT_EQ(expected.size(), ids.size()) << kind;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // The capture is opened before the record is built and closed when the iteration ends, so
        // lines written while building the record are caught too and nothing from the previous id
        // is left in it.
        TraceCapture capture(UTrace::kTraceSimple);
        TMCmd cmd = Command(ids[i]);
        // Only the code matters to the table; whatever the kind put in its reply stays inside run.
        const unsigned code = run(cmd);
        const std::string outcome = Outcome(code, CallerMessages(capture));
        // When printing, each outcome comes out as a ready row, led by the kind so rows from
        // several walks in one run can be told apart: with kind nas, outcome 2 and id 22 the line
        // is nas, eight spaces, "2", a comma, two spaces and // 22, and dropping the kind leaves
        // the row as it stands in kNASDevice.
        if (print) {
            std::string escaped;
            // Quotes and backslashes each get a backslash in front, so a message holding either
            // still pastes in as one valid C++ string literal: a message a"b prints as a\"b.
            for (char c : outcome)
                escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
            std::printf("%s        \"%s\",  // %d\n", kind, escaped.c_str(), ids[i]);
        } else {
            // EXPECT_EQ keeps going after a mismatch, so one run reports every id whose outcome
            // differs, each tagged with the kind and the id rather than the row index.
            EXPECT_EQ(outcome, expected[i]) << kind << " id " << ids[i];
        }
    }
}

// The block device, without a session behind its LUN.
const std::vector<std::string> kBlockDevice = {
        "2 | ESABlockDevice::processCommand() - cmdID = 0 | ESADevice::processCommand - cmdID = 0",  // 0
        "2 | ESABlockDevice::processCommand() - cmdID = 1 | ESADevice::processCommand - cmdID = 1",  // 1
        "1 | ESABlockDevice::processCommand() - cmdID = 2",  // 2
        "1 | ESABlockDevice::processCommand() - cmdID = 3",  // 3
        "1 | ESABlockDevice::processCommand() - cmdID = 4",  // 4
        "2 | ESABlockDevice::processCommand() - cmdID = 5",  // 5
        "2 | ESABlockDevice::processCommand() - cmdID = 6",  // 6
        "3 | ESABlockDevice::processCommand() - cmdID = 7 | ESADevice::processCommand - cmdID = 7 | ESADevice::processCommand() - Command 7 not supported",  // 7
        "1 | ESABlockDevice::processCommand() - cmdID = 8 | ESADevice::processCommand - cmdID = 8",  // 8
        "0 | ESABlockDevice::processCommand() - cmdID = 9 | ESADevice::processCommand - cmdID = 9",  // 9
        "2 | ESABlockDevice::processCommand() - cmdID = 10 | ESADevice::processCommand - cmdID = 10",  // 10
        "0 | ESABlockDevice::processCommand() - cmdID = 11 | ESADevice::processCommand - cmdID = 11",  // 11
        "20 | ESABlockDevice::processCommand() - cmdID = 12 | ESADevice::processCommand - cmdID = 12",  // 12
        "0 | ESABlockDevice::processCommand() - cmdID = 13 | ESADevice::processCommand - cmdID = 13",  // 13
        "0 | ESABlockDevice::processCommand() - cmdID = 14 | ESADevice::processCommand - cmdID = 14",  // 14
        "1 | ESABlockDevice::processCommand() - cmdID = 15 | ESADevice::processCommand - cmdID = 15",  // 15
        "3 | ESABlockDevice::processCommand() - cmdID = 16 | ESADevice::processCommand - cmdID = 16 | ESADevice::processCommand() - Command 16 not supported",  // 16
        "1 | ESABlockDevice::processCommand() - cmdID = 17 | ESADevice::processCommand - cmdID = 17",  // 17
        "3 | ESABlockDevice::processCommand() - cmdID = 18 | ESADevice::processCommand - cmdID = 18 | ESADevice::processCommand() - Command 18 not supported",  // 18
        "3 | ESABlockDevice::processCommand() - cmdID = 19 | ESADevice::processCommand - cmdID = 19 | ESADevice::processCommand() - Command 19 not supported",  // 19
        "1 | ESABlockDevice::processCommand() - cmdID = 20",  // 20
        "1 | ESABlockDevice::processCommand() - cmdID = 21 | ESADevice::processCommand - cmdID = 21",  // 21
        "1 | ESABlockDevice::processCommand() - cmdID = 22",  // 22
        "1 | ESABlockDevice::processCommand() - cmdID = 23",  // 23
        "1 | ESABlockDevice::processCommand() - cmdID = 24 | ESADevice::processCommand - cmdID = 24",  // 24
        "1 | ESABlockDevice::processCommand() - cmdID = 25 | ESADevice::processCommand - cmdID = 25",  // 25
        "1 | ESABlockDevice::processCommand() - cmdID = 26 | ESADevice::processCommand - cmdID = 26",  // 26
        "1 | ESABlockDevice::processCommand() - cmdID = 27",  // 27
        "3 | ESABlockDevice::processCommand() - cmdID = 28 | ESADevice::processCommand - cmdID = 28",  // 28
        "1 | ESABlockDevice::processCommand() - cmdID = 29 | ESADevice::processCommand - cmdID = 29",  // 29
        "1 | ESABlockDevice::processCommand() - cmdID = 30 | ESADevice::processCommand - cmdID = 30",  // 30
        "9 | ESABlockDevice::processCommand() - cmdID = 31 | ESADevice::processCommand - cmdID = 31",  // 31
        "0 | ESABlockDevice::processCommand() - cmdID = 32 | ESADevice::processCommand - cmdID = 32",  // 32
        "1 | ESABlockDevice::processCommand() - cmdID = 33",  // 33
        "2 | ESABlockDevice::processCommand() - cmdID = 34",  // 34
        "3 | ESABlockDevice::processCommand() - cmdID = 35 | ESADevice::processCommand - cmdID = 35 | ESADevice::processCommand() - Command 35 not supported",  // 35
        "3 | ESABlockDevice::processCommand() - cmdID = 36 | ESADevice::processCommand - cmdID = 36 | ESADevice::processCommand() - Command 36 not supported",  // 36
        "3 | ESABlockDevice::processCommand() - cmdID = 37 | ESADevice::processCommand - cmdID = 37 | ESADevice::processCommand() - Command 37 not supported",  // 37
        "3 | ESABlockDevice::processCommand() - cmdID = 38 | ESADevice::processCommand - cmdID = 38 | ESADevice::processCommand() - Command 38 not supported",  // 38
        "3 | ESABlockDevice::processCommand() - cmdID = 39 | ESADevice::processCommand - cmdID = 39 | ESADevice::processCommand() - Command 39 not supported",  // 39
        "3 | ESABlockDevice::processCommand() - cmdID = 40 | ESADevice::processCommand - cmdID = 40 | ESADevice::processCommand() - Command 40 not supported",  // 40
        "3 | ESABlockDevice::processCommand() - cmdID = 41 | ESADevice::processCommand - cmdID = 41 | ESADevice::processCommand() - Command 41 not supported",  // 41
        "3 | ESABlockDevice::processCommand() - cmdID = 42 | ESADevice::processCommand - cmdID = 42 | ESADevice::processCommand() - Command 42 not supported",  // 42
        "1 | ESABlockDevice::processCommand() - cmdID = 43 | ESADevice::processCommand - cmdID = 43",  // 43
        "1 | ESABlockDevice::processCommand() - cmdID = 44 | ESADevice::processCommand - cmdID = 44",  // 44
        "3 | ESABlockDevice::processCommand() - cmdID = 45 | ESADevice::processCommand - cmdID = 45 | ESADevice::processCommand() - Command 45 not supported",  // 45
        "3 | ESABlockDevice::processCommand() - cmdID = 46 | ESADevice::processCommand - cmdID = 46 | ESADevice::processCommand() - Command 46 not supported",  // 46
        "3 | ESABlockDevice::processCommand() - cmdID = 47 | ESADevice::processCommand - cmdID = 47 | ESADevice::processCommand() - Command 47 not supported",  // 47
        "1 | ESABlockDevice::processCommand() - cmdID = 48 | ESADevice::processCommand - cmdID = 48 | ESADevice::processCommand(TMCmd::eCmdGetUpdate) no cached esa update is available",  // 48
        "1 | ESABlockDevice::processCommand() - cmdID = 49",  // 49
        "1 | ESABlockDevice::processCommand() - cmdID = 50",  // 50
        "12 | ESABlockDevice::processCommand() - cmdID = 51 | ESADevice::processCommand - cmdID = 51",  // 51
        "3 | ESABlockDevice::processCommand() - cmdID = 52 | ESADevice::processCommand - cmdID = 52 | ESADevice::processCommand() - Command 52 not supported",  // 52
        "3 | ESABlockDevice::processCommand() - cmdID = 53 | ESADevice::processCommand - cmdID = 53 | ESADevice::processCommand() - Command 53 not supported",  // 53
        "3 | ESABlockDevice::processCommand() - cmdID = 54 | ESADevice::processCommand - cmdID = 54 | ESADevice::processCommand() - Command 54 not supported",  // 54
        "3 | ESABlockDevice::processCommand() - cmdID = 55 | ESADevice::processCommand - cmdID = 55 | ESADevice::processCommand() - Command 55 not supported",  // 55
        "3 | ESABlockDevice::processCommand() - cmdID = 56 | ESADevice::processCommand - cmdID = 56 | ESADevice::processCommand() - Command 56 not supported",  // 56
        "3 | ESABlockDevice::processCommand() - cmdID = 57 | ESADevice::processCommand - cmdID = 57 | ESADevice::processCommand() - Command 57 not supported",  // 57
        "12 | ESABlockDevice::processCommand() - cmdID = 58 | ESADevice::processCommand - cmdID = 58",  // 58
        "3 | ESABlockDevice::processCommand() - cmdID = 59 | ESADevice::processCommand - cmdID = 59 | ESADevice::processCommand() - Command 59 not supported",  // 59
        "3 | ESABlockDevice::processCommand() - cmdID = 60 | ESADevice::processCommand - cmdID = 60 | ESADevice::processCommand() - Command 60 not supported",  // 60
        "7 | ESABlockDevice::processCommand() - cmdID = 61",  // 61
        "7 | ESABlockDevice::processCommand() - cmdID = 62",  // 62
        "7 | ESABlockDevice::processCommand() - cmdID = 63",  // 63
        "7 | ESABlockDevice::processCommand() - cmdID = 64",  // 64
        "3 | ESABlockDevice::processCommand() - cmdID = 65 | ESADevice::processCommand - cmdID = 65 | ESADevice::processCommand() - Command 65 not supported",  // 65
        "3 | ESABlockDevice::processCommand() - cmdID = 66 | ESADevice::processCommand - cmdID = 66 | ESADevice::processCommand() - Command 66 not supported",  // 66
        "3 | ESABlockDevice::processCommand() - cmdID = 67 | ESADevice::processCommand - cmdID = 67 | ESADevice::processCommand() - Command 67 not supported",  // 67
        "7 | ESABlockDevice::processCommand() - cmdID = 68 | ESABlockDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL",  // 68
        "3 | ESABlockDevice::processCommand() - cmdID = 69 | ESADevice::processCommand - cmdID = 69 | ESADevice::processCommand() - Command 69 not supported",  // 69
        "1 | ESABlockDevice::processCommand() - cmdID = 70 | ESADevice::processCommand - cmdID = 70",  // 70
        "1 | ESABlockDevice::processCommand() - cmdID = 71 | ESADevice::processCommand - cmdID = 71",  // 71
        "3 | ESABlockDevice::processCommand() - cmdID = 72 | ESADevice::processCommand - cmdID = 72 | ESADevice::processCommand() - Command 72 not supported",  // 72
        "3 | ESABlockDevice::processCommand() - cmdID = 73 | ESADevice::processCommand - cmdID = 73 | ESADevice::processCommand() - Command 73 not supported",  // 73
        "3 | ESABlockDevice::processCommand() - cmdID = 74 | ESADevice::processCommand - cmdID = 74 | ESADevice::processCommand() - Command 74 not supported",  // 74
        "0 | ESABlockDevice::processCommand() - cmdID = 75 | ESADevice::processCommand - cmdID = 75",  // 75
        "7 | ESABlockDevice::processCommand() - cmdID = 76",  // 76
        "3 | ESABlockDevice::processCommand() - cmdID = 77 | ESADevice::processCommand - cmdID = 77 | ESADevice::processCommand() - Command 77 not supported",  // 77
        "3 | ESABlockDevice::processCommand() - cmdID = 78 | ESADevice::processCommand - cmdID = 78 | ESADevice::processCommand() - Command 78 not supported",  // 78
        "3 | ESABlockDevice::processCommand() - cmdID = 79 | ESADevice::processCommand - cmdID = 79 | ESADevice::processCommand() - Command 79 not supported",  // 79
        "3 | ESABlockDevice::processCommand() - cmdID = 80 | ESADevice::processCommand - cmdID = 80 | ESADevice::processCommand() - Command 80 not supported",  // 80
        "3 | ESABlockDevice::processCommand() - cmdID = 81 | ESADevice::processCommand - cmdID = 81 | ESADevice::processCommand() - Command 81 not supported",  // 81
        "3 | ESABlockDevice::processCommand() - cmdID = 82 | ESADevice::processCommand - cmdID = 82 | ESADevice::processCommand() - Command 82 not supported",  // 82
        "3 | ESABlockDevice::processCommand() - cmdID = 83 | ESADevice::processCommand - cmdID = 83 | ESADevice::processCommand() - Command 83 not supported",  // 83
        "3 | ESABlockDevice::processCommand() - cmdID = 84 | ESADevice::processCommand - cmdID = 84 | ESADevice::processCommand() - Command 84 not supported",  // 84
        "3 | ESABlockDevice::processCommand() - cmdID = 85 | ESADevice::processCommand - cmdID = 85 | ESADevice::processCommand() - Command 85 not supported",  // 85
        "3 | ESABlockDevice::processCommand() - cmdID = 86 | ESADevice::processCommand - cmdID = 86 | ESADevice::processCommand() - Command 86 not supported",  // 86
        "3 | ESABlockDevice::processCommand() - cmdID = 87 | ESADevice::processCommand - cmdID = 87 | ESADevice::processCommand() - Command 87 not supported",  // 87
        "3 | ESABlockDevice::processCommand() - cmdID = 88 | ESADevice::processCommand - cmdID = 88 | ESADevice::processCommand() - Command 88 not supported",  // 88
        "3 | ESABlockDevice::processCommand() - cmdID = 89 | ESADevice::processCommand - cmdID = 89 | ESADevice::processCommand() - Command 89 not supported",  // 89
        "3 | ESABlockDevice::processCommand() - cmdID = 1000 | ESADevice::processCommand - cmdID = 1000 | ESADevice::processCommand() - Command 1000 not supported",  // 1000
};

// The multi-port array, without a management link.
const std::vector<std::string> kArrayDevice = {
        "2 | ESAMPDevice::processCommand() - cmdID = 0 | ESADevice::processCommand - cmdID = 0",  // 0
        "2 | ESAMPDevice::processCommand() - cmdID = 1 | ESADevice::processCommand - cmdID = 1",  // 1
        "2 | ESAMPDevice::processCommand() - cmdID = 2",  // 2
        "1 | ESAMPDevice::processCommand() - cmdID = 3",  // 3
        "1 | ESAMPDevice::processCommand() - cmdID = 4",  // 4
        "2 | ESAMPDevice::processCommand() - cmdID = 5",  // 5
        "2 | ESAMPDevice::processCommand() - cmdID = 6",  // 6
        "3 | ESAMPDevice::processCommand() - cmdID = 7 | ESADevice::processCommand - cmdID = 7 | ESADevice::processCommand() - Command 7 not supported",  // 7
        "1 | ESAMPDevice::processCommand() - cmdID = 8 | ESADevice::processCommand - cmdID = 8",  // 8
        "0 | ESAMPDevice::processCommand() - cmdID = 9 | ESADevice::processCommand - cmdID = 9",  // 9
        "2 | ESAMPDevice::processCommand() - cmdID = 10 | ESADevice::processCommand - cmdID = 10",  // 10
        "0 | ESAMPDevice::processCommand() - cmdID = 11 | ESADevice::processCommand - cmdID = 11",  // 11
        "20 | ESAMPDevice::processCommand() - cmdID = 12 | ESADevice::processCommand - cmdID = 12",  // 12
        "0 | ESAMPDevice::processCommand() - cmdID = 13 | ESADevice::processCommand - cmdID = 13",  // 13
        "0 | ESAMPDevice::processCommand() - cmdID = 14 | ESADevice::processCommand - cmdID = 14",  // 14
        "1 | ESAMPDevice::processCommand() - cmdID = 15 | ESADevice::processCommand - cmdID = 15",  // 15
        "3 | ESAMPDevice::processCommand() - cmdID = 16 | ESADevice::processCommand - cmdID = 16 | ESADevice::processCommand() - Command 16 not supported",  // 16
        "1 | ESAMPDevice::processCommand() - cmdID = 17 | ESADevice::processCommand - cmdID = 17",  // 17
        "3 | ESAMPDevice::processCommand() - cmdID = 18 | ESADevice::processCommand - cmdID = 18 | ESADevice::processCommand() - Command 18 not supported",  // 18
        "3 | ESAMPDevice::processCommand() - cmdID = 19 | ESADevice::processCommand - cmdID = 19 | ESADevice::processCommand() - Command 19 not supported",  // 19
        "3 | ESAMPDevice::processCommand() - cmdID = 20 | ESADevice::processCommand - cmdID = 20 | ESADevice::processCommand() - Command 20 not supported",  // 20
        "1 | ESAMPDevice::processCommand() - cmdID = 21 | ESADevice::processCommand - cmdID = 21",  // 21
        "4 | ESAMPDevice::processCommand() - cmdID = 22",  // 22
        "7 | ESAMPDevice::processCommand() - cmdID = 23",  // 23
        "1 | ESAMPDevice::processCommand() - cmdID = 24 | ESADevice::processCommand - cmdID = 24",  // 24
        "1 | ESAMPDevice::processCommand() - cmdID = 25 | ESADevice::processCommand - cmdID = 25",  // 25
        "1 | ESAMPDevice::processCommand() - cmdID = 26 | ESADevice::processCommand - cmdID = 26",  // 26
        "1 | ESAMPDevice::processCommand() - cmdID = 27",  // 27
        "3 | ESAMPDevice::processCommand() - cmdID = 28 | ESADevice::processCommand - cmdID = 28",  // 28
        "1 | ESAMPDevice::processCommand() - cmdID = 29 | ESADevice::processCommand - cmdID = 29",  // 29
        "1 | ESAMPDevice::processCommand() - cmdID = 30 | ESADevice::processCommand - cmdID = 30",  // 30
        "9 | ESAMPDevice::processCommand() - cmdID = 31 | ESADevice::processCommand - cmdID = 31",  // 31
        "0 | ESAMPDevice::processCommand() - cmdID = 32 | ESADevice::processCommand - cmdID = 32",  // 32
        "3 | ESAMPDevice::processCommand() - cmdID = 33 | ESADevice::processCommand - cmdID = 33 | ESADevice::processCommand() - Command 33 not supported",  // 33
        "20 | ESAMPDevice::processCommand() - cmdID = 34",  // 34
        "3 | ESAMPDevice::processCommand() - cmdID = 35 | ESADevice::processCommand - cmdID = 35 | ESADevice::processCommand() - Command 35 not supported",  // 35
        "3 | ESAMPDevice::processCommand() - cmdID = 36 | ESADevice::processCommand - cmdID = 36 | ESADevice::processCommand() - Command 36 not supported",  // 36
        "3 | ESAMPDevice::processCommand() - cmdID = 37 | ESADevice::processCommand - cmdID = 37 | ESADevice::processCommand() - Command 37 not supported",  // 37
        "3 | ESAMPDevice::processCommand() - cmdID = 38 | ESADevice::processCommand - cmdID = 38 | ESADevice::processCommand() - Command 38 not supported",  // 38
        "3 | ESAMPDevice::processCommand() - cmdID = 39 | ESADevice::processCommand - cmdID = 39 | ESADevice::processCommand() - Command 39 not supported",  // 39
        "3 | ESAMPDevice::processCommand() - cmdID = 40 | ESADevice::processCommand - cmdID = 40 | ESADevice::processCommand() - Command 40 not supported",  // 40
        "3 | ESAMPDevice::processCommand() - cmdID = 41 | ESADevice::processCommand - cmdID = 41 | ESADevice::processCommand() - Command 41 not supported",  // 41
        "3 | ESAMPDevice::processCommand() - cmdID = 42 | ESADevice::processCommand - cmdID = 42 | ESADevice::processCommand() - Command 42 not supported",  // 42
        "1 | ESAMPDevice::processCommand() - cmdID = 43 | ESADevice::processCommand - cmdID = 43",  // 43
        "1 | ESAMPDevice::processCommand() - cmdID = 44 | ESADevice::processCommand - cmdID = 44",  // 44
        "3 | ESAMPDevice::processCommand() - cmdID = 45 | ESADevice::processCommand - cmdID = 45 | ESADevice::processCommand() - Command 45 not supported",  // 45
        "3 | ESAMPDevice::processCommand() - cmdID = 46 | ESADevice::processCommand - cmdID = 46 | ESADevice::processCommand() - Command 46 not supported",  // 46
        "3 | ESAMPDevice::processCommand() - cmdID = 47 | ESADevice::processCommand - cmdID = 47 | ESADevice::processCommand() - Command 47 not supported",  // 47
        "1 | ESAMPDevice::processCommand() - cmdID = 48 | ESADevice::processCommand - cmdID = 48 | ESADevice::processCommand(TMCmd::eCmdGetUpdate) no cached esa update is available",  // 48
        "1 | ESAMPDevice::processCommand() - cmdID = 49",  // 49
        "1 | ESAMPDevice::processCommand() - cmdID = 50",  // 50
        "12 | ESAMPDevice::processCommand() - cmdID = 51 | ESADevice::processCommand - cmdID = 51",  // 51
        "3 | ESAMPDevice::processCommand() - cmdID = 52 | ESADevice::processCommand - cmdID = 52 | ESADevice::processCommand() - Command 52 not supported",  // 52
        "3 | ESAMPDevice::processCommand() - cmdID = 53 | ESADevice::processCommand - cmdID = 53 | ESADevice::processCommand() - Command 53 not supported",  // 53
        "3 | ESAMPDevice::processCommand() - cmdID = 54 | ESADevice::processCommand - cmdID = 54 | ESADevice::processCommand() - Command 54 not supported",  // 54
        "3 | ESAMPDevice::processCommand() - cmdID = 55 | ESADevice::processCommand - cmdID = 55 | ESADevice::processCommand() - Command 55 not supported",  // 55
        "3 | ESAMPDevice::processCommand() - cmdID = 56 | ESADevice::processCommand - cmdID = 56 | ESADevice::processCommand() - Command 56 not supported",  // 56
        "3 | ESAMPDevice::processCommand() - cmdID = 57 | ESADevice::processCommand - cmdID = 57 | ESADevice::processCommand() - Command 57 not supported",  // 57
        "12 | ESAMPDevice::processCommand() - cmdID = 58 | ESADevice::processCommand - cmdID = 58",  // 58
        "1 | ESAMPDevice::processCommand() - cmdID = 59",  // 59
        "3 | ESAMPDevice::processCommand() - cmdID = 60 | ESADevice::processCommand - cmdID = 60 | ESADevice::processCommand() - Command 60 not supported",  // 60
        "7 | ESAMPDevice::processCommand() - cmdID = 61",  // 61
        "7 | ESAMPDevice::processCommand() - cmdID = 62",  // 62
        "7 | ESAMPDevice::processCommand() - cmdID = 63",  // 63
        "7 | ESAMPDevice::processCommand() - cmdID = 64",  // 64
        "7 | ESAMPDevice::processCommand() - cmdID = 65",  // 65
        "7 | ESAMPDevice::processCommand() - cmdID = 66",  // 66
        "7 | ESAMPDevice::processCommand() - cmdID = 67",  // 67
        "7 | ESAMPDevice::processCommand() - cmdID = 68 | ESAMPDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL",  // 68
        "3 | ESAMPDevice::processCommand() - cmdID = 69 | ESADevice::processCommand - cmdID = 69 | ESADevice::processCommand() - Command 69 not supported",  // 69
        "1 | ESAMPDevice::processCommand() - cmdID = 70 | ESADevice::processCommand - cmdID = 70",  // 70
        "1 | ESAMPDevice::processCommand() - cmdID = 71 | ESADevice::processCommand - cmdID = 71",  // 71
        "3 | ESAMPDevice::processCommand() - cmdID = 72 | ESADevice::processCommand - cmdID = 72 | ESADevice::processCommand() - Command 72 not supported",  // 72
        "3 | ESAMPDevice::processCommand() - cmdID = 73 | ESADevice::processCommand - cmdID = 73 | ESADevice::processCommand() - Command 73 not supported",  // 73
        "1 | ESAMPDevice::processCommand() - cmdID = 74",  // 74
        "0 | ESADevice::processCommand - cmdID = 75",  // 75
        "3 | ESAMPDevice::processCommand() - cmdID = 76 | ESADevice::processCommand - cmdID = 76 | ESADevice::processCommand() - Command 76 not supported",  // 76
        "3 | ESAMPDevice::processCommand() - cmdID = 77 | ESADevice::processCommand - cmdID = 77 | ESADevice::processCommand() - Command 77 not supported",  // 77
        "3 | ESAMPDevice::processCommand() - cmdID = 78 | ESADevice::processCommand - cmdID = 78 | ESADevice::processCommand() - Command 78 not supported",  // 78
        "3 | ESAMPDevice::processCommand() - cmdID = 79 | ESADevice::processCommand - cmdID = 79 | ESADevice::processCommand() - Command 79 not supported",  // 79
        "3 | ESAMPDevice::processCommand() - cmdID = 80 | ESADevice::processCommand - cmdID = 80 | ESADevice::processCommand() - Command 80 not supported",  // 80
        "3 | ESAMPDevice::processCommand() - cmdID = 81 | ESADevice::processCommand - cmdID = 81 | ESADevice::processCommand() - Command 81 not supported",  // 81
        "3 | ESAMPDevice::processCommand() - cmdID = 82 | ESADevice::processCommand - cmdID = 82 | ESADevice::processCommand() - Command 82 not supported",  // 82
        "3 | ESAMPDevice::processCommand() - cmdID = 83 | ESADevice::processCommand - cmdID = 83 | ESADevice::processCommand() - Command 83 not supported",  // 83
        "3 | ESAMPDevice::processCommand() - cmdID = 84 | ESADevice::processCommand - cmdID = 84 | ESADevice::processCommand() - Command 84 not supported",  // 84
        "3 | ESAMPDevice::processCommand() - cmdID = 85 | ESADevice::processCommand - cmdID = 85 | ESADevice::processCommand() - Command 85 not supported",  // 85
        "3 | ESAMPDevice::processCommand() - cmdID = 86 | ESADevice::processCommand - cmdID = 86 | ESADevice::processCommand() - Command 86 not supported",  // 86
        "3 | ESAMPDevice::processCommand() - cmdID = 87 | ESADevice::processCommand - cmdID = 87 | ESADevice::processCommand() - Command 87 not supported",  // 87
        "3 | ESAMPDevice::processCommand() - cmdID = 88 | ESADevice::processCommand - cmdID = 88 | ESADevice::processCommand() - Command 88 not supported",  // 88
        "3 | ESAMPDevice::processCommand() - cmdID = 89 | ESADevice::processCommand - cmdID = 89 | ESADevice::processCommand() - Command 89 not supported",  // 89
        "3 | ESAMPDevice::processCommand() - cmdID = 1000 | ESADevice::processCommand - cmdID = 1000 | ESADevice::processCommand() - Command 1000 not supported",  // 1000
};

// The NAS device before its unit is found: no adapter.
const std::vector<std::string> kNASDevice = {
        "3 | ESANASDevice::processCommand - Passing command 0 to base class | ESADevice::processCommand - cmdID = 0 | ESANASDevice::CmdPassThrough - device  has no adapter for command 0",  // 0
        "3 | ESANASDevice::processCommand - Passing command 1 to base class | ESADevice::processCommand - cmdID = 1 | ESANASDevice::CmdPassThrough - device  has no adapter for command 1",  // 1
        "3 | ESANASDevice::processCommand - Passing command 2 to base class | ESADevice::processCommand - cmdID = 2 | ESADevice::processCommand() - Command 2 not supported",  // 2
        "3 | ESANASDevice::processCommand - Passing command 3 to base class | ESADevice::processCommand - cmdID = 3 | ESADevice::processCommand() - Command 3 not supported",  // 3
        "3 | ESANASDevice::processCommand - Passing command 4 to base class | ESADevice::processCommand - cmdID = 4 | ESADevice::processCommand() - Command 4 not supported",  // 4
        "3 | ESANASDevice::processCommand - Passing command 5 to base class | ESADevice::processCommand - cmdID = 5 | ESADevice::processCommand() - Command 5 not supported",  // 5
        "3 | ESANASDevice::processCommand - Passing command 6 to base class | ESADevice::processCommand - cmdID = 6 | ESADevice::processCommand() - Command 6 not supported",  // 6
        "3 | ESANASDevice::processCommand - Passing command 7 to base class | ESADevice::processCommand - cmdID = 7 | ESADevice::processCommand() - Command 7 not supported",  // 7
        "3 | ESANASDevice::processCommand - Passing command 8 to base class | ESADevice::processCommand - cmdID = 8 | ESANASDevice::CmdPassThrough - device  has no adapter for command 8",  // 8
        "3 | ESANASDevice::processCommand - Passing command 9 to base class | ESADevice::processCommand - cmdID = 9 | ESANASDevice::CmdPassThrough - device  has no adapter for command 9",  // 9
        "3 | ESANASDevice::processCommand - Passing command 10 to base class | ESADevice::processCommand - cmdID = 10 | ESANASDevice::CmdPassThrough - device  has no adapter for command 10",  // 10
        "0 | ESANASDevice::processCommand - Passing command 11 to base class | ESADevice::processCommand - cmdID = 11",  // 11
        "1 | ESANASDevice::processCommand - Passing command 12 to base class | ESADevice::processCommand - cmdID = 12",  // 12
        "26 | ESANASDevice::processCommand - Passing command 13 to base class | ESADevice::processCommand - cmdID = 13",  // 13
        "0 | ESANASDevice::processCommand - Passing command 14 to base class | ESADevice::processCommand - cmdID = 14 | ESANASDevice::CmdPassThrough - device  has no adapter for command 14",  // 14
        "1 | ESANASDevice::processCommand - Passing command 15 to base class | ESADevice::processCommand - cmdID = 15",  // 15
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 16",  // 16
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 17",  // 17
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 18",  // 18
        "3 | ESANASDevice::processCommand - Passing command 19 to base class | ESADevice::processCommand - cmdID = 19 | ESADevice::processCommand() - Command 19 not supported",  // 19
        "3 | ESANASDevice::processCommand - Passing command 20 to base class | ESADevice::processCommand - cmdID = 20 | ESADevice::processCommand() - Command 20 not supported",  // 20
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 21",  // 21
        "2",  // 22
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 23",  // 23
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 24",  // 24
        "1 | ESANASDevice::processCommand - Passing command 25 to base class | ESADevice::processCommand - cmdID = 25",  // 25
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 26",  // 26
        "1",  // 27
        "3 | ESANASDevice::processCommand - Passing command 28 to base class | ESADevice::processCommand - cmdID = 28",  // 28
        "3",  // 29
        "3 | ESANASDevice::processCommand - Passing command 30 to base class | ESADevice::processCommand - cmdID = 30 | ESANASDevice::CmdPassThrough - device  has no adapter for command 30",  // 30
        "3 | ESANASDevice::processCommand - Passing command 31 to base class | ESADevice::processCommand - cmdID = 31",  // 31
        "0 | ESANASDevice::processCommand - Passing command 32 to base class | ESADevice::processCommand - cmdID = 32",  // 32
        "3 | ESANASDevice::processCommand - Passing command 33 to base class | ESADevice::processCommand - cmdID = 33 | ESADevice::processCommand() - Command 33 not supported",  // 33
        "3 | ESANASDevice::processCommand - Passing command 34 to base class | ESADevice::processCommand - cmdID = 34 | ESADevice::processCommand() - Command 34 not supported",  // 34
        "3 | ESANASDevice::processCommand - Passing command 35 to base class | ESADevice::processCommand - cmdID = 35 | ESADevice::processCommand() - Command 35 not supported",  // 35
        "3 | ESANASDevice::processCommand - Passing command 36 to base class | ESADevice::processCommand - cmdID = 36 | ESADevice::processCommand() - Command 36 not supported",  // 36
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 37",  // 37
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 38",  // 38
        "3 | ESANASDevice::processCommand - Passing command 39 to base class | ESADevice::processCommand - cmdID = 39 | ESADevice::processCommand() - Command 39 not supported",  // 39
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 40",  // 40
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 41",  // 41
        "3 | ESANASDevice::processCommand - Passing command 42 to base class | ESADevice::processCommand - cmdID = 42 | ESADevice::processCommand() - Command 42 not supported",  // 42
        "1 | ESANASDevice::processCommand - Passing command 43 to base class | ESADevice::processCommand - cmdID = 43",  // 43
        "1 | ESANASDevice::processCommand - Passing command 44 to base class | ESADevice::processCommand - cmdID = 44",  // 44
        "3 | ESANASDevice::processCommand - Passing command 45 to base class | ESADevice::processCommand - cmdID = 45 | ESADevice::processCommand() - Command 45 not supported",  // 45
        "3 | ESANASDevice::processCommand - Passing command 46 to base class | ESADevice::processCommand - cmdID = 46 | ESADevice::processCommand() - Command 46 not supported",  // 46
        "3 | ESANASDevice::processCommand - Passing command 47 to base class | ESADevice::processCommand - cmdID = 47 | ESADevice::processCommand() - Command 47 not supported",  // 47
        "1 | ESANASDevice::processCommand - Passing command 48 to base class | ESADevice::processCommand - cmdID = 48 | ESADevice::processCommand(TMCmd::eCmdGetUpdate) no cached esa update is available",  // 48
        "3 | ESANASDevice::processCommand - Passing command 49 to base class | ESADevice::processCommand - cmdID = 49 | ESADevice::processCommand() - Command 49 not supported",  // 49
        "3 | ESANASDevice::processCommand - Passing command 50 to base class | ESADevice::processCommand - cmdID = 50 | ESADevice::processCommand() - Command 50 not supported",  // 50
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 51",  // 51
        "3 | ESANASDevice::processCommand - Passing command 52 to base class | ESADevice::processCommand - cmdID = 52 | ESADevice::processCommand() - Command 52 not supported",  // 52
        "3 | ESANASDevice::processCommand - Passing command 53 to base class | ESADevice::processCommand - cmdID = 53 | ESADevice::processCommand() - Command 53 not supported",  // 53
        "3 | ESANASDevice::processCommand - Passing command 54 to base class | ESADevice::processCommand - cmdID = 54 | ESADevice::processCommand() - Command 54 not supported",  // 54
        "3 | ESANASDevice::processCommand - Passing command 55 to base class | ESADevice::processCommand - cmdID = 55 | ESADevice::processCommand() - Command 55 not supported",  // 55
        "3 | ESANASDevice::processCommand - Passing command 56 to base class | ESADevice::processCommand - cmdID = 56 | ESADevice::processCommand() - Command 56 not supported",  // 56
        "3 | ESANASDevice::processCommand - Passing command 57 to base class | ESADevice::processCommand - cmdID = 57 | ESADevice::processCommand() - Command 57 not supported",  // 57
        "3",  // 58
        "3 | ESANASDevice::processCommand - Passing command 59 to base class | ESADevice::processCommand - cmdID = 59 | ESADevice::processCommand() - Command 59 not supported",  // 59
        "3 | ESANASDevice::processCommand - Passing command 60 to base class | ESADevice::processCommand - cmdID = 60 | ESADevice::processCommand() - Command 60 not supported",  // 60
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 61",  // 61
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 62",  // 62
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 63",  // 63
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 64",  // 64
        "3 | ESANASDevice::processCommand - Passing command 65 to base class | ESADevice::processCommand - cmdID = 65 | ESADevice::processCommand() - Command 65 not supported",  // 65
        "3 | ESANASDevice::processCommand - Passing command 66 to base class | ESADevice::processCommand - cmdID = 66 | ESADevice::processCommand() - Command 66 not supported",  // 66
        "3 | ESANASDevice::processCommand - Passing command 67 to base class | ESADevice::processCommand - cmdID = 67 | ESADevice::processCommand() - Command 67 not supported",  // 67
        "3 | ESANASDevice::processCommand - Passing command 68 to base class | ESADevice::processCommand - cmdID = 68 | ESADevice::processCommand() - Command 68 not supported",  // 68
        "3 | ESANASDevice::processCommand - Passing command 69 to base class | ESADevice::processCommand - cmdID = 69 | ESADevice::processCommand() - Command 69 not supported",  // 69
        "1 | ESANASDevice::processCommand - Passing command 70 to base class | ESADevice::processCommand - cmdID = 70",  // 70
        "1 | ESANASDevice::processCommand - Passing command 71 to base class | ESADevice::processCommand - cmdID = 71",  // 71
        "3 | ESANASDevice::processCommand - Passing command 72 to base class | ESADevice::processCommand - cmdID = 72 | ESADevice::processCommand() - Command 72 not supported",  // 72
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 73",  // 73
        "3 | ESANASDevice::processCommand - Passing command 74 to base class | ESADevice::processCommand - cmdID = 74 | ESADevice::processCommand() - Command 74 not supported",  // 74
        "0",  // 75
        "3 | ESANASDevice::processCommand - Passing command 76 to base class | ESADevice::processCommand - cmdID = 76 | ESADevice::processCommand() - Command 76 not supported",  // 76
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 77",  // 77
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 78",  // 78
        "3 | ESANASDevice::processCommand - Passing command 79 to base class | ESADevice::processCommand - cmdID = 79 | ESADevice::processCommand() - Command 79 not supported",  // 79
        "3 | ESANASDevice::processCommand - Passing command 80 to base class | ESADevice::processCommand - cmdID = 80 | ESADevice::processCommand() - Command 80 not supported",  // 80
        "3 | ESANASDevice::processCommand - Passing command 81 to base class | ESADevice::processCommand - cmdID = 81 | ESADevice::processCommand() - Command 81 not supported",  // 81
        "3 | ESANASDevice::processCommand - Passing command 82 to base class | ESADevice::processCommand - cmdID = 82 | ESADevice::processCommand() - Command 82 not supported",  // 82
        "3 | ESANASDevice::processCommand - Passing command 83 to base class | ESADevice::processCommand - cmdID = 83 | ESADevice::processCommand() - Command 83 not supported",  // 83
        "3 | ESANASDevice::CmdPassThrough - device  has no adapter for command 84",  // 84
        "3 | ESANASDevice::processCommand - Passing command 85 to base class | ESADevice::processCommand - cmdID = 85 | ESADevice::processCommand() - Command 85 not supported",  // 85
        "3 | ESANASDevice::processCommand - Passing command 86 to base class | ESADevice::processCommand - cmdID = 86 | ESADevice::processCommand() - Command 86 not supported",  // 86
        "3 | ESANASDevice::processCommand - Passing command 87 to base class | ESADevice::processCommand - cmdID = 87 | ESADevice::processCommand() - Command 87 not supported",  // 87
        "3 | ESANASDevice::processCommand - Passing command 88 to base class | ESADevice::processCommand - cmdID = 88 | ESADevice::processCommand() - Command 88 not supported",  // 88
        "3 | ESANASDevice::processCommand - Passing command 89 to base class | ESADevice::processCommand - cmdID = 89 | ESADevice::processCommand() - Command 89 not supported",  // 89
        "3 | ESANASDevice::processCommand - Passing command 1000 to base class | ESADevice::processCommand - cmdID = 1000 | ESADevice::processCommand() - Command 1000 not supported",  // 1000
};

// The first NAS generation's adapter, without a LUN.
const std::vector<std::string> kMovraNXAdapter = {
        "3",  // 0
        "3",  // 1
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 2",  // 2
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 3",  // 3
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 4",  // 4
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 5",  // 5
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 6",  // 6
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 7",  // 7
        "7",  // 8
        "1",  // 9
        "2",  // 10
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 11",  // 11
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 12",  // 12
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 13",  // 13
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 14",  // 14
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 15",  // 15
        "7",  // 16
        "7",  // 17
        "7",  // 18
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 19",  // 19
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 20",  // 20
        "7",  // 21
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 22",  // 22
        "7",  // 23
        "7",  // 24
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 25",  // 25
        "1",  // 26
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 27",  // 27
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 28",  // 28
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 29",  // 29
        "0",  // 30
        "2",  // 31
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 32",  // 32
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 33",  // 33
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 34",  // 34
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 35",  // 35
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 36",  // 36
        "7",  // 37
        "7",  // 38
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 39",  // 39
        "7",  // 40
        "7",  // 41
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 42",  // 42
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 43",  // 43
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 44",  // 44
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 45",  // 45
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 46",  // 46
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 47",  // 47
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 48",  // 48
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 49",  // 49
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 50",  // 50
        "12",  // 51
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 52",  // 52
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 53",  // 53
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 54",  // 54
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 55",  // 55
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 56",  // 56
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 57",  // 57
        "1",  // 58
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 59",  // 59
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 60",  // 60
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 61",  // 61
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 62",  // 62
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 63",  // 63
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 64",  // 64
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 65",  // 65
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 66",  // 66
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 67",  // 67
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 68",  // 68
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 69",  // 69
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 70",  // 70
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 71",  // 71
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 72",  // 72
        "7",  // 73
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 74",  // 74
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 75",  // 75
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 76",  // 76
        "7",  // 77
        "7",  // 78
        "2",  // 79
        "7",  // 80
        "7",  // 81
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 82",  // 82
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 83",  // 83
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 84",  // 84
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 85",  // 85
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 86",  // 86
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 87",  // 87
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 88",  // 88
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 89",  // 89
        "3 | MovraNXAdapter::processCommand - Unhandled command ID 1000",  // 1000
};

// The later NAS generations' adapter, without a LUN.
const std::vector<std::string> kMovraSWAdapter = {
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 0
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 1
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 2
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 3
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 4
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 5
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 6
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 7
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 8
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 9
        "2 | MovraSWAdapter::processCommand - Returning error 2",  // 10
        "2 | MovraSWAdapter::processCommand - Returning error 2",  // 11
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 12
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 13
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 14
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 15
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 16
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 17
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 18
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 19
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 20
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 21
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 22
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 23
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 24
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 25
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 26
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 27
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 28
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 29
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 30
        "5 | MovraSWAdapter::processCommand - eCmdSetConfig request after fix lunIPAddr[] XML= | MovraSWAdapter::processCommand - Returning error 5",  // 31
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 32
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 33
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 34
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 35
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 36
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 37
        // The log file is named now, and its folder does not exist.
        "1 | MovraSWAdapter::processCommand - No results from Movra | MovraSWAdapter::processCommand - Returning error 1",  // 38
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 39
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 40
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 41
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 42
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 43
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 44
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 45
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 46
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 47
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 48
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 49
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 50
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 51
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 52
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 53
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 54
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 55
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 56
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 57
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 58
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 59
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 60
        "5 | MovraSWAdapter::processCommand - No results from Movra | MovraSWAdapter::processCommand - Returning error 5",  // 61
        "5 | MovraSWAdapter::processCommand - No results from Movra | MovraSWAdapter::processCommand - Returning error 5",  // 62
        "5 | MovraSWAdapter::processCommand - No results from Movra | MovraSWAdapter::processCommand - Returning error 5",  // 63
        "5 | MovraSWAdapter::processCommand - No results from Movra | MovraSWAdapter::processCommand - Returning error 5",  // 64
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 65
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 66
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 67
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 68
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 69
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 70
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 71
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 72
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 73
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 74
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 75
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 76
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 77
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 78
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 79
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 80
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 81
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 82
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 83
        "1 | MovraSWAdapter::processCommand - Returning error 1",  // 84
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 85
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 86
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 87
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 88
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 89
        "5 | MovraSWAdapter::processCommand - Returning error 5",  // 1000
};

// The parameters that the command requires: each number at 0, each text a
// short one, a path one in a folder that no host has.
std::string RequiredParams(int id)
{
    // Gives each listed command the smallest parameter XML that passes the check for its required
    // tags, so the walk reaches the handler itself instead of stopping at that check;
    // RefusedWithoutParams sends the same ids without this text and so shows which ids the check
    // would stop. Tags are plain elements side by side, with no enclosing element.
    switch (id) {
    // Commands sharing a case get the same text; these two need only a LUN id.
    case TMCmd::eCmdDeleteLUN:
    case TMCmd::eCmdSetCHAP:
        return "<UniqueLUNID>0</UniqueLUNID>";
    // Renaming needs both the LUN id and a new name; a single character is enough for the name tag
    // to be present.
    case TMCmd::eCmdRenameLUN:
        return "<UniqueLUNID>0</UniqueLUNID><Name>x</Name>";
    case TMCmd::eCmdSetDimming:
        return "<Value>0</Value>";
    // Mount and unmount share one tag, MountID, at 0.
    case TMCmd::eCmdMount:
    case TMCmd::eCmdUnmount:
        return "<MountID>0</MountID>";
    case TMCmd::eCmdRename:
        return "<Name>x</Name>";
    // Both file commands get a path inside /nonexistent, so any step that reads, writes or opens
    // the file fails there instead of finding or creating something on the machine running the
    // tests.
    case TMCmd::eCmdInstallFirmware:
    case TMCmd::eCmdUploadDiags:
        return "<Path>/nonexistent/x</Path>";
    // The detailed log takes its path under its own tag, DetailedLogPath, in the same missing
    // folder.
    case TMCmd::eCmdGetMovraSyncDetailedLog:
        return "<DetailedLogPath>/nonexistent/x</DetailedLogPath>";
    case TMCmd::eCmdRunESACommand:
        return "<ESACommand>x</ESACommand>";
    // Formatting a device takes three numbers, LunSize, LunNum and FormatType, all 0; formatting a
    // LUN below names the LUN by UniqueLUNID instead and keeps only FormatType.
    case TMCmd::eCmdFormatDevice:
        return "<LunSize>0</LunSize><LunNum>0</LunNum><FormatType>0</FormatType>";
    case TMCmd::eCmdFormatLUN:
        return "<UniqueLUNID>0</UniqueLUNID><FormatType>0</FormatType>";
    case TMCmd::eCmdSetDemoModeInfo:
        return "<DemoMode>0</DemoMode><ScaleFactor>0</ScaleFactor>";
    case TMCmd::eCmdInsertDrive:
    case TMCmd::eCmdRemoveDrive:
        return "<SlotID>0</SlotID>";
    case TMCmd::eCmdModeSense:
        return "<PageCode>0</PageCode><SubpageCode>0</SubpageCode><BufferSize>0</BufferSize>";
    // The LUN id and a value let the block and array handlers for 68 get past their tag check to
    // their own Session is NULL line, which their rows for 68 show; sent bare, 68 is in both of
    // their refusal lists instead.
    case TMCmd::eCmdForceSingleInitiator:
        return "<UniqueLUNID>0</UniqueLUNID><Value>0</Value>";
    // This one takes mLUN, not the UniqueLUNID of the other LUN commands.
    case TMCmd::eCmdGetLunInitatorExtraInfo:
        return "<mLUN>0</mLUN>";
    // Every other id, 89 and 1000 included, gets an empty parameter string.
    default:
        return std::string();
    }
}

// The int is cast to the command enum unchanged, so 89 and 1000 reach the dispatchers as values no
// enumerator names, and each record carries the text RequiredParams gives its id.
TMCmd Command(int id) { return blockdevicetest::Command(static_cast<TMCmd::ECommands>(id), RequiredParams(id)); }

// The ids that, with empty parameters, are refused for a number or a text
// they require before their handler runs: code 2 and the trace line that
// names it.
std::vector<int> RefusedWithoutParams(const Runner& run)
{
    // Walks the ids again, this time building each record with the one-argument Command, so no id
    // gets the text RequiredParams would give. Each id runs through run afresh with its own
    // capture, so a block or array device is started anew here too, and only the ids the parameter
    // check stops are collected.
    std::vector<int> refused;
    for (int id : Ids()) {
        TraceCapture capture(UTrace::kTraceSimple);
        TMCmd cmd = blockdevicetest::Command(static_cast<TMCmd::ECommands>(id));
        // Both conditions must hold: the invalid-argument code alone could come from a handler
        // itself, so only a ParamsFit line in the capture marks the refusal as the parameter
        // check's. Unlike Walk, the whole capture is searched, lines of other threads included.
        // Ids are pushed in walk order, so the result is ascending and each ElementsAre list has
        // to be written ascending too.
        if (run(cmd) == kTWXInvalidArgument && capture.Contains("ParamsFit - "))
            refused.push_back(id);
    }
    return refused;
}

// Adds nothing to BlockDeviceTest; Start and the device it returns come from there.
class BlockTables : public blockdevicetest::BlockDeviceTest {};

TEST_F(BlockTables, EveryIdIsAnsweredOrRefusedAsBefore)
{
    // Each call starts a new device on kUSBPath, so every id, in the walk and again in
    // RefusedWithoutParams, meets a device in the same fresh state; the reply is a local that is
    // dropped, and only the code leaves run.
    const Runner run = [this](TMCmd& cmd) {
        blockdevicetest::TestBlockDevice& device = Start(blockdevicetest::kUSBPath, false);
        std::string reply;
        return device.processCommand(cmd, reply).GetCode();
    };
    // In the block rows, the ids the kind answers itself show its line alone (2 to 6, 20, 22, 23,
    // 27, 33, 34, 49, 50, 61 to 64, 76), 68 adds its own Session is NULL line, the ids it hands on
    // add the base's line, and those the base does not take add the base's not-supported line as
    // well.
    Walk("block", run, kBlockDevice);
    // Seventeen ids stop at the parameter check when sent bare; a change in which of them checks
    // its tags first shows up here even when the walked rows, sent with RequiredParams, stay the
    // same.
    EXPECT_THAT(RefusedWithoutParams(run),
                ElementsAre(3, 4, 6, 8, 12, 13, 25, 27, 29, 33, 34, 44, 49, 50, 51, 58, 68));
}

class ArrayTables : public arraytest::ArrayDeviceTest {};

TEST_F(ArrayTables, EveryIdIsAnsweredOrRefusedAsBefore)
{
    const Runner run = [this](TMCmd& cmd) {
        // A new array device per call, with a null first argument and default collaborators;
        // assigning it to mDevice destroys the device the previous id used, after the new one is
        // built.
        mDevice = std::make_unique<arraytest::TestArrayDevice>(nullptr, ESAMPDevice::Collaborators());
        ESADevice::Timing timing = mClock.Timing();
        // The fixture clock supplies the timing, but safe sleeps return true at once, so no
        // handler waits in real time during the walk; SetTiming runs before processCommand, so the
        // walked command already sees these sleeps.
        timing.safeSleepMilliseconds = [](unsigned) { return true; };
        mDevice->SetTiming(timing);
        std::string reply;
        return mDevice->processCommand(cmd, reply).GetCode();
    };
    // Against the block rows: 59, 65 to 67 and 74 are answered by the array itself where the block
    // kind hands them to a base that does not take them, 20, 33 and 76 go the other way, and 75
    // leaves only the base's line, with none from the array kind.
    Walk("array", run, kArrayDevice);
    // As many ids as the block list, but 33 drops out, which the array hands to the base, and 74
    // comes in, which the array answers itself.
    EXPECT_THAT(RefusedWithoutParams(run),
                ElementsAre(3, 4, 6, 8, 12, 13, 25, 27, 29, 34, 44, 49, 50, 51, 58, 68, 74));
}

TEST(NASTables, EveryIdIsAnsweredOrRefusedAsBefore)
{
    // The NAS device is built inside each call and destroyed at its end, so every id meets one
    // that has just been built.
    const Runner run = [](TMCmd& cmd) {
        ESANASDevice device;
        // A default Timing with an infinite poll period and sleeps that return at once, set before
        // the command, so the device neither polls on a period nor waits in real time while the
        // walk runs.
        ESADevice::Timing timing;
        timing.pollPeriod = UThread::kInfinite;
        timing.sleepSeconds = [](unsigned) {};
        timing.safeSleepMilliseconds = [](unsigned) { return true; };
        device.SetTiming(timing);
        std::string reply;
        return device.processCommand(cmd, reply).GetCode();
    };
    // NAS rows take three shapes: the kind hands the id to the base, which answers it, does not
    // take it, or passes it on to CmdPassThrough; the kind goes straight to CmdPassThrough (16 to
    // 18, 21, 23, 24, 26, 37, 38, 40, 41, 51, 61 to 64, 73, 77, 78, 84); or no dispatch line is
    // left at all (22, 27, 29, 58, 75) and the row is the bare code.
    Walk("nas", run, kNASDevice);
    // A share is named, not numbered, but named it must be; the unit's own
    // commands are its own but for the texts they cannot do without.
    EXPECT_THAT(RefusedWithoutParams(run), ElementsAre(8, 12, 13, 25, 27, 29, 38, 44, 51));
}

// Both adapters run in one test, each a fresh object per id, built with a null first argument and
// the texts serial and esa; unlike the devices they take the reply by pointer.
TEST(NASAdapterTables, EveryIdIsAnsweredOrRefusedAsBefore)
{
    // Most NX rows are code 3 with its unhandled-command line; the ids it takes (0, 1, 8 to 10, 16
    // to 18, 21, 23, 24, 26, 30, 31, 37, 38, 40, 41, 51, 58, 73, 77 to 81) leave only a bare code,
    // since nothing those handlers write passes Outcome's filter.
    Walk("nx", [](TMCmd& cmd) {
        MovraNXAdapter adapter(nullptr, L"serial", L"esa");
        std::string reply;
        return adapter.processCommand(cmd, &reply).GetCode();
    }, kMovraNXAdapter);
    // Nearly every SW row is code 5 with its Returning error line; 10 and 11 give 2, 38 and 84
    // give 1, 31 adds its SetConfig line before the error, and 38 and 61 to 64 add a no-results
    // line.
    Walk("sw", [](TMCmd& cmd) {
        MovraSWAdapter adapter(nullptr, L"serial", L"esa");
        std::string reply;
        return adapter.processCommand(cmd, &reply).GetCode();
    }, kMovraSWAdapter);
}

}  // namespace
