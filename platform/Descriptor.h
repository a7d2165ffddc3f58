#pragma once
// A file descriptor that closes when its owner goes out of scope.
#include <unistd.h>

namespace platform {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    ~Descriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : mFd(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            mFd = other.Release();
        }
        return *this;
    }

    int get() const { return mFd; }
    // Closes now; the result of close, 0 when nothing was open.
    int Close()
    {
        int result = 0;
        if (mFd >= 0)
            result = ::close(mFd);
        mFd = -1;
        return result;
    }
    // Hands the descriptor over to the caller, who closes it.
    int Release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

}  // namespace platform
