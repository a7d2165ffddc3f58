/*
 * Drives the host's iSCSI initiator through its command-line tool. Each operation is turned into
 * an argument vector by Line, run by RunTool under the one tool lock, and its output or error text
 * is then parsed. The process-wide instance from Instance keeps a list of the sessions it logged
 * in or found logged in, guarded by mSessionsLock, and AddSession gives each one a decreasing id.
 * Setting up, logging in, logging out and removing targets hold mLoginLogoutLock, so the tool
 * calls of one such step do not interleave with another's; the tool lock is taken inside it.
 * CanUseTool gates most operations on Java and the tool being installed, and a CHAP set-up goes
 * through a generated script so that the secret travels on standard input only.
 */
#include "TransportManager/dll/manager/IScsiControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <random>

#include "TMShared/VendorSettings.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/manager/KAiSCSIManager.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "shared/ExternalProgram.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// Null until Instance builds an instance or SetInstance installs one; the destructor clears it
// only when it still holds that object.
std::atomic<IScsiControl*> gInstance{nullptr};
// Only the building of the first instance; Instance reads without it.
std::mutex gInstanceMutex;

// Where the initiator's tool is looked for, in order.
constexpr const char* kToolPaths[] = {"/usr/local/libexec/xtendsancli", "/usr/sbin/xtendsancli"};
// The shell that runs the CHAP set-up script.
constexpr const char* kShellPath = "/bin/bash";

// The words that end every line of the tool; the tool has always been given
// them after its command.
constexpr const char* kSuffix1 = "; sleep 2 ; echo QVServiced ; echo QVServiced 2>&1";
constexpr const char* kSuffix2 = "; echo QVServiced ; echo QVServiced 2>&1";
constexpr const char* kSuffix3 = "; sleep 1 ; echo \"Task Complete\" ; echo \"Task Complete\" 2>&1";
constexpr const char* kSuffix4 = "; sleep 2 ; echo \"Task Complete\" ; echo \"Task Complete\" 2>&1";

// The longest name IsIScsiName accepts, in bytes.
constexpr size_t kMaxIScsiNameLength = 223;
constexpr const wchar_t* kBlanks = L" \t";
constexpr const wchar_t* kLineBreaks = L"\r\n";
constexpr const wchar_t* kWhiteSpace = L" \t\r\n";
// A status line: target, one more word, portal, "true" or "false".
constexpr size_t kStatusTokens = 4;
// What the tool's status answer says of a target it has lost track of.
constexpr const wchar_t* kNotAvailable = L"not available";
// Shown for a secret wherever a text that might hold one is traced.
constexpr const wchar_t* kMaskedSecret = L"*****";

using Arguments = std::vector<std::string>;

// The blank-separated words of a fixed text appended to the arguments.
void AppendWords(Arguments& arguments, const std::string& text)
{
    // Splits on blanks only; each word becomes an argument of its own.
    std::vector<std::string> words;
    tokenize(text, words, " ");
    arguments.insert(arguments.end(), words.begin(), words.end());
}

// Command words, then each value as one argument even if it holds blanks, then the suffix words:
// Line("removeTargets -address", {a, t}, kSuffix2) gives removeTargets, -address, a, t and then
// the words of kSuffix2.
Arguments Line(const std::string& command, std::initializer_list<std::string> values, const char* suffix)
{
    Arguments arguments;
    AppendWords(arguments, command);
    arguments.insert(arguments.end(), values.begin(), values.end());
    AppendWords(arguments, suffix);
    return arguments;
}

std::string Dotted(uint32_t networkOrder)
{
    // The address arrives in network order and is turned to host order before it is written as
    // text.
    return toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(ntohl(networkOrder)));
}

// The dotted text made anew from its numbers; empty when it is no dotted
// IPv4 address.
std::string CheckedDotted(const std::string& text)
{
    uint32_t address = 0;
    if (text.empty() || text.size() > 15 || !TransportManagerCommon::ConvertStrToIPAddress(text.c_str(), address))
        return std::string();
    return toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(address));
}

// The address part of a portal ("10.0.0.1:3260" gives "10.0.0.1").
std::wstring PortalAddress(const std::wstring& portal)
{
    // The last colon splits, so a text without one is taken whole as the address.
    const size_t colon = portal.rfind(L':');
    return colon == std::wstring::npos ? portal : portal.substr(0, colon);
}

