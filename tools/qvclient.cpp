// qvclient: a small command-line client of the service's dashboard port, for
// tests and support (not a dashboard). It speaks the loopback client
// protocol: a 16-byte session header, then a body.
//
//   qvclient [options] command <id> [<ESAID>] [<name>=<value> ...]
//       sends one command record (opcode 3) and prints the reply record.
//       Each name=value becomes an element of "Params".
//   qvclient [options] subscribe [--count N] [--seconds S] [--xml]
//       subscribes (opcode 1) and prints one line per push as it comes: its
//       update type, the device and its serial, its status, its capacity
//       (used/total, protected) and its drives (filled bays/bays);
//       --xml prints each document after its line. Ends after N pushes or S
//       seconds (default: until the service closes the connection). When
//       the service closes the subscription, it says so and names the likely
//       causes on standard error.
//
//   qvclient --help | -h
//       prints the usage, what each option does and what each exit status
//       means.
//   qvclient --version
//       prints the version (the service's version text).
//
// Options: --address A (default 127.0.0.1; only loopback addresses are
// taken), --port P (default 4502), --timeout S (the wait for a reply or a
// connection, default 30).
//
// What the service sends is printed with its control characters escaped
// (C0 controls other than line feed and tab, DEL, the C1 controls, and
// bytes that are no part of UTF-8, each byte as \xNN), so that a reply or a
// push can never drive the operator's terminal.
//
// Exit status: 0 when the command's reply says success, when the
// subscription ran to its end, or for the usage or version asked for; 1 when
// the reply carries any other result (decoded on standard error: its
// component, its code and the reply's details) or none; 2 when the service
// could not be reached or the connection failed before the reply or the
// subscription's end came, and for a wrong command line. Scripts rely on a
// failed command never exiting 0.
#include <arpa/inet.h>
#include <poll.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TMShared/TMSessionProtocol.h"
#include "TMShared/TWXError.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/netsocket.h"

