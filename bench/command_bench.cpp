// The round trip of one dashboard command through the running service beside
// a bare loopback echo of the same bytes, in the same run.
//
// The service executable (the path is the first argument) runs in a
// temporary root with a simulated backend that has no units, as the
// whole-service tests run it; this program must run inside a private network
// namespace (scripts/bench starts it in one) and holds the tests' lock on the
// service port while the service runs. A client connects to 127.0.0.1:4502,
// sends the version command (command 7) as the command-line client does,
// reads the whole reply and closes: that round trip is timed. The floor is
// the same client against an echo server of this process (threads that
// accept, read the request's bytes, write back the bytes the service
// answered and close), so both sides carry the same bytes both ways.
//
// Each figure is taken with one client and with eight at once, each client
// doing its round trips one after another; the service and the echo take
// turns in blocks, so that a change in the machine's load falls on both.
// Printed: the median and the 99th percentile of the round trip's wall-clock
// time, the round trips per second, the service's processor time per round
// trip (the whole process, from /proc, in steps of the clock tick), and the
// service's figures as multiples of the echo's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ServicePortLock.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kServicePort = 4502;
// The version command as the command-line client writes it.
constexpr const char kVersionCommand[] = "<TMCmd><CmdID>7</CmdID></TMCmd>";

std::string Request()
{
    const std::string body = std::string(kVersionCommand) + '\0';
    std::string bytes = "TWXQVSVC";
    bytes += '\x03';  // a command record
    bytes += '\x01';  // version
    bytes += '\0';
    bytes += '\0';
    const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    return bytes + body;
}

bool SendAll(int descriptor, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

bool RecvAll(int descriptor, char* into, size_t length)
{
    size_t received = 0;
    while (received < length) {
        const ssize_t count = ::recv(descriptor, into + received, length - received, 0);
        if (count <= 0)
            return false;
        received += static_cast<size_t>(count);
    }
    return true;
}

// Connect, send, read the reply (its header says how long), close; the reply
// in reply when given. False when any step failed.
bool RoundTrip(uint16_t port, const std::string& request, std::string* reply = nullptr)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool done = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                SendAll(descriptor, request);
    char header[16];
    if (done)
        done = RecvAll(descriptor, header, sizeof header);
    std::string body;
    if (done) {
        uint32_t length = 0;
        std::memcpy(&length, header + 12, sizeof length);
        body.resize(ntohl(length));
        done = RecvAll(descriptor, body.data(), body.size());
    }
    ::close(descriptor);
    if (done && reply)
        *reply = std::string(header, sizeof header) + body;
    return done;
}

// Threads that accept, read the request's bytes, answer the reply's bytes and
// close.
class EchoServer {
public:
    EchoServer(size_t requestSize, std::string reply, unsigned threads)
        : mRequestSize(requestSize), mReply(std::move(reply))
    {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(mListener, 64) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::perror("echo server");
            std::exit(1);
        }
        mPort = ntohs(address.sin_port);
        for (unsigned n = 0; n < threads; ++n)
            mThreads.emplace_back([this] { Serve(); });
    }
    ~EchoServer()
    {
        mStop.store(true);
        ::shutdown(mListener, SHUT_RDWR);
        for (std::thread& thread : mThreads)
            thread.join();
        ::close(mListener);
    }
    uint16_t Port() const { return mPort; }

private:
    void Serve()
    {
        std::vector<char> request(mRequestSize);
        while (!mStop.load()) {
            const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (RecvAll(client, request.data(), request.size()))
                SendAll(client, mReply);
            ::close(client);
        }
    }

    size_t mRequestSize;
    std::string mReply;
    int mListener = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

struct Figures {
    std::vector<double> micros;  // every round trip
    double seconds = 0;          // the blocks' wall-clock time
    size_t failed = 0;
    double serviceSeconds = 0;   // the service's processor time in the blocks
};

// The processor time the process has taken so far (user and system), in
// seconds; 0 when it cannot be read.
double ProcessorSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number)
        if (number >= 14)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One block: each of the clients does count round trips one after another.