// Whether a portal from the tool's listing may go into a tool line: a dotted
// IPv4 address, optionally followed by ":" and a port number.
bool IsPortal(const std::wstring& portal)
{
    const size_t colon = portal.rfind(L':');
    if (colon != std::wstring::npos) {
        const std::wstring port = portal.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of(L"0123456789") != std::wstring::npos)
            return false;
    }
    return !CheckedDotted(toNarrowString(PortalAddress(portal))).empty();
}

std::vector<std::wstring> Tokens(const std::wstring& text)
{
    std::vector<std::wstring> tokens;
    tokenize(text, tokens, kBlanks);
    return tokens;
}

std::vector<std::wstring> Lines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    tokenize(text, lines, kLineBreaks);
    return lines;
}

bool IsLoggedInLine(const std::vector<std::wstring>& tokens)
{
    // Exactly four tokens ending in "true"; a line with more or fewer words is neither logged in
    // nor logged out.
    return tokens.size() == kStatusTokens && tokens.back() == L"true";
}

bool IsLoggedOutLine(const std::vector<std::wstring>& tokens)
{
    return tokens.size() == kStatusTokens && tokens.back() == L"false";
}

// An empty part is found in every text.
bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

bool AllOf(const std::string& text, size_t from, size_t to, int (*test)(int))
{
    for (size_t i = from; i < to; ++i) {
        // Cast to unsigned char because the ctype tests accept only values of that range or EOF.
        if (!test(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// A CHAP user or secret goes into a comma-separated answer line.
bool FitsChapAnswer(const std::string& text) { return text.find_first_of(",\r\n") == std::string::npos; }

// The text with every occurrence of the secret replaced by the mask.
std::wstring Masked(std::wstring text, const std::string& secret)
{
    // An empty secret would match at every position, so the text is returned untouched.
    if (secret.empty())
        return text;
    const std::wstring wide = toWideString(secret);
    // The search resumes after the five-character mask just written: "ab s3 s3" with the secret
    // "s3" becomes "ab ***** *****".
    for (size_t at = text.find(wide); at != std::wstring::npos; at = text.find(wide, at + 5))
        text.replace(at, wide.size(), kMaskedSecret);
    return text;
}

std::wstring Joined(const Arguments& arguments)
{
    std::string line;
    for (const std::string& argument : arguments)
        line += (line.empty() ? "" : " ") + argument;
    return toWideString(line);
}

// The name of the CHAP set-up script: "qvs", eight random letters and digits
// and a ten-digit random number.
std::string ScriptName()
{
    // 62 letters and digits plus the terminating null, so sizeof - 2 = 61 is the last valid index.
    static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::mt19937_64 random(source());
    std::string name = "qvs";
    std::uniform_int_distribution<size_t> pick(0, sizeof kCharacters - 2);
    for (int i = 0; i < 8; ++i)
        name.push_back(kCharacters[pick(random)]);
    char number[16];
    // The remainder is below 10^10, so "%010lu" zero-pads it to ten digits, and the name comes to
    // 3 + 8 + 10 = 21 characters.
    std::snprintf(number, sizeof number, "%010lu", static_cast<unsigned long>(random() % 10000000000ULL));
    return name + number;
}

}  // namespace

bool IsIScsiName(const std::string& name)
{
    // The length must be between 5 and 223, and every character a letter, a digit, '.', '-' or
    // ':'.
    if (name.size() < 5 || name.size() > kMaxIScsiNameLength)
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':')
            return false;
    }
    // The type prefix is compared without regard to case; the rest is checked per type.
    const std::string type = Utils::ToLower(name.substr(0, 4));
    if (type == "eui.")
        return name.size() == 20 && AllOf(name, 4, name.size(), isxdigit);
    // naa.: 16 or 32 hex digits, lengths 20 or 36; anything else must be iqn. with digits at 4 to
    // 7, '-' at 8, digits at 9 and 10, '.' at 11 and more than twelve characters in all.
    if (type == "naa.")
        return (name.size() == 20 || name.size() == 36) && AllOf(name, 4, name.size(), isxdigit);
    // "iqn.", a year-month date, a "." and the naming authority.
    return type == "iqn." && name.size() > 12 && AllOf(name, 4, 8, isdigit) && name[8] == '-' &&
           AllOf(name, 9, 11, isdigit) && name[11] == '.';
}

// ---------------------------------------------------------------- life cycle

IScsiControl::Collaborators IScsiControl::DefaultCollaborators()
{
    Collaborators collaborators;
    collaborators.sleep = [](unsigned milliseconds) { TWX_MSleep(milliseconds); };
    // The session manager is built with the transport manager; asking for it
    // here must not build one (it pings its units as it starts).
    collaborators.directAttachedLogoutByPath = [](const std::wstring& path, bool flag) {
        // GetExistingInstance answers null when no session manager was built; the logout then
        // reports false.
        KAiSCSIManager* manager = KAiSCSIManager::GetExistingInstance();
        return manager && manager->iSCSILogout(path, flag);
    };
    collaborators.directAttachedLogoutByAddress = [](const std::string& address, bool flag) {
        KAiSCSIManager* manager = KAiSCSIManager::GetExistingInstance();
        return manager && manager->iSCSILogout(address, flag);
    };
    return collaborators;
}

IScsiControl::IScsiControl(Collaborators collaborators) : mCollaborators(std::move(collaborators))
{
    // The defaults are applied one by one, so a test may inject some collaborators and keep the
    // rest.
    Collaborators defaults = DefaultCollaborators();
    if (!mCollaborators.sleep)
        mCollaborators.sleep = std::move(defaults.sleep);
    if (!mCollaborators.directAttachedLogoutByPath)
        mCollaborators.directAttachedLogoutByPath = std::move(defaults.directAttachedLogoutByPath);
    if (!mCollaborators.directAttachedLogoutByAddress)
        mCollaborators.directAttachedLogoutByAddress = std::move(defaults.directAttachedLogoutByAddress);
    // The three transfer sizes keep their initial values unless a preference overrides them.
    LoadATTOTransferSizes();
}

IScsiControl::~IScsiControl()
{
    UThread::StUnkillable unkillable;
    IScsiControl* self = this;
    // Clears the global only when it still holds this object, so an uninstalled test object leaves
    // the installed instance in place.
    gInstance.compare_exchange_strong(self, nullptr);
}

IScsiControl* IScsiControl::Instance()
{
    if (IScsiControl* instance = gInstance.load())
        return instance;
    // The second load under the lock keeps two first callers from each building an instance.
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance.load()) {
        UTrace::TraceSimple("IScsiControl::Instance - Creating an IScsiControl instance");
        // The process's instance lives until the process ends.
        IScsiControl* instance = std::make_unique<IScsiControl>(DefaultCollaborators()).release();
        gInstance.store(instance);
    }
    return gInstance.load();
}

