/*
 * Checks the LUN base class through a fake LUN. It covers how the common id is cut from a full id
 * and how part of an id is matched in any case. It also checks that the device path, registry key
 * and device link given at construction are kept. The last test logs out through the context's
 * initiator, whose answer sets the result code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "device_support.h"

namespace {

using devicetest::FakeLUN;
using devicetest::LUNLog;
using devicetest::RecordingInitiator;

// Each case traces the cut. In "dx1_a&b_001" the last "&" follows "dx1_a", so that prefix is kept
// even though an "_" comes later. An id with neither separator comes back whole.
TEST(ESALUNTest, CommonIdCutsAtTheLastAmpersandElseAtTheLastUnderscore)
{
    struct Case {
        const wchar_t* id;
        const wchar_t* common;
    };
    const Case cases[] = {
        {L"a&b&c", L"a&b"},
        {L"abc_001", L"abc"},
        {L"&x", L""},
        {L"abc", L"abc"},
        {L"", L""},
        {L"dx1_a&b_001", L"dx1_a"},   // an "&" wins over a later "_"
        {L"usb_dx1_001", L"usb_dx1"},
        {L"_", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ESALUN::getESAIDCommon(c.id), c.common) << std::wstring(c.id);

    LUNLog log;
    FakeLUN lun(L"dx0000000200001_002", &log);
    EXPECT_EQ(lun.getESAIDCommon(), L"dx0000000200001");
}

TEST(ESALUNTest, MatchesPartOfItsIdInAnyCase)
{
    LUNLog log;
    FakeLUN lun(L"dx0000000200001_002", &log);
    EXPECT_TRUE(lun.matchesThisEsa(L"DX0000000200001"));
    EXPECT_TRUE(lun.matchesThisEsa(L"00001_002"));
    EXPECT_TRUE(lun.matchesThisEsa(L"dx0000000200001_002"));
    EXPECT_FALSE(lun.matchesThisEsa(L"dx0000000200002"));
    // A pattern longer than the id cannot be part of it, so one extra trailing digit fails the
    // match.
    EXPECT_FALSE(lun.matchesThisEsa(L"dx0000000200001_0021"));
}

TEST(ESALUNTest, KeepsItsPathAndKeyAndDeviceLink)
{
    LUNLog log;
    FakeLUN lun(L"id_001", &log, L"IOService:/a/b/id/disk4", L"/iscsi/path");
    EXPECT_EQ(lun.getDevicePath(), L"/iscsi/path");
    EXPECT_EQ(lun.getRegistryKey(), L"IOService:/a/b/id/disk4");
    EXPECT_EQ(lun.getDevice(), nullptr);
    EXPECT_EQ(lun.getHostUsedCapacity(), 0u);
}

TEST(ESALUNTest, LogsOutThroughTheInitiatorWithItsDevicePath)
{
    LUNLog log;
    FakeLUN lun(L"id_001", &log, L"key", L"/dev/path\u00e9");
    DeviceContext context;
    lun.SetContext(&context);
    {
        RecordingInitiator initiator{context};
        // The initiator is built on the same context the LUN was given. Its default answer yields
        // code 0, and clearing mAnswer yields 1.
        EXPECT_EQ(lun.iSCSILogout(L"iqn.2001-01.com.example:unit.lun1", true).GetCode(), 0u);
        initiator.mAnswer = false;
        EXPECT_EQ(lun.iSCSILogout(L"iqn.x", false).GetCode(), 1u);
        ASSERT_EQ(initiator.mLogouts.size(), 2u);
        // The wide path is passed on as UTF-8, so U+00E9 arrives as the two bytes C3 A9.
        EXPECT_EQ(initiator.mLogouts[0].devicePath, "/dev/path\xc3\xa9");
        EXPECT_EQ(initiator.mLogouts[0].target, "iqn.2001-01.com.example:unit.lun1");
        EXPECT_TRUE(initiator.mLogouts[0].flag);
        EXPECT_FALSE(initiator.mLogouts[1].flag);
    }
    // No initiator control: nothing can log out.
    EXPECT_EQ(lun.iSCSILogout(L"iqn.x", true).GetCode(), 1u);
}

}  // namespace
