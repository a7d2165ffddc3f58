#pragma once
// List pages: a variable number of fixed-size records after a small page head
// (disk slots 0x03 and 0x35, LUNs 0x04 and 0x07, snapshots 0x10, event
// messages 0x80) and the fixed table of disk packs (0x11). A page owns its
// records; every parse starts from an empty list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/esaprotocol.h"

namespace TM {

#pragma pack(push, 1)
// One disk pack as clients receive it.
struct DiskPackEntry {
    uint8_t mSlotID = 0;
    uint8_t mFlags = 0;  // the high four bits, in place
    uint64_t mDiskPackID = 0;
    uint32_t mGenerationNumber = 0;
    char mName[32] = {};  // at most 31 characters and a NUL
    uint64_t mTotalCapacity = 0;
};

// The disk packs of a unit, filled by ESAProtocol::ESADiskPackInfo.
struct DiskPackInfo {
    static constexpr unsigned kMaxEntries = 12;
    uint8_t mNumEntries = 0;
    DiskPackEntry mEntries[kMaxEntries];
};
#pragma pack(pop)

static_assert(sizeof(DiskPackEntry) == 54);
static_assert(sizeof(DiskPackInfo) == 1 + 12 * 54);

}  // namespace TM

namespace ESAProtocol {

namespace detail {

// The owned, ordered records of a list page. Copies are deep.
template <class Record>
class RecordList {
public:
    RecordList() = default;
    RecordList(const RecordList& other) { appendCopies(other); }
    RecordList& operator=(const RecordList& other)
    {
        if (this != &other) {
            clear();
            appendCopies(other);
        }
        return *this;
    }

    size_t size() const { return mRecords.size(); }
    Record* at(size_t index) const { return index < mRecords.size() ? mRecords[index].get() : nullptr; }
    Record* create() { return mRecords.emplace_back(std::make_unique<Record>()).get(); }
    void append(std::unique_ptr<Record> record) { mRecords.push_back(std::move(record)); }
    void clear() { mRecords.clear(); }
    auto begin() const { return mRecords.begin(); }
    auto end() const { return mRecords.end(); }

private:
    void appendCopies(const RecordList& other)
    {
        for (const auto& record : other.mRecords)
            mRecords.push_back(std::make_unique<Record>(*record));
    }

    std::vector<std::unique_ptr<Record>> mRecords;
};

}  // namespace detail

// ------------------------------------------------------------------ records

// One disk slot of subpage 0x03 (72 bytes).
class ESASlotInfoStruct {
public:
    static constexpr uint16_t kSize = 72;

    ESASlotInfoStruct() = default;
    ESASlotInfoStruct(const ESASlotInfoStruct&) = default;
    ESASlotInfoStruct& operator=(const ESASlotInfoStruct&) = default;
    virtual ~ESASlotInfoStruct() = default;

    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    // The unit never takes slot records: writes nothing.
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity);
    virtual uint16_t calculateSize(const ESAProtocolVersion*) const { return kSize; }
    virtual void print() const;

    uint8_t getSlotID() const { return mSlotID; }
    uint64_t getTotalCapacity() const { return mTotalCapacity; }
    uint64_t getManagedCapacity() const { return mManagedCapacity; }
    uint8_t getSlotStatus() const { return mSlotStatus; }
    // Terminated fields of 33 and 17 bytes.
    const char* getDiskManufacturer() const { return mDiskManufacturer; }
    const char* getDiskModel() const { return mDiskModel; }

    // The text of a slot field: at most length bytes, ending at the first zero
    // byte or the first byte of 0x80 or above.
    static std::string getString(const char* bytes, unsigned length);

private:
    uint8_t mSlotID = 0;
    uint64_t mTotalCapacity = 0;
    uint64_t mManagedCapacity = 0;
    uint8_t mSlotStatus = 0;
    char mDiskManufacturer[32 + 1] = {};
    char mDiskModel[16 + 1] = {};
};

