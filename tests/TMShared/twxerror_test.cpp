/*
 * Checks TWXError, a code paired with a component. Every constructor except the component one
 * takes the default component that is current when it runs. The packed 64-bit form carries the
 * component above the low 32 bits of code, and Description maps the codes of one component to
 * alert-string keys. The fixture resets the default component before and after each test, because
 * it is shared static state that would otherwise leak from one test into the next.
 */
#include <gtest/gtest.h>

#include "TMShared/TWXError.h"

namespace {

class DefaultComponent : public ::testing::Test {
protected:
    void SetUp() override { TWXError::SetDefaultComponent(kTWXComponentNone); }
    void TearDown() override { TWXError::SetDefaultComponent(kTWXComponentNone); }
};

TEST_F(DefaultComponent, ConstructorsTakeTheComponentCurrentAtConstruction)
{
    TWXError before(false);
    TWXError::SetDefaultComponent(kTWXComponentTransportManager);
    // A bool maps false to code 1 and true to code 0, so a success flag becomes code 0.
    // Constructing with kTWXComponentNone yields component 0 even though the default is 2 at this
    // point.
    TWXError fromFalse(false), fromTrue(true), none, fromEnum(kTWXTimeout), fromUnsigned(12u), fromInt(7);
    TWXError fromComponent(kTWXComponentNone);

    EXPECT_EQ(before.GetComponent(), 0);
    EXPECT_EQ(before.GetCode(), 1u);
    EXPECT_EQ(fromFalse.GetCode(), 1u);
    EXPECT_EQ(fromTrue.GetCode(), 0u);
    EXPECT_EQ(none.GetCode(), 0u);
    for (const TWXError& e : {fromFalse, fromTrue, none, fromEnum, fromUnsigned, fromInt})
        EXPECT_EQ(e.GetComponent(), 2);
    EXPECT_EQ(fromEnum.GetCode(), 15u);
    EXPECT_EQ(fromUnsigned.GetCode(), 12u);
    EXPECT_EQ(fromInt.GetCode(), 7u);
    EXPECT_EQ(fromComponent.GetComponent(), 0);
    EXPECT_EQ(fromComponent.GetCode(), 0u);
}

TEST_F(DefaultComponent, PackedFormRoundTripsAndIgnoresHighBits)
{
    TWXError::SetDefaultComponent(kTWXComponentTransportManager);
    TWXError e(12u);
    // Worked number: 8589934604 is 2 << 32 plus 12, that is, component 2 in the upper half and
    // code 12 in the lower.
    EXPECT_EQ(e.Packed(), 8589934604ull);

    TWXError unpacked(8589934604ull);
    EXPECT_EQ(unpacked.GetCode(), 12u);
    EXPECT_EQ(unpacked.GetComponent(), 2);

    // The bits set from position 40 up are dropped on construction, so packing again gives the
    // plain value.
    TWXError high((0xABCDull << 40) | 8589934604ull);
    EXPECT_EQ(high.GetCode(), 12u);
    EXPECT_EQ(high.GetComponent(), 2);
    EXPECT_EQ(high.Packed(), 8589934604ull);

    uint64_t asUint64 = 8589934604ull;
    EXPECT_EQ(TWXError(asUint64), unpacked);
}

TEST_F(DefaultComponent, DescriptionTable)
{
    const char* const keys[] = {
        "kAlertString_Success", "kAlertString_Failed", "kAlertString_InvalidArgument",
        "kAlertString_NotImplemented", "kAlertString_NotSupported", "kAlertString_NoConnection",
        "kAlertString_InvalidUserNameOrPassword", "kAlertString_InvalidPointer", "kAlertString_ItemNotFound",
        "kAlertString_BadXML", "kAlertString_MountFailed", "kAlertString_UnmountFailed",
        "kAlertString_DeviceNotAvailable", "kAlertString_BufferTooSmall", "kAlertString_MovraInUse",
        "kAlertString_Timeout", "kAlertString_BusyVolume", "kAlertString_NetworkNameExists",
        "kAlertString_InvalidMovraNetworkName", "kAlertString_VolumeIsNotEmpty",
        "kAlertString_NoTargetPortalFound", "kAlertString_ShareName_TooLong", "kAlertString_MovraName_TooLong",
        "kAlertString_NoSCSIPort_Available", "kAlertString_NotEnabled", "kAlertString_LogoutUnMountFailed",
        "kAlertString_ShareDisconnectFailed", "kAlertString_VolumeNotFound",
        "kAlertString_UnsafeDeviceShutdownOrRestart", "kAlertString_DeviceNoConnection",
    };
    // Only component 2 has descriptions here. Codes 0 to 29 index the keys table in order, code 30
    // and the largest code both give the unknown-error key, and the same codes under component 0
    // give an empty string.
    for (unsigned code = 0; code < 30; ++code) {
        TWXError e((2ull << 32) | code);
        EXPECT_EQ(e.Description(), keys[code]) << code;
        EXPECT_EQ(TWXError(static_cast<unsigned long long>(code)).Description(), "") << "component 0";
    }
    EXPECT_EQ(TWXError((2ull << 32) | 30).Description(), "kAlertString_UnknownError");
    EXPECT_EQ(TWXError((2ull << 32) | 0xFFFFFFFFull).Description(), "kAlertString_UnknownError");
}

}  // namespace
