/*
 * Opens one of three transports over a simulated unit and sends requests through it. The
 * constructor picks the session type from the transport; for the management link it first starts
 * the unit's server and connects the session to it. Every page, operation, serial and identify
 * helper builds a request and goes through Execute, which hands back data-in bytes only on
 * success. Destruction ends the session before the server.
 */
#include "sim_support.h"

#include <gtest/gtest.h>

#include "TransportManager/dll/protocol/atascsi.h"
#include "TransportManager/dll/protocol/iocscsi.h"
#include "TransportManager/dll/protocol/netscsi.h"

namespace simtest {

namespace {

// The mode page that ReadPage and WritePage address; the subpage picks the part of it.
constexpr uint8_t kVendorPage = 0x3A;
// The transport's limit on each send and receive, in seconds: no test waits
// it out, and a unit on a busy machine may answer late.
constexpr int kLinkSeconds = 30;

}  // namespace

Link::Link(sim::SimulatedUnit& unit, sim::Transport transport) : mKind(transport)
{
    switch (transport) {
    case sim::Transport::kPassThrough:
        mSession = std::make_unique<IOCSCSISession>(L"/dev/sg7", unit.MakePassThrough());
        break;
    case sim::Transport::kAta:
        mSession = std::make_unique<ATASCSISession>(L"/dev/esata0", unit.MakeAtaChannel());
        break;
    // When the server does not start, the test records a failure and no session is made.
    case sim::Transport::kManagementLink:
        mServer = unit.StartManagementLink(sim::kDefaultLinkAddress, 0);
        EXPECT_TRUE(mServer);
        if (mServer)
            mSession = std::make_unique<NETSCSISession>(mServer->Connect(), kLinkSeconds);
        break;
    }
}

Link::~Link()
{
    // The transport first, so that the server sees its link close.
    mSession.reset();
    mServer.reset();
}

// Reply is cleared on every call, so a failed or data-out request leaves it empty; on success it
// holds the request's whole data buffer, as long as getDataBufferSize says.
TWXError Link::Execute(SCSIRequest& request, ByteVector* reply)
{
    TWXError result = mSession->execute(request);
    if (reply) {
        reply->clear();
        if (result.IsSuccess() && request.getTransferType() == SCSIRequest::kDataIn)
            reply->assign(request.getDataBuffer(), request.getDataBuffer() + request.getDataBufferSize());
    }
    return result;
}

TWXError Link::ReadPage(uint8_t subpage, uint16_t allocation, ByteVector& page)
{
    ModeSenseSCSIRequest request(false, true, 0, kVendorPage, subpage, allocation, 0);
    return Execute(request, &page);
}

// The length is the page's size cut to 16 bits, so a page must stay within 65535 bytes.
TWXError Link::WritePage(uint8_t subpage, const ByteVector& page)
{
    ModeSelectSCSIRequest request(false, true, kVendorPage, subpage, static_cast<uint16_t>(page.size()), page.data(),
                                  0);
    return Execute(request);
}

TWXError Link::Operation(SCSIRequest::REQUEST_TYPE direction, uint8_t operation, uint8_t id, bool first, bool last,
                         uint16_t length, const ByteVector& data, ByteVector* reply, uint8_t extra, bool abort)
{
    // An empty data vector goes out as a null buffer rather than the vector's own pointer.
    ESASystemOperationRequest request(direction, operation, id, abort, first, last, length,
                                      data.empty() ? nullptr : data.data(), extra, 0);
    return Execute(request, reply);
}

TWXError Link::Plain(uint8_t operation, uint8_t id)
{
    return Operation(SCSIRequest::kDataOut, operation, id, true, true, 1, ByteVector{0});
}

TWXError Link::Serial(ByteVector& page)
{
    // On the ATA transport the serial comes from the identify data instead of an INQUIRY.
    if (mKind == sim::Transport::kAta)
        return Identify(page);
    VPDInquirySCSIRequest request(0x80, 28, 0);
    return Execute(request, &page);
}

TWXError Link::Identify(ByteVector& data)
{
    // The request writes into this local buffer, and Execute copies it into data before the buffer
    // goes out of scope.
    ByteVector buffer(512, 0);
    ESAATAIdentifyWithInquiry request(buffer.data(), static_cast<uint16_t>(buffer.size()));
    return Execute(request, &data);
}

}  // namespace simtest
