#pragma once
// Power notices for tests: the test sends a message from any thread; it
// reaches the callback on the run loop, as the host's would. Every call of
// the service is written to the journal, when there is one, as
// "power: <call>".
#include <atomic>
#include <functional>
#include <string>

#include "platform/PowerEvents.h"

namespace platform {

class FakePowerEvents : public PowerEvents {
public:
    using Journal = std::function<void(const std::string& line)>;

    explicit FakePowerEvents(Journal journal = nullptr) : mJournal(std::move(journal)) {}

    bool Register(Callback callback) override;
    bool AddToRunLoop(RunLoop& loop) override;
    void RemoveFromRunLoop(RunLoop& loop) override;
    void Deregister() override;
    void AllowPowerChange() override;

    // Queues the message for the run loop. Any thread.
    void Send(PowerMessage message);
    // What Register answers (true by default).
    bool mRegisterResult = true;
    // How many AllowPowerChange calls came. Any thread.
    int Allowed() const { return mAllowed.load(); }
    // How many messages have been delivered so far. Any thread.
    int Delivered() const { return mMessages.Done(); }

private:
    void Log(const std::string& line);

    Journal mJournal;
    std::atomic<int> mAllowed{0};
    // The loop thread's.
    Callback mCallback;
    PostedWork mMessages;
};

}  // namespace platform
