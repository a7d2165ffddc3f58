#pragma once
// The host's iSCSI initiator control. Every iSCSI login and logout of the
// service goes through the initiator's command-line tool, which this object
// runs through the external-program runner and whose output it reads. It
// keeps its own list of the sessions it logged in or found logged in, with
// session ids of its own: -2, -3, ... in the order they are made, never
// repeated by one object. Devices and LUNs reach it as IScsiControlServices;
// the discovery announcer asks it for the initiator's name, the transport
// manager's start removes stale targets through it, and the management login
// of a discovered SAN unit (IScsiMgmtLoginThread) logs in through it.
//
// Every operation first needs the Java runtime that the tool runs on and,
// when it runs the tool, the tool itself (both looked for under the root
// prefix, Utils::IsJavaInstalled and Utils::IsAttoIScsiInstalled); without
// them nothing is run and the operation answers as failed.
//
// Each tool line goes to the runner as an argument vector: each blank-separated
// word of the line is one argument, the words the tool has always been given
// after the command included, and the address and the target name are one
// argument each. A target name is checked as an iSCSI name before any line is
// built, and addresses are formed from numbers. A CHAP secret never reaches an
// argument vector (of the runner or of the tool), a trace or a file: a private
// script reads it from its standard input and hands it on to the tool's
// standard input ("-security -").
//
// Locks: mToolLock is held around each run of the tool, so that runs never
// overlap. mLoginLogoutLock makes each set-up-and-login and each
// logout-and-removal indivisible; it is taken before mToolLock, never after.
// mSessionsLock guards the session list and mNameLock the initiator's name;
// neither is held during a tool run. The Java state is decided once, without
// a lock.
//
// Instance holds the one object of the process, which the transport
// manager's start puts into the service's device context; tests build fresh
// objects.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "shared/UThread.h"

// Whether the text is an iSCSI name that may go into a tool line: at most 223
// characters of letters, digits, ".", "-" and ":", in the "iqn." form (a
// year-month date, a "." and a naming authority), the "eui." form (16
// hexadecimal digits) or the "naa." form (16 or 32 hexadecimal digits).
bool IsIScsiName(const std::string& name);

class IScsiControl : public IScsiControlServices {
public:
    // The transfer sizes that every target is set up with, unless the
    // settings of the same names hold a number within the limits.
    static constexpr uint32_t kDefaultTransferSize = 1048576;
    static constexpr uint32_t kMinTransferSize = 262144;
    static constexpr uint32_t kMaxTransferSize = 1048576;
    // The pause between removing a target the initiator has lost track of
    // and setting it up again.
    static constexpr unsigned kReAddPauseMilliseconds = 1000;
    // The start of the initiator's own names in the tool's answer.
    static constexpr const char* kInitiatorNamePrefix = "iqn.";

    // One session: the target, its portal address (IPv4, network byte
    // order) and our id for it.
    struct iSession {
        std::string mTargetName;
        uint32_t mAddress = 0;
        int mSessionID = 0;
    };

    struct Collaborators {
        // Pauses the calling thread.
        std::function<void(unsigned milliseconds)> sleep;
        // Logs out the session of the direct-attached session manager that
        // owns a host LUN's device path; true on success.
        std::function<bool(const std::wstring& path, bool flag)> directAttachedLogoutByPath;
        // Tells the direct-attached session manager that the initiator
        // session at the portal's dotted address was logged out.
        std::function<bool(const std::string& address, bool flag)> directAttachedLogoutByAddress;
    };
    // A sleep in which a thread being ended may be killed; the process's
    // direct-attached session manager (KAiSCSIManager) once it exists, none
    // (every such logout fails) before.
    static Collaborators DefaultCollaborators();

    // Reads the transfer sizes from the settings. What the collaborators
    // leave empty is taken from the defaults.
    explicit IScsiControl(Collaborators collaborators);
    ~IScsiControl() override;
    IScsiControl(const IScsiControl&) = delete;
    IScsiControl& operator=(const IScsiControl&) = delete;

    // The process's object, built with DefaultCollaborators at the first
    // call when none was installed.
    static IScsiControl* Instance();
    // Installs the object that Instance answers (null removes it); answers
    // the previous one. The caller keeps ownership of both.
    static IScsiControl* SetInstance(IScsiControl* instance);

    // Copies the initiator's name (read from the tool the first time) into
    // the buffer, cut to size - 1 characters. True whenever the tool can be
    // used and the buffer is usable, even when the name is still empty.
    bool GetInitiatorName(char* buffer, size_t size);