// One disk slot of subpage 0x35 (108 bytes).
class ESASlotInfoStruct2 {
public:
    static constexpr uint16_t kSize = 108;

    ESASlotInfoStruct2() = default;
    ESASlotInfoStruct2(const ESASlotInfoStruct2&) = default;
    ESASlotInfoStruct2& operator=(const ESASlotInfoStruct2&) = default;
    virtual ~ESASlotInfoStruct2() = default;

    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity);
    virtual uint16_t calculateSize(const ESAProtocolVersion*) const { return kSize; }
    virtual void print() const;

    uint8_t getSlotID() const { return mSlotID; }
    uint8_t getSlotStatus() const { return mSlotStatus; }
    uint16_t getErrorCount() const { return mErrorCount; }
    uint32_t getDiskState() const { return mDiskState; }
    uint8_t getDiskType() const { return mDiskType; }
    uint8_t getTemperature() const { return mTemperature; }
    uint8_t getLifeRemaining() const { return mLifeRemaining; }
    uint8_t getSpare2() const { return mSpare2; }
    const char* getDiskManufacturer() const { return mDiskManufacturer; }
    const char* getDiskFirmwareRevision() const { return mDiskFirmwareRevision; }
    const char* getDiskSerialNumber() const { return mDiskSerialNumber; }
    uint64_t getTotalCapacity() const { return mTotalCapacity; }
    uint64_t getManagedCapacity() const { return mManagedCapacity; }

private:
    uint8_t mSlotID = 0;
    uint8_t mSlotStatus = 0;
    uint16_t mErrorCount = 0;
    uint32_t mDiskState = 0;
    uint8_t mDiskType = 0;
    uint8_t mTemperature = 0;
    uint8_t mLifeRemaining = 0;
    uint8_t mSpare2 = 0;
    // The last byte of each page field is not part of the text.
    char mDiskManufacturer[43 + 1] = {};
    char mDiskFirmwareRevision[11 + 1] = {};
    char mDiskSerialNumber[23 + 1] = {};
    uint64_t mTotalCapacity = 0;
    uint64_t mManagedCapacity = 0;
};

// One LUN of subpage 0x04 (19 bytes).
class ESALUNInfoStruct {
public:
    static constexpr uint16_t kSize = 19;

    ESALUNInfoStruct() = default;
    ESALUNInfoStruct(const ESALUNInfoStruct&) = default;
    ESALUNInfoStruct& operator=(const ESALUNInfoStruct&) = default;
    virtual ~ESALUNInfoStruct() = default;

    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity);
    virtual uint16_t calculateSize(const ESAProtocolVersion*) const { return kSize; }
    virtual void print() const;

    uint8_t getLUNID() const { return mLUNID; }
    uint64_t getTotalCapacity() const { return mTotalCapacity; }
    uint64_t getUsedCapacity() const { return mUsedCapacity; }
    void setLUNID(uint8_t id) { mLUNID = id; }
    void setTotalCapacity(uint64_t capacity) { mTotalCapacity = capacity; }
    void setUsedCapacity(uint64_t capacity) { mUsedCapacity = capacity; }

private:
    uint8_t mLUNID = 0;
    uint64_t mTotalCapacity = 0;
    uint64_t mUsedCapacity = 0;
};

// One LUN of subpage 0x07 (19 bytes).
class ESALUNInfo2Struct {
public:
    static constexpr uint16_t kSize = 19;

