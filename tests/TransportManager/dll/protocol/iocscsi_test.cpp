// The pass-through transport: which commands may reach a unit, and how a
// request is handed to the pass-through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "TransportManager/dll/protocol/iocscsi.h"
#include "platform/FakeScsiTransports.h"
#include "tests/common/TraceCapture.h"

namespace {

using platform::FakeScsiPassThrough;
using platform::ScsiDataDirection;

// One pass-through session over a fake. The session owns the fake, and `fake` is a borrowed
// pointer that stays valid only while `session` holds it.
struct Transport {
    FakeScsiPassThrough* fake;
    std::unique_ptr<IOCSCSISession> session;

    Transport()
    {
        auto passThrough = std::make_unique<FakeScsiPassThrough>();
        // The raw pointer has to be taken before the move; after it, passThrough is empty.
        fake = passThrough.get();
        session = std::make_unique<IOCSCSISession>(L"/dev/sg3", std::move(passThrough));
    }
};

// A request with any CDB, as a caller of sendCDB could build one.
class RawRequest : public SCSIRequest {
public:
    RawRequest(std::vector<uint8_t> bytes, REQUEST_TYPE direction, uint16_t length) : SCSIRequest(0)
    {
        // Zero-filled first, so any CDB bytes past those given are 0. bytes must not hold more
        // than kCDBSize entries.
        uint8_t cdb[kCDBSize] = {};
        std::copy(bytes.begin(), bytes.end(), cdb);
        constructSCSIRequest(cdb, static_cast<int>(bytes.size()), direction, length, nullptr);
    }
};

// One row of the allow table. code is the expected error code (0 for success, 1 for a refusal).
// reachesUnit and direction describe the one command the fake should record.
struct AllowCase {
    const char* name;
    std::function<std::unique_ptr<SCSIRequest>()> build;
    uint32_t code;
    bool reachesUnit;
    ScsiDataDirection direction;
    const char* trace;  // the refusal's trace, if any
};

TEST(IOCSCSISession, OnlyTheDeviceProtocolReachesTheUnit)
{
    // Shared by the data-out cases through their [&] captures; it outlives every call to build
    // made in the loop below.
    const uint8_t page[8] = {};
    const AllowCase cases[] = {
        {"INQUIRY", [] { return std::make_unique<InquirySCSIRequest>(36, 0); }, 0, true, ScsiDataDirection::kIn, nullptr},
        {"MODE SENSE(10)", [] { return std::make_unique<ModeSenseSCSIRequest>(false, true, 0, 0x3A, 6, 22, 0); },
         0, true, ScsiDataDirection::kIn, nullptr},
        {"MODE SELECT(10)",
         [&] { return std::make_unique<ModeSelectSCSIRequest>(true, false, 0x3A, 5, 8, page, 0); }, 0, true,
         ScsiDataDirection::kOut, nullptr},
        {"system operation, data-in",
         [] {
             return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kDataIn, 0x15, 1, false, true, true,
                                                                64, nullptr, 0, 0);
         },
         0, true, ScsiDataDirection::kIn, nullptr},
        {"system operation, data-out",
         [&] {
             return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kDataOut, 0x09, 1, false, true, true,
                                                                8, page, 0, 0);
         },
         0, true, ScsiDataDirection::kOut, nullptr},
        {"system operation, no data",
         [] {
             return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kNoData, 0x17, 1, false, true, true, 0,
                                                                nullptr, 0, 0);
         },
         0, true, ScsiDataDirection::kNone, nullptr},
        {"snapshot operation (EA 11) is refused without a trace",
         [] {
             // Refused with code 1 but, unlike an unknown opcode, it must leave no "Unknown SCSI
             // request ignored" trace. The count check below enforces this.
             return std::make_unique<ESASnapshotOperationRequest>(
                 static_cast<ESASnapshotOperationRequest::OperationId>(1), 0, 0, 0);
         },
         1, false, ScsiDataDirection::kNone, nullptr},
        {"user event logs (EA 12) are refused",
         [] {
             return std::make_unique<ESAUserEventLogsOperationRequest>(SCSIRequest::kDataIn, 0, 64, nullptr, 0);
         },
         1, false, ScsiDataDirection::kNone, nullptr},
        {"READ CAPACITY(10) is refused",
         [] { return std::make_unique<RawRequest>(std::vector<uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                  SCSIRequest::kDataIn, 8); },
         1, false, ScsiDataDirection::kNone, "Unknown SCSI request ignored: 25"},
        {"WRITE(10) is refused",
         [] { return std::make_unique<RawRequest>(std::vector<uint8_t>{0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                                                  SCSIRequest::kDataOut, 512); },
         1, false, ScsiDataDirection::kNone, "Unknown SCSI request ignored: 2A"},
        {"FORMAT UNIT is refused",
         [] { return std::make_unique<RawRequest>(std::vector<uint8_t>{0x04, 0, 0, 0, 0, 0},
                                                  SCSIRequest::kNoData, 0); },
         1, false, ScsiDataDirection::kNone, "Unknown SCSI request ignored:  4"},
    };
    // Each case gets a fresh Transport, so mCommands holds only what this one request sent.
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Transport transport;
        std::unique_ptr<SCSIRequest> request = c.build();
        // Read before execute, because a data-in execute rewrites the buffer size to the count
        // actually moved (see the next test).
        const uint32_t bufferSize = request->getDataBufferSize();
        // Started after the request is built, so only messages from execute are captured.
        TraceCapture trace(UTrace::kTraceSimple);
        TWXError result = transport.session->execute(*request);
        EXPECT_EQ(result.GetCode(), c.code);
        if (c.trace) {
            EXPECT_THAT(trace.Messages(), ::testing::Contains(c.trace));
        }
        // Exactly one refusal trace for an unknown opcode, none otherwise. The opcode is printed
        // in hex, two wide: 0x25 gives "25" and 0x04 gives " 4".
        EXPECT_EQ(trace.Count("Unknown SCSI request ignored"), c.trace ? 1u : 0u);
        // ASSERT so that mCommands[0] below is only read when exactly one command went out.
        ASSERT_EQ(transport.fake->mCommands.size(), c.reachesUnit ? 1u : 0u);
        if (c.reachesUnit) {
            const FakeScsiPassThrough::Command& sent = transport.fake->mCommands[0];
            EXPECT_EQ(sent.cdb, std::vector<uint8_t>(request->getCDB(), request->getCDB() + request->getCDBLength()));
            EXPECT_EQ(sent.direction, c.direction);
            EXPECT_EQ(sent.bufferSize, bufferSize);
        }
    }
}

