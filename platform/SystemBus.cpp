#include "platform/SystemBus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/Paths.h"

namespace platform {

namespace {

// A value of a bus address: bytes outside the plain set go as %XX.
std::string EscapedAddressValue(const std::string& value)
{
    std::string out;
    for (unsigned char c : value) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Milliseconds from now until the deadline, rounded up so that a wait never
// ends just short of it; 0 once it has passed.
int MillisecondsUntil(SystemBusDeadline deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(milliseconds, 60 * 60 * 1000));
}

// Milliseconds until the library's own next time-out (an absolute time on the
// monotonic clock, in microseconds), rounded up; -1 when it has none.
int MillisecondsUntilBusTimeout(sd_bus* bus)
{
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX)
        return -1;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowMicroseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowMicroseconds)
        return 0;
    return static_cast<int>(std::min<uint64_t>((until - nowMicroseconds + 999) / 1000, 60 * 60 * 1000));
}

struct PendingReply {
    SystemBusMessage message;
    bool done = false;
};

int OnReply(sd_bus_message* message, void* pending, sd_bus_error*)
{
    auto* reply = static_cast<PendingReply*>(pending);
    reply->message.reset(sd_bus_message_ref(message));
    reply->done = true;
    return 0;
}

}  // namespace

void SystemBusCloser::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

void SystemBusMessageRelease::operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }

bool WaitForSystemBus(sd_bus* bus, SystemBusDeadline deadline, const std::function<bool()>& done, int stopDescriptor)
{
    for (;;) {
        if (done())
            return true;
        // What has come is processed first: it may be what is waited for.
        const int processed = sd_bus_process(bus, nullptr);
        if (done())
            return true;
        if (processed < 0)
            return false;
        int wait = MillisecondsUntil(deadline);
        if (wait == 0)
            return false;
        if (processed > 0) {
            // More may be waiting in the library: only a look at the stop.
            wait = 0;
        } else if (const int busWait = MillisecondsUntilBusTimeout(bus); busWait >= 0) {
            wait = std::min(wait, busWait);
        }
        const int descriptor = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        if (descriptor < 0 || events < 0)
            return false;
        pollfd watched[2] = {{descriptor, static_cast<short>(events), 0}, {stopDescriptor, POLLIN, 0}};
        const int ready = ::poll(watched, stopDescriptor >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR)
            return false;
        if (stopDescriptor >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return false;
    }
}

SystemBusConnection ConnectSystemBus(SystemBusStatus& status)
{
    status = SystemBusStatus::kNoAnswer;
    sd_bus* made = nullptr;
    if (sd_bus_new(&made) < 0)
        return nullptr;
    SystemBusConnection bus(made);
    const std::string address = "unix:path=" + EscapedAddressValue(RootedPath(kSystemBusSocket));
    if (sd_bus_set_address(made, address.c_str()) < 0 || sd_bus_set_bus_client(made, 1) < 0)
        return nullptr;
    // The library connects without blocking: a bus that accepts is connected
    // at once, and a listener whose queue is full answers EAGAIN at once.
    const int started = sd_bus_start(made);
    if (started < 0) {
        if (started == -ENOENT || started == -ECONNREFUSED || started == -ENOTDIR)
            status = SystemBusStatus::kNoBus;
        return nullptr;
    }
    status = SystemBusStatus::kConnected;
    return bus;
}

SystemBusConnection OpenSystemBus(SystemBusDeadline deadline, SystemBusStatus& status, int stopDescriptor)
{
    SystemBusConnection bus = ConnectSystemBus(status);
    if (!bus)
        return nullptr;
    sd_bus* connecting = bus.get();
    if (!WaitForSystemBus(
            connecting, deadline, [connecting] { return sd_bus_is_ready(connecting) > 0; }, stopDescriptor)) {
        status = SystemBusStatus::kNoAnswer;
        return nullptr;
    }
    return bus;
}

SystemBusMessage NewSystemBusCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                  const char* member)
{
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, member) < 0)
        return nullptr;
    return SystemBusMessage(call);
}

SystemBusReply CallSystemBus(sd_bus* bus, sd_bus_message* call, SystemBusDeadline deadline, int stopDescriptor)
{
    SystemBusReply reply;
    const int wait = MillisecondsUntil(deadline);
    if (!call || wait == 0)
        return reply;
    PendingReply pending;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus, &slot, call, &OnReply, &pending, static_cast<uint64_t>(wait) * 1000u) < 0)
        return reply;
    WaitForSystemBus(
        bus, deadline, [&pending] { return pending.done; }, stopDescriptor);
    // A reply that comes later finds no one waiting for it.
    sd_bus_slot_unref(slot);
    if (!pending.done || !pending.message)
        return reply;
    if (sd_bus_message_is_method_error(pending.message.get(), nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(pending.message.get());
        const std::string name = error && error->name ? error->name : "";
        // The library's own answers for a call whose time ran out or whose
        // connection ended: nobody answered.
        if (name == SD_BUS_ERROR_NO_REPLY)
            return reply;
        reply.error = name;
        reply.answered = true;
        return reply;
    }
    reply.message = std::move(pending.message);
    reply.answered = true;
    return reply;
}

}  // namespace platform