    ESALUNInfo2Struct() = default;
    ESALUNInfo2Struct(const ESALUNInfo2Struct&) = default;
    ESALUNInfo2Struct& operator=(const ESALUNInfo2Struct&) = default;
    virtual ~ESALUNInfo2Struct() = default;

    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity);
    virtual uint16_t calculateSize(const ESAProtocolVersion*) const { return kSize; }
    virtual void print() const;

    uint8_t getLUNID() const { return mLUNID; }
    uint64_t getTotalCapacity() const { return mTotalCapacity; }
    uint8_t getPartitionScheme() const { return mPartitionScheme; }
    uint8_t getPartitionCount() const { return mPartitionCount; }
    uint8_t getFormatType() const { return mFormatType; }
    uint16_t getUniqueLUNID() const { return mUniqueLUNID; }
    uint16_t getNextAvailableID() const { return mNextAvailableID; }
    // The LUN row's "mFlags".
    uint8_t getFlags() const { return mFlags; }
    void setLUNID(uint8_t id) { mLUNID = id; }
    void setTotalCapacity(uint64_t capacity) { mTotalCapacity = capacity; }
    void setPartitionScheme(uint8_t scheme) { mPartitionScheme = scheme; }
    void setPartitionCount(uint8_t count) { mPartitionCount = count; }
    void setFormatType(uint8_t type) { mFormatType = type; }
    void setUniqueLUNID(uint16_t id) { mUniqueLUNID = id; }
    void setNextAvailableID(uint16_t id) { mNextAvailableID = id; }
    void setFlags(uint8_t flags) { mFlags = flags; }

private:
    uint8_t mLUNID = 0;
    uint64_t mTotalCapacity = 0;
    uint8_t mPartitionScheme = 0;
    uint8_t mPartitionCount = 0;
    uint8_t mFormatType = 0;
    uint16_t mUniqueLUNID = 0;
    uint16_t mNextAvailableID = 0;
    uint8_t mFlags = 0;
};

// One snapshot of subpage 0x10 (16 bytes).
class ESASnapshotInfoStruct {
public:
    static constexpr uint16_t kSize = 16;

    ESASnapshotInfoStruct() = default;
    ESASnapshotInfoStruct(const ESASnapshotInfoStruct&) = default;
    ESASnapshotInfoStruct& operator=(const ESASnapshotInfoStruct&) = default;
    virtual ~ESASnapshotInfoStruct() = default;

    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity);
    virtual uint16_t calculateSize(const ESAProtocolVersion*) const { return kSize; }
    virtual void print() const;

    uint8_t getLUNID() const { return mLUNID; }
    uint8_t getSnapshotID() const { return mSnapshotID; }
    uint32_t getSnapshotDate() const { return mSnapshotDate; }
    uint64_t getSnapshotSize() const { return mSnapshotSize; }
    void setLUNID(uint8_t id) { mLUNID = id; }
    void setSnapshotID(uint8_t id) { mSnapshotID = id; }
    void setSnapshotDate(uint32_t date) { mSnapshotDate = date; }
    void setSnapshotSize(uint64_t size) { mSnapshotSize = size; }

private:
    uint8_t mLUNID = 0;
    uint8_t mSnapshotID = 0;
    uint32_t mSnapshotDate = 0;
    uint64_t mSnapshotSize = 0;
};

// One message of subpage 0x80: byte 0 its size - 1, byte 1 its type, bytes 2-5
// the timestamp.
class ESAEventMessage {
public:
    ESAEventMessage() = default;
    ESAEventMessage(const ESAEventMessage&) = delete;
    ESAEventMessage& operator=(const ESAEventMessage&) = delete;
    virtual ~ESAEventMessage() = default;

    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity);
    virtual uint8_t getMessageType() const = 0;
    virtual uint8_t calculateMessageStructureSize() const = 0;
    virtual void print() const;

    uint32_t getTimestamp() const { return mTimestamp; }
    void setTimestamp(uint32_t timestamp) { mTimestamp = timestamp; }

private:
    uint32_t mTimestamp = 0;
};

// The only message type: a page of the unit changed.
class ESAStateChange : public ESAEventMessage {
public:
    static constexpr uint8_t kType = 1;
    static constexpr uint8_t kSize = 7;

    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint8_t getMessageType() const override { return kType; }
    uint8_t calculateMessageStructureSize() const override { return kSize; }
    void print() const override;

