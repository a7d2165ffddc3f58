// The service manager's notices: one datagram per state, from this process,
// to the socket that NOTIFY_SOCKET names, whether a path or an abstract name;
// a name that is no socket of a manager's sends nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/ServiceNotifier.h"
#include "tests/common/NotifyReceiver.h"

namespace {

using namespace std::chrono_literals;

TEST(ServiceNotifierTest, EachStateIsOneDatagramFromThisProcessToThePathOrAbstractName)
{
    // Both kinds of socket name get the same checks, each with a fresh receiver.
    for (NotifyReceiver::Kind kind : {NotifyReceiver::Kind::kPath, NotifyReceiver::Kind::kAbstract}) {
        NotifyReceiver manager(kind);
        ASSERT_FALSE(manager.Name().empty());
        ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.Name().c_str(), 1), 0);
        std::unique_ptr<platform::ServiceNotifier> notifier = platform::ServiceNotifierFromEnvironment();
        // Removed right after the notifier is made: the sends below still reach the socket, and
        // later tests do not inherit the variable.
        unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(notifier) << manager.Name();
        EXPECT_TRUE(notifier->Notify("READY=1"));
        EXPECT_TRUE(notifier->Notify("STOPPING=1"));
        for (const char* expected : {"READY=1", "STOPPING=1"}) {
            std::string state;
            pid_t sender = 0;
            // The datagrams arrive in the order sent, each carrying this process's id as its
            // sender.
            ASSERT_TRUE(manager.Receive(state, sender, 30000ms)) << manager.Name();
            EXPECT_EQ(state, expected);
            EXPECT_EQ(sender, getpid());
        }
    }
}

TEST(ServiceNotifierTest, WithoutAManagersSocketNothingIsSent)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(platform::ServiceNotifierFromEnvironment(), nullptr);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", "", 1), 0);
    // An empty value is treated like an unset one.
    EXPECT_EQ(platform::ServiceNotifierFromEnvironment(), nullptr);
    unsetenv("NOTIFY_SOCKET");

    NotifyReceiver gone(NotifyReceiver::Kind::kPath);
    // A path beside a live socket, with nothing bound there.
    const std::string nobodyThere = gone.Name() + ".none";
    for (const std::string& name : {std::string("notify"), std::string("@"), nobodyThere, "/" + std::string(200, 'n')})
        EXPECT_FALSE(platform::SocketServiceNotifier(name).Notify("READY=1")) << name;
}

}  // namespace
