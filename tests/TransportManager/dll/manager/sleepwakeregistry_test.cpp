// The process-wide registry of sleep-and-wake handlers: order, repeats and
// removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TransportManager/dll/manager/QVServiceSleepWake.h"
#include "manager_support.h"

namespace managertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the process-wide list of sleep-and-wake handlers. Each Handler writes its name and the
// event to a shared EventLog, so the log shows the order of calls. Registering a handler twice
// makes it run twice and a null registration is ignored. Unregistering removes the first
// registration only, and unregistering a handler that is not listed changes nothing. The test
// removes every registration at the end, so the list it leaves behind is empty.
class Handler : public QVServiceSleepWakeHandler {
public:
    Handler(std::string name, std::shared_ptr<EventLog> log) : mName(std::move(name)), mLog(std::move(log)) {}
    void Sleep() override { mLog->Add(mName + ": Sleep"); }
    void Wake() override { mLog->Add(mName + ": Wake"); }

private:
    std::string mName;
    std::shared_ptr<EventLog> mLog;
};

TEST(SleepWakeRegistryTest, CallsHandlersInRegistrationOrderAsOftenAsRegistered)
{
    auto log = std::make_shared<EventLog>();
    Handler a("a", log);
    Handler b("b", log);
    Handler c("c", log);
    QVServiceRegisterSleepWakeHandler(&a);
    QVServiceRegisterSleepWakeHandler(&b);
    QVServiceRegisterSleepWakeHandler(&a);
    // Null is ignored: the log shows three sleeps.
    QVServiceRegisterSleepWakeHandler(nullptr);
    QVServiceSleepAllHandlers();
    EXPECT_THAT(log->Lines(), ElementsAre("a: Sleep", "b: Sleep", "a: Sleep"));

    // The first registration goes; the rest keep their order. A handler that
    // is not registered changes nothing.
    log->Clear();
    QVServiceUnregisterSleepWakeHandler(&a);
    QVServiceUnregisterSleepWakeHandler(&c);
    QVServiceWakeAllHandlers();
    EXPECT_THAT(log->Lines(), ElementsAre("b: Wake", "a: Wake"));

    // The second registration of a goes now, and b is the last; the empty log that follows shows
    // nothing is left.
    QVServiceUnregisterSleepWakeHandler(&a);
    QVServiceUnregisterSleepWakeHandler(&b);
    log->Clear();
    QVServiceSleepAllHandlers();
    QVServiceWakeAllHandlers();
    EXPECT_THAT(log->Lines(), IsEmpty());
}

}  // namespace
}  // namespace managertest
