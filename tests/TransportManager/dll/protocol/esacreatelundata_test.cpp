// The data block of the create-LUN system operation, in the forms the block
// unit and the array are sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TransportManager/dll/protocol/ESACreateLUNData.h"

namespace {

using ::testing::ElementsAre;

// The block unit's form carries the flags; the array's leaves that byte 0.
TEST(CreateLUNData, TheSizeFlagsAndIDAreLaidOutBigEndian)
{
    const ESACreateLUNData block{0x0000010203040506ULL, 5, 0x0107};
    EXPECT_THAT(block.Bytes(), ElementsAre(0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x05, 0x00, 0x01, 0x07));

    const ESACreateLUNData array{0x8000010000000000ULL, 0, 0xFF23};
    EXPECT_THAT(array.Bytes(), ElementsAre(0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x23));
}

}  // namespace