TEST(IOCSCSISession, DataInRecordsTheTransferredCount)
{
    Transport transport;
    // The fake hands back 6 bytes, fewer than the request asked for.
    transport.fake->mDataIn = {0x7A, 0x06, 0x00, 0x04, 0x01, 0x02};
    ModeSenseSCSIRequest request(false, true, 0, 0x3A, 6, 22, 0);
    EXPECT_TRUE(transport.session->execute(request).IsSuccess());
    // The buffer size now records the 6 bytes received rather than the size allocated.
    EXPECT_EQ(request.getDataBufferSize(), 6u);
    EXPECT_EQ(request.getDataBuffer()[0], 0x7A);
    EXPECT_EQ(request.getDataBuffer()[5], 0x02);

    // A data-out keeps its size; the data went to the unit as it stands.
    const uint8_t page[4] = {1, 2, 3, 4};
    ModeSelectSCSIRequest select(true, false, 0x3A, 5, 4, page, 0);
    EXPECT_TRUE(transport.session->execute(select).IsSuccess());
    EXPECT_EQ(select.getDataBufferSize(), 4u);
    // The last command is the MODE SELECT, and its outgoing bytes reach the fake unchanged.
    EXPECT_EQ(transport.fake->mCommands.back().dataOut, std::vector<uint8_t>({1, 2, 3, 4}));
}

