#pragma once
// The external-program runner: the one way the service runs a system tool
// with arguments (the initiator's tool, privileged mounts, the registry dump).
// A call starts the tool without a shell, talks to it through pipes, waits a
// bounded time for it to end and returns its exit status; -1 when the tool
// could not be started, ended by a signal, or was still running at the end of
// the wait (it is then stopped); -2 when no pipes or no process could be made.
//
// The launch path is a host path ("/usr/bin/sudo"); the runner puts it under
// the root prefix. The text forms split the argument text at every single
// blank (no quoting: two blanks give an empty argument between them, an empty
// text gives one empty argument); the Argv forms take the arguments as they
// are, and are the ones to use whenever an argument comes from outside.
// Output is decoded as UTF-8; a character cut between two reads is kept whole,
// and bytes that are not UTF-8 become U+FFFD.
//
// Each call has one deadline, from the launch: the pause after the launch
// (output forms) plus the checks for the end. Every read, write and pause of
// the call ends by then, so a tool that neither writes nor ends cannot hold
// its caller longer; what still runs is stopped (TERM to its process group,
// KILL after a grace) and reaped (platform::ChildProcess).
//
// Calls share nothing but the timing, and may run on several threads at once;
// each blocks its caller for the whole run.
//
// The runner sits in the foundation, beside the platform's child processes it
// is built on, so that every layer that runs a tool (the iSCSI initiator
// control of the device layer, share mounting, diagnostics) calls this one.
#include <chrono>
#include <string>
#include <vector>

// The counts and pauses of the runner; the defaults are the service's own.
struct ExternalProgramTiming {
    int promptChecks = 45;  // checks for the end, QVServiceRunExternalProgram
    int outputChecks = 30;  // checks for the end, the two output-collecting forms
    std::chrono::milliseconds checkPause{1000};      // between two checks for the end
    std::chrono::milliseconds startPause{2000};      // after the launch, output-collecting forms
    std::chrono::milliseconds emptyReadPause{1000};  // after an empty read or an unanswered prompt
    std::chrono::milliseconds stopGrace{2000};       // from TERM to KILL
};

// The timing that calls starting from now use; returns the one it replaces.
ExternalProgramTiming SetExternalProgramTiming(const ExternalProgramTiming& timing);
ExternalProgramTiming GetExternalProgramTiming();

// For a tool that asks one question. With an answer, the tool's three streams
// are pipes: up to three reads of its output (readStandardOutput) or of its
// error stream; a read that shows the stop text ends the reading, one that
// shows the prompt gets the answer and a line feed on the tool's input (both
// compared without regard to case, A to Z); an empty read pauses before the
// next. Without an answer the tool's input is /dev/null and its output and
// error are the service's own. At most promptChecks checks for the end.
int QVServiceRunExternalProgram(const std::string& launchPath, const std::string& argumentText,
                                const std::string& prompt, bool readStandardOutput, const std::string& answer,
                                const std::string& stopText);
int QVServiceRunExternalProgramArgv(const std::string& launchPath, const std::vector<std::string>& arguments,
                                    const std::string& prompt, bool readStandardOutput, const std::string& answer,
                                    const std::string& stopText);

// For a tool whose output the caller parses. After the start pause, with a
// prompt or an answer: one read of the output; with showPrompt it is written
// to the system log and, unless it holds "Oops!", answered when it shows the
// prompt. standardOutput is then cleared (what came before the answer is not
// returned); one read of the output is appended to it and one read of the
// error stream to standardError. At most outputChecks checks for the end.
// A tool that cannot be started or is stopped logs "Exception invoking task".
int QVServiceRunExternalProgramWithOutput(const std::string& launchPath, const std::string& argumentText,
                                          const std::string& prompt, bool showPrompt, const std::string& answer,
                                          std::wstring& standardOutput, std::wstring& standardError);
int QVServiceRunExternalProgramWithOutputArgv(const std::string& launchPath, const std::vector<std::string>& arguments,
                                              const std::string& prompt, bool showPrompt, const std::string& answer,
                                              std::wstring& standardOutput, std::wstring& standardError);

// For a tool whose output ends with a known marker. After the start pause,
// reads of the output are appended to standardOutput until a read that holds
// the marker within itself (case-sensitive; that read is kept), or until the
// output ends; an empty marker reads to the end. Nothing is written to the
// tool and standardError is left as it is. At most outputChecks checks for the
// end; the log lines are those of the form above.
int QVServiceRunExternalProgramWithOutputNoPrompt(const std::string& launchPath, const std::string& argumentText,
                                                  const std::string& endMarker, std::wstring& standardOutput,
                                                  std::wstring& standardError);
int QVServiceRunExternalProgramWithOutputNoPromptArgv(const std::string& launchPath,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& endMarker, std::wstring& standardOutput,
                                                      std::wstring& standardError);