IScsiControl* IScsiControl::SetInstance(IScsiControl* instance)
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // The mutex keeps an install from racing Instance's first build.
    return gInstance.exchange(instance);
}

void IScsiControl::LoadATTOTransferSizes()
{
    struct Size {
        const wchar_t* name;
        uint32_t& value;
    };
    // Each entry binds a preference name to the member it sets, through a reference.
    const Size sizes[] = {{L"FirstBurstLength", FirstBurstLength},
                          {L"MaxBurstLength", MaxBurstLength},
                          {L"MaxRecvDataSegmentLength", MaxRecvDataSegmentLength}};
    for (const Size& size : sizes) {
        const std::wstring text = TMPrefs::GetPref(size.name);
        // The text must start with a digit, which also rules out the signs and leading blanks that
        // wcstoull would accept.
        if (text.empty() || !std::iswdigit(text[0]))
            continue;
        const unsigned long long value = std::wcstoull(text.c_str(), nullptr, 10);
        // wcstoull stops at the first non-digit, so "4096kb" reads as 4096; a value outside
        // kMinTransferSize to kMaxTransferSize is dropped and the member keeps its value.
        if (value >= kMinTransferSize && value <= kMaxTransferSize)
            size.value = static_cast<uint32_t>(value);
    }
}

// ---------------------------------------------------------------- the tool

