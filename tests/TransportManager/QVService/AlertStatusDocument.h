/*
 * Builds the XML text of one device's status document for tests. Doc holds the device-level values
 * with defaults, plus its bays and volume rows. Xml writes them in a fixed element order, each bay
 * and each volume as a child named n0, n1 and so on by its position. Optional members decide
 * whether mStatus and MNASEmailConfigEnabled appear at all, and lunCount can make mLUNCount
 * disagree with the number of rows.
 */
#pragma once
// Status documents ("ESATMUpdate") of one device for the alert tests, written
// element by element the way units send them.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// One drive bay as the status document lists it.
struct Bay {
    Bay(uint64_t capacity_ = 0, uint8_t status_ = 3, uint8_t diskType_ = 0, uint8_t number_ = 0,
        std::string make_ = "Maker", std::string serial_ = "", std::string esaid_ = "", uint32_t diskState_ = 1)
        : capacity(capacity_), status(status_), diskType(diskType_), number(number_), make(make_), serial(serial_),
          esaid(esaid_), diskState(diskState_)
    {
    }
    // Written as mPhysicalCapacity, with half of it written as mManagedCapacity.
    uint64_t capacity;
    uint8_t status;
    uint8_t diskType;
    uint8_t number;
    std::string make;
    std::string serial;
    std::string esaid;
    uint32_t diskState;
};

// One row of "mLUNUpdates".
struct Volume {
    int lun = 0;
    uint64_t used = 0;
    uint64_t size = 0;
};

// A status document of one device, written element by element.
struct Doc {
    std::string id = "ESA-1";
    std::string name = "Office";
    int product = 2;
    // None: the document has no "mStatus".
    std::optional<uint64_t> status = 0;
    uint32_t features = 0;
    uint64_t states = 0;
    uint32_t extFtr = 0;
    uint64_t protectedCapacity = 0;
    uint64_t capacityPT = 0;
    uint32_t doubleDegraded = 0;
    uint32_t relayouts = 0;
    std::vector<Bay> bays;
    std::vector<Volume> volumes;
    int lunCount = -1;  // -1: as many as rows
    std::optional<std::string> unitMails;

    std::string Xml() const
    {
        char serial[32];
        // Worked example: product 2 is written as three hex digits, giving DX1234500200017, which
        // fits the 32-byte buffer.
        snprintf(serial, sizeof serial, "DX12345%03X00017", product);
        std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ESATMUpdate>\n";
        // Each element takes one line, and its value is inserted as given without any escaping.
        auto add = [&x](const std::string& tag, const std::string& value) {
            x += "<" + tag + ">" + value + "</" + tag + ">\n";
        };
        add("mESAID", id);
        add("mSerial", serial);
        add("mName", name);
        add("mFirmwareFeatures", std::to_string(features));
        add("extFtr", std::to_string(extFtr));
        if (status)
            add("mStatus", std::to_string(*status));
        add("mRelayoutCount", std::to_string(relayouts));
        add("mDoubleDegradedCnt", std::to_string(doubleDegraded));
        add("mTotalCapacityProtected", std::to_string(protectedCapacity));
        add("mTotalCapacityPT", std::to_string(capacityPT));
        x += "<mSlotsExp>\n";
        for (size_t i = 0; i < bays.size(); ++i) {
            const Bay& b = bays[i];
            // The child's name comes from the bay's position in the vector, not from its slot
            // number.
            x += "<n" + std::to_string(i) + ">";
            add("mESAID", b.esaid);
            add("mSlotNumber", std::to_string(b.number));
            add("mStatus", std::to_string(b.status));
            // Error count, temperature and firmware revision are the same fixed values for every
            // bay.
            add("mErrorCount", "7");
            add("mDiskState", std::to_string(b.diskState));
            add("mDiskType", std::to_string(b.diskType));
            add("mTemperature", "40");
            add("mMake", b.make);
            add("mDiskFwRev", "FW01");
            add("mSerial", b.serial);
            // Integer division, so a capacity of 5 writes 2 as the managed capacity.
            add("mManagedCapacity", std::to_string(b.capacity / 2));
            add("mPhysicalCapacity", std::to_string(b.capacity));
            x += "</n" + std::to_string(i) + ">\n";
        }
        x += "</mSlotsExp>\n<mLUNUpdates>\n";
        for (size_t i = 0; i < volumes.size(); ++i) {
            x += "<n" + std::to_string(i) + ">";
            add("mLUN", std::to_string(volumes[i].lun));
            add("mMaximumLUNSize", std::to_string(volumes[i].size));
            add("mUsedCapacityOS", std::to_string(volumes[i].used));
            x += "</n" + std::to_string(i) + ">\n";
        }
        x += "</mLUNUpdates>\n";
        add("mFirmwareFeatureStates", std::to_string(states));
        // A negative lunCount writes the row count. Any other value is written as given, so a
        // document can claim more or fewer LUNs than it lists.
        add("mLUNCount", std::to_string(lunCount < 0 ? volumes.size() : lunCount));
        if (unitMails)
            add("MNASEmailConfigEnabled", *unitMails);
        return x + "</ESATMUpdate>\n";
    }
};