namespace {

struct Options {
    uint32_t address = 0x7F000001;
    uint16_t port = 4502;
    int timeoutSeconds = 30;
};

// Exit statuses (see the top of the file).
constexpr int kExitSuccess = 0;
constexpr int kExitResult = 1;
constexpr int kExitNoService = 2;
constexpr int kExitUsage = 2;

void PrintUsage(FILE* stream)
{
    std::fprintf(stream,
                 "usage: qvclient [--address A] [--port P] [--timeout S] command <id> [<ESAID>] [<name>=<value> ...]\n"
                 "       qvclient [--address A] [--port P] [--timeout S] subscribe [--count N] [--seconds S] [--xml]\n"
                 "       qvclient --help | --version\n");
}

// The whole help: the usage, then what the verbs and options do and what the
// exit statuses mean.
void PrintHelp(FILE* stream)
{
    PrintUsage(stream);
    std::fprintf(stream,
                 "\n"
                 "The command-line client of the storage-unit service's dashboard port.\n"
                 "\n"
                 "  command <id> [<ESAID>] [<name>=<value> ...]\n"
                 "                sends one command record and prints the service's reply record\n"
                 "                (XML); the id is a whole number from 0 to 65535, ESAID names\n"
                 "                the unit (command 47 lists them) and each\n"
                 "                name=value becomes an element of the record's \"Params\"\n"
                 "  subscribe     prints one line per status push as it comes: update type, unit,\n"
                 "                serial, status, capacity used/total, filled bays/bays; without\n"
                 "                --count and --seconds it ends when the service closes it\n"
                 "\n"
                 "Options:\n"
                 "  --address A   the service's address, a loopback address (default 127.0.0.1)\n"
                 "  --port P      the service's port (default 4502)\n"
                 "  --timeout S   seconds to wait for the connection and for the reply (for a\n"
                 "                push, for its rest once it has begun to come) (default 30)\n"
                 "  --count N     subscribe: end after N pushes\n"
                 "  --seconds S   subscribe: end after S seconds\n"
                 "  --xml         subscribe: print each pushed document after its line\n"
                 "  -h, --help    show this text and exit\n"
                 "  --version     show the version and exit\n"
                 "\n"
                 "Control characters in what the service sends are printed escaped (\\x1b).\n"
                 "\n"
                 "Exit status:\n"
                 "  0  the reply's result is a success; the subscription ran to its end (its\n"
                 "     count, its time, or the service closed it when neither was given);\n"
                 "     --help and --version\n"
                 "  1  the reply carries another result, told on standard error (its component\n"
                 "     and code in words, and the reply's details), or none\n"
                 "  2  the service could not be reached, or the connection failed before the\n"
                 "     reply came or the subscription's count or time was reached; a wrong\n"
                 "     command line\n");
}

int Usage(const char* why)
{
    if (why)
        std::fprintf(stderr, "qvclient: %s\n", why);
    PrintUsage(stderr);
    return kExitUsage;
}

// What a result's component and code mean, in a few words. The service
// answers code 1 both for a command that failed and for one it refused, and
// code 12 both for a device it does not know and for a command it does not
// serve.
const char* ComponentWords(uint8_t component)
{
    switch (component) {
    case kTWXComponentNone:
        return "none";
    case kTWXComponentTransportManager:
        return "transport manager";
    default:
        return "unknown component";
    }
}

const char* CodeWords(uint32_t code)
{
    static const char* const kWords[] = {
        "success",
        "failed or refused",
        "invalid argument",
        "not implemented",
        "not supported",
        "no connection",
        "invalid user name or password",
        "invalid pointer",
        "item not found",
        "bad XML",
        "mount failed",
        "unmount failed",
        "no such device or command",
        "buffer too small",
        "unit in use",
        "timed out",
        "volume busy",
        "network name exists",
        "invalid network name",
        "volume is not empty",
        "no target portal found",
        "share name too long",
        "unit name too long",
        "no SCSI port available",
        "not enabled",
        "logout or unmount failed",
        "share disconnect failed",
        "volume not found",
        "unsafe device shutdown or restart",
        "no connection to the device",
    };
    static_assert(sizeof kWords / sizeof kWords[0] == kTWXDeviceNoConnection + 1);
    return code < sizeof kWords / sizeof kWords[0] ? kWords[code] : "unknown code";
}

// Text that the service sent, safe for the operator's terminal: the C0
// controls but line feed and tab, DEL and the C1 controls (U+0080 to U+009F)
// are written as \xNN for each of their bytes, and so is every byte that is
// no part of a UTF-8 character (a terminal that reads bytes would take some
// of them for C1 controls). The rest passes as it is.
std::string Printable(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", byte);
        result += code;
    };
    for (size_t at = 0; at < text.size();) {
        char32_t character = 0;
        const size_t length = DecodeUTF8Char(text.data() + at, text.size() - at, character);
        if (length == 0) {
            escape(static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        const bool control = (character < 0x20 && character != '\n' && character != '\t') ||
                             (character >= 0x7F && character <= 0x9F);
        for (size_t i = 0; i < length; ++i) {
            if (control)
                escape(static_cast<unsigned char>(text[at + i]));
            else
                result += text[at + i];
        }
        at += length;
    }
    return result;
}

// The markup of the node's children, unformatted: the text of a text node.
std::string InnerXML(const pugi::xml_node& node)
{
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } writer;
    for (const pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            writer.text += child.value();
        else
            child.print(writer, "", pugi::format_raw);
    }
    return writer.text;
}

// The exit status of a command's reply record; anything but a success is
// told on standard error.
int ReplyStatus(long id, const std::string& reply)
{
    pugi::xml_document parsed;
    const pugi::xml_node root = parsed.load_buffer(reply.data(), reply.size()) ? parsed.child("TMCmd") : pugi::xml_node();
    const std::string text = root.child("Result").text().get();
    errno = 0;
    char* end = nullptr;
    const unsigned long long packed = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || errno != 0 || !end || *end != '\0') {
        std::fprintf(stderr, "qvclient: command %ld: the reply carries no result\n", id);
        return kExitResult;
    }
    const TWXError result(packed);
    if (result.IsSuccess())
        return kExitSuccess;
    std::fprintf(stderr, "qvclient: command %ld failed: component %u (%s), code %u (%s)\n", id,
                 unsigned{result.GetComponent()}, ComponentWords(result.GetComponent()), result.GetCode(),
                 CodeWords(result.GetCode()));
    const std::string details = InnerXML(root.child("ResultDetails"));
    if (!details.empty())
        std::fprintf(stderr, "qvclient: details: %s\n", Printable(details).c_str());
    return kExitResult;
}

bool ParseNumber(const char* text, long most, long& value)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end && *end == '\0' && value >= 0 && value <= most;
}

bool Connect(const Options& options, NetSocket& socket)
{
    if (!socket.Connect(options.address, options.port, options.timeoutSeconds)) {
        std::fprintf(stderr, "qvclient: cannot connect to the service on port %u\n", options.port);
        return false;
    }
    socket.IgnoreSigPipe();
    return true;
}

bool SendRecord(NetSocket& socket, uint8_t opcode, const std::string& body, int seconds)
{
    TMSessionHeader header(opcode);
    // The body's length counts its terminating NUL.
    header.DataLength(body.empty() ? 0 : static_cast<uint32_t>(body.size() + 1));
    if (header.Send(&socket, true, seconds) != TMSessionHeader::kWireSize)
        return false;
    if (body.empty())
        return true;
    return socket.Send(body.c_str(), body.size() + 1, true, seconds) == body.size() + 1;
}