bool IScsiControl::JavaPresent()
{
    // 0 is undecided, 1 present and 2 absent. Two threads may both check, but only the one whose
    // exchange wins stores its answer and traces it, and each then reads the stored value.
    int state = mJavaState.load();
    if (state == 0) {
        const int decided = Utils::IsJavaInstalled() ? 1 : 2;
        if (mJavaState.compare_exchange_strong(state, decided) && decided == 2)
            UTrace::TraceAlways("IScsiControl::IsJavaInstalled - Java is NOT installed");
        state = mJavaState.load();
    }
    return state == 1;
}

bool IScsiControl::CanUseTool()
{
    // A missing tool would make every run fail, and a login whose tool never
    // ran must not read as a success.
    return JavaPresent() && Utils::IsAttoIScsiInstalled();
}

std::string IScsiControl::ToolPath()
{
    // The first path is checked under the platform's root; the second is used without a check.
    return UFileUtils::FileExists(platform::RootedPath(kToolPaths[0])) ? kToolPaths[0] : kToolPaths[1];
}

IScsiControl::ToolRun IScsiControl::RunTool(const std::vector<std::string>& arguments)
{
    ToolRun run;
    // Every run of the tool, the CHAP script's included, holds mToolLock, so the object runs one
    // at a time.
    UThread::Locker lock(mToolLock);
    run.status =
        QVServiceRunExternalProgramWithOutputArgv(ToolPath(), arguments, "", true, "", run.output, run.errors);
    return run;
}

bool IScsiControl::isTargetAdded(const std::string& address, const std::string& target)
{
    const ToolRun run = RunTool(Line("listTargetsSetup All", {}, kSuffix1));
    const std::wstring wideTarget = toWideString(target);
    const std::wstring wideAddress = toWideString(address);
    // A line counts when one of its tokens equals the target exactly; its third token is taken as
    // the portal.
    for (const std::wstring& line : Lines(run.output)) {
        const std::vector<std::wstring> tokens = Tokens(line);
        // Another target's name may begin with this one's.
        bool names = false;
        for (const std::wstring& token : tokens)
            names = names || token == wideTarget;
        if (!names)
            continue;
        if (tokens.size() < 3) {
            UTrace::TraceSimple(L"IScsiControl::isTargetAdded - Unexpected output from listTargetsSetup All \"%ls\"",
                                line.c_str());
            continue;
        }
        // 10.0.0.1 is not 10.0.0.12.
        if (PortalAddress(tokens[2]) == wideAddress)
            return true;
        // A listing for this target at another address is removed when its portal is well formed,
        // and the search goes on through the remaining lines.
        UTrace::TraceCritical("IScsiControl::isTargetAdded - Removing target with different address");
        if (IsPortal(tokens[2]))
            removeTargets(toNarrowString(tokens[2]), target);
    }
    UTrace::TraceSimple("IScsiControl::isTargetAdded - Target not found");
    // False also when the tool could not run or gave no output.
    return false;
}

int IScsiControl::addTargets(const std::string& address, const std::string& target, const std::string& userName,
                             const std::string& secret)
{
    UTrace::TraceSimple("IScsiControl::addTargets(%s, %s, username, password)", address.c_str(), target.c_str());
    // A non-empty secret switches to the CHAP path, which sends the same transfer sizes.
    if (!secret.empty())
        return addTargetsWithChap(address, target, userName, secret);

    char session[96];
    std::snprintf(session, sizeof session, "addTargets -session FirstBurstLength=%u,MaxBurstLength=%u",
                  FirstBurstLength, MaxBurstLength);
    char connection[64];
    std::snprintf(connection, sizeof connection, " -connection MaxRecvDataSegmentLength=%u",
                  MaxRecvDataSegmentLength);
    const Arguments arguments = Line(std::string(session) + connection + " -address", {address, target}, kSuffix1);
    const ToolRun run = RunTool(arguments);
    if (!run.errors.empty())
        UTrace::TraceError(L"IScsiControl::addTargets - stderr = %ls with command line %ls", run.errors.c_str(),
                           Joined(arguments).c_str());
    // The tool's exit status as RunTool got it; error text is only traced.
    return run.status;
}

