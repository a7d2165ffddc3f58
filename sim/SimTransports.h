#pragma once
// The host-side channels of a simulated unit: a SCSI pass-through and an ATA
// sector channel that carry each command straight into the unit's engine,
// and the loopback server of the management link.
#include <cstdint>
#include <memory>

#include "platform/AtaSectorChannel.h"
#include "platform/ScsiPassThrough.h"
#include "shared/netsocket.h"
#include "sim/SimLoopbackServer.h"
#include "sim/SimulatedUnit.h"

namespace sim {

class UnitEngine;

// What both host-side channels hold of the unit: its engine and the handle
// the channel was given, good until the channel closes or the link drops
// (the engine's link generation moves on).
class SimChannel {
protected:
    explicit SimChannel(std::shared_ptr<UnitEngine> engine);

    // The handle, or -1 once the channel closed or the link dropped.
    int LinkHandle() const;
    void CloseLink() { mClosed = true; }

    std::shared_ptr<UnitEngine> mEngine;

private:
    int mHandle;
    unsigned mGeneration;
    bool mClosed = false;
};

class SimScsiPassThrough : public platform::ScsiPassThrough, private SimChannel {
public:
    // The result of a command that the unit refused: the pass-through's
    // failed-command mark with the CHECK CONDITION status.
    static constexpr int kCheckConditionResult = platform::SgScsiPassThrough::kCommandFailed | 0x02;
    // The result when the link dropped under the command.
    static constexpr int kLinkDownResult = 19;  // ENODEV

    explicit SimScsiPassThrough(std::shared_ptr<UnitEngine> engine);

    int Handle() const override;
    int Open() override;
    int Execute(platform::ScsiCommand& command) override;
    int Close() override;

    int OpenCalls() const { return mOpenCalls; }

private:
    int mOpenCalls = 0;
};

// Unpacks the framed sectors of the eSATA transport: the write area holds a
// 20-byte header (magic FA CE CA FE, 1, direction, buffer size, CDB length),
// the CDB and, unless data-in, the data; a data-in reply goes into the read
// area behind a 12-byte header (magic BE EF FE ED, status, data length).
class SimAtaSectorChannel : public platform::AtaSectorChannel, private SimChannel {
public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kRequestHeaderSize = 20;
    static constexpr uint32_t kReplyHeaderSize = 12;
    // The driver status of a command that the unit refused.
    static constexpr uint32_t kCheckConditionStatus = 2;
    static constexpr int kLinkDownResult = 19;  // ENODEV

    explicit SimAtaSectorChannel(std::shared_ptr<UnitEngine> engine);

    int Handle() const override;
    int Open() override;
    int WriteThenRead(const platform::AtaSectorTransfer& transfer, platform::AtaSectorStatus& status,
                      size_t& statusSize) override;
    int Write(const platform::AtaSectorTransfer& transfer, platform::AtaSectorStatus& status,
              size_t& statusSize) override;
    int Close() override;

private:
    int Carry(bool withRead, const platform::AtaSectorTransfer& transfer, platform::AtaSectorStatus& status,
              size_t& statusSize);
};

// The unit's end of the management link: listens on a loopback address,
// serves every connection on a thread of its own, runs the login step when
// there is one, then reads each 47-byte "ZARNMGMT" request header with its
// data-out bytes and answers with a reply header, sense bytes and data-in
// bytes.
class ManagementLinkServer {
public:
    static constexpr uint32_t kHeaderSize = 47;
    // A request announcing more data-out than this is not one of ours.
    static constexpr uint32_t kMaxDataOut = 16u * 1024 * 1024;

    explicit ManagementLinkServer(std::shared_ptr<UnitEngine> engine, ManagementLogin login = nullptr);
    ~ManagementLinkServer();
    ManagementLinkServer(const ManagementLinkServer&) = delete;
    ManagementLinkServer& operator=(const ManagementLinkServer&) = delete;

    bool Start(uint32_t address, uint16_t port);
    // Closes the listener and every connection, and ends their threads.
    void Stop();

    uint32_t Address() const { return mServer.Address(); }
    uint16_t Port() const { return mServer.Port(); }
    // A socket connected to the server, for the management-link transport.
    std::unique_ptr<NetSocket> Connect(int seconds = 1) const;
    // Closes every open connection; the server goes on accepting.
    void DropConnections() { mServer.DropConnections(); }
    unsigned ConnectionsAccepted() const { return mServer.ConnectionsAccepted(); }

private:
    // Serves one connection until it closes; false when the link dropped.
    void Serve(NetSocket& socket, unsigned index);
    bool ServeOne(NetSocket& socket);

    std::shared_ptr<UnitEngine> mEngine;
    ManagementLogin mLogin;
    LoopbackServer mServer;
    int mDropHandler = 0;
};

}  // namespace sim