// One header of the opcode and its body (without its NUL); false at the end
// of the connection, a time-out or a bad record (the error says which).
bool ReadRecord(NetSocket& socket, uint8_t opcode, int milliseconds, TMSessionHeader& header, std::string& body,
                int& error)
{
    header = TMSessionHeader(opcode);
    error = 0;
    if (header.Recv(&socket, true, milliseconds, &error) != TMSessionHeader::kWireSize || !header.IsValid())
        return false;
    const uint32_t length = header.DataLength();
    if (length > TMSessionHeader::kMaxDataLength) {
        error = EMSGSIZE;
        return false;
    }
    body.assign(length, '\0');
    if (length > 0 && socket.RecvWithTimeoutMilliseconds(body.data(), length, true, milliseconds, &error) != length)
        return false;
    if (!body.empty() && body.back() == '\0')
        body.pop_back();
    return true;
}

int Command(const Options& options, const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return Usage("command: the command id is missing");
    long id = 0;
    if (!ParseNumber(arguments[0].c_str(), 65535, id))
        return Usage("command: the id must be a whole number from 0 to 65535");
    pugi::xml_document record;
    pugi::xml_node root = record.append_child("TMCmd");
    root.append_child("CmdID").text().set(std::to_string(id).c_str());
    size_t next = 1;
    if (next < arguments.size() && arguments[next].find('=') == std::string::npos)
        root.append_child("ESAID").text().set(arguments[next++].c_str());
    pugi::xml_node params;
    for (; next < arguments.size(); ++next) {
        const std::string& argument = arguments[next];
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (equals == std::string::npos || name.empty() ||
            name.find_first_of(" <>&\"'/=") != std::string::npos)
            return Usage("command: parameters are name=value");
        if (!params)
            params = root.append_child("Params");
        params.append_child(name.c_str()).text().set(argument.substr(equals + 1).c_str());
    }
    const std::string text = InnerXML(record);

    NetSocket socket;
    if (!Connect(options, socket))
        return kExitNoService;
    if (!SendRecord(socket, TMSessionHeader::kOpcodeTMCmd, text, options.timeoutSeconds)) {
        std::fprintf(stderr, "qvclient: the command could not be sent\n");
        return kExitNoService;
    }
    TMSessionHeader header;
    std::string reply;
    int error = 0;
    if (!ReadRecord(socket, TMSessionHeader::kOpcodeTMCmdReply, options.timeoutSeconds * 1000, header, reply, error)) {
        std::fprintf(stderr, "qvclient: no reply (%s)\n", error ? std::strerror(error) : "bad header");
        return kExitNoService;
    }
    // The record is printed whatever its result, for scripts that read it.
    std::printf("%s\n", Printable(reply).c_str());
    std::fflush(stdout);
    return ReplyStatus(id, reply);
}

// The text of the root's child, or "-".
std::string Field(const pugi::xml_node& root, const char* name)
{
    const pugi::xml_node node = root.child(name);
    return node ? std::string(node.text().get()) : std::string("-");
}

// One line for a push: what a support engineer looks at first.
std::string DescribePush(uint8_t updateType, const std::string& document)
{
    std::string line = "push type=" + std::to_string(updateType);
    pugi::xml_document parsed;
    if (!parsed.load_buffer(document.data(), document.size())) {
        return line + " unparsable (" + std::to_string(document.size()) + " bytes)";
    }
    const pugi::xml_node root = parsed.document_element();
    line += " root=" + std::string(root.name());
    if (root.child("mESAID"))
        line += " device=" + Field(root, "mESAID");
    if (root.child("mSerial"))
        line += " serial=" + Field(root, "mSerial");
    if (root.child("mStatus"))
        line += " status=" + Field(root, "mStatus");
    if (root.child("mTotalCapacityProtected"))
        line += " capacity=" + Field(root, "mUsedCapacityProtected") + "/" + Field(root, "mTotalCapacityProtected");
    if (const pugi::xml_node slots = root.child("mSlotsExp")) {
        unsigned bays = 0;
        unsigned drives = 0;
        for (const pugi::xml_node slot : slots.children()) {
            ++bays;
            // A bay holds a drive when its row names one.
            if (*slot.child("mSerial").text().get() || *slot.child("mMake").text().get())
                ++drives;
        }
        line += " drives=" + std::to_string(drives) + "/" + std::to_string(bays);
    }
    return line;
}