int IScsiControl::addTargetsWithChap(const std::string& address, const std::string& target,
                                     const std::string& userName, const std::string& secret)
{
    // The secret goes through standard input only: ours to the script, then
    // the script's (a pipe from a builtin) to the tool, whose "-security -"
    // says that its CHAP settings come on standard input. So it is never in
    // an argument vector that other users can read in /proc, a trace or a
    // file. The script lives in a folder only this process can enter, and is
    // made new (never through a link).
    UTempFolder folder;
    const std::string path = folder.GetFilePath(ScriptName());
    int error = 0;
    // Mode 0600, and the file must not exist yet; when it cannot be made nothing runs and the
    // answer is -1.
    platform::Descriptor file = platform::CreateNewFile(path, 0600, error);
    if (file.get() < 0) {
        UTrace::TraceError("IScsiControl::addTargets - could not create the set-up script, error %d", error);
        return -1;
    }
    char command[192];
    std::snprintf(command, sizeof command,
                  " addTargets -session FirstBurstLength=%u,MaxBurstLength=%u -connection MaxRecvDataSegmentLength=%u",
                  FirstBurstLength, MaxBurstLength, MaxRecvDataSegmentLength);
    // The script prints "Password: ", reads one line into a shell variable and pipes it with
    // printf into the tool; $1 and $2 are the address and target from the argument list.
    const std::string script = std::string("#!/bin/bash\n") + "sleep 1\n" + "echo -n \"Password: \"\n" +
                               "IFS= read -r share\n" + "printf '%s\\n' \"$share\" | " +
                               QuotedString(platform::RootedPath(ToolPath()).c_str()) + command +
                               " -security - -address \"$1\" \"$2\"\n";
    const bool written = platform::WriteAll(file.get(), script) == 0;
    file.Close();
    int status = -1;
    // The script's path is the shell's first argument, the address and target become its $1 and
    // $2, and the suffix words follow.
    Arguments arguments{path, address, target};
    AppendWords(arguments, kSuffix2);
    std::wstring output;
    std::wstring errors;
    if (written) {
        UThread::Locker lock(mToolLock);
        // The prompt and the answer line are handed to the runner together; the answer is
        // "CHAP,TargetUserName=<user>,TargetSecret=<secret>", which is why LoginTarget refuses
        // commas and line breaks in either.
        status = QVServiceRunExternalProgramWithOutputArgv(kShellPath, arguments, "Password:", true,
                                                           "CHAP,TargetUserName=" + userName +
                                                               ",TargetSecret=" + secret,
                                                           output, errors);
    } else {
        UTrace::TraceError("IScsiControl::addTargets - could not write the set-up script");
    }
    // The script is removed whether or not it ran.
    UFileUtils::RemoveFile(path);
    if (!errors.empty())
        UTrace::TraceError(L"IScsiControl::addTargets - stderr = %ls with command line %ls",
                           Masked(errors, secret).c_str(), Joined(arguments).c_str());
    return status;
}

int IScsiControl::getTargetStatus(const std::string& address, const std::string& target)
{
    const ToolRun run = RunTool(Line("listTargetsStatus -address", {address, target}, kSuffix1));
    // With no output, -1 only when the errors say "not available", and otherwise 0.
    if (run.output.empty())
        return Contains(run.errors, kNotAvailable) ? -1 : 0;
    // The whole trimmed answer is read as one status line; 1 only for four words ending in "true".
    return IsLoggedInLine(Tokens(TransportManagerCommon::trim(run.output, kWhiteSpace))) ? 1 : 0;
}

int IScsiControl::removeTargets(const std::string& address, const std::string& target)
{
    const ToolRun run = RunTool(Line("removeTargets -address", {address, target}, kSuffix2));
    UTrace::TraceSimple(L"IScsiControl::removeTargets - stderr = %ls", run.errors.c_str());
    return run.status;
}

TWXErrors IScsiControl::loginTargets(const std::string& address, const std::string& target)
{
    const ToolRun run = RunTool(Line("loginTargets -address", {address, target}, kSuffix1));
    UTrace::TraceSimple(L"IScsiControl::loginTargets - stderr = %ls", run.errors.c_str());
    // "Login failure" is checked before "SEVERE", so an answer holding both reads as a bad user
    // name or password.
    if (Contains(run.errors, L"Login failure"))
        return kTWXInvalidUserNameOrPassword;
    if (Contains(run.errors, L"SEVERE"))
        return kTWXFailed;
    // A tool that could not be started or was stopped said nothing at all:
    // that is no login.
    return run.status < 0 ? kTWXFailed : kTWXSuccess;
}

