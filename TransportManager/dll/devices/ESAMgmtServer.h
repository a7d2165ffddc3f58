#pragma once
// The management link of a multi-port array: a TCP connection to the array's
// port 5001 on which the service logs in with its client id and which then
// carries the array's SCSI protocol, as the array device's session. The
// discovery worker builds one object per management address it tries and
// logs it in; the array device that it hands the logged-in object to owns it
// from then on. When the link breaks, Reconnect parks the old session and
// logs in again. A parked session is closed but kept until the object dies,
// so a thread that read the session pointer before the reconnect still holds
// a valid object (whose requests find no connection).
//
// The object has no lock of its own: after the discovery worker's login it
// is used only under the array device's command lock (the poll's reconnect,
// the commands). Each session keeps its own exchanges apart.
//
// Also here, without an object: the probes that tell whether an address
// answers on the management ports.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/ESAMgmtHeader.h"
#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"
#include "TransportManager/dll/protocol/netprotocol.h"

class ESASCSISession;

class ESAMgmtServer {
public:
    static constexpr unsigned kReconnectWaitMilliseconds = 100;
    // The host name in the client id when the host's name cannot be read.
    static constexpr const char* kUnknownHostName = "inserthostnamehere";

    struct Collaborators {
        // The login's connect, send and reply limits.
        MgmtLinkLimits login{3, 30, 5000};
        // The limit of each send and receive of the session after the login.
        int sessionSeconds = 30;
        // The wait before each login of a reconnect.
        unsigned reconnectWaitMilliseconds = kReconnectWaitMilliseconds;
        // Seconds since the epoch: the seed of the client id's numbers. None:
        // the system clock.
        std::function<uint64_t()> clock;
    };

    // The address (its port is kept, the login goes to port 5001 whatever it
    // holds) and the array's record, whose name is the serial number; no
    // record, no serial number.
    ESAMgmtServer(const _NetAddress& address, const _NetServerInfoZarn* record);
    ESAMgmtServer(const _NetAddress& address, const _NetServerInfoZarn* record, Collaborators collaborators);
    ESAMgmtServer(const _NetAddress& address, const std::string& serialNumber);
    ESAMgmtServer(const _NetAddress& address, const std::string& serialNumber, Collaborators collaborators);
    // Deletes the current session, then the parked ones.
    ~ESAMgmtServer();
    ESAMgmtServer(const ESAMgmtServer&) = delete;
    ESAMgmtServer& operator=(const ESAMgmtServer&) = delete;

    // One login on a new connection: 0, the new session is current; 1 when
    // connecting, sending or receiving failed; 2 when the reply refused the
    // login or was not a login reply.
    TWXError Login();
    // Parks the current session and logs in again, at most attempts times,
    // each after the reconnect wait: 0 once logged in, else 5.
    TWXError Reconnect(unsigned attempts);
    // Closes the current session; it stays current.
    void CloseAllSessions();

    // The session over the logged-in link; null while logged out.
    ESASCSISession* GetSession() const { return mSession.get(); }
    // The sessions parked by Reconnect, oldest first.
    size_t GetDeadSessionCount() const { return mDeadSessions.size(); }

    // The host name, the process-wide number, "." and this object's number
    // in at least 10 digits; built at the first call, the same afterwards.
    std::string GetClientID();
    std::wstring GetSerialNumber() const;
    std::wstring GetIPAddressStr() const;
    uint32_t GetIPAddress() const { return mAddress; }
    uint16_t GetPort() const { return mPort; }

    // Whether the address's port 5001 accepts a connection within the time:
    // 0 when it does (the connection is closed at once), 5 when not.
    static TWXError CheckConnection(const _NetAddress& address, int timeoutSeconds);
    // The echo probe on the address's port 5003: 0 when the array answers an
    // echo with an echo, else 5. The time-out limits the connect; the send
    // and reply limits are the probe's own.
    static TWXError CheckSCSIConnection(const _NetAddress& address, int timeoutSeconds, int sendSeconds = 3,
                                        int receiveMilliseconds = 5000);

private:
    // Closes the current session and moves it to the dead-session list.
    void ParkSession();

    uint32_t mAddress;
    uint16_t mPort;
    std::unique_ptr<ESASCSISession> mSession;
    std::string mSerialNumber;
    std::vector<std::unique_ptr<ESASCSISession>> mDeadSessions;
    std::string mClientID;
    Collaborators mCollaborators;
};
