// SG_IO pass-through, with the ioctl taken over by the test (no machine here
// has a SCSI generic node).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/ScsiPassThrough.h"

namespace {

using platform::ScsiCommand;
using platform::ScsiDataDirection;
using platform::SgScsiPassThrough;

// One intercepted ioctl: its request code and, for SG_IO, copies of the header and of the command
// bytes, taken before the answer runs and can change the header.
struct SeenCall {
    unsigned long request = 0;
    sg_io_hdr_t header{};
    std::vector<uint8_t> cdb;
};

// A pass-through on a real descriptor (so that closing works) whose ioctl
// records the call and lets the test fill in the answer.
struct Rig {
    // Filled in the order the calls arrive; a version query made to fail returns before it is
    // recorded, so it leaves no entry here.
    std::vector<SeenCall> calls;
    // Works on the very header the pass-through handed to the ioctl, so whatever it writes there
    // is what Execute reads back as the device's reply; the default reports a clean completion.
    std::function<int(sg_io_hdr_t&)> answer = [](sg_io_hdr_t&) { return 0; };
    // What the version query reports; a negative value makes that query fail with ENOTTY instead
    // of answering.
    int version = 30536;
    std::unique_ptr<SgScsiPassThrough> passThrough;

    Rig()
    {
        // /dev/null gives a real descriptor that Close can close; every ioctl goes to the lambda
        // below, so none ever reaches this descriptor.
        int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        passThrough = std::make_unique<SgScsiPassThrough>(
            descriptor, [this](int, unsigned long request, void* argument) {
                SeenCall call;
                call.request = request;
                if (request == SG_GET_VERSION_NUM) {
                    if (version < 0) {
                        errno = ENOTTY;
                        return -1;
                    }
                    *static_cast<int*>(argument) = version;
                    calls.push_back(call);
                    return 0;
                }
                auto* header = static_cast<sg_io_hdr_t*>(argument);
                call.header = *header;
                // cmdp points at the caller's command bytes, which may be gone once Execute
                // returns, so they are copied now.
                call.cdb.assign(header->cmdp, header->cmdp + header->cmd_len);
                calls.push_back(call);
                return answer(*header);
            });
    }
};

TEST(SgScsiPassThrough, CommandsBecomeSgIoHeaders)
{
    Rig rig;
    const uint8_t senseCDB[10] = {0x5A, 0x08, 0x3A, 0x06, 0, 0, 0, 0, 0x16, 0};
    uint8_t buffer[22] = {};
    rig.answer = [](sg_io_hdr_t& header) {
        static_cast<uint8_t*>(header.dxferp)[0] = 0x7A;
        // The transferred count is the buffer length less the residue: 22 - 16 = 6, as checked
        // below.
        header.resid = 16;  // 6 of the 22 bytes came
        return 0;
    };
    ScsiCommand in{senseCDB, 10, ScsiDataDirection::kIn, buffer, sizeof buffer, 0};
    EXPECT_EQ(rig.passThrough->Execute(in), 0);
    ASSERT_EQ(rig.calls.size(), 1u);
    const sg_io_hdr_t& seen = rig.calls[0].header;
    EXPECT_EQ(rig.calls[0].request, static_cast<unsigned long>(SG_IO));
    EXPECT_EQ(seen.interface_id, 'S');
    EXPECT_EQ(seen.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(rig.calls[0].cdb, std::vector<uint8_t>(senseCDB, senseCDB + 10));
    // The header carries the caller's own buffer, which is why the byte the answer wrote shows up
    // in it afterwards.
    EXPECT_EQ(seen.dxferp, buffer);
    EXPECT_EQ(seen.dxfer_len, 22u);
    // The sense buffer is the pass-through's own, offered to the driver with a 32-byte limit.
    EXPECT_NE(seen.sbp, nullptr);
    EXPECT_EQ(seen.mx_sb_len, 32);
    EXPECT_EQ(seen.timeout, SgScsiPassThrough::kDefaultTimeoutMilliseconds);
    EXPECT_EQ(in.transferred, 6u);
    EXPECT_EQ(buffer[0], 0x7A);

    const uint8_t selectCDB[10] = {0x55, 0x10, 0x3A, 0x05, 0, 0, 0, 0, 0x04, 0};
    uint8_t page[4] = {1, 2, 3, 4};
    rig.answer = [](sg_io_hdr_t&) { return 0; };
    ScsiCommand out{selectCDB, 10, ScsiDataDirection::kOut, page, sizeof page, 0};
    EXPECT_EQ(rig.passThrough->Execute(out), 0);
    EXPECT_EQ(rig.calls.back().header.dxfer_direction, SG_DXFER_TO_DEV);
    // No residue is set here, so the whole 4-byte page counts as sent.
    EXPECT_EQ(out.transferred, 4u);

    // No data phase: nothing to move, whatever buffer there is.
    const uint8_t restartCDB[10] = {0xEA, 0x10, 0x00, 0x03, 0x01, 0x00, 0x21, 0, 0, 0};
    // Even with a buffer given, kNone must reach the driver as a null pointer and zero length.
    ScsiCommand none{restartCDB, 10, ScsiDataDirection::kNone, page, sizeof page, 0};
    EXPECT_EQ(rig.passThrough->Execute(none), 0);
    EXPECT_EQ(rig.calls.back().header.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(rig.calls.back().header.dxferp, nullptr);
    EXPECT_EQ(rig.calls.back().header.dxfer_len, 0u);
    EXPECT_EQ(none.transferred, 0u);
}

TEST(SgScsiPassThrough, AnyNoiseIsAFailure)
{
    // Each case sets one field of the reply, or fails the ioctl; all but the first must make
    // Execute report failure.
    struct Case {
        const char* name;
        std::function<int(sg_io_hdr_t&)> answer;
        bool fails;
    } cases[] = {
        {"clean", [](sg_io_hdr_t&) { return 0; }, false},
        {"info not OK", [](sg_io_hdr_t& h) { h.info = SG_INFO_CHECK; return 0; }, true},
        {"check condition", [](sg_io_hdr_t& h) { h.status = 0x02; h.masked_status = 0x01; return 0; }, true},
        {"host status", [](sg_io_hdr_t& h) { h.host_status = 0x01; return 0; }, true},
        {"driver status", [](sg_io_hdr_t& h) { h.driver_status = 0x08; return 0; }, true},
        {"the ioctl fails", [](sg_io_hdr_t&) { errno = EIO; return -1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.answer = c.answer;
        const uint8_t cdb[6] = {0x12, 0, 0, 0, 0xC0, 0};
        uint8_t buffer[36] = {};
        ScsiCommand command{cdb, 6, ScsiDataDirection::kIn, buffer, sizeof buffer, 0};
        int result = rig.passThrough->Execute(command);
        EXPECT_EQ(result != 0, c.fails);
        if (c.fails) {
            // A failed command reports nothing moved, whatever the header said.
            EXPECT_EQ(command.transferred, 0u);
        }
    }
    Rig rig;
    rig.answer = [](sg_io_hdr_t&) { errno = EIO; return -1; };
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0xC0, 0};
    ScsiCommand command{cdb, 6, ScsiDataDirection::kNone, nullptr, 0, 0};
    // When the ioctl itself fails, Execute returns its errno, not just some nonzero value.
    EXPECT_EQ(rig.passThrough->Execute(command), EIO);
}

TEST(SgScsiPassThrough, OpenCloseAndHandle)
{
    Rig rig;
    EXPECT_GE(rig.passThrough->Handle(), 0);
    EXPECT_EQ(rig.passThrough->Open(), 0);
    rig.version = 20000;
    // A version below what Open accepts is refused with a nonzero result.
    EXPECT_NE(rig.passThrough->Open(), 0);
    rig.version = -1;  // not a SCSI generic node
    // A failed version query passes its errno straight back.
    EXPECT_EQ(rig.passThrough->Open(), ENOTTY);

    EXPECT_EQ(rig.passThrough->Close(), 0);
    // Close marks the handle -1, which later calls check.
    EXPECT_EQ(rig.passThrough->Handle(), -1);
    const size_t calls = rig.calls.size();
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0xC0, 0};
    ScsiCommand command{cdb, 6, ScsiDataDirection::kNone, nullptr, 0, 0};
    EXPECT_EQ(rig.passThrough->Execute(command), EBADF);
    // The closed pass-through answers EBADF without making any ioctl: the record did not grow.
    EXPECT_EQ(rig.calls.size(), calls);
    // A second Close is harmless and still returns 0.
    EXPECT_EQ(rig.passThrough->Close(), 0);

    // A node that is not there (under the test's own root).
    EXPECT_EQ(platform::OpenScsiPassThrough("/dev/sg99"), nullptr);
}

}  // namespace