int IScsiControl::logoutTargets(const std::string& address, const std::string& target)
{
    const ToolRun run = RunTool(Line("logoutTargets -address", {address, target}, kSuffix2));
    UTrace::TraceSimple(L"IScsiControl::logoutTargets - stderr = %ls", run.errors.c_str());
    return run.status;
}

std::string IScsiControl::_GetTargetName(const std::string& address)
{
    const ToolRun run = RunTool(Line("discoverTargets -verbose -address", {address}, kSuffix1));
    UTrace::TraceSimple(L"IScsiControl::discoverTargets - stderr = %ls", run.errors.c_str());
    const std::vector<std::wstring> lines = Lines(run.output);
    // The first output line is taken as the target name; empty when there is none.
    return lines.empty() ? std::string() : toNarrowString(lines.front());
}

std::vector<std::wstring> IScsiControl::ListAllTargetsStatus()
{
    return Lines(RunTool(Line("listTargetsStatus All", {}, kSuffix3)).output);
}

void IScsiControl::RemoveListedTarget(const std::vector<std::wstring>& tokens)
{
    // Callers pass a four-token status line, with the target at 0 and the portal at 2.
    const std::string target = toNarrowString(tokens[0]);
    // Only a valid iSCSI name and a well-formed portal go into a removal line.
    if (!IsIScsiName(target) || !IsPortal(tokens[2])) {
        UTrace::TraceError(L"IScsiControl - not removing the listed target \"%ls\" at \"%ls\"", tokens[0].c_str(),
                           tokens[2].c_str());
        return;
    }
    // The removal holds the login-logout lock, as every set-up and logout does.
    UThread::Locker lock(mLoginLogoutLock);
    removeTargets(toNarrowString(tokens[2]), target);
}

int IScsiControl::AddSession(const std::string& target, uint32_t address)
{
    UThread::Locker lock(mSessionsLock);
    // Each new session gets the next lower value of mLastSessionID; callers cast it to uint32_t.
    const int id = --mLastSessionID;
    mSessions.push_back(iSession{target, address, id});
    return id;
}

// ---------------------------------------------------------------- operations

bool IScsiControl::GetInitiatorName(char* buffer, size_t size)
{
    // A null buffer or a zero size answers false, so buffer[length] below stays within the buffer.
    if (!CanUseTool() || !buffer || size == 0)
        return false;
    std::string name;
    {
        UThread::Locker lock(mNameLock);
        name = mInitiatorName;
    }
    if (name.empty()) {
        const ToolRun run = RunTool(Line("getInitiatorName", {}, kSuffix4));
        // The name is cached only when the answer holds the initiator-name prefix; otherwise the
        // call still answers true, with an empty name.
        if (Contains(run.output, toWideString(kInitiatorNamePrefix))) {
            // The name alone, without the line break that ends the answer.
            name = toNarrowString(TransportManagerCommon::trim(run.output, kWhiteSpace));
            UThread::Locker lock(mNameLock);
            mInitiatorName = name;
        }
    }
    // Truncated to leave room for the null: a 10-character name in a 5-byte buffer gives its first
    // 4 characters.
    const size_t length = std::min(name.size(), size - 1);
    name.copy(buffer, length);
    buffer[length] = '\0';
    return true;
}