void Block(uint16_t port, const std::string& request, unsigned clients, unsigned count, Figures& figures)
{
    std::vector<std::vector<double>> times(clients);
    std::vector<size_t> failed(clients, 0);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            times[client].reserve(count);
            for (unsigned n = 0; n < count; ++n) {
                const auto begin = Clock::now();
                if (!RoundTrip(port, request)) {
                    ++failed[client];
                    continue;
                }
                times[client].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    figures.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (unsigned client = 0; client < clients; ++client) {
        figures.micros.insert(figures.micros.end(), times[client].begin(), times[client].end());
        figures.failed += failed[client];
    }
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

// The service in a temporary root with no units; its pid, or -1.
pid_t StartService(const char* executable, const std::string& root)
{
    const std::string units = root + "/units.conf";
    std::ofstream(units).flush();
    setenv("QVSERVICE_ROOT", root.c_str(), 1);
    setenv("QVSERVICE_SIMULATE", units.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = root + "/service-output.txt";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    char* const arguments[] = {const_cast<char*>(executable), nullptr};
    const int result = posix_spawn(&pid, executable, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <qvservice> [blocks] [round trips per client and block]\n", argv[0]);
        return 2;
    }
    const unsigned blocks = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;
    const unsigned perBlock = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 200;

    // Other runs of the service (the whole-service tests) wait for this one.
    ServicePortLock portLock;
    char pattern[] = "/tmp/qvservice-bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    const pid_t service = StartService(argv[1], root);
    if (service < 0) {
        std::fprintf(stderr, "the service could not be started\n");
        return 1;
    }

    const std::string request = Request();
    std::string reply;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!RoundTrip(kServicePort, request, &reply) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    if (reply.empty()) {
        std::fprintf(stderr, "the service did not answer (see %s/service-output.txt)\n", root.c_str());
        kill(service, SIGTERM);
        waitpid(service, &status, 0);
        return 1;
    }
    std::printf("request %zu bytes, reply %zu bytes: %s\n", request.size(), reply.size(), reply.c_str() + 16);

    EchoServer echo(request.size(), reply, 8);
    // Both warmed up.
    Figures warm;
    Block(kServicePort, request, 8, 50, warm);
    Block(echo.Port(), request, 8, 50, warm);

    std::printf("\n%-8s %8s %10s %10s %12s %8s %14s\n", "target", "clients", "p50 (us)", "p99 (us)", "per second",
                "failed", "service cpu/rt");
    struct Row {
        unsigned clients;
        Figures service, echo;
    };
    std::vector<Row> rows;
    for (unsigned clients : {1u, 8u}) {
        Row row{clients, {}, {}};
        // Fewer each for eight clients: the same number of round trips.
        const unsigned count = std::max(1u, perBlock / clients * 2);
        for (unsigned block = 0; block < blocks; ++block) {
            const double before = ProcessorSeconds(service);
            Block(kServicePort, request, clients, count, row.service);
            row.service.serviceSeconds += ProcessorSeconds(service) - before;
            Block(echo.Port(), request, clients, count, row.echo);
        }
        for (const auto& [name, figures] : {std::pair<const char*, const Figures&>{"service", row.service},
                                            std::pair<const char*, const Figures&>{"echo", row.echo}}) {
            std::printf("%-8s %8u %10.1f %10.1f %12.0f %8zu", name, clients, Percentile(figures.micros, 0.50),
                        Percentile(figures.micros, 0.99), static_cast<double>(figures.micros.size()) / figures.seconds,
                        figures.failed);
            if (figures.serviceSeconds > 0)
                std::printf(" %11.1f us", figures.serviceSeconds * 1e6 / static_cast<double>(figures.micros.size()));
            std::printf("\n");
        }
        rows.push_back(std::move(row));
    }
    std::printf("\n%-8s %10s %10s %12s\n", "clients", "p50 ratio", "p99 ratio", "rate ratio");
    for (const Row& row : rows) {
        const double rate = (static_cast<double>(row.service.micros.size()) / row.service.seconds) /
                            (static_cast<double>(row.echo.micros.size()) / row.echo.seconds);
        std::printf("%-8u %9.2fx %9.2fx %11.2fx\n", row.clients,
                    Percentile(row.service.micros, 0.50) / Percentile(row.echo.micros, 0.50),
                    Percentile(row.service.micros, 0.99) / Percentile(row.echo.micros, 0.99), rate);
    }

    kill(service, SIGTERM);
    waitpid(service, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
