// qvsimunits: simulated network units as a process of their own, for the
// demo and the tests that run the service executable. It serves the NAS units
// and multi-port arrays that a units file describes, each on its own loopback
// address, and ends by itself after a fixed time or at SIGTERM or SIGINT
// (exit 0 either way).
//
// What it takes (command line, units file and its keys) and how it ends is
// the text that --help prints (kHelp below).
//
// Every unit also hears the service's discovery announcements on UDP port
// 5002 of its address and calls back. The file is read again when it changes
// (checked twice a second): the units keep their kind, address and serial,
// and take their new state (a pulled drive, stopped heartbeats, a new name or
// share list). A file that no longer parses, or that changes the set of
// units, is reported on the error stream and changes nothing.
//
// Output: one line per unit once it listens, then "qvsimunits: ready"; one
// line per change taken; "qvsimunits: stopping (...)" at the end.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/SimMultiPortArray.h"
#include "sim/SimNASUnit.h"
#include "sim/SimulatedBackend.h"

namespace {

// Ten minutes by default and one day at most; Help prints both into kHelp's two %ld fields, the
// most first.
constexpr long kDefaultSeconds = 600;
constexpr long kMostSeconds = 86400;
// Product ids of the default serials: MakeSerial(26, place) for a NAS unit and MakeSerial(28,
// place) for an array line without a serial key.
constexpr int kDefaultNASProduct = 26;
constexpr int kDefaultArrayProduct = 28;
// Word's limit on names, share names and NAS serials.
constexpr size_t kMostWord = 63;
constexpr size_t kMostShares = 16;
// ReadFile refuses a file longer than 65536 bytes.
constexpr std::streamoff kMostFileBytes = 1 << 16;

// One parsed line of the file. The NAS fields and the array fields sit side by side, and only
// those of the line's kind are used; RunningUnit keeps a copy to compare the next reload against.
struct UnitLine {
    enum Kind { kNAS, kArray };
    Kind kind = kNAS;
    uint32_t address = 0;  // host order
    std::string serial;
    // NAS units.
    std::string name;
    std::vector<std::string> shares;
    // Arrays.
    bool heartbeat = true;
    // The array's bays, drives, LUNs, capacity, status and name as ParseUnitsFile reads them; it
    // keeps its defaults on a NAS line.
    sim::SimUnitEntry entry;