TWXError IScsiControl::LoginTarget(uint32_t address, uint16_t, const std::string& targetName,
                                   const std::string& userName, const std::string& targetSecret, uint32_t& sessionID,
                                   uint32_t& connectionID)
{
    if (!CanUseTool())
        return TWXError(kTWXFailed);
    // The name and, for CHAP, the user and the secret are checked before any tool line is built
    // from them.
    if (!IsIScsiName(targetName)) {
        UTrace::TraceError("IScsiControl::LoginTarget - the target name is not an iSCSI name");
        return TWXError(kTWXInvalidArgument);
    }
    if (!targetSecret.empty() && (!FitsChapAnswer(userName) || !FitsChapAnswer(targetSecret))) {
        UTrace::TraceError("IScsiControl::LoginTarget - the CHAP user name or secret holds a comma or a line break");
        return TWXError(kTWXInvalidArgument);
    }
    // The address comes in network order.
    const std::string dotted = Dotted(address);
    TWXErrors result;
    {
        UThread::Locker lock(mLoginLogoutLock);
        if (isTargetAdded(dotted, targetName)) {
            // A target that is already set up is reused as it is, unless the tool reports it not
            // available.
            if (getTargetStatus(dotted, targetName) == -1) {
                // The initiator lost track of the target: set it up afresh.
                removeTargets(dotted, targetName);
                // The pause between removal and re-adding goes through the injectable sleep, so
                // tests need not wait.
                mCollaborators.sleep(kReAddPauseMilliseconds);
                addTargets(dotted, targetName, userName, targetSecret);
            }
        } else {
            addTargets(dotted, targetName, userName, targetSecret);
        }
        // The login runs under the same lock as the set-up, so no other login or logout sees the
        // target half set up.
        result = loginTargets(dotted, targetName);
    }
    if (result != kTWXSuccess) {
        // No half-set-up target stays behind.
        UThread::Locker lock(mLoginLogoutLock);
        removeTargets(dotted, targetName);
        return TWXError(result);
    }
    // The session is recorded only after a successful login; the port argument is not used, and
    // connectionID is always 0.
    sessionID = static_cast<uint32_t>(AddSession(targetName, address));
    connectionID = 0;
    return TWXError(kTWXSuccess);
}

bool IScsiControl::Login(const std::string& address, uint32_t& sessionID, uint32_t& connectionID)
{
    const std::string target = GetTargetName(address);
    // GetTargetName answers empty for a text that is no dotted address, so the conversion below
    // only runs on a checked address.
    if (target.empty())
        return false;
    int status = 0;
    // A session that is already listed, or that the tool shows logged in, is reused without a new
    // login.
    if (QuerySessionStatusByTargetName(target, status, sessionID) && status == 1)
        return true;
    uint32_t hostOrder = 0;
    TransportManagerCommon::ConvertStrToIPAddress(address.c_str(), hostOrder);
    // Converted back to network order, as LoginTarget expects, with no CHAP credentials.
    return LoginTarget(htonl(hostOrder), 0, target, std::string(), std::string(), sessionID, connectionID)
        .IsSuccess();
}

std::string IScsiControl::GetTargetName(const std::string& address)
{
    const std::string dotted = CheckedDotted(address);
    if (dotted.empty() || !CanUseTool())
        return std::string();
    return _GetTargetName(dotted);
}

bool IScsiControl::QuerySessionStatusByTargetName(const std::string& targetName, int& status, uint32_t& sessionID)
{
    status = 0;
    if (!CanUseTool())
        return false;
    {
        UThread::Locker lock(mSessionsLock);
        // The service's own list is asked first; the tool runs only when the list does not know
        // the target.
        for (const iSession& session : mSessions) {
            if (session.mTargetName == targetName) {
                status = 1;
                sessionID = static_cast<uint32_t>(session.mSessionID);
                return true;
            }
        }
    }
    // The name goes into a tool line, so it must be an iSCSI name.
    if (!IsIScsiName(targetName))
        return false;
    const ToolRun run = RunTool(Line("listTargetsStatus", {targetName}, kSuffix3));
    const std::wstring wideTarget = toWideString(targetName);
    if (!Contains(run.output, wideTarget))
        return false;
    const std::vector<std::wstring> tokens = Tokens(TransportManagerCommon::trim(run.output, kWhiteSpace));
    // One four-word, logged-in line whose first word is exactly the target.
    if (!IsLoggedInLine(tokens) || tokens[0] != wideTarget)
        return false;
    // Logged in outside the service: the session joins the list.
    uint32_t hostOrder = 0;
    // The portal's address part is stored in network order, as LoginTarget's sessions are.
    if (!TransportManagerCommon::ConvertStrToIPAddress(PortalAddress(tokens[2]), hostOrder))
        return false;
    sessionID = static_cast<uint32_t>(AddSession(targetName, htonl(hostOrder)));
    status = 1;
    return true;
}

