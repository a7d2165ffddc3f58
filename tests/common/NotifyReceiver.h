#pragma once
// Test helper: a service manager's notification socket, as systemd makes it
// for a unit of Type=notify: an AF_UNIX datagram socket that learns each
// sender's process id from the kernel. It lives at a path in a folder of its
// own, or under an abstract name; Name() is the text that NOTIFY_SOCKET
// carries for it ("@..." for an abstract name).
#include <sys/types.h>

#include <chrono>
#include <string>

class NotifyReceiver {
public:
    enum class Kind { kPath, kAbstract };

    explicit NotifyReceiver(Kind kind);
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    // Empty when the socket could not be made.
    const std::string& Name() const { return mName; }
    // Waits at most the limit for the next datagram: true with its text and
    // the sender's process id.
    bool Receive(std::string& state, pid_t& sender, std::chrono::milliseconds limit);

private:
    int mSocket = -1;
    std::string mFolder;
    std::string mName;
};