    // Sets the target up for the address (network byte order) when needed,
    // with CHAP when a secret is given, logs in and records the session.
    // The port is not used: the tool addresses a portal by its address.
    // Code 0 with our session id and connection id 0; 1 when the tool
    // cannot be used or failed; 2 for a target that is no iSCSI name or a
    // CHAP user or secret with "," or a line break; 6 when the target refused
    // the login. A failed login removes the target again.
    TWXError LoginTarget(uint32_t address, uint16_t port, const std::string& targetName, const std::string& userName,
                         const std::string& targetSecret, uint32_t& sessionID, uint32_t& connectionID) override;
    // Logs into the one target that the unit at the dotted address offers,
    // without CHAP, unless a session to it exists; true when one does after.
    bool Login(const std::string& address, uint32_t& sessionID, uint32_t& connectionID);
    // The target offered at the dotted address; empty when none is, or the
    // text is no dotted IPv4 address.
    std::string GetTargetName(const std::string& address);

    // True with status 1 and the id when a logged-in session to exactly that
    // target is in our list or reported by the tool (it then joins the list
    // with a new id); false with status 0 otherwise.
    bool QuerySessionStatusByTargetName(const std::string& targetName, int& status, uint32_t& sessionID) override;
    // found is 1 when our list holds the id; true whenever the runtime is
    // there.
    bool QuerySessionStatus(uint32_t sessionID, int& found);

    // Takes the session out of the list, logs it out and removes its target;
    // true when the logout succeeded. An id not in the list: false, nothing
    // run. The flag is not used.
    bool Logout(uint32_t sessionID);
    bool Logout(uint32_t sessionID, bool flag) override;
    // A host LUN's logout: a device path that does not begin with "atto"
    // belongs to the direct-attached session manager; otherwise the first
    // session whose target holds the given target without its first three
    // characters is logged out by id (and the direct-attached manager told
    // its address).
    bool Logout(const std::string& devicePath, const std::string& target, bool flag) override;

    // Removes the targets whose names hold the prefix and that the tool
    // reports as not logged in, and drops their sessions. Code 0; 1 when the
    // tool cannot be used.
    TWXError RefreshSessionStatus(const std::wstring& targetPrefix) override;
    // At start: removes every target of the maker's units that is set up
    // and not logged in.
    void ClearStaleInitiatorEntries();

    // A copy of the session list, in creation order.
    std::vector<iSession> GetSessions();

    uint32_t FirstBurstLength = kDefaultTransferSize;
    uint32_t MaxBurstLength = kDefaultTransferSize;
    uint32_t MaxRecvDataSegmentLength = kDefaultTransferSize;

private:
    struct ToolRun {
        int status = -1;
        std::wstring output;
        std::wstring errors;
    };

    // Reads the three transfer sizes from the settings store.
    void LoadATTOTransferSizes();
    // Whether the runtime is there; its absence is traced once.
    bool JavaPresent();
    // Whether the runtime and the tool are there.
    bool CanUseTool();
    // The tool's host path: the first place it is found, asked at each run.
    static std::string ToolPath();
    // One run of the tool, under mToolLock.
    ToolRun RunTool(const std::vector<std::string>& arguments);

    // The tool's commands. Addresses are dotted texts; portals are the
    // tool's own "address:port" texts.
    bool isTargetAdded(const std::string& address, const std::string& target);
    int addTargets(const std::string& address, const std::string& target, const std::string& userName,
                   const std::string& secret);
    int addTargetsWithChap(const std::string& address, const std::string& target, const std::string& userName,
                           const std::string& secret);
    int getTargetStatus(const std::string& address, const std::string& target);
    int removeTargets(const std::string& address, const std::string& target);
    TWXErrors loginTargets(const std::string& address, const std::string& target);
    int logoutTargets(const std::string& address, const std::string& target);
    std::string _GetTargetName(const std::string& address);
    // The lines of the all-targets status listing; empty when it failed.
    std::vector<std::wstring> ListAllTargetsStatus();
    // Removes, under mLoginLogoutLock, the target of a status line that ends
    // in "false", when its name and portal may go into a tool line.
    void RemoveListedTarget(const std::vector<std::wstring>& tokens);

    // Appends a session with the next id; answers the id.
    int AddSession(const std::string& target, uint32_t address);

    Collaborators mCollaborators;
    UThread::CriticalSection mNameLock{nullptr};
    std::string mInitiatorName;  // under mNameLock
    UThread::CriticalSection mToolLock{"gXtendsancliCS"};
    UThread::CriticalSection mLoginLogoutLock{"gLoginLogoutCS"};
    UThread::CriticalSection mSessionsLock{"gSessionsCS"};
    std::vector<iSession> mSessions;  // under mSessionsLock
    int mLastSessionID = -1;          // under mSessionsLock
    // 0 undecided, 1 present, 2 absent.
    std::atomic<int> mJavaState{0};
};