bool IScsiControl::QuerySessionStatus(uint32_t sessionID, int& found)
{
    found = 0;
    // Only the list is asked: the tool itself need not be there.
    if (!JavaPresent())
        return false;
    // found is 1 when any session has the id; the answer true only means that the list was asked.
    UThread::Locker lock(mSessionsLock);
    for (const iSession& session : mSessions) {
        if (session.mSessionID == static_cast<int>(sessionID))
            found = 1;
    }
    return true;
}

bool IScsiControl::Logout(uint32_t sessionID)
{
    if (!CanUseTool())
        return false;
    iSession taken;
    {
        UThread::Locker lock(mSessionsLock);
        auto it = mSessions.begin();
        // The session leaves the list before the tool runs, so it stays out even when the logout
        // fails.
        while (it != mSessions.end() && it->mSessionID != static_cast<int>(sessionID))
            ++it;
        if (it == mSessions.end())
            return false;
        taken = *it;
        mSessions.erase(it);
    }
    const std::string dotted = Dotted(taken.mAddress);
    UThread::Locker lock(mLoginLogoutLock);
    // The target is removed even after a failed logout; only the logout's status decides the
    // answer.
    const int status = logoutTargets(dotted, taken.mTargetName);
    removeTargets(dotted, taken.mTargetName);
    return status == 0;
}

bool IScsiControl::Logout(uint32_t sessionID, bool) { return Logout(sessionID); }

bool IScsiControl::Logout(const std::string& devicePath, const std::string& target, bool flag)
{
    if (!JavaPresent())
        return false;
    // Paths that do not begin with "atto" go to the direct-attached session manager.
    if (devicePath.rfind("atto", 0) != 0)
        return mCollaborators.directAttachedLogoutByPath(toWideString(devicePath), flag);
    if (!CanUseTool())
        return false;
    // An empty part would be found in every target name.
    const std::string part = target.size() > 3 ? target.substr(3) : std::string();
    if (part.empty())
        return false;
    iSession found;
    {
        UThread::Locker lock(mSessionsLock);
        auto it = mSessions.begin();
        // The first session whose name contains the part is taken; the rest are not looked at.
        while (it != mSessions.end() && it->mTargetName.find(part) == std::string::npos)
            ++it;
        if (it == mSessions.end())
            return false;
        found = *it;
    }
    if (!Logout(static_cast<uint32_t>(found.mSessionID)))
        return false;
    // The direct-attached logout by the same address follows; its answer is not read, and true is
    // returned.
    mCollaborators.directAttachedLogoutByAddress(Dotted(found.mAddress), flag);
    return true;
}

TWXError IScsiControl::RefreshSessionStatus(const std::wstring& targetPrefix)
{
    if (!CanUseTool())
        return TWXError(kTWXFailed);
    for (const std::wstring& line : ListAllTargetsStatus()) {
        const std::vector<std::wstring> tokens = Tokens(line);
        // An empty prefix is contained in every line, so every logged-out line then counts.
        if (!Contains(line, targetPrefix) || !IsLoggedOutLine(tokens))
            continue;
        // The initiator removal may be refused for a malformed line; the session with that name is
        // still dropped from the list.
        RemoveListedTarget(tokens);
        const std::string target = toNarrowString(tokens[0]);
        UThread::Locker lock(mSessionsLock);
        // Only the first session with the name is erased.
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (it->mTargetName == target) {
                mSessions.erase(it);
                break;
            }
        }
    }
    return TWXError(kTWXSuccess);
}

void IScsiControl::ClearStaleInitiatorEntries()
{
    if (!CanUseTool())
        return;
    // The maker's qualified names, as they stand inside a target name.
    std::vector<std::wstring> fragments;
    for (const std::wstring& prefix : GetMakerTargetNamePrefixes())
        fragments.push_back(L"." + prefix);
    for (const std::wstring& line : ListAllTargetsStatus()) {
        bool ours = false;
        for (const std::wstring& fragment : fragments)
            ours = ours || Contains(line, fragment);
        const std::vector<std::wstring> tokens = Tokens(line);
        if (ours && IsLoggedOutLine(tokens))
            RemoveListedTarget(tokens);
    }
}

std::vector<IScsiControl::iSession> IScsiControl::GetSessions()
{
    UThread::Locker lock(mSessionsLock);
    // A copy taken under the lock; later changes to the list do not reach it.
    return mSessions;
}