// What the service's end of a subscription means. The service closes a
// subscription when it stops, and when the subscription would go beyond
// its user's share of the places (or a privileged user's new one takes its
// place): the client cannot tell which, so it names both.
constexpr const char* kClosedByService =
    "qvclient: the service closed the subscription\n"
    "qvclient: likely causes: the service is stopping, or this user holds its share of subscriptions (at most 4 "
    "at once for a user other than root, the console user and the admin group; when all 32 places are taken, "
    "theirs take the place of the oldest subscription of the user holding the most)\n";

int Subscribe(const Options& options, const std::vector<std::string>& arguments)
{
    long count = -1;
    long seconds = -1;
    bool xml = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--xml") {
            xml = true;
        } else if (arguments[i] == "--count" && i + 1 < arguments.size()) {
            if (!ParseNumber(arguments[++i].c_str(), 1000000, count) || count == 0)
                return Usage("subscribe: --count takes a number above 0");
        } else if (arguments[i] == "--seconds" && i + 1 < arguments.size()) {
            if (!ParseNumber(arguments[++i].c_str(), 86400, seconds) || seconds == 0)
                return Usage("subscribe: --seconds takes a number above 0");
        } else {
            return Usage(("subscribe: unknown argument " + arguments[i]).c_str());
        }
    }

    NetSocket socket;
    if (!Connect(options, socket))
        return kExitNoService;
    if (!SendRecord(socket, TMSessionHeader::kOpcodeSubscribe, std::string(), options.timeoutSeconds)) {
        std::fprintf(stderr, "qvclient: the subscription could not be sent\n");
        return kExitNoService;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    long received = 0;
    for (;;) {
        int wait = 1000;
        if (seconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return kExitSuccess;
            wait = static_cast<int>(std::min<long long>(left, 1000));
        }
        // Wait for the next push first, so that a time limit never ends a
        // read in the middle of one.
        pollfd ready{socket.GetDescriptor(), POLLIN, 0};
        const int polled = poll(&ready, 1, wait);
        if (polled < 0 && errno != EINTR) {
            std::fprintf(stderr, "qvclient: %s\n", std::strerror(errno));
            return kExitNoService;
        }
        if (polled <= 0)
            continue;
        TMSessionHeader header;
        std::string document;
        int error = 0;
        if (!ReadRecord(socket, TMSessionHeader::kOpcodePush, options.timeoutSeconds * 1000, header, document,
                        error)) {
            if (error == ENOTCONN || error == ECONNRESET || error == EPIPE) {
                std::fprintf(stderr, "%s", kClosedByService);
                // Without a count or a time, the service's close is the end.
                return seconds < 0 && count < 0 ? kExitSuccess : kExitNoService;
            }
            std::fprintf(stderr, "qvclient: the subscription ended (%s)\n",
                         error ? std::strerror(error) : "bad header");
            return kExitNoService;
        }
        std::printf("%s\n", Printable(DescribePush(header.UpdateType(), document)).c_str());
        if (xml)
            std::printf("%s\n", Printable(document).c_str());
        std::fflush(stdout);
        if (count > 0 && ++received >= count)
            return kExitSuccess;
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    int at = 1;
    for (; at < argc && (std::strncmp(argv[at], "--", 2) == 0 || std::strcmp(argv[at], "-h") == 0); ++at) {
        const std::string option = argv[at];
        if (option == "--help" || option == "-h") {
            PrintHelp(stdout);
            return kExitSuccess;
        }
        if (option == "--version") {
            std::printf("qvclient %s\n", kTMVersionString);
            return kExitSuccess;
        }
        if (at + 1 >= argc)
            return Usage(("option " + option + " needs a value").c_str());
        const char* value = argv[++at];
        long number = 0;
        if (option == "--address") {
            in_addr parsed{};
            if (inet_pton(AF_INET, value, &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)
                return Usage("--address takes a loopback address (127.x.y.z)");
            options.address = ntohl(parsed.s_addr);
        } else if (option == "--port") {
            if (!ParseNumber(value, 65535, number) || number == 0)
                return Usage("--port takes a port number");
            options.port = static_cast<uint16_t>(number);
        } else if (option == "--timeout") {
            if (!ParseNumber(value, 3600, number) || number == 0)
                return Usage("--timeout takes a number of seconds");
            options.timeoutSeconds = static_cast<int>(number);
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    if (at >= argc)
        return Usage(nullptr);
    const std::string verb = argv[at++];
    const std::vector<std::string> arguments(argv + at, argv + argc);
    if (verb == "command")
        return Command(options, arguments);
    if (verb == "subscribe")
        return Subscribe(options, arguments);
    return Usage(("unknown verb " + verb).c_str());
}