TEST(IOCSCSISession, FailuresAndClosing)
{
    Transport transport;
    // The constructor opens the pass-through once, before any command.
    EXPECT_EQ(transport.fake->mOpenCalls, 1);  // readied when made
    EXPECT_GE(transport.session->getDeviceHandle(), 0);
    EXPECT_EQ(transport.session->getProtocolType(), SCSISession::kSCSIPassThrough);

    TraceCapture trace(UTrace::kTraceSimple);
    // The unit or the driver fails the command.
    transport.fake->mExecuteResult = 0x40000002;
    InquirySCSIRequest inquiry(36, 0);
    TWXError failed = transport.session->execute(inquiry);
    EXPECT_EQ(failed.GetCode(), kTWXFailed);
    EXPECT_EQ(failed.GetComponent(), TWXError::GetDefaultComponent());
    transport.fake->mExecuteResult = 0;

    // Reopening readies the pass-through again; a failure there is only traced.
    transport.fake->mOpenResult = 5;
    // The open fails with 5, yet reopen still counts one more open. The failure shows up only as a
    // trace line.
    transport.session->reopen();
    EXPECT_EQ(transport.fake->mOpenCalls, 2);

    transport.fake->mCloseResult = 9;
    // Close fails with 9. The handle is still dropped to -1, and later commands get
    // kTWXDeviceNotAvailable.
    transport.session->close();
    EXPECT_EQ(transport.fake->mCloseCalls, 1);
    for (const char* line : {"SCSISession::execute - Unknown problems from calling user client: 0x40000002",
                             "kQuellstoneUserClientOpen failed: 5.",
                             "iocscsi::close - ***** IOServiceClose( 0x3 ) with status 0x9",
                             "IOServiceClose returned 0x9"}) {
        EXPECT_THAT(trace.Messages(), ::testing::Contains(line));
    }
    EXPECT_EQ(transport.session->getDeviceHandle(), -1);
    // Once closed, execute refuses before reaching the pass-through.
    EXPECT_EQ(transport.session->execute(inquiry).GetCode(), kTWXDeviceNotAvailable);
    // Closing again, reopening and destroying do nothing more.
    transport.session->close();
    transport.session->reopen();
    transport.session.reset();
}

TEST(IOCSCSISession, NoPassThroughIsNotAvailable)
{
    // A null pass-through is accepted at construction. Such a session has no handle, and every
    // command reports the device as not available.
    IOCSCSISession session(L"/dev/sg9", nullptr);
    InquirySCSIRequest inquiry(36, 0);
    EXPECT_EQ(session.execute(inquiry).GetCode(), kTWXDeviceNotAvailable);
    EXPECT_EQ(session.getDeviceHandle(), -1);
}

TEST(IOCSCSISession, OverSgIo)
{
    // The Linux pass-through under the transport, its ioctl played by the test.
    uint8_t status = 0;
    // Gives SgScsiPassThrough a real descriptor to hold and close. Every ioctl on it goes to the
    // lambda below instead of the kernel.
    int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    auto passThrough = std::make_unique<platform::SgScsiPassThrough>(
        descriptor, [&status](int, unsigned long request, void* argument) {
            // The version query is answered first; any other request is treated as an SG_IO
            // header.
            if (request == SG_GET_VERSION_NUM) {
                *static_cast<int*>(argument) = 30536;
                return 0;
            }
            auto* header = static_cast<sg_io_hdr_t*>(argument);
            header->status = status;
            // Leaves exactly 10 bytes transferred for any length above 10. For example, dxfer_len
            // 64 gives resid 54.
            header->resid = header->dxfer_len > 10 ? static_cast<int>(header->dxfer_len) - 10 : 0;
            return 0;
        });
    IOCSCSISession session(L"/dev/sg0", std::move(passThrough));
    ModeSenseSCSIRequest sense(false, true, 0, 0x3A, 0x01, 64, 0);
    EXPECT_TRUE(session.execute(sense).IsSuccess());
    // The transferred count, 10, replaces the allocated size, as with the fake above.
    EXPECT_EQ(sense.getDataBufferSize(), 10u);

    status = 0x02;  // check condition
    ModeSenseSCSIRequest checked(false, true, 0, 0x3A, 0x01, 64, 0);
    // A nonzero SCSI status in the header fails the command even though the ioctl itself returned
    // 0.
    EXPECT_EQ(session.execute(checked).GetCode(), kTWXFailed);
    session.close();
    EXPECT_EQ(session.getDeviceHandle(), -1);
}

}  // namespace
