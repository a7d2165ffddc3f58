#pragma once
// Test helper: the service executable always listens on 127.0.0.1:4502, and
// CTest runs tests side by side in one network namespace; the service also
// refuses to start while another process of its name runs on the host. So
// every test that starts the executable holds this lock while it runs: an
// exclusive lock on a file in the system's temporary folder, let go when the
// object ends (or the process does). Within one CTest run the tests' shared
// RESOURCE_LOCK already keeps them apart (cmake/QVBuild.cmake); this lock
// also keeps apart runs side by side and tests started by hand.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

class ServicePortLock {
public:
    ServicePortLock()
    {
        const std::string path = (std::filesystem::temp_directory_path() / "qvservice-test-port-4502.lock").string();
        mDescriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (mDescriptor >= 0)
            while (flock(mDescriptor, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~ServicePortLock()
    {
        if (mDescriptor >= 0)
            close(mDescriptor);
    }
    ServicePortLock(const ServicePortLock&) = delete;
    ServicePortLock& operator=(const ServicePortLock&) = delete;

private:
    int mDescriptor = -1;
};