    const char* KindName() const { return kind == kNAS ? "nas" : "array"; }
};

bool Word(const std::string& text) { return sim::IsUnitWord(text, kMostWord); }

std::string Dotted(uint32_t address)
{
    in_addr network{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &network, text, sizeof text);
    return text;
}

// A loopback address other than 127.0.0.1, which the service's host end takes.
bool ParseAddress(const std::string& text, uint32_t& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return (address >> 24) == 127 && address != 0x7F000001;
}

// Splits at every comma: "Public,Media" gives two names, "Public,,Media" gives an empty middle
// name that Word then rejects, and an empty text gives no names.
std::vector<std::string> SplitShares(const std::string& text)
{
    std::vector<std::string> names;
    std::string name;
    std::istringstream parts(text);
    while (std::getline(parts, name, ','))
        names.push_back(name);
    return names;
}

// The shares configuration document of the names, every share open to
// everyone.
std::string SharesConfig(const std::vector<std::string>& shares)
{
    std::string xml = "<TWXShareConfig><ConfigVersionBasis>1</ConfigVersionBasis><Shares>";
    for (const std::string& share : shares)
        xml += "<Share><ShareName>" + share +
               "</ShareName><ShareState>1</ShareState><TimeMachineEnabled>0</TimeMachineEnabled><ShareUsers>"
               "<ShareUser><ShareUsername>Everyone</ShareUsername><ShareUserAccess>1</ShareUserAccess></ShareUser>"
               "</ShareUsers></Share>";
    return xml + "</Shares><UserList><UserEntry><User><Username>admin</Username></User></UserEntry></UserList>"
                 "</TWXShareConfig>";
}

// One line's unit; false with the reason. place: the unit's number among
// those of its kind, from 1.
bool ParseUnit(const std::string& line, unsigned nasPlace, unsigned arrayPlace, UnitLine& unit, std::string& reason)
{
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    // The first word picks the kind; any other first word fails before a field is read.
    if (kind != "nas" && kind != "array") {
        reason = "a line starts with nas or array";
        return false;
    }
    unit.kind = kind == "nas" ? UnitLine::kNAS : UnitLine::kArray;
    // The defaults are set first so that each missing key keeps them; an array's own defaults come
    // later from ParseUnitsFile.
    unit.address = unit.kind == UnitLine::kNAS ? sim::kDefaultNASAddress : sim::kDefaultLinkAddress;
    unit.name = "SimNAS";
    unit.shares = {"Public"};
    // The fields that the units file of the SCSI units also knows.
    std::string entryFields;
    std::string rest;
    std::getline(words, rest);
    std::vector<std::pair<std::string, std::string>> fields;
    // SplitUnitFields fails on a field without "=" or a key given twice, and reason then holds its
    // text.
    if (!sim::SplitUnitFields(rest, fields, reason))
        return false;
    for (const auto& [key, value] : fields) {
        const std::string field = key + "=" + value;
        if (key == "address") {
            if (!ParseAddress(value, unit.address)) {
                reason = "the address must be a loopback address other than 127.0.0.1";
                return false;
            }
        } else if (key == "serial") {
            unit.serial = value;
            // An array's serial also goes into the entry line, where ParseUnitsFile checks it; a
            // NAS serial is only kept here.
            if (unit.kind == UnitLine::kArray)
                entryFields += " " + field;
        } else if (unit.kind == UnitLine::kNAS && key == "name") {
            if (!Word(value)) {
                reason = "the name must be 1 to 63 letters, digits, '-', '_' or '.'";
                return false;
            }
            unit.name = value;
        } else if (unit.kind == UnitLine::kNAS && key == "shares") {
            unit.shares = SplitShares(value);
            if (unit.shares.empty() || unit.shares.size() > kMostShares ||
                !std::all_of(unit.shares.begin(), unit.shares.end(), Word)) {
                reason = "shares are 1 to 16 names separated by \",\"";
                return false;
            }
        } else if (unit.kind == UnitLine::kArray && key == "heartbeat") {
            if (value != "on" && value != "off") {
                reason = "heartbeat is on or off";
                return false;
            }
            unit.heartbeat = value == "on";
        } else if (unit.kind == UnitLine::kArray &&
                   (key == "bays" || key == "drives" || key == "luns" || key == "used" || key == "status" ||
                    key == "name")) {
            entryFields += " " + field;
        } else {
            reason = "unknown key \"" + key + "\" for " + kind;
            return false;
        }
    }
    if (unit.kind == UnitLine::kNAS) {
        // A NAS serial defaults to one of product 26 at the unit's NAS place and is checked only
        // by Word, so it may run to 63 characters.
        if (unit.serial.empty())
            unit.serial = sim::UnitModel::MakeSerial(kDefaultNASProduct, nasPlace);
        if (!Word(unit.serial)) {
            reason = "the serial must be letters and digits";
            return false;
        }
        return true;
    }
    if (unit.serial.empty()) {
        // An array without a serial gets one of product 28 at its array place, added to the entry
        // line so the entry carries it too.
        unit.serial = sim::UnitModel::MakeSerial(kDefaultArrayProduct, arrayPlace);
        entryFields += " serial=" + unit.serial;
    }
    std::vector<sim::SimUnitEntry> entries;
    if (!sim::ParseUnitsFile(entryFields, entries, reason) || entries.size() != 1) {
        // "line 1: " of the one line handed over.
        const size_t colon = reason.find(": ");
        if (colon != std::string::npos)
            reason = reason.substr(colon + 2);
        return false;
    }
    unit.entry = entries.front();
    // Array lines take no product key, so the product id here is the one that ParseUnitsFile gives
    // the entry from its serial.
    if (unit.entry.productId != 16 && unit.entry.productId != 28) {
        reason = "an array's serial is one of product 16 or 28";
        return false;
    }
    return true;
}

// Fills units in file order, or fails at the first bad line with "line N: reason"; N counts blank
// and comment lines too, as NextUnitLine does.
bool ParseUnits(const std::string& text, std::vector<UnitLine>& units, std::string& error)
{
    units.clear();
    std::istringstream lines(text);
    std::string line;
    unsigned number = 0;
    unsigned nasPlace = 0;
    unsigned arrayPlace = 0;
    std::set<uint32_t> addresses;
    std::set<std::string> serials;
    while (sim::NextUnitLine(lines, line, number)) {
        std::string kind;
        std::istringstream(line) >> kind;
        const bool nas = kind == "nas";
        UnitLine unit;
        std::string reason;
        // Each kind numbers its units from 1, and the place passed is the one this line would
        // take: after one nas and one array line, a third "nas" line gets nasPlace 2. The counters
        // move only once the line parses.
        if (!ParseUnit(line, nas ? nasPlace + 1 : nasPlace, nas ? arrayPlace : arrayPlace + 1, unit, reason)) {
            error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
        (unit.kind == UnitLine::kNAS ? nasPlace : arrayPlace)++;
        // The announcement port is fixed: one unit an address.
        if (!addresses.insert(unit.address).second) {
            error = "line " + std::to_string(number) + ": address " + Dotted(unit.address) + " is already used";
            return false;
        }
        if (!serials.insert(unit.serial).second) {
            error = "line " + std::to_string(number) + ": serial " + unit.serial + " is already used";
            return false;
        }
        units.push_back(std::move(unit));
    }
    // A file of only blank and comment lines is refused.
    if (units.empty()) {
        error = "the file names no unit";
        return false;
    }
    return true;
}

// A file's size and modification time in nanoseconds, both -1 when stat fails.
struct Stamp {
    int64_t size = -1;
    int64_t modified = -1;
    bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path)
{
    struct stat status {};
    // A missing file gives the -1 stamp: its going away counts as one change, and nothing more
    // counts until it returns.
    if (stat(path.c_str(), &status) != 0)
        return Stamp{};
    return Stamp{static_cast<int64_t>(status.st_size),
                 static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

// Reads the whole file into text; false, with a message in error, when it cannot be opened, is
// over 65536 bytes, or reads short.
bool ReadFile(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // When errno is 0, the message uses ENOENT's text.
        error = "cannot read the units file " + path + ": " + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 when it fails, which is refused here along with a file over the limit.
    if (size < 0 || size > kMostFileBytes) {
        error = "the units file " + path + " is not a units file (too large)";
        return false;
    }
    in.seekg(0);
    text.assign(static_cast<size_t>(size), '\0');
    in.read(text.data(), size);
    if (!in) {
        error = "cannot read the units file " + path;
        return false;
    }
    return true;
}

// One running unit and the line it was made from.
class RunningUnit {
public:
    // An array's model starts from the multi-port array's model for its product and address, then
    // takes the line's serial and the entry's state; ApplyState then sets names, shares or
    // heartbeats before Start.
    explicit RunningUnit(const UnitLine& line) : mLine(line)
    {
        if (line.kind == UnitLine::kNAS) {
            mNAS = std::make_unique<sim::SimNASUnit>(line.serial);
        } else {
            sim::UnitModel model = sim::SimMultiPortArray::Model(line.entry.productId, 1, line.address);
            model.mSerial = line.serial;
            sim::ApplyUnitEntry(line.entry, model);
            mUnit = std::make_unique<sim::SimulatedUnit>(std::move(model));
            // mArray refers to *mUnit; mUnit is declared before mArray, so it is destroyed after
            // it.
            mArray = std::make_unique<sim::SimMultiPortArray>(*mUnit);
        }
        ApplyState(line);
    }

    ~RunningUnit()
    {
        if (mNAS)
            mNAS->Stop();
        if (mArray)
            mArray->Stop();
    }

    // Starts the unit's listeners and fills said with the line that main prints, whether or not it
    // started; false when a port cannot be taken.
    bool Start(std::string& said)
    {
        const std::string where = std::string(mLine.KindName()) + " " + Dotted(mLine.address) + " serial " + mLine.serial;
        if (mNAS) {
            if (!mNAS->Start(mLine.address, sim::kManagementPort) || !mNAS->StartDiscovery()) {
                said = where + ": cannot listen (ports 5001 and 5002)";
                return false;
            }
            said = where + " name " + mLine.name + ": command port " + std::to_string(mNAS->Port()) +
                   ", notify port " + std::to_string(mNAS->NotifyPort());
            return true;
        }
        if (!mArray->Start(mLine.address) || !mArray->StartDiscovery()) {
            said = where + ": cannot listen (ports 5001, 5002 and 5003)";
            return false;
        }
        said = where + " name " + mLine.entry.name + ": " + std::to_string(mLine.entry.drives) + " drives in " +
               std::to_string(mLine.entry.bays) + " bays, management port 5001, heartbeat port 5003";
        return true;
    }

    // Whether the line is this unit's (kind, address and serial).
    bool Same(const UnitLine& line) const
    {
        return line.kind == mLine.kind && line.address == mLine.address && line.serial == mLine.serial;
    }

    // Takes the line's state; what changed, empty when nothing did.
    std::string Change(const UnitLine& line)
    {
        std::string changes;
        if (line.kind == UnitLine::kNAS) {
            if (line.name != mLine.name)
                changes += " name " + line.name;
            if (line.shares != mLine.shares)
                changes += " shares " + std::to_string(line.shares.size());
        } else {
            const sim::SimUnitEntry& was = mLine.entry;
            const sim::SimUnitEntry& is = line.entry;
            if (is.bays != was.bays || is.drives != was.drives)
                changes += " drives " + std::to_string(is.drives) + "/" + std::to_string(is.bays);
            // LUN, capacity, status and name changes are reported together as " state".
            if (is.luns != was.luns || is.usedPercent != was.usedPercent || is.status != was.status ||
                is.name != was.name)
                changes += " state";
            if (line.heartbeat != mLine.heartbeat)
                changes += line.heartbeat ? " heartbeat on" : " heartbeat off";
            // Any array change, a heartbeat alone included, writes the whole entry into the model
            // under the unit's lock, which ModelAccess releases at the closing brace, before
            // ApplyState runs.
            if (!changes.empty()) {
                sim::SimulatedUnit::ModelAccess model = mUnit->Lock();
                sim::ApplyUnitEntry(is, *model);
            }
        }
        if (!changes.empty()) {
            ApplyState(line);
            mLine = line;
        }
        return changes;
    }

    const UnitLine& Line() const { return mLine; }

private:
    // Pushes the NAS name (as both mName and mSledName) and share configuration, or the array's
    // heartbeat switch; it runs at construction and after each change.
    void ApplyState(const UnitLine& line)
    {
        if (mNAS) {
            mNAS->SetStatusElement("mName", line.name);
            mNAS->SetStatusElement("mSledName", line.name);
            mNAS->SetSharesConfig(SharesConfig(line.shares));
        } else if (line.heartbeat) {
            mArray->ResumeHeartbeats();
        } else {
            mArray->StopHeartbeats();
        }
    }

    UnitLine mLine;
    std::unique_ptr<sim::SimNASUnit> mNAS;
    std::unique_ptr<sim::SimulatedUnit> mUnit;
    std::unique_ptr<sim::SimMultiPortArray> mArray;
};

constexpr const char* kSynopsis = "usage: qvsimunits [--seconds S] <units file>\n"
                                  "       qvsimunits --help\n";

// The rest of --help; the numbers are the seconds' default and most.
constexpr const char* kHelp =
    "\n"
    "Serves the simulated network units of the units file, each on a loopback\n"
    "address of its own, until its time is up or SIGTERM or SIGINT comes. The\n"
    "file is read again when it changes: the units keep their kind, address and\n"
    "serial and take their new state (a pulled drive, stopped heartbeats, a new\n"
    "name or share list).\n"
    "\n"
    "  --seconds S  end after S seconds, 1 to %ld (default %ld)\n"
    "  --help, -h   print this text and end with 0\n"
    "\n"
    "The units file holds one unit a line: its kind (nas or array), then\n"
    "blank-separated key=value fields; \"#\" starts a comment.\n"
    "\n"
    "  nas address=127.0.0.3 serial=DX0000001A00001 name=Vault shares=Public,Media\n"
    "  array address=127.0.0.2 serial=DX0000001C00001 name=Rack bays=8 drives=7\n"
    "        luns=2 used=40 status=0 heartbeat=on\n"
    "\n"
    "nas:\n"
    "  address    a loopback address other than 127.0.0.1 (default 127.0.0.3):\n"
    "             command port 5001, where the service probes a manual\n"
    "             discovery address, and a free notify port\n"
    "  serial     the unit id, letters and digits (default: one of product 26)\n"
    "  name       the unit's name: letters, digits, '-', '_', '.' (default SimNAS)\n"
    "  shares     1 to 16 share names separated by \",\" (default Public)\n"
    "array:\n"
    "  address    a loopback address other than 127.0.0.1 (default 127.0.0.2):\n"
    "             management port 5001, heartbeat port 5003\n"
    "  serial     a serial of product 16 or 28 (default: one of product 28)\n"
    "  name       the unit's name: letters, digits, '-', '_', '.' (default SimUnit)\n"
    "  bays       4 to 12 (default 4)\n"
    "  drives     drives in the first bays, 0 to the bays (default: every bay)\n"
    "  luns       0 to 8 (default 1)\n"
    "  used       the percentage of the capacity in use, 0 to 100 (default 25)\n"
    "  status     the unit's status bits, decimal or 0x hexadecimal (default 0)\n"
    "  heartbeat  on or off: whether it sends heartbeats (default on)\n"
    "\n"
    "Every unit answers the service's discovery announcements on UDP port 5002\n"
    "of its address, so two units never share an address.\n"
    "\n"
    "Exit status: 0 when its time is up or at SIGTERM or SIGINT, 1 when a unit\n"
    "cannot listen, 2 for a wrong command line or units file.\n";

// Exit status 2, for a bad command line or units file; why, when given, is printed first.
int Usage(const char* why)
{
    if (why)
        std::fprintf(stderr, "qvsimunits: %s\n", why);
    std::fputs(kSynopsis, stderr);
    return 2;
}

int Help()
{
    std::fputs(kSynopsis, stdout);
    // The arguments fill kHelp's two %ld fields in order, the most first, then the default; a
    // failed flush of stdout makes the exit status 1.
    std::printf(kHelp, kMostSeconds, kDefaultSeconds);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Reads the file again and hands each unit its new state.
void Reload(const std::string& path, std::vector<std::unique_ptr<RunningUnit>>& running)
{
    std::string text;
    std::string error;
    std::vector<UnitLine> lines;
    // A file that cannot be read or parsed leaves every unit as it is.
    if (!ReadFile(path, text, error) || !ParseUnits(text, lines, error)) {
        std::fprintf(stderr, "qvsimunits: the changed file is not used: %s\n", error.c_str());
        return;
    }
    // Lines are matched to units by index, so swapping two lines, adding one or dropping one
    // rejects the whole file.
    bool same = lines.size() == running.size();
    for (size_t i = 0; same && i < lines.size(); ++i)
        same = running[i]->Same(lines[i]);
    if (!same) {
        std::fprintf(stderr,
                     "qvsimunits: the changed file is not used: units keep their kind, address and serial, and "
                     "none comes or goes while it runs\n");
        return;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string changes = running[i]->Change(lines[i]);
        if (!changes.empty())
            std::printf("qvsimunits: %s %s:%s\n", lines[i].KindName(), Dotted(lines[i].address).c_str(),
                        changes.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    setlocale(LC_CTYPE, "C.UTF-8");
    long seconds = kDefaultSeconds;
    int at = 1;
    // Options are read while an argument starts with "--" or is "-h"; the first other argument
    // ends them and must be the last one.
    for (; at < argc && (std::strncmp(argv[at], "--", 2) == 0 || std::strcmp(argv[at], "-h") == 0); ++at) {
        const std::string option = argv[at];
        if (option == "--help" || option == "-h")
            return Help();
        if (option != "--seconds" || at + 1 >= argc)
            return Usage(("unknown option " + option).c_str());
        char* end = nullptr;
        errno = 0;
        // The whole argument must be a base-10 number from 1 to 86400: "30" passes, while "30s",
        // "0" or an out-of-range value end with exit 2.
        seconds = std::strtol(argv[++at], &end, 10);
        if (errno != 0 || !end || *end != '\0' || seconds < 1 || seconds > kMostSeconds)
            return Usage("--seconds takes 1 to 86400");
    }
    if (at + 1 != argc)
        return Usage(nullptr);
    const std::string path = argv[at];

    std::string text;
    std::string error;
    std::vector<UnitLine> lines;
    // A bad file at start is a usage error with exit 2; the stamp taken next is the base for later
    // change checks.
    if (!ReadFile(path, text, error) || !ParseUnits(text, lines, error))
        return Usage(error.c_str());
    Stamp stamp = StampOf(path);

    // The termination signals are taken by the main loop below; every thread
    // the units start inherits the mask, so none of them is interrupted.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // SIGHUP is blocked and waited for too, so it ends the run the same way as SIGTERM and SIGINT.
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // With SIGPIPE ignored, a write to a closed socket fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<RunningUnit>> running;
    // Units start in file order; at the first that cannot listen, main returns 1, and destroying
    // running stops the units already started.
    for (const UnitLine& line : lines) {
        running.push_back(std::make_unique<RunningUnit>(line));
        std::string said;
        const bool started = running.back()->Start(said);
        std::printf("qvsimunits: %s\n", said.c_str());
        std::fflush(stdout);
        if (!started)
            return 1;
    }
    std::printf("qvsimunits: ready; ending in %ld s\n", seconds);
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string why = "the time is up";
    while (std::chrono::steady_clock::now() < end) {
        const timespec slice{0, 500 * 1000 * 1000};
        // Waits up to half a second for a blocked stop signal; a timeout or an interruption
        // returns -1, and the file's stamp is then checked, so a change is seen within about 0.5
        // s.
        const int signal = sigtimedwait(&stops, nullptr, &slice);
        if (signal > 0) {
            why = std::string("signal ") + strsignal(signal);
            break;
        }
        const Stamp now = StampOf(path);
        if (!(now == stamp)) {
            // The new stamp is kept before Reload, so a rejected file is not reported again until
            // it changes once more.
            stamp = now;
            Reload(path, running);
        }
    }
    std::printf("qvsimunits: stopping (%s)\n", why.c_str());
    std::fflush(stdout);
    // Destroying the units here stops each server before main returns.
    running.clear();
    return 0;
}
