/*
 * Supplies the NAS tests with their shared setup. The fixture constructor starts the simulated
 * unit and points the fake LUN at its address, and both session factories read that address back
 * through the LUN. FastTiming is the base that ShortReplyTiming changes. The byte builders write
 * out the exact wire form a test expects the unit to record.
 */
#include "nas_support.h"

#include "shared/StringConversions.h"

namespace nastest {

ESANASSession::Timing FastTiming()
{
    ESANASSession::Timing timing;
    timing.mPeriod = 100;
    timing.mConnectSeconds = 30;
    timing.mReplyLimit = 30000;
    timing.mPingWait = 5000;
    timing.mPingAttempts = 7;
    timing.mEndThreadWait = 30000;
    return timing;
}

ESANASSession::Timing ShortReplyTiming()
{
    ESANASSession::Timing timing = FastTiming();
    // Only the reply limit changes. A test that waits out a silent unit then spends about
    // kShortReplyLimit, not 30000 ms.
    timing.mReplyLimit = kShortReplyLimit;
    return timing;
}

NASFixture::NASFixture() : mLUN(toWideString(kUnitID)), mUnit(kUnitID)
{
    // The unit has to be started before Address() and Port() are read. The LUN then points where
    // the unit is listening.
    EXPECT_TRUE(mUnit.Start(sim::kDefaultNASAddress, 0));
    mLUN.mAddress.mAddress = mUnit.Address();
    mLUN.mAddress.mPort = mUnit.Port();
    // Uses the same id as the LUN, so getESANASDevice finds mDevice for this session. Any other id
    // gets null.
    mServices.mDeviceID = toWideString(kUnitID);
    mServices.mDevice = &mDevice;
}

NASFixture::~NASFixture() { mUnit.Stop(); }

std::unique_ptr<ESANASSession> NASFixture::MakeSession(bool ping) { return MakeSession(ping, FastTiming()); }

std::unique_ptr<ESANASSession> NASFixture::MakeSession(bool ping, const ESANASSession::Timing& timing)
{
    _NetAddress address;
    // Reads the address through the LUN interface, the same call a session makes, so a test can
    // change mLUN.mAddress first.
    mLUN.getCommandAddress(address);
    return std::make_unique<ESANASSession>(&mLUN, address, ping, timing, &mServices);
}

std::unique_ptr<ESANASSession> NASFixture::Connected() { return Connected(FastTiming()); }

std::unique_ptr<ESANASSession> NASFixture::Connected(const ESANASSession::Timing& timing)
{
    auto session = MakeSession(false, timing);
    // EXPECT rather than ASSERT, so a failed login is reported and the session is still returned.
    EXPECT_TRUE(session->ConnectToDevice());
    EXPECT_TRUE(session->isConnected());
    return session;
}

ByteVector HeaderBytes(uint8_t type, uint8_t status, uint32_t length)
{
    // The length is big-endian in bytes 12 to 15. For example, 201 gives 00 00 00 C9.
    return ByteVector{'T',  'W',    'X',  'N', 'E', 'T', 'T', 'M', type, 0x01, status, 0x00,
                      static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

ByteVector ESABody(uint8_t code, const std::string& id)
{
    ByteVector body(201, 0);
    body[0] = code;
    // At most 199 id bytes are copied into positions 1 to 199, so byte 200 always stays NUL.
    for (size_t i = 0; i < id.size() && i < 199; ++i)
        body[1 + i] = static_cast<uint8_t>(id[i]);
    return body;
}

ByteVector Concat(std::initializer_list<ByteVector> parts)
{
    ByteVector all;
    for (const ByteVector& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace nastest
