#pragma once
// A scripted ICMP network for tests. Every channel that its opener makes
// shares one script: each message sent is recorded and handed to the
// responder, whose datagrams become readable at once. With no datagram
// waiting, a wait sleeps its whole time, as a silent network would.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/IcmpChannel.h"

namespace platform {

class FakeIcmpNetwork {
public:
    struct Datagram {
        uint32_t source = 0;  // network byte order
        std::vector<uint8_t> bytes;
    };
    using Responder = std::function<std::vector<Datagram>(const std::vector<uint8_t>& message, uint32_t address)>;

    FakeIcmpNetwork();

    void SetResponder(Responder responder);
    // The opener fails (no channel) while set.
    void SetOpenFails(bool fails);
    // The next count waits fail with EINTR.
    void FailNextWaits(int count);

    IcmpChannelOpener Opener();

    std::vector<std::vector<uint8_t>> Sent() const;
    int OpenedCount() const;
    int OpenCount() const;

    // The echo reply a host gives to a request: type 0, the request's other
    // bytes, the checksum left as it was.
    static Datagram EchoReply(const std::vector<uint8_t>& request, uint32_t source);

private:
    struct State;
    class Channel;
    std::shared_ptr<State> mState;
};

}  // namespace platform