    uint8_t getChangedPageCode() const { return mChangedPageCode; }
    void setChangedPageCode(uint8_t code) { mChangedPageCode = code; }

private:
    uint8_t mChangedPageCode = 0;
};

// -------------------------------------------------------------------- pages

// Disk slots (0x03): byte 4 the count, 72-byte records from byte 5.
class ESASlotInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x03;
    static constexpr uint16_t kMaximumSize = 864;

    ESASlotInfo() = default;
    ESASlotInfo(const ESASlotInfo& other) : ESAModePageData(), mSlots(other.mSlots) {}
    // Copies the records and the two form flags.
    ESASlotInfo& operator=(const ESASlotInfo& other);

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion* version) const override;
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return kMaximumSize; }
    void print() const override;

    unsigned getSlotCount() const { return static_cast<unsigned>(mSlots.size()); }
    ESASlotInfoStruct* getSlot(unsigned index) const { return mSlots.at(index); }
    ESASlotInfoStruct* createSlot() { return mSlots.create(); }
    void clear() { mSlots.clear(); }

private:
    detail::RecordList<ESASlotInfoStruct> mSlots;
};

// Disk slots in the richer form (0x35): byte 8 the count, byte 9 the record
// stride, records from byte 12.
class ESASlotInfo2 : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x35;
    static constexpr uint16_t kMaximumSize = 1308;

    ESASlotInfo2() = default;
    ESASlotInfo2(const ESASlotInfo2& other) : ESAModePageData(), mSlots(other.mSlots) {}
    ESASlotInfo2& operator=(const ESASlotInfo2& other);

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion* version) const override;
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return kMaximumSize; }
    void print() const override;

    unsigned getSlotCount() const { return static_cast<unsigned>(mSlots.size()); }
    ESASlotInfoStruct2* getSlot(unsigned index) const { return mSlots.at(index); }
    ESASlotInfoStruct2* createSlot() { return mSlots.create(); }
    void clear() { mSlots.clear(); }

private:
    detail::RecordList<ESASlotInfoStruct2> mSlots;
};

// LUNs (0x04): byte 4 the count, 19-byte records from byte 5.
class ESALUNInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x04;
    static constexpr uint16_t kMaximumSize = 157;

    ESALUNInfo() = default;
    ESALUNInfo(const ESALUNInfo& other) : ESAModePageData(), mLUNs(other.mLUNs) {}
    // Copies the records; the form flags stay.
    ESALUNInfo& operator=(const ESALUNInfo& other);

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion* version) const override;
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return kMaximumSize; }
    void print() const override;

    unsigned getLUNCount() const { return static_cast<unsigned>(mLUNs.size()); }
    ESALUNInfoStruct* getLUN(unsigned index) const { return mLUNs.at(index); }
    ESALUNInfoStruct* createLUN() { return mLUNs.create(); }
    void clear() { mLUNs.clear(); }

private:
    detail::RecordList<ESALUNInfoStruct> mLUNs;
};

// LUNs of newer firmware: asked for as subpage 0x07, but the unit answers with
// subpage byte 0x04, and only such a reply is taken.
class ESALUNInfo2 : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x07;
    static constexpr uint8_t kReplySubPage = 0x04;

    // The unit's LUN limit sizes the read.
    explicit ESALUNInfo2(uint8_t maximumLUNCount) : mMaximumLUNCount(maximumLUNCount) {}
    ESALUNInfo2(const ESALUNInfo2& other)
        : ESAModePageData(), mMaximumLUNCount(other.mMaximumLUNCount), mLUNs(other.mLUNs)
    {
    }
    // Copies the records and the maximum count; the form flags stay.
    ESALUNInfo2& operator=(const ESALUNInfo2& other);

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion* version) const override;
    uint16_t getMaximumModePageSize(const ESAProtocolVersion* version) const override;
    void print() const override;

    uint8_t getMaximumLUNCount() const { return mMaximumLUNCount; }
    unsigned getLUNCount() const { return static_cast<unsigned>(mLUNs.size()); }
    ESALUNInfo2Struct* getLUN(unsigned index) const { return mLUNs.at(index); }
    ESALUNInfo2Struct* createLUN() { return mLUNs.create(); }
    void clear() { mLUNs.clear(); }

