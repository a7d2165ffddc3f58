#pragma once
// A NAS session against a simulated NAS unit on its own loopback address,
// with the transport-manager services, the NAS device and the LUN faked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TransportManager/dll/protocol/ESANASSession.h"
#include "TransportManager/dll/protocol/NASLinkPeers.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "sim/SimNASUnit.h"

namespace nastest {

using ByteVector = std::vector<uint8_t>;

// A 15-character serial: the key of a type-1 challenge takes "123456789".
inline const std::string kUnitID = "DX0123456789ABC";

class FakeNASDevice : public ESANASDeviceInterface {
public:
    bool disconnect() override
    {
        ++mDisconnects;
        return true;
    }
    bool isConnected() override { return mConnected.load(); }
    std::string getCachedESAUpdateXML() override
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mXML;
    }
    bool IsDisabledOrStopped() override { return mDisabled.load(); }

    void SetXML(const std::string& xml)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mXML = xml;
    }

    std::atomic<int> mDisconnects{0};
    std::atomic<bool> mConnected{true};
    std::atomic<bool> mDisabled{false};

private:
    std::mutex mLock;
    std::string mXML;
};

class FakeNASLUN : public ESANASLUNInterface {
public:
    explicit FakeNASLUN(std::wstring id) : mID(std::move(id)) {}
    std::wstring getLUNID() const override { return mID; }
    void getCommandAddress(_NetAddress& address) const override { address = mAddress; }
    bool getPingSupport() const override { return mPing; }

    std::wstring mID;
    _NetAddress mAddress;
    bool mPing = false;
};

// Answers the one NAS device under its id and keeps every device-specific
// event it is handed.
class FakeServices : public ESATransportManagerServices {
public:

    void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.emplace_back(esaID, xml);
    }
    ESANASDeviceInterface* getESANASDevice(const std::wstring& esaID) override
    {
        return esaID == mDeviceID ? mDevice : nullptr;
    }

    std::vector<std::pair<std::wstring, std::wstring>> Events()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }

    std::wstring mDeviceID;
    ESANASDeviceInterface* mDevice = nullptr;

private:
    std::mutex mLock;
    std::vector<std::pair<std::wstring, std::wstring>> mEvents;
};

// A heartbeat or ping every 100 ms, and limits no passing test waits out:
// generous, for a unit on a busy machine may answer late, and a passing test
// waits only as long as the unit takes.
ESANASSession::Timing FastTiming();
// The same with a reply limit of kShortReplyLimit, for a test that waits it
// out.
inline constexpr unsigned kShortReplyLimit = 1000;
ESANASSession::Timing ShortReplyTiming();
// The most that a step which waits for nothing, or for one short limit and
// nothing more, takes on a busy machine: well short of the limits of
// FastTiming, which a faulty session would wait out instead.
inline constexpr std::chrono::milliseconds kPrompt{4000};

class NASFixture : public ::testing::Test {
protected:
    NASFixture();
    ~NASFixture() override;

    // A session for the unit (not opened), which asks mServices.
    std::unique_ptr<ESANASSession> MakeSession(bool ping = false);
    std::unique_ptr<ESANASSession> MakeSession(bool ping, const ESANASSession::Timing& timing);
    // A session that has logged in (without its heartbeat thread).
    std::unique_ptr<ESANASSession> Connected();
    std::unique_ptr<ESANASSession> Connected(const ESANASSession::Timing& timing);

    FakeServices mServices;
    FakeNASDevice mDevice;
    FakeNASLUN mLUN;
    sim::SimNASUnit mUnit;
};

// The 16 header bytes of a message, written out: tag, type, version 1,
// status, 0, length.
ByteVector HeaderBytes(uint8_t type, uint8_t status, uint32_t length);
// The 201-byte ESA command body: code, the id NUL-padded.
ByteVector ESABody(uint8_t code, const std::string& id);
ByteVector Concat(std::initializer_list<ByteVector> parts);

}  // namespace nastest
