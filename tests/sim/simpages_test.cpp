// The pages a simulated unit serves and takes, byte for byte against images
// written by hand from the page tables, through the pass-through transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

#include "sim_support.h"

using simtest::ByteVector;
using simtest::Hex;

namespace {

// A page image written by hand: zeros, with the given bytes at offsets.
class Golden {
public:
    // Every byte starts at zero, so a golden image states only its non-zero bytes.
    explicit Golden(size_t size) : mBytes(size, 0) {}
    // Writes the bytes one after another from offset. at() throws if a byte lands past the image's
    // size, so a wrong offset fails the test loudly instead of growing the image. Returns *this so
    // calls chain.
    Golden& At(size_t offset, std::initializer_list<int> bytes)
    {
        for (int byte : bytes)
            mBytes.at(offset++) = static_cast<uint8_t>(byte);
        return *this;
    }
    // Copies the characters without the terminator, so the byte after the text keeps whatever it
    // held, normally zero.
    Golden& Text(size_t offset, const char* text)
    {
        while (*text)
            mBytes.at(offset++) = static_cast<uint8_t>(*text++);
        return *this;
    }
    // Returns a copy, so one Golden can seed several expected images.
    operator ByteVector() const { return mBytes; }

private:
    ByteVector mBytes;
};

// The credential scrambler with the unit's default values, for pages the
// tests write: seed A7, state = state * 45 + 3B before each byte.
ByteVector Scrambled(const std::string& text, size_t width)
{
    // The text is zero-padded to width, and the padding is scrambled too, so even an empty text
    // yields a field that is not all zeros.
    ByteVector field(width, 0);
    std::copy(text.begin(), text.end(), field.begin());
    uint8_t state = 0xA7;
    for (uint8_t& byte : field) {
        // The state advances before its first use, so the first byte is XORed with (0xA7 * 0x45 +
        // 0x3B) mod 256 = 0x3E, not with the seed. The uint8_t cast keeps every step mod 256.
        state = static_cast<uint8_t>(state * 0x45 + 0x3B);
        byte ^= state;
    }
    return field;
}

// Every field is set to a distinct known value so that each golden page can state its exact bytes.
// For example, the serial appears at offset 8 of the LUN mapping page and the name "Unit A" at
// offset 10 of the system settings page.
sim::UnitModel GoldenModel()
{
    sim::UnitModel m;
    m.mSerial = "DX0000001300042";
    m.mMaxSlots = 4;
    m.mMaxLuns = 8;
    m.mMaxLunSize = 0x1000000000ull;
    m.mDemoMode = 1;
    m.mScaleFactor = 3;
    // The seven capacities read back on subpage 0x02 as 8-byte big-endian fields at offsets 4, 12
    // and so on up to 52; for example, 0x100 gives bytes 00 00 00 00 00 00 01 00.
    m.mCapacity = sim::Capacity{0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700};

    m.mBays.clear();
    sim::Bay full;
    full.mSlotId = 0;
    full.mHasDrive = true;
    full.mStatus = 1;
    full.mDrive.mManufacturer = "WDC";
    full.mDrive.mModel = "WD20EARS";
    full.mDrive.mFirmwareRevision = "80.00A80";
    full.mDrive.mSerial = "WD-1";
    full.mDrive.mTotalCapacity = 0x100000000ull;
    full.mDrive.mManagedCapacity = 0xF0000000ull;
    full.mDrive.mErrorCount = 2;
    full.mDrive.mDiskState = 5;
    full.mDrive.mDiskType = 1;
    full.mDrive.mTemperature = 36;
    full.mDrive.mLifeRemaining = 99;
    sim::Bay empty;
    empty.mSlotId = 1;
    empty.mHasDrive = false;
    empty.mEmptyStatus = 7;
    // One occupied bay (slot 0) and one empty bay (slot 1), so the slot pages show both entry
    // kinds.
    m.mBays = {full, empty};

    m.mLuns.clear();
    sim::Lun lun;
    lun.mNumber = 0;
    lun.mUniqueId = 5;
    lun.mTotalCapacity = 0x200000000ull;
    lun.mUsedCapacity = 0x100000000ull;
    lun.mPartitionScheme = 2;
    lun.mPartitionCount = 1;
    lun.mFormatType = 3;
    lun.mFlags = 0x04;
    lun.mTargetName = "iqn.t:0";
    lun.mName = L"Vol";
    lun.mPartitionFormat = 4;
    lun.mInitiators = {sim::Initiator{"iqn.host:a", 0x0A000005}};
    m.mLuns = {lun};
    m.mNextUniqueLunId = 6;

    m.mClock = 0x50000000;
    // The settings page serves this value as big-endian FF 88 at offsets 8 and 9.
    m.mGmtOffset = -120;
    m.mName = "Unit A";
    m.mFirmware.mMajor = 1;
    m.mFirmware.mMinor = 160;
    m.mFirmware.mBuild = 0x12345;
    m.mFirmware.mUpgradeMajor = 1;
    m.mFirmware.mUpgradeMinor = 2;
    m.mFirmware.mReleaseDate = "2012-05-01";
    m.mFirmware.mArchitecture = "arm";
    m.mFirmware.mProductVersion = "V1";
    m.mFirmware.mFeatures = 0x80200000;
    m.mFirmware.mExtFeatures = 0x40;
    m.mStatus = 0x11;
    m.mRelayoutCount = 2;
    m.mDoubleDegradedCount = 3;
    m.mLatestEventGeneration = 4;

    m.mOptions = sim::Options{85, 5, 95, 0, true, false, 2, 0x1234};
    m.mOptions2.mFeatureStates = 0x0102030405060708ull;
    m.mOptions2.mSpinDownDelay = 30;
    m.mOptions2.mPort1 = sim::IscsiPort{0xC0A80164, 0xFFFFFF00, 0xC0A80101, 9000};
    m.mOptions2.mPort2 = sim::IscsiPort{0x0A000001, 0xFF000000, 0x0A0000FE, 1500};
    m.mNetworkInterfaces.mCount = 2;
    // Interface 0 gets words 1 to 8 and interface 1 gets words 9 to 16. They appear as big-endian
    // 32-bit values at offsets 8 and 88 of the network interfaces page.
    for (uint32_t w = 0; w < 8; ++w) {
        m.mNetworkInterfaces.mInterfaces[0].mWords[w] = w + 1;
        m.mNetworkInterfaces.mInterfaces[1].mWords[w] = w + 9;
    }
    m.mNetworkInterfaces.mInterfaces[0].mName = "eth0";
    m.mSystemInfo = sim::SystemInfo{1000, 40, 7};
    m.mPerformance = sim::Performance{2, 100, 200, 300, 400, 500};
    m.mPowerSupplies.mHealth = {1, 2};
    m.mPowerSupplies.mSerial = {"PS0", "PS1"};
    m.mFan.mForm = 0x2A01;
    m.mFan.mSerial = "FAN";
    m.mFan.mHealth = 3;
    m.mFan.mRPM = {1000, 2000, 3000, 4000};
    m.mFan.mRPMHealth = {true, false, true, false};
    m.mControllerCards.mCount = 2;
    m.mControllerCards.mSerial = {"C0", "C1"};
    m.mControllerCards.mBatterySerial = {"B0", "B1"};
    m.mControllerCards.mHealth = {4, 5};
    m.mControllerCards.mPortSpeed = {1, 2, 3, 4};
    m.mExpanders.mCount = 1;
    m.mExpanders.mSerial = {"E0", ""};
    m.mExpanders.mHealth = {6, 0};
    m.mBatteries.mCount = 2;
    m.mBatteries.mSerial = {"BA", "BB"};
    m.mBatteries.mHealth = {7, 8};
    m.mKernelInterface.mCount = 2;
    m.mKernelInterface.mSecond = 9;
    m.mKernelInterface.mThird = 10;
    m.mKernelInterface.mParameters[0] = sim::KernelParameter{1, 0x11};
    m.mKernelInterface.mParameters[1] = sim::KernelParameter{2, 0x22};
    m.mDiskPacks = {sim::DiskPack{1, 3, 0x20, 0x0102030405060708ull, 9, "Pack", 0x1000}};
    return m;
}

// One read-page expectation. The case name feeds SCOPED_TRACE, and golden is the exact image the
// read must return.
struct PageCase {
    const char* name;
    uint8_t subpage;
    uint16_t allocation;  // the page's maximum + 16, as the session reads it
    ByteVector golden;
};

std::vector<PageCase> PageCases()
{
    // Each golden starts with 0x7A and the subpage byte, and most carry a big-endian length of
    // size minus 4 in bytes 2 and 3; for example, configuration has 00 18 = 24 = 28 - 4. System
    // settings stores its length low byte first (26 00), and protocol version is read with an
    // allocation of 6 with no extra 16.
    return {
        {"configuration", 0x01, 28 + 16,
         Golden(28).At(0, {0x7A, 0x01, 0x00, 0x18, 0x04}).At(6, {0x08, 0, 0, 0, 0x10, 0, 0, 0, 0})
             .At(16, {0, 0, 0, 1, 0, 0, 0, 3})},
        {"slots", 0x03, 864 + 16,
         Golden(149).At(0, {0x7A, 0x03, 0x00, 0x91, 0x02})
             .At(5, {0x00, 0x46, 0x00, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0, 0, 0, 0x01})
             .Text(25, "WDC").Text(57, "WD20EARS")
             .At(77, {0x00, 0x46, 0x01}).At(96, {0x07})},
        {"slots 2", 0x35, 1308 + 16,
         Golden(228).At(0, {0x7A, 0x35, 0x00, 0xE0}).At(8, {0x02, 0x6C})
             .At(12, {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x01, 0x24, 0x63, 0x00})
             .Text(24, "WDC WD20EARS").Text(68, "80.00A80").Text(80, "WD-1")
             .At(104, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0, 0, 0})
             .At(120, {0x01, 0x07})},
        {"LUNs", 0x04, 157 + 16,
         Golden(24).At(0, {0x7A, 0x04, 0x00, 0x14, 0x01, 0x00, 0x11, 0x00})
             .At(8, {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
        // Asked for with subpage 07, answered with subpage byte 04.
        {"LUNs 2", 0x07, 5 + 19 * 16 + 16,
         Golden(24).At(0, {0x7A, 0x04, 0x00, 0x14, 0x01, 0x00, 0x11, 0x00})
             .At(8, {0, 0, 0, 2, 0, 0, 0, 0, 0x02, 0x01, 0x03, 0x00, 0x05, 0x00, 0x06, 0x04})},
        {"system settings", 0x05, 42 + 16,
         Golden(42).At(0, {0x7A, 0x05, 0x26, 0x00, 0x50, 0, 0, 0, 0xFF, 0x88}).Text(10, "Unit A")},
        {"protocol version", 0x06, 6, Golden(6).At(0, {0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B})},
        {"firmware", 0x08, 314 + 16,
         Golden(314).At(0, {0x7A, 0x08, 0x01, 0x36, 0x01, 0xA0, 0x23, 0x45, 0x01, 0x02})
             .Text(10, "2012-05-01").Text(42, "arm").Text(58, "V1")
             .At(186, {0x80, 0x20, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 3})
             .At(202, {0, 0, 0, 0x40, 0x00, 0x01, 0x23, 0x45})},
        // Feature bit 0x80000000 with extended bit 0x40: the 24-byte form.
        {"status", 0x09, 24 + 16,
         Golden(24).At(0, {0x7A, 0x09, 0x00, 0x14, 0, 0, 0, 0x11, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4})},
        {"disk packs", 0x11, 689 + 16,
         Golden(689).At(0, {0x7A, 0x11, 0x02, 0xAD, 0x01, 0x00, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9})
             .Text(20, "Pack").At(52, {0, 0, 0, 0, 0, 0, 0x10, 0})},
        {"LUN mapping", 0x15, 33 + 16,
         Golden(33).At(0, {0x7A, 0x15, 0x00, 0x1D, 0x01, 0x00, 0x00, 0x05}).Text(8, "DX0000001300042")},
        {"options", 0x30, 13 + 16,
         Golden(13).At(0, {0x7A, 0x30, 0x00, 0x09, 0x55, 0x5F, 0x42, 0x00, 0x00, 0x12, 0x34, 0x05, 0x00})},
        {"options 2", 0x31, 512 + 16,
         Golden(512).At(0, {0x7A, 0x31, 0x01, 0xFC, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x1E})
             .At(14, {0xC0, 0xA8, 0x01, 0x64, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x23, 0x28})
             .At(28, {0x0A, 0, 0, 1, 0xFF, 0, 0, 0, 0x0A, 0, 0, 0xFE, 0x05, 0xDC})},
        {"network interfaces", 0x32, 328 + 16,
         Golden(328).At(0, {0x7A, 0x32, 0x01, 0x44, 0, 0, 0, 2})
             .At(8, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8})
             .Text(40, "eth0")
             .At(88, {0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 14, 0, 0, 0, 15, 0, 0,
                      0, 16})},
        {"system information", 0x33, 20 + 16,
         Golden(24).At(0, {0x7A, 0x33, 0x00, 0x14}).At(8, {0, 0, 0x03, 0xE8, 0, 0, 0, 0x28, 0, 0, 0, 7})},
        {"performance", 0x34, 28 + 16,
         Golden(32).At(0, {0x7A, 0x34, 0x00, 0x1C})
             .At(6, {0x00, 0x02, 0, 0, 0, 0x64, 0, 0, 0, 0xC8, 0, 0, 1, 0x2C, 0, 0, 1, 0x90, 0, 0, 1, 0xF4})},
        {"power supplies", 0x36, 45 + 16,
         Golden(45).At(0, {0x7A, 0x36, 0x00, 0x29}).At(9, {0, 1, 0, 2}).Text(13, "PS0").Text(29, "PS1")},
        {"fan", 0x37, 46 + 16,
         Golden(46).At(0, {0x7A, 0x37, 0x00, 0x2A, 0x01, 0x2A}).Text(8, "FAN")
             .At(24, {0, 3, 0, 0, 0x03, 0xE8, 0, 0, 0x07, 0xD0, 0, 0, 0x0B, 0xB8, 0, 0, 0x0F, 0xA0, 1, 0, 1, 0})},
        {"controller cards", 0x38, 85 + 16,
         Golden(85).At(0, {0x7A, 0x38, 0x00, 0x51}).At(8, {0x02}).Text(9, "C0").Text(25, "C1").Text(41, "B0")
             .Text(57, "B1").At(73, {0, 4, 0, 5, 0, 1, 0, 2, 0, 3, 0, 4})},
        {"expanders", 0x39, 45 + 16,
         Golden(45).At(0, {0x7A, 0x39, 0x00, 0x29}).At(8, {0x01}).Text(9, "E0").At(41, {0, 6})},
        {"batteries", 0x3A, 45 + 16,
         Golden(45).At(0, {0x7A, 0x3A, 0x00, 0x29}).At(8, {0x02}).Text(9, "BA").Text(25, "BB").At(41, {0, 7, 0, 8})},
        {"kernel interface", 0x82, 331 + 16,
         Golden(331).At(0, {0x7A, 0x82, 0x01, 0x47, 0x00, 0x00, 0x02, 0x00, 0x09, 0x00, 0x0A})
             .At(11, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x22})},
    };
}

// Each test gets a fresh unit built from GoldenModel, so edits made by one test never reach
// another. mLink is built from mUnit and depends on it being declared first, because members are
// constructed in declaration order.
class SimPages : public ::testing::Test {
protected:
    sim::SimulatedUnit mUnit{GoldenModel()};
    simtest::Link mLink{mUnit, sim::Transport::kPassThrough};
};

TEST_F(SimPages, ServesEveryReadPageAsItsTableSays)
{
    // SCOPED_TRACE names the failing page, and comparing Hex strings shows where the bytes differ.
    for (const PageCase& page : PageCases()) {
        SCOPED_TRACE(page.name);
        ByteVector served;
        ASSERT_TRUE(mLink.ReadPage(page.subpage, page.allocation, served).IsSuccess());
        EXPECT_EQ(Hex(served), Hex(page.golden));
    }
    // Checked after all pages are read: no read may have recorded a protocol error.
    EXPECT_THAT(mUnit.ProtocolErrors(), ::testing::IsEmpty());
}

TEST_F(SimPages, StatusAndCapacityComeInEachSizeForm)
{
    // The full 24-byte status image; each case keeps only its first size bytes.
    const ByteVector status = Golden(24).At(0, {0x7A, 0x09, 0x00, 0x14, 0, 0, 0, 0x11, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,
                                                0, 3, 0, 0, 0, 4});
    struct {
        unsigned form;
        uint32_t features;
        uint32_t extFeatures;
        size_t size;
    } const statusCases[] = {
        {0, 0, 0, 16}, {0, 0x200000, 0, 20}, {0, 0x80000000, 0x40, 24}, {0, 0x80000000, 0, 16}, {20, 0, 0, 20},
    };
    for (const auto& c : statusCases) {
        {
            // The braces end the lock's lifetime, so the unit is not held locked while the page is
            // read.
            auto model = mUnit.Lock();
            model->mStatusForm = c.form;
            model->mFirmware.mFeatures = c.features;
            model->mFirmware.mExtFeatures = c.extFeatures;
        }
        ByteVector served;
        ASSERT_TRUE(mLink.ReadPage(0x09, 40, served).IsSuccess());
        ByteVector expected(status.begin(), status.begin() + c.size);
        // The length byte follows the cut; for example, size 20 gives 0x10.
        expected[3] = static_cast<uint8_t>(c.size - 4);
        EXPECT_EQ(Hex(served), Hex(expected)) << "form " << c.form << " features " << std::hex << c.features;
    }

    // Length 0x3C = 60 = 64 - 4, with the seven capacities at 8-byte steps.
    const ByteVector longForm = Golden(64).At(0, {0x7A, 0x02, 0x00, 0x3C}).At(4, {0, 0, 0, 0, 0, 0, 0x01, 0x00})
                                    .At(12, {0, 0, 0, 0, 0, 0, 0x02, 0x00}).At(20, {0, 0, 0, 0, 0, 0, 0x03, 0x00})
                                    .At(28, {0, 0, 0, 0, 0, 0, 0x04, 0x00}).At(36, {0, 0, 0, 0, 0, 0, 0x05, 0x00})
                                    .At(44, {0, 0, 0, 0, 0, 0, 0x06, 0x00}).At(52, {0, 0, 0, 0, 0, 0, 0x07, 0x00});
    // The short form is the first 36 bytes with length 0x20 = 32 = 36 - 4.
    ByteVector shortForm(longForm.begin(), longForm.begin() + 36);
    shortForm[3] = 0x20;
    mUnit.Lock()->mFirmware.mFeatures = 0;
    ByteVector served;
    ASSERT_TRUE(mLink.ReadPage(0x02, 36 + 16, served).IsSuccess());
    EXPECT_EQ(Hex(served), Hex(shortForm));
    // Feature bit 0x20000000 brings the 64-byte form; a short-form read
    // takes what its allocation holds.
    mUnit.Lock()->mFirmware.mFeatures = 0x20000000;
    ASSERT_TRUE(mLink.ReadPage(0x02, 64 + 16, served).IsSuccess());
    EXPECT_EQ(Hex(served), Hex(longForm));
    ASSERT_TRUE(mLink.ReadPage(0x02, 36 + 16, served).IsSuccess());
    // The long form under a 52-byte allocation is cut to 52 bytes and keeps its long-form length
    // byte 0x3C.
    EXPECT_EQ(Hex(served), Hex(ByteVector(longForm.begin(), longForm.begin() + 52)));
}

TEST_F(SimPages, AdministratorPageCarriesTheScrambledUserAndNoPassword)
{
    // A fresh record reads subpage 0; the set and check subpages answer alike.
    for (uint8_t subpage : std::initializer_list<uint8_t>{0x00, 0x12, 0x14}) {
        ByteVector served;
        // Unlike most pages, the length bytes 02 08 give the full 520, not size minus 4.
        ASSERT_TRUE(mLink.ReadPage(subpage, 520 + 16, served).IsSuccess());
        ASSERT_EQ(served.size(), 520u);
        EXPECT_EQ(Hex(ByteVector(served.begin(), served.begin() + 10)),
                  Hex(ByteVector{0x7A, subpage, 0x02, 0x08, 0x01, 0x5F, 0x95, 0x5D, 0x42, 0xBC}));
        // User at offsets 5 to 85 and password at 86 to 166, each 81 bytes. The empty password is
        // served as a scrambled blank, which is not zeros.
        EXPECT_EQ(ByteVector(served.begin() + 5, served.begin() + 86), Scrambled("admin", 81));
        EXPECT_EQ(ByteVector(served.begin() + 86, served.begin() + 167), Scrambled("", 81));
        // 520 - 167 = 353 trailing bytes, all zero.
        EXPECT_EQ(ByteVector(served.begin() + 167, served.end()), ByteVector(353, 0));
    }
}

TEST_F(SimPages, IdentityPagesInEveryForm)
{
    struct {
        const char* name;
        std::string serial;
        sim::SerialForm form;
        ByteVector golden;
    } const cases[] = {
        {"new", "DX0000001300042", sim::SerialForm::kAuto, Golden(19).At(0, {0, 0x80, 0, 0x0F}).Text(4, "DX0000001300042")},
        {"old", "ABC", sim::SerialForm::kAuto, Golden(7).At(0, {0, 0x80, 0, 0x03}).Text(4, "ABC")},
        {"old, cut", "0123456789ABCDEF", sim::SerialForm::kOld,
         Golden(16).At(0, {0, 0x80, 0, 0x0C}).Text(4, "0123456789AB")},
        {"wide", "ABC", sim::SerialForm::kWide, Golden(10).At(0, {0, 0x80, 0, 0x06, 'A', 0, 'B', 0, 'C', 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto model = mUnit.Lock();
            model->mSerial = c.serial;
            model->mSerialForm = c.form;
        }
        ByteVector served;
        ASSERT_TRUE(mLink.Serial(served).IsSuccess());
        EXPECT_EQ(Hex(served), Hex(c.golden));
    }

    // ATA IDENTIFY: the serial in words 10-19 with each word's bytes swapped,
    // or behind a model marker as it stands.
    {
        auto model = mUnit.Lock();
        model->mSerial = "DX0000001300042";
        // Words 10 to 19 are bytes 20 to 39. "DX" becomes "XD", and the 15-character serial's zero
        // pad pairs with its last '2' to give 0, '2'.
        model->mIdentifyForm = sim::IdentifyForm::kSwappedWords;
    }
    ByteVector identify;
    ASSERT_TRUE(mLink.Identify(identify).IsSuccess());
    EXPECT_EQ(Hex(identify),
              Hex(Golden(512).At(20, {'X', 'D', '0', '0', '0', '0', '0', '0', '3', '1', '0', '0', '4', '0', 0, '2'})));
    {
        auto model = mUnit.Lock();
        model->mIdentifyForm = sim::IdentifyForm::kMarked;
        // The marker goes at byte 16 and the serial at byte 36, neither swapped.
        model->mIdentifyMarker = "QX-MARK";
    }
    ASSERT_TRUE(mLink.Identify(identify).IsSuccess());
    EXPECT_EQ(Hex(identify), Hex(Golden(512).Text(16, "QX-MARK").Text(36, "DX0000001300042")));

    // Standard INQUIRY data: blank-padded identification fields.
    InquirySCSIRequest inquiry(192, 0);
    ByteVector standard;
    // The allocation is 192, but the unit returns 96 bytes.
    ASSERT_TRUE(mLink.Execute(inquiry, &standard).IsSuccess());
    ASSERT_EQ(standard.size(), 96u);
    // Bytes 8 to 35: three identification fields, 28 characters in all.
    EXPECT_EQ(std::string(standard.begin() + 8, standard.begin() + 36), "SIMUNIT SIM STORAGE     0100");
}

TEST_F(SimPages, KeepsWhatEachWritablePageCarries)
{
    // The system settings page: length 38 least significant byte first.
    ASSERT_TRUE(mLink.WritePage(0x05, Golden(42).At(0, {0x7A, 0x05, 0x26, 0x00, 0x51, 0x02, 0x03, 0x04, 0x00, 0x3C})
                                          .Text(10, "Renamed"))
                    .IsSuccess());
    // CHAP secret "secret" for LUN 0, scrambled as one 17-byte block.
    ASSERT_TRUE(mLink.WritePage(0x0A, Golden(24).At(4, {0x01, 0x00, 0x4D, 0x94, 0x53, 0x59, 0xB7, 0xA1, 0xA4, 0x6F,
                                                        0x26, 0x79, 0xD8, 0x73, 0x3A, 0xDD, 0xCC, 0x37, 0x0E}))
                    .IsSuccess());
    ASSERT_TRUE(mLink.WritePage(0x0B, Golden(8).At(4, {0x01, 0x00, 0x01})).IsSuccess());
    // One used-capacity entry: LUN 0, unique id 5, 0x123456789.
    ASSERT_TRUE(mLink.WritePage(0x0C, Golden(18).At(4, {0x01, 0x01, 0x00, 0x00, 0x05, 0, 0, 0, 0x01, 0x23, 0x45,
                                                        0x67, 0x89}))
                    .IsSuccess());
    // LUN 0 has partition format 4: its name in big-endian 16-bit units.
    ASSERT_TRUE(mLink.WritePage(0x0D, Golden(135).At(4, {0x01, 0x00, 0x00, 'N', 0x00, 'e', 0x00, 'w'})).IsSuccess());
    ASSERT_TRUE(mLink.WritePage(0x30, Golden(13).At(0, {0x7A, 0x30, 0x00, 0x09, 70, 90, 0x13, 0, 0, 0, 9, 1, 2}))
                    .IsSuccess());
    // Feature states are the 8 bytes at offset 4 (= 9), spin-down is 00 05 at 12, port 1's address
    // starts at 14 and its MTU is 05 DC = 1500 at 26. Port 2 is left zero.
    ASSERT_TRUE(mLink.WritePage(0x31, Golden(512).At(0, {0x7A, 0x31, 0x01, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x00, 0x05})
                                          .At(14, {0x0A, 0x01, 0x02, 0x03}).At(26, {0x05, 0xDC}))
                    .IsSuccess());
    // Count 1 with only interface 0's first word set; interface 1 comes out zeroed after the
    // write.
    ASSERT_TRUE(mLink.WritePage(0x32, Golden(328).At(0, {0x7A, 0x32, 0x01, 0x44, 0, 0, 0, 1}).At(8, {0xAA, 0xBB, 0xCC,
                                                                                                      0xDD}))
                    .IsSuccess());

    sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mClock, 0x51020304u);
    EXPECT_EQ(model.mGmtOffset, 60);
    EXPECT_EQ(model.mName, "Renamed");
    EXPECT_EQ(model.mLuns[0].mChapSecret, "secret");
    EXPECT_EQ(model.mLuns[0].mSingleInitiator, 1);
    EXPECT_EQ(model.mLuns[0].mHostUsedCapacity, 0x123456789ull);
    EXPECT_EQ(model.mLuns[0].mName, L"New");
    EXPECT_EQ(model.mOptions.mYellowPercent, 70);
    EXPECT_EQ(model.mOptions.mRedPercent, 90);
    EXPECT_FALSE(model.mOptions.mUseUnprotectedCapacity);
    EXPECT_TRUE(model.mOptions.mRealtimeDataCheck);
    EXPECT_EQ(model.mOptions.mBackgroundCheckType, 3);
    EXPECT_EQ(model.mOptions.mBackgroundCheckParameter, 9u);
    EXPECT_EQ(model.mOptions.mYellowTenths, 1);
    EXPECT_EQ(model.mOptions.mRedTenths, 2);
    EXPECT_EQ(model.mOptions2.mFeatureStates, 9u);
    EXPECT_EQ(model.mOptions2.mSpinDownDelay, 5);
    EXPECT_EQ(model.mOptions2.mPort1.mAddress, 0x0A010203u);
    EXPECT_EQ(model.mOptions2.mPort1.mMTU, 1500);
    EXPECT_EQ(model.mOptions2.mPort2.mAddress, 0u);
    EXPECT_EQ(model.mNetworkInterfaces.mCount, 1u);
    EXPECT_EQ(model.mNetworkInterfaces.mInterfaces[0].mWords[0], 0xAABBCCDDu);
    EXPECT_EQ(model.mNetworkInterfaces.mInterfaces[1].mWords[0], 0u);
    // The host sends no interface names: the unit keeps its own.
    EXPECT_EQ(model.mNetworkInterfaces.mInterfaces[0].mName, "eth0");

    // What was written reads back.
    ByteVector served;
    // Allocations 58 and 29 are each page's size plus 16, as in the read table.
    ASSERT_TRUE(mLink.ReadPage(0x05, 58, served).IsSuccess());
    EXPECT_EQ(Hex(served), Hex(Golden(42).At(0, {0x7A, 0x05, 0x26, 0x00, 0x51, 0x02, 0x03, 0x04, 0x00, 0x3C})
                                   .Text(10, "Renamed")));
    ASSERT_TRUE(mLink.ReadPage(0x30, 29, served).IsSuccess());
    EXPECT_EQ(Hex(served), Hex(Golden(13).At(0, {0x7A, 0x30, 0x00, 0x09, 70, 90, 0x13, 0, 0, 0, 9, 1, 2})));
    EXPECT_THAT(mUnit.ProtocolErrors(), ::testing::IsEmpty());
}

TEST_F(SimPages, LoginCheckAcceptsOnlyTheStoredCredentials)
{
    // Builds a 520-byte admin page with the scrambled user at offset 5 and password at offset 86,
    // matching the layout the read test checks.
    auto adminPage = [](uint8_t subpage, const std::string& user, const std::string& password) {
        ByteVector page = Golden(520).At(0, {0x7A, subpage, 0x02, 0x08, 0x01});
        const ByteVector userField = Scrambled(user, 81);
        const ByteVector passwordField = Scrambled(password, 81);
        std::copy(userField.begin(), userField.end(), page.begin() + 5);
        std::copy(passwordField.begin(), passwordField.end(), page.begin() + 86);
        return page;
    };
    // Subpage 0x14 checks the given credentials and subpage 0x12 replaces them. The order matters:
    // the old pair must fail only after 0x12 has run.
    EXPECT_TRUE(mLink.WritePage(0x14, adminPage(0x14, "admin", "password")).IsSuccess());
    EXPECT_FALSE(mLink.WritePage(0x14, adminPage(0x14, "admin", "wrong")).IsSuccess());
    // New credentials replace the old ones.
    EXPECT_TRUE(mLink.WritePage(0x12, adminPage(0x12, "root", "s3cret")).IsSuccess());
    EXPECT_FALSE(mLink.WritePage(0x14, adminPage(0x14, "admin", "password")).IsSuccess());
    EXPECT_TRUE(mLink.WritePage(0x14, adminPage(0x14, "root", "s3cret")).IsSuccess());

    sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mAdminUser, "root");
    EXPECT_EQ(model.mAdminPassword, "s3cret");
    // Four 0x14 writes were checks, and two of them failed: the wrong password and the old pair
    // after the change.
    EXPECT_EQ(model.mLoginChecks, 4u);
    EXPECT_EQ(model.mFailedLoginChecks, 2u);
    // The filter keeps every 0x14 mode select, accepted or refused, so there are 4. Index 1 is the
    // "wrong" attempt.
    const auto refused = mUnit.Commands(sim::Match::ModeSelect(0x14));
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[1].mOutcome, sim::Outcome::kCheckCondition);
    EXPECT_EQ(refused[1].mSense.mCode, 0x26);
}