private:
    uint8_t mMaximumLUNCount;
    detail::RecordList<ESALUNInfo2Struct> mLUNs;
};

// Snapshots (0x10): bytes 2-3 the byte count of the 16-byte records from byte 4.
class ESASnapshotInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x10;
    static constexpr uint16_t kMaximumSize = 224;

    ESASnapshotInfo() = default;
    ESASnapshotInfo(const ESASnapshotInfo&) = delete;
    ESASnapshotInfo& operator=(const ESASnapshotInfo&) = delete;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion* version) const override;
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return kMaximumSize; }
    void print() const override;

    unsigned getSnapshotCount() const { return static_cast<unsigned>(mSnapshots.size()); }
    ESASnapshotInfoStruct* getSnapshot(unsigned index) const { return mSnapshots.at(index); }
    ESASnapshotInfoStruct* createSnapshot() { return mSnapshots.create(); }
    void clear() { mSnapshots.clear(); }

private:
    detail::RecordList<ESASnapshotInfoStruct> mSnapshots;
};

// Event messages (0x80): bytes 4-5 RESID, messages from byte 6, each as long as
// its byte 0 + 1.
class ESAEventMessages : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x80;
    static constexpr uint16_t kMaximumSize = 4096;

    ESAEventMessages() = default;
    ESAEventMessages(const ESAEventMessages&) = delete;
    ESAEventMessages& operator=(const ESAEventMessages&) = delete;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    // Summed in 16 bits, as the page length field holds it.
    uint16_t calculateModePageSize(const ESAProtocolVersion* version) const override;
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return kMaximumSize; }
    void print() const override;

    uint16_t getRESID() const { return mRESID; }
    void setRESID(uint16_t resid) { mRESID = resid; }
    unsigned getMessageCount() const { return static_cast<unsigned>(mMessages.size()); }
    ESAEventMessage* getMessage(unsigned index) const
    {
        return index < mMessages.size() ? mMessages[index].get() : nullptr;
    }
    void addMessage(std::unique_ptr<ESAEventMessage> message)
    {
        if (message)
            mMessages.push_back(std::move(message));
    }
    void clear() { mMessages.clear(); }

private:
    uint16_t mRESID = 0;
    std::vector<std::unique_ptr<ESAEventMessage>> mMessages;
};

// Disk packs (0x11): a fixed table of 12 entries of 57 bytes from byte 5.
class ESADiskPackInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x11;
    static constexpr uint16_t kSize = 689;
    static constexpr unsigned kMaxEntries = TM::DiskPackInfo::kMaxEntries;
    static constexpr unsigned kEntrySize = 57;

    struct Entry {
        uint16_t mNumber = 0;  // carried by the unit, not used
        uint8_t mSlotID = 255;
        uint8_t mFlags = 0;  // the high four bits, in place
        uint64_t mDiskPackID = 0;
        uint32_t mGenerationNumber = 0;
        char mName[31 + 1] = {};
        uint64_t mTotalCapacity = 0;
    };

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    // The unit never takes this page: writes nothing.
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    // At most 12: the entries a larger count announces are not kept.
    uint8_t getNumberOfEntries() const { return mNumberOfEntries; }
    const Entry* getEntry(unsigned index) const { return index < kMaxEntries ? &mEntries[index] : nullptr; }

    // A new, cleared client record filled from the page.
    std::unique_ptr<TM::DiskPackInfo> getDiskPackInfo() const;
    // Fills the number and the first that many entries of the record.
    void getDiskPackInfo(TM::DiskPackInfo& info) const;

private:
    uint8_t mNumberOfEntries = 0;
    Entry mEntries[kMaxEntries];
};

}  // namespace ESAProtocol
