#pragma once
// One piece of queued share work for one NAS unit: mounting, unmounting and
// forgetting a unit may take long, so status polls and commands queue it and
// the share worker thread runs the queue in order of arrival. A value type:
// it carries everything it needs, and finds its registry rows again when it
// runs, since the registry may have changed meanwhile. Its password never
// reaches a trace.
#include <cstdint>
#include <string>

class MNASShareMapTransaction {
public:
    // Transaction types.
    static constexpr uint32_t kShareDeleted = 1;
    static constexpr uint32_t kUserDeleted = 2;
    static constexpr uint32_t kInvalid = 3;
    static constexpr uint32_t kUnmountUnit = 4;
    static constexpr uint32_t kLoginAndMount = 5;
    static constexpr uint32_t kUnmountMatching = 6;
    static constexpr uint32_t kFactoryLoginAndMount = 7;
    static constexpr uint32_t kUserRejected = 8;
    static constexpr uint32_t kReleased = 9;
    static constexpr uint32_t kRecheckMounts = 10;

    MNASShareMapTransaction() = default;
    MNASShareMapTransaction(const std::wstring& consoleUser, const std::wstring& serialNumber,
                            const std::wstring& nasUser, const std::wstring& password, const std::wstring& share,
                            uint32_t type)
        : mConsoleUser(consoleUser),
          mSerialNumber(serialNumber),
          mMNASUsername(nasUser),
          mPassword(password),
          mShareName(share),
          mType(type)
    {
    }

    // Runs the transaction (on the share worker thread).
    void execute();

    // Equal in every field (the password included).
    bool operator==(const MNASShareMapTransaction& other) const
    {
        return mConsoleUser == other.mConsoleUser && mSerialNumber == other.mSerialNumber &&
               mMNASUsername == other.mMNASUsername && mPassword == other.mPassword &&
               mShareName == other.mShareName && mType == other.mType && mIsAdmin == other.mIsAdmin;
    }

    std::wstring mConsoleUser;   // "*" matches every row's console user
    std::wstring mSerialNumber;
    std::wstring mMNASUsername;  // "*" matches every row's NAS user
    std::wstring mPassword;
    std::wstring mShareName;     // "*" matches every share
    uint32_t mType = 0;
    bool mIsAdmin = false;       // set by MountUserShares: the mount skips the access check
};