TEST_F(SimPages, RefusesPagesThatDoNotFitTheirTable)
{
    struct {
        const char* name;
        uint8_t subpage;
        ByteVector page;
    } const cases[] = {
        {"settings with a big-endian length", 0x05, Golden(42).At(0, {0x7A, 0x05, 0x00, 0x26}).Text(10, "X")},
        {"settings one byte short", 0x05, Golden(41).At(0, {0x7A, 0x05, 0x26, 0x00}).Text(10, "X")},
        {"options with another subpage byte", 0x30, Golden(13).At(0, {0x7A, 0x31, 0x00, 0x09})},
        {"CHAP with a page header", 0x0A, Golden(24).At(0, {0x7A, 0x0A, 0x00, 0x14, 0x01})},
        {"CHAP for a LUN the unit lacks", 0x0A, Golden(24).At(4, {0x01, 0x09})},
        {"used capacity of a wrong length", 0x0C, Golden(17).At(4, {0x01, 0x01})},
        {"a read-only page", 0x09, Golden(16).At(0, {0x7A, 0x09, 0x00, 0x0C})},
    };
    // Each case breaks one rule of its table: the length byte order, the size, the subpage byte, a
    // header where none belongs, an unknown LUN, or a read-only page.
    const sim::UnitModel before = mUnit.Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mLink.WritePage(c.subpage, c.page).IsSuccess());
    }
    const sim::UnitModel after = mUnit.Snapshot();
    // Refused writes must leave the model unchanged, so the name, options and CHAP secret keep
    // their values from before.
    EXPECT_EQ(after.mName, before.mName);
    EXPECT_EQ(after.mOptions.mYellowPercent, before.mOptions.mYellowPercent);
    EXPECT_EQ(after.mLuns[0].mChapSecret, "");
    // Every command recorded in this test must have ended in a check condition, including all
    // seven refused writes.
    for (const sim::RecordedCommand& command : mUnit.Commands())
        EXPECT_EQ(command.mOutcome, sim::Outcome::kCheckCondition);
}

}  // namespace
