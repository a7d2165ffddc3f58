// Trace lines of the page records: print texts, the wrong-page line, and the
// masking of credentials.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TransportManager/dll/protocol/esaprotocol.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/esaprotocolhardware.h"
#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "TransportManager/dll/protocol/esaprotocoloptions.h"
#include "TransportManager/dll/protocol/esaprotocolparser.h"
#include "page_images.h"
#include "tests/common/TraceCapture.h"

namespace {

using namespace ESAProtocol;

// Checks every given text against the captured trace and names each one that is missing.
void expectLines(const TraceCapture& cap, std::initializer_list<const char*> texts)
{
    for (const char* text : texts)
        EXPECT_TRUE(cap.Contains(text)) << "missing: " << text;
}

TEST(PagePrint, WritesTheFieldsOfEachPage)
{
    // Captures trace output at the simple level while cap exists.
    TraceCapture cap(UTrace::kTraceSimple);

    ESAProtocolVersion(0, 11).print();

    ESAOptions options;
    // Flag byte 0x83: the 0x80 bit sets unprotected capacity, no realtime bit is set, and the low
    // nibble gives type 3. Thresholds print with their tenths, so 80 and 5 become 80.5%.
    const PageImage optionsPage{0x7A, 0x30, 0x00, 0x09, 0x50, 0x5A, 0x83, 0x00, 0x00, 0x01, 0x00, 0x05, 0x03};
    ASSERT_EQ(options.parse(nullptr, optionsPage.data(), optionsPage.size()).GetCode(), 0u);
    options.print();

    ESAOptions2 options2;
    // The 64-bit feature states print as eight bytes, most significant first.
    options2.setFeatureOnOffStates(0x80000005);
    options2.setSpinDownDelay(30);
    // Addresses print in decimal and in dotted form: 0xC0A8010A is 3232235786, that is
    // 192.168.1.10.
    options2.setKAISCSI_IPAddress(0xC0A8010A);
    options2.setKAISCSI_SubnetMask(0xFFFFFF00);
    options2.print();

    ESAModePageK3300NetworkInterfaces network;
    TM::K3300NetworkInterfaceInfo interfaces[1];
    interfaces[0].mFeatureSupported = 0x01020304;
    // Only interface 0 is set, but print still walks all four. So 0x01020304 shows as 01 02 03 04
    // and interface 3 shows zero bytes.
    network.setInterfaces(interfaces, 1);
    network.print();

    ESAEventMessages messages;
    // For this event page the checks expect RESID 5, timestamp 2 and changed page code 0x2A,
    // printed as 42.
    const PageImage eventPage{0x7A, 0x80, 0x00, 0x09, 0x00, 0x05, 0x06, 0x01, 0x00, 0x00, 0x00, 0x02, 0x2A};
    ASSERT_EQ(messages.parse(nullptr, eventPage.data(), eventPage.size()).GetCode(), 0u);
    messages.print();

    // The list is built with 4, but print reports the single created LUN.
    ESALUNInfo2 luns(4);
    ESALUNInfo2Struct* lun = luns.createLUN();
    lun->setPartitionScheme(2);
    lun->setTotalCapacity(4096);
    luns.print();

    ESASlotInfo slots;
    slots.createSlot();
    slots.createSlot();
    slots.print();

    ESASlotInfo2 slots2;
    slots2.createSlot();
    slots2.print();

    ESASnapshotInfo snapshots;
    snapshots.createSnapshot()->setSnapshotID(9);
    snapshots.print();

    ESASetUsedCapacity used;
    // The first added entry prints as usedCapacities[0] with unique id 7 and capacity 4096.
    used.addUsedCapacity(3, 7, 4096);
    used.print();

    ESADiskPackInfo packs;
    // A 689-byte disk pack image with length 0x02AD (685). The eight bytes from offset 8 print as
    // the pack ID in hex without its leading zero, and the text at byte 20 prints as the name.
    PageImage packPage(689);
    packPage.at(0, {0x7A, 0x11, 0x02, 0xAD, 0x01, 0x00, 0x01, 0xA3, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})
        .text(20, "Pack A");
    ASSERT_EQ(packs.parse(nullptr, packPage.data(), packPage.size()).GetCode(), 0u);
    packs.print();

    expectLines(cap, {
                         "Major Version: 0",
                         "Minor Version: 11",
                         "YellowAlertThreshold: 80.5%",
                         "RedAlertThreshold: 90.3%",
                         "Use Unprotected Capacity: yes",
                         "Realtime Data Check: no",
                         "Background Data Check Type: 3",
                         "Background Data Check Parameter: 256",
                         "FeatureOnOffStates: 00 00 00 00 80 00 00 05",
                         "SpinDownDelay: 30",
                         "KAiSCSI_IPAddress: 3232235786 (192.168.1.10)",
                         "KAiSCSI_SubnetMask: 4294967040 (255.255.255.0)",
                         "FeatureStates for interface 0: 01 02 03 04",
                         "FeatureStates for interface 3: 00 00 00 00",
                         "RESID: 5",
                         "Timestamp: 2",
                         "Changed Page Code: 42",
                         "Number of LUNS: 1",
                         "LUN #0",
                         "LUN Total Capacity:   4096",
                         "LUN Partition Scheme: 2 ",
                         "Number Of Slots: 2",
                         "Slot #1",
                         "ESASlotInfo2::print Number Of Slots: 1",
                         "SnapShot #0",
                         "Snapshot ID: 9",
                         "ESASetUsedCapacity:",
                         "\tusedCapacities[0]:",
                         "\tuniqueLUNID:  7",
                         "\tusedCapacity:  4096",
                         "Slots: 1",
                         "SlotID:                   3",
                         "Flags:                    A0",
                         "DiskPackID:               123456789ABCDEF",
                         "DiskPackName:             Pack A",
                     });
}

TEST(PagePrint, MasksCredentials)
{
    TraceCapture cap(UTrace::kTraceFunction);
    ESAiSCSIAdmin admin;
    admin.setUserName("admin");
    admin.setPassword("s3cret-pass");
    // The admin record is generated into 520 bytes and parsed into a second record, so the printed
    // credentials come from the parsed image.
    std::vector<uint8_t> page(520);
    ASSERT_EQ(admin.generate(nullptr, page.data(), 520).GetCode(), 0u);
    ESAiSCSIAdmin read;
    ASSERT_EQ(read.parse(nullptr, page.data(), 520).GetCode(), 0u);
    read.print();

    ESASetCHAP chap;
    chap.setLUN(2);
    chap.setCHAPSecret("chap-secret-1234");
    std::vector<uint8_t> chapPage(24);
    ASSERT_EQ(chap.generate(nullptr, chapPage.data(), 24).GetCode(), 0u);
    chap.print();

    expectLines(cap, {"ESAModePageiSCSIAdminStruct:", "\tUser Name: admin", "\tPassword:  *****", "\tlun: 2",
                      "\tCHAP:  *****"});
    // Besides the masked lines, neither secret text may appear anywhere in the captured trace.
    EXPECT_EQ(cap.Count("s3cret-pass"), 0u);
    EXPECT_EQ(cap.Count("chap-secret"), 0u);
}

TEST(PagePrint, ParseTraces)
{
    TraceCapture cap(UTrace::kTraceSimple);

    // Subpage 0x35 handed to the slot record: parse gives 2 and traces the received codes in
    // decimal, 122 and 53, against the expected subpage 3.
    PageImage slots(5 + 72);
    slots.at(0, {0x7A, 0x35, 0x00, 0x48, 0x01});
    ESASlotInfo slotInfo;
    EXPECT_EQ(slotInfo.parse(nullptr, slots.data(), slots.size()).GetCode(), 2u);

    // A 28-byte serial page with text at offset 4; parsing it traces a new-serial line.
    const PageImage serialPage = PageImage(28).text(4, "DQ1234567890123");
    ESADeviceSerial serial;
    ASSERT_EQ(serial.parse(nullptr, serialPage.data(), serialPage.size()).GetCode(), 0u);

    ESAModePageK3300NetworkInterfaces network;
    TM::K3300NetworkInterfaceInfo interfaces[5];
    // Five interfaces exceed the four the page holds, which traces the missing interface 5.
    network.setInterfaces(interfaces, 5);

    PageImage expanders(45);
    // An expander count of 3 at byte 8 exceeds the maximum, so parse gives 2 and traces it.
    expanders.at(0, {0x7A, 0x39, 0x00, 0x29}).at(8, {0x03});
    ESAExpanderInfo expander;
    EXPECT_EQ(expander.parse(nullptr, expanders.data(), expanders.size()).GetCode(), 2u);

    ESASlotInfo generated;
    generated.createSlot();
    std::vector<uint8_t> buffer(77);
    // Generating slot info succeeds, yet the slot entry traces NOT IMPLEMENTED.
    ASSERT_EQ(generated.generate(nullptr, buffer.data(), 77).GetCode(), 0u);

    expectLines(cap, {
                         "ESASlotInfo::parse wrong page code 122 (122 expected) or sub page code 53  (3 expected) "
                         "received.",
                         "ESADeviceSerial::parse() - New serial number detected (DX1234567890123)",
                         "ESAOptions3::setInterfaces required interface 5 does not exist",
                         "ESAExpanderInfo::parse - expander unit exceeds max number",
                         "ESASlotInfoStruct::generate() - NOT IMPLEMENTED",
                     });
    // The wrong-page line appears once, and it comes only from the slot parse.
    EXPECT_EQ(cap.Count("wrong page code"), 1u);
}

TEST(PagePrint, QuietFailures)
{
    TraceCapture cap(UTrace::kTraceFunction);
    // Counts the lines before the failures; the failures below must add none.
    const size_t before = cap.Lines().size();
    // A short buffer is not traced, nor a controller page with too many cards.
    ESASlotInfo slots;
    // Three bytes, shorter than the header, give 13 without a trace line.
    const PageImage shortPage{0x7A, 0x03, 0x00};
    EXPECT_EQ(slots.parse(nullptr, shortPage.data(), shortPage.size()).GetCode(), 13u);
    PageImage cards(85);
    // A controller page with card count 3 at byte 8 is refused with 2, also without a trace line,
    // unlike the expander page.
    cards.at(0, {0x7A, 0x38, 0x00, 0x51}).at(8, {0x03});
    ESAControllerCard controller;
    EXPECT_EQ(controller.parse(nullptr, cards.data(), cards.size()).GetCode(), 2u);
    EXPECT_EQ(cap.Lines().size(), before);
}

TEST(PagePrint, TesterLines)
{
    TraceCapture cap(UTrace::kTraceSimple);
    // The tester frames each page with its own lines: a heading with the subpage in hex, the
    // generate step, the parse step and the record's print. A failed generate adds an error line
    // and the record's reason.
    ESAModePageDataTester tester;
    ESAProtocolVersion version(1, 2);
    ASSERT_EQ(tester.test(&version), 1);
    ESADeviceInquiry inquiry;
    EXPECT_EQ(tester.test(&inquiry), 0);
    expectLines(cap, {"Testing Mode Page: 0x06 ", "* generating mode page:", "* parsing the mode page: 0x06 ",
                      "Major Version: 1", "Minor Version: 2", "Testing Mode Page: 0x12 ",
                      "!!! Error generating the mode page", "ESADeviceInquiry::generate - Not supported!"});
}

}  // namespace
