/*
 * A scripted network whose State is shared through shared_ptr by the network, its opener and every
 * channel, so both opener and channels may outlive the FakeIcmpNetwork. The opener counts opens
 * and each channel's destructor counts itself closed. Send records the bytes and queues the
 * responder's datagrams on that channel's own mPending, which WaitReadable and Receive then read.
 * Datagrams queued on one channel are never seen by another.
 */
#include "platform/FakeIcmpChannel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

namespace platform {

// opened counts every successful open, open only channels still alive; sent holds messages from
// all channels in order.
struct FakeIcmpNetwork::State {
    mutable std::mutex mutex;
    Responder responder;
    bool openFails = false;
    int waitFailures = 0;
    int opened = 0;
    int open = 0;
    std::vector<std::vector<uint8_t>> sent;
};

class FakeIcmpNetwork::Channel : public IcmpChannel {
public:
    explicit Channel(std::shared_ptr<State> state) : mState(std::move(state)) {}
    ~Channel() override
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        --mState->open;
    }

    ssize_t Send(const void* message, size_t length, uint32_t address) override
    {
        // The message is copied before locking, so the lock covers only the shared updates.
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(message), static_cast<const uint8_t*>(message) + length);
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            mState->sent.push_back(bytes);
            // The responder is copied under the lock and called after it is released. This way a
            // responder may call Sent or SetResponder without deadlocking on the non-recursive
            // mutex.
            responder = mState->responder;
        }
        if (responder) {
            for (auto& datagram : responder(bytes, address))
                mPending.push_back(std::move(datagram));
        }
        // The full length is always reported sent, even with no responder.
        return static_cast<ssize_t>(length);
    }

    int WaitReadable(int milliseconds) override
    {
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            // Scripted failures come before pending datagrams, and each failed wait uses up one.
            if (mState->waitFailures > 0) {
                --mState->waitFailures;
                errno = EINTR;
                return -1;
            }
        }
        if (!mPending.empty())
            return 1;
        // With nothing pending, it sleeps the whole timeout and answers 0. Datagrams arrive only
        // through this channel's Send, so none can arrive while it sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return 0;
    }

    ssize_t Receive(void* buffer, size_t length, uint32_t& source) override
    {
        // Receiving with nothing queued answers -1 with errno EAGAIN.
        if (mPending.empty()) {
            errno = EAGAIN;
            return -1;
        }
        Datagram datagram = std::move(mPending.front());
        mPending.pop_front();
        source = datagram.source;
        // The datagram is cut to the buffer and the rest is dropped. A 64-byte datagram read into
        // a 20-byte buffer copies and answers 20, and the other 44 bytes are lost.
        size_t size = datagram.bytes.size() < length ? datagram.bytes.size() : length;
        std::memcpy(buffer, datagram.bytes.data(), size);
        return static_cast<ssize_t>(size);
    }

private:
    std::shared_ptr<State> mState;
    std::deque<Datagram> mPending;
};

FakeIcmpNetwork::FakeIcmpNetwork() : mState(std::make_shared<State>()) {}

void FakeIcmpNetwork::SetResponder(Responder responder)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->responder = std::move(responder);
}

void FakeIcmpNetwork::SetOpenFails(bool fails)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->openFails = fails;
}

void FakeIcmpNetwork::FailNextWaits(int count)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->waitFailures = count;
}

IcmpChannelOpener FakeIcmpNetwork::Opener()
{
    // The opener holds its own reference to the state, so it keeps working after the network
    // object is gone.
    std::shared_ptr<State> state = mState;
    return [state]() -> std::unique_ptr<IcmpChannel> {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->openFails) {
            // A refused open sets EPERM and changes neither count.
            errno = EPERM;
            return nullptr;
        }
        ++state->opened;
        ++state->open;
        return std::make_unique<Channel>(state);
    };
}

std::vector<std::vector<uint8_t>> FakeIcmpNetwork::Sent() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->sent;
}

int FakeIcmpNetwork::OpenedCount() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->opened;
}

int FakeIcmpNetwork::OpenCount() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->open;
}

FakeIcmpNetwork::Datagram FakeIcmpNetwork::EchoReply(const std::vector<uint8_t>& request, uint32_t source)
{
    Datagram reply{source, request};
    // Only byte 0, the type, changes. An empty request gives an empty reply.
    if (!reply.bytes.empty())
        reply.bytes[0] = 0;
    return reply;
}

}  // namespace platform
