/*
 * Reads and writes the list pages of the protocol: slot records in two layouts, LUN records in two
 * layouts, snapshots, event messages and disk-pack entries. Each page's parse checks the buffer
 * and, for most pages, the header, then hands its record area to parseRecords, which creates one
 * record object per stride and lets it parse itself from that offset. Each page's generate writes
 * the page head and lets every record write itself through generateRecords, with offsets advanced
 * by each record's calculateSize. Size functions add a fixed head to count times record size in 16
 * bits.
 */
#include "TransportManager/dll/protocol/esaprotocollists.h"

#include <cstring>

#include "TransportManager/dll/protocol/detail/esaprotocolhelpers.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace ESAProtocol {

using namespace detail;
using TransportManagerCommon::htonlx;
using TransportManagerCommon::htonsx;
using TransportManagerCommon::ntohll;
using TransportManagerCommon::ntohlx;
using TransportManagerCommon::ntohsx;

namespace {

// Reads up to count records, one every stride bytes from offset, while the
// offset stays below both the limit and the length. A record that fails stops
// the parse with its error; the records before it stay. The count is one byte
// of the page, so even a stride of 0 ends.
template <class Record>
TWXError parseRecords(RecordList<Record>& list, const ESAProtocolVersion* version, const uint8_t* data,
                      uint32_t length, uint32_t offset, uint32_t limit, unsigned count, uint32_t stride)
{
    // Three bounds stop the walk: the page's own limit, the end of the buffer and the record
    // count.
    while (offset < limit && offset < length && list.size() < count) {
        auto record = std::make_unique<Record>();
        // The record is given everything left in the buffer, not just one stride, so it checks its
        // own size against what remains. Because offset is below length here, length - offset
        // cannot underflow.
        TWXError result = record->parse(version, data + offset, length - offset);
        if (!result.IsSuccess())
            return result;
        // Only a record whose parse succeeded is added, and the list takes ownership of it.
        list.append(std::move(record));
        offset += stride;
    }
    // Stopping at the limit or the buffer end before count records is still success, so the list
    // may hold fewer records than the count byte says.
    return kTWXSuccess;
}

// Lets each record write itself from offset on, one after the other; gives
// the byte count of the records, or the first record's error.
template <class Record>
TWXError generateRecords(const RecordList<Record>& list, const ESAProtocolVersion* version, uint8_t* buffer,
                         uint32_t capacity, uint32_t offset, uint32_t& written)
{
    // On an error, written holds only the bytes of the records before the failing one, because it
    // grows only after a success.
    written = 0;
    for (const auto& record : list) {
        const bool inside = offset < capacity;
        // A record that starts at or past the capacity gets a null buffer and zero capacity rather
        // than a pointer beyond the end; whether that fails is decided by that record's generate.
        TWXError result = record->generate(version, inside ? buffer + offset : nullptr, inside ? capacity - offset : 0);
        if (!result.IsSuccess())
            return result;
        // The next offset comes from calculateSize, not from what generate wrote, so these two
        // must agree for each record type.
        const uint16_t size = record->calculateSize(version);
        offset += size;
        written += size;
    }
    return kTWXSuccess;
}

// The slot pages: the head up to the first record, the record count at
// countAt, the records from head on; the page length counts the records and
// one byte of the head.
template <class Record>
TWXError generateSlots(const RecordList<Record>& list, const ESAProtocolVersion* version, uint8_t subpage,
                       uint8_t* buffer, uint32_t capacity, uint32_t head, uint32_t countAt)
{
    // Only the head is checked here; room for the records is left to each record's generate.
    if (!fits(buffer, capacity, head))
        return kTWXBufferTooSmall;
    // The header goes out with length 0, and the real page length is patched in once the record
    // bytes are known.
    writeHeader(buffer, capacity, subpage, 0);
    // The count byte keeps only the low 8 bits of the list size: 300 records would be stored as
    // 44.
    buffer[countAt] = static_cast<uint8_t>(list.size());
    uint32_t written = 0;
    TWXError result = generateRecords(list, version, buffer, capacity, head, written);
    if (!result.IsSuccess())
        return result;
    // Three records writing 30 bytes each give a page length of 91: the 90 record bytes plus the
    // count byte.
    htonsx(static_cast<uint16_t>(1 + written), buffer + 2);
    return kTWXSuccess;
}

// Traces every record behind its label and index ("Slot #0").
template <class Record>
void printRecords(const RecordList<Record>& list, const char* label)
{
    // Indexes start at 0, so the first record is traced as "Slot #0".
    int index = 0;
    for (const auto& record : list) {
        UTrace::TraceSimple("%s #%d\n", label, index++);
        record->print();
    }
}

// Head plus records, cut to 16 bits: a head of 5 and 3 records of 19 bytes give 62, and a sum
// above 65535 wraps.
uint16_t listSize(uint32_t head, size_t count, uint32_t recordSize)
{
    return static_cast<uint16_t>(head + count * recordSize);
}

}  // namespace

// ================================================================= records

TWXError ESASlotInfoStruct::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    // Bytes 0 and 1 of the record are skipped; all numbers are read big-endian.
    if (!data || length < kSize)
        return kTWXBufferTooSmall;
    mSlotID = data[2];
    mTotalCapacity = ntohll(data + 3);
    mManagedCapacity = ntohll(data + 11);
    mSlotStatus = data[19];
    takeText(mDiskManufacturer, data + 20, 32);
    takeText(mDiskModel, data + 52, 16);
    return kTWXSuccess;
}

TWXError ESASlotInfoStruct::generate(const ESAProtocolVersion*, uint8_t*, uint32_t)
{
    UTrace::TraceError("ESASlotInfoStruct::generate() - NOT IMPLEMENTED");
    return kTWXSuccess;
}

void ESASlotInfoStruct::print() const
{
    UTrace::TraceSimple("Slot Id: %u\n", mSlotID);
    UTrace::TraceSimple("Total Capacity: %llu\n", asLongLong(mTotalCapacity));
    UTrace::TraceSimple("Managed Capacity: %llu\n", asLongLong(mManagedCapacity));
    UTrace::TraceSimple("Slot Status: %d\n", mSlotStatus);
    UTrace::TraceSimple("Disk Manufacturer: %s\n", mDiskManufacturer);
    UTrace::TraceSimple("Disk Model: %s\n", mDiskModel);
}

// Copies bytes until length is reached, a zero byte or any byte of 0x80 or above, whichever comes
// first; a null pointer gives an empty string. The bytes 'A', 0xC3, 'B' give "A".
std::string ESASlotInfoStruct::getString(const char* bytes, unsigned length)
{
    std::string text;
    for (unsigned i = 0; bytes && i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0 || c >= 0x80)
            break;
        text += static_cast<char>(c);
    }
    return text;
}

TWXError ESASlotInfoStruct2::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!data || length < kSize)
        return kTWXBufferTooSmall;
    // This layout has no length prefix: the slot id is byte 0 and the status byte 1.
    mSlotID = data[0];
    mSlotStatus = data[1];
    // A 16-bit error count at 2, then a 32-bit disk state at 4.
    mErrorCount = ntohsx(data + 2);
    mDiskState = ntohlx(data + 4);
    mDiskType = data[8];
    mTemperature = data[9];
    mLifeRemaining = data[10];
    mSpare2 = data[11];
    // Each text area is followed by a byte that is not read (55, 67 and 91), and the two 64-bit
    // capacities follow at 92 and 100.
    takeText(mDiskManufacturer, data + 12, 43);
    takeText(mDiskFirmwareRevision, data + 56, 11);
    takeText(mDiskSerialNumber, data + 68, 23);
    mTotalCapacity = ntohll(data + 92);
    mManagedCapacity = ntohll(data + 100);
    return kTWXSuccess;
}

TWXError ESASlotInfoStruct2::generate(const ESAProtocolVersion*, uint8_t*, uint32_t)
{
    UTrace::TraceError("ESASlotInfoStruct2::generate() - NOT IMPLEMENTED");
    return kTWXSuccess;
}

void ESASlotInfoStruct2::print() const
{
    UTrace::TraceSimple("Slot Id: %u\n", mSlotID);
    UTrace::TraceSimple("Slot Status: %d\n", mSlotStatus);
    UTrace::TraceSimple("Slot Error count: %d\n", mErrorCount);
    UTrace::TraceSimple("Slot disk state: %d\n", static_cast<int>(mDiskState));
    UTrace::TraceSimple("Slot disk type: %d\n", mDiskType);
    UTrace::TraceSimple("Slot temperature: %d\n", mTemperature);
    UTrace::TraceSimple("Slot lifeRemaining: %d\n", mLifeRemaining);
    UTrace::TraceSimple("Slot spare2: %d\n", mSpare2);
    UTrace::TraceSimple("Disk Manufacturer: %s\n", mDiskManufacturer);
    UTrace::TraceSimple("Disk firmware revision: %s\n", mDiskFirmwareRevision);
    UTrace::TraceSimple("Disk serial number: %s\n", mDiskSerialNumber);
    UTrace::TraceSimple("Total Capacity: %llu\n", asLongLong(mTotalCapacity));
    UTrace::TraceSimple("Managed Capacity: %llu\n", asLongLong(mManagedCapacity));
}

// The two LUN records share their first 11 bytes, and both carry the record
// length 17 in front.
TWXError ESALUNInfoStruct::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!data || length < kSize)
        return kTWXBufferTooSmall;
    mLUNID = data[2];
    mTotalCapacity = ntohll(data + 3);
    // Bytes 11 to 18 hold the used capacity here; the second layout puts its partition fields
    // there instead.
    mUsedCapacity = ntohll(data + 11);
    return kTWXSuccess;
}

TWXError ESALUNInfoStruct::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity < kSize)
        return kTWXBufferTooSmall;
    // The whole record is zeroed first, so bytes that are not set come out as 0. The prefix stores
    // kSize - 2, the length without the prefix itself.
    std::memset(buffer, 0, kSize);
    htonsx(kSize - 2, buffer);
    buffer[2] = mLUNID;
    putLongLong(mTotalCapacity, buffer + 3);
    putLongLong(mUsedCapacity, buffer + 11);
    return kTWXSuccess;
}

void ESALUNInfoStruct::print() const
{
    UTrace::TraceSimple("LUN ID: %u\n", mLUNID);
    UTrace::TraceSimple("LUN Total Capacity: %llu\n", asLongLong(mTotalCapacity));
    UTrace::TraceSimple("LUN Used Capacity: %llu\n", asLongLong(mUsedCapacity));
}

TWXError ESALUNInfo2Struct::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!data || length < kSize)
        return kTWXBufferTooSmall;
    mLUNID = data[2];
    mTotalCapacity = ntohll(data + 3);
    // From byte 11 on, single-byte partition scheme, partition count and format type, then two
    // 16-bit ids and a flags byte at 18.
    mPartitionScheme = data[11];
    mPartitionCount = data[12];
    mFormatType = data[13];
    mUniqueLUNID = ntohsx(data + 14);
    mNextAvailableID = ntohsx(data + 16);
    mFlags = data[18];
    return kTWXSuccess;
}

TWXError ESALUNInfo2Struct::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity < kSize)
        return kTWXBufferTooSmall;
    // Zeroing first leaves the flags byte at 18 as 0 in the output.
    std::memset(buffer, 0, kSize);
    htonsx(kSize - 2, buffer);
    buffer[2] = mLUNID;
    putLongLong(mTotalCapacity, buffer + 3);
    buffer[11] = mPartitionScheme;
    buffer[12] = mPartitionCount;
    buffer[13] = mFormatType;
    htonsx(mUniqueLUNID, buffer + 14);
    htonsx(mNextAvailableID, buffer + 16);
    // The flags byte is the unit's to set.
    return kTWXSuccess;
}

void ESALUNInfo2Struct::print() const
{
    UTrace::TraceSimple("LUN ID: %u\n", mLUNID);
    UTrace::TraceSimple("LUN Total Capacity:   %llu\n", asLongLong(mTotalCapacity));
    UTrace::TraceSimple("LUN Partition Scheme: %u ", mPartitionScheme);
    UTrace::TraceSimple("LUN Partition Count:  %u ", mPartitionCount);
    UTrace::TraceSimple("LUN Format Type:      %u\n", mFormatType);
    UTrace::TraceSimple("LUN Unique ID:        %u\n", mUniqueLUNID);
    UTrace::TraceSimple("Next Available ID:    %u\n", mNextAvailableID);
}

TWXError ESASnapshotInfoStruct::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!data || length < kSize)
        return kTWXBufferTooSmall;
    // Bytes 0 and 1 are skipped, and generate leaves them zero: unlike the LUN records, no length
    // prefix is written.
    mLUNID = data[2];
    mSnapshotID = data[3];
    // A 32-bit date at 4 and a 64-bit size at 8, both big-endian.
    mSnapshotDate = ntohlx(data + 4);
    mSnapshotSize = ntohll(data + 8);
    return kTWXSuccess;
}

TWXError ESASnapshotInfoStruct::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity < kSize)
        return kTWXBufferTooSmall;
    std::memset(buffer, 0, kSize);
    buffer[2] = mLUNID;
    buffer[3] = mSnapshotID;
    htonlx(mSnapshotDate, buffer + 4);
    putLongLong(mSnapshotSize, buffer + 8);
    return kTWXSuccess;
}

void ESASnapshotInfoStruct::print() const
{
    UTrace::TraceSimple("LUN ID: %u\n", mLUNID);
    UTrace::TraceSimple("Snapshot ID: %u\n", mSnapshotID);
    UTrace::TraceSimple("Snapshot Date: %lu\n", asLong(mSnapshotDate));
    UTrace::TraceSimple("Snapshot Size: %llu\n", asLongLong(mSnapshotSize));
}

// Only the common 6 bytes are needed here: the size byte, the type byte and the timestamp at 2;
// the size and type bytes themselves are not stored.
TWXError ESAEventMessage::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!data || length < 6)
        return kTWXBufferTooSmall;
    mTimestamp = ntohlx(data + 2);
    return kTWXSuccess;
}

TWXError ESAEventMessage::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    // Byte 0 stores the size minus one: a 7-byte message stores 6. A size below 6 is refused,
    // since the common part alone needs 6 bytes.
    const uint8_t size = calculateMessageStructureSize();
    if (!buffer || size < 6 || capacity < size)
        return kTWXBufferTooSmall;
    buffer[0] = static_cast<uint8_t>(size - 1);
    buffer[1] = getMessageType();
    htonlx(mTimestamp, buffer + 2);
    return kTWXSuccess;
}

void ESAEventMessage::print() const { UTrace::TraceSimple("Timestamp: %lu\n", asLong(mTimestamp)); }

TWXError ESAStateChange::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    // A short buffer and a failing base parse both give kTWXFailed here, not kTWXBufferTooSmall.
    if (!data || length < kSize || !ESAEventMessage::parse(version, data, length).IsSuccess())
        return kTWXFailed;
    // The code of the changed page sits in the byte right after the common part.
    mChangedPageCode = data[6];
    return kTWXSuccess;
}

TWXError ESAStateChange::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    TWXError result = ESAEventMessage::generate(version, buffer, capacity);
    // Byte 6 is written only after the base has accepted the buffer as non-null and at least the
    // message size long.
    if (result.IsSuccess())
        buffer[6] = mChangedPageCode;
    return result;
}

void ESAStateChange::print() const
{
    ESAEventMessage::print();
    UTrace::TraceSimple("Changed Page Code: %u\n", mChangedPageCode);
}

// =================================================================== slots

ESASlotInfo& ESASlotInfo::operator=(const ESASlotInfo& other)
{
    // The base part is copied first, then the slot list; copying onto itself is skipped.
    if (this != &other) {
        ESAModePageData::operator=(other);
        mSlots = other.mSlots;
    }
    return *this;
}

TWXError ESASlotInfo::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    clear();
    if (!fits(data, length, 5))
        return kTWXBufferTooSmall;
    // A wrong header gives kTWXInvalidArgument, a buffer under 5 bytes gives kTWXBufferTooSmall.
    if (!checkHeader("ESASlotInfo", data, kSubPage))
        return kTWXInvalidArgument;
    // Records start at byte 5, after the 4-byte header and the count byte at 4; one is read only
    // while its start offset lies below page length plus 5, and the count byte caps how many.
    const uint32_t limit = ntohsx(data + 2) + 5u;
    return parseRecords(mSlots, version, data, length, 5, limit, data[4], ESASlotInfoStruct::kSize);
}

TWXError ESASlotInfo::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    // Head of 5 bytes with the record count in byte 4.
    return generateSlots(mSlots, version, kSubPage, buffer, capacity, 5, 4);
}

uint16_t ESASlotInfo::calculateModePageSize(const ESAProtocolVersion*) const
{
    // Counts each record at the struct's own size, 5 bytes of head in front.
    return listSize(5, mSlots.size(), ESASlotInfoStruct::kSize);
}

void ESASlotInfo::print() const
{
    UTrace::TraceSimple("Number Of Slots: %d\n", static_cast<int>(mSlots.size()));
    printRecords(mSlots, "Slot");
}

ESASlotInfo2& ESASlotInfo2::operator=(const ESASlotInfo2& other)
{
    if (this != &other) {
        ESAModePageData::operator=(other);
        mSlots = other.mSlots;
    }
    return *this;
}

TWXError ESASlotInfo2::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    clear();
    // The head of this layout is 12 bytes: the count is byte 8 and the unit's record stride byte
    // 9.
    if (!fits(data, length, 12))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESASlotInfo2", data, kSubPage))
        return kTWXInvalidArgument;
    // The page length is not consulted: units send 0 there.
    return parseRecords(mSlots, version, data, length, 12, length, data[8], data[9]);
}

TWXError ESASlotInfo2::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    // Only the header and the count at byte 8 are set here; the stride byte is not written by this
    // call.
    return generateSlots(mSlots, version, kSubPage, buffer, capacity, 12, 8);
}

uint16_t ESASlotInfo2::calculateModePageSize(const ESAProtocolVersion*) const
{
    // The stride is taken as the struct's own size here, while parse follows the stride the unit
    // sends.
    return listSize(12, mSlots.size(), ESASlotInfoStruct2::kSize);
}

void ESASlotInfo2::print() const
{
    UTrace::TraceSimple("ESASlotInfo2::print Number Of Slots: %d\n", static_cast<int>(mSlots.size()));
    printRecords(mSlots, "Slot");
}

// ==================================================================== LUNs

namespace {

template <class Record>
TWXError parseLUNs(RecordList<Record>& list, const char* className, const ESAProtocolVersion* version,
                   const uint8_t* data, uint32_t length)
{
    // The list is emptied before any check, so a rejected page never keeps the previous records.
    list.clear();
    if (!data || length < 5)
        return kTWXBufferTooSmall;
    if (!checkHeader(className, data, ESALUNInfo::kSubPage))
        return kTWXInvalidArgument;
    // The page length counts the count byte and the records, so the limit is one past the last
    // record byte. Two 19-byte records give length 39 and limit 43: offsets 5 and 24 are read, 43
    // stops the walk.
    const uint32_t limit = ntohsx(data + 2) + 4u;
    return parseRecords(list, version, data, length, 5, limit, data[4], Record::kSize);
}

template <class Record>
TWXError generateLUNs(const RecordList<Record>& list, const ESAProtocolVersion* version, uint8_t* buffer,
                      uint32_t capacity)
{
    // The caller must have checked the buffer, because it is written to without a null check; both
    // callers use fits first. The whole capacity is zeroed before the head is written.
    std::memset(buffer, 0, capacity);
    buffer[0] = kESAModePageByte;
    buffer[1] = ESALUNInfo::kSubPage;
    // The page length is the record bytes plus the count byte, as for the slot pages: two 19-byte
    // records give 39.
    htonsx(static_cast<uint16_t>(Record::kSize * list.size() + 1), buffer + 2);
    buffer[4] = static_cast<uint8_t>(list.size());
    uint32_t written = 0;
    // The byte count of the records is not needed here, since the page length was already written
    // from the list size.
    return generateRecords(list, version, buffer, capacity, 5, written);
}

// An abbreviated function template, so it serves both LUN list types.
void printLUNs(const auto& list)
{
    UTrace::TraceSimple("Number of LUNS: %d\n", static_cast<int>(list.size()));
    printRecords(list, "LUN");
}

}  // namespace

ESALUNInfo& ESALUNInfo::operator=(const ESALUNInfo& other)
{
    // Only the LUN list is copied.
    if (this != &other)
        mLUNs = other.mLUNs;
    return *this;
}

TWXError ESALUNInfo::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    return parseLUNs(mLUNs, "ESALUNInfo", version, data, length);
}

TWXError ESALUNInfo::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    // Only the 5-byte head must fit; records that fall past the capacity get a null buffer from
    // generateRecords.
    if (!fits(buffer, capacity, 5))
        return kTWXBufferTooSmall;
    return generateLUNs(mLUNs, version, buffer, capacity);
}

uint16_t ESALUNInfo::calculateModePageSize(const ESAProtocolVersion*) const
{
    return listSize(5, mLUNs.size(), ESALUNInfoStruct::kSize);
}

void ESALUNInfo::print() const { printLUNs(mLUNs); }

ESALUNInfo2& ESALUNInfo2::operator=(const ESALUNInfo2& other)
{
    if (this != &other) {
        mMaximumLUNCount = other.mMaximumLUNCount;
        mLUNs = other.mLUNs;
    }
    return *this;
}

TWXError ESALUNInfo2::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    return parseLUNs(mLUNs, "ESALUNInfo2", version, data, length);
}

TWXError ESALUNInfo2::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    // The buffer must hold a page at mMaximumLUNCount records, not just the present ones: a
    // maximum of 8 needs 5 + 8 * 19 = 157 bytes. A maximum of 0 needs only the 5-byte head.
    if (!fits(buffer, capacity, getMaximumModePageSize(version)))
        return kTWXBufferTooSmall;
    return generateLUNs(mLUNs, version, buffer, capacity);
}

uint16_t ESALUNInfo2::calculateModePageSize(const ESAProtocolVersion*) const
{
    return listSize(5, mLUNs.size(), ESALUNInfo2Struct::kSize);
}

uint16_t ESALUNInfo2::getMaximumModePageSize(const ESAProtocolVersion*) const
{
    // Same sum as calculateModePageSize but with the maximum count, wrapping at 16 bits in the
    // same way.
    return listSize(5, mMaximumLUNCount, ESALUNInfo2Struct::kSize);
}

void ESALUNInfo2::print() const { printLUNs(mLUNs); }

// =============================================================== snapshots

TWXError ESASnapshotInfo::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    clear();
    // This page has a 4-byte head, no count byte and no header check.
    if (!fits(data, length, 4))
        return kTWXBufferTooSmall;
    const uint32_t byteCount = ntohsx(data + 2);
    // A byte count of 0 leaves the list empty and reports success.
    if (byteCount == 0)
        return kTWXSuccess;
    // At most one record per 16 bytes of the byte count.
    const unsigned count = (byteCount + ESASnapshotInfoStruct::kSize - 1) / ESASnapshotInfoStruct::kSize;
    // A byte count of 40 gives (40 + 15) / 16 = 3 and a limit of 44: records start at 4, 20 and
    // 36, and the third is read only if the buffer holds 16 bytes from 36.
    return parseRecords(mSnapshots, version, data, length, 4, byteCount + 4, count, ESASnapshotInfoStruct::kSize);
}

TWXError ESASnapshotInfo::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, 4))
        return kTWXBufferTooSmall;
    // The page length here is the record bytes alone, with no count byte added as on the slot and
    // LUN pages.
    writeHeader(buffer, capacity, kSubPage, static_cast<uint16_t>(ESASnapshotInfoStruct::kSize * mSnapshots.size()));
    uint32_t written = 0;
    return generateRecords(mSnapshots, version, buffer, capacity, 4, written);
}

uint16_t ESASnapshotInfo::calculateModePageSize(const ESAProtocolVersion*) const
{
    // Head of 4 bytes, no count byte.
    return listSize(4, mSnapshots.size(), ESASnapshotInfoStruct::kSize);
}

void ESASnapshotInfo::print() const
{
    printRecords(mSnapshots, "SnapShot");
}

// ========================================================== event messages

TWXError ESAEventMessages::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    clear();
    // The 6-byte head ends with the 16-bit RESID at byte 4; the page code in the header is not
    // checked on this page.
    if (!fits(data, length, 6))
        return kTWXBufferTooSmall;
    const uint32_t limit = ntohsx(data + 2) + 4u;
    mRESID = ntohsx(data + 4);

    uint32_t offset = 6;
    // Each message is a size byte followed by that many bytes, so the next one starts size + 1
    // bytes on.
    while (offset < limit && offset < length) {
        const uint8_t size = data[offset];
        // A size byte of 255 would make the message 0 bytes long and the walk
        // would never move on.
        if (size == 255)
            return kTWXFailed;
        const uint32_t next = offset + size + 1u;
        // The message's last byte must lie inside the buffer: at offset 6 with size 6, next is 13
        // and byte 12 must be below length.
        if (next - 1 >= length)
            return kTWXFailed;
        // A size of 0 makes the message the size byte alone, so the type byte may lie past the
        // end; messages of any type other than the state change are stepped over and not kept.
        if (offset + 1 < length && data[offset + 1] == ESAStateChange::kType) {
            auto message = std::make_unique<ESAStateChange>();
            // The message gets only its own size + 1 bytes, so a state change message too short
            // for its fields fails the whole page.
            if (!message->parse(version, data + offset, size + 1u).IsSuccess())
                return kTWXFailed;
            mMessages.push_back(std::move(message));
        }
        offset = next;
    }
    return kTWXSuccess;
}

TWXError ESAEventMessages::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    // The real total, so that a wrapped 16-bit size can never let the
    // messages run past the buffer.
    uint32_t total = 6;
    for (const auto& message : mMessages)
        total += message->calculateMessageStructureSize();
    if (!fits(buffer, capacity, total))
        return kTWXBufferTooSmall;
    // The header length leaves out the 4 header bytes but counts the RESID and the messages.
    writeHeader(buffer, capacity, kSubPage, static_cast<uint16_t>(calculateModePageSize(version) - 4));
    htonsx(mRESID, buffer + 4);
    uint32_t offset = 6;
    for (const auto& message : mMessages) {
        // Every offset here lies inside the buffer, since the full total was checked against the
        // capacity.
        TWXError result = message->generate(version, buffer + offset, capacity - offset);
        if (!result.IsSuccess())
            return result;
        offset += message->calculateMessageStructureSize();
    }
    return kTWXSuccess;
}

uint16_t ESAEventMessages::calculateModePageSize(const ESAProtocolVersion*) const
{
    // Wraps above 65535, unlike the total used inside generate.
    uint16_t size = 6;
    for (const auto& message : mMessages)
        size = static_cast<uint16_t>(size + message->calculateMessageStructureSize());
    return size;
}

void ESAEventMessages::print() const
{
    UTrace::TraceSimple("RESID: %u\n", mRESID);
    for (const auto& message : mMessages)
        message->print();
}

// ============================================================== disk packs

TWXError ESADiskPackInfo::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    // The full page, room for every entry, must be present even when the count is smaller.
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESADiskPackInfo", data, kSubPage))
        return kTWXInvalidArgument;
    // The page has room for 12 entries; a larger count keeps those 12.
    mNumberOfEntries = data[4] < kMaxEntries ? data[4] : kMaxEntries;
    for (unsigned i = 0; i < mNumberOfEntries; ++i) {
        // Entry i starts at 5 + kEntrySize * i. Byte 2 holds the slot id in its low nibble and
        // flags in its high nibble, kept in place: 0xA3 gives slot 3 and flags 0xA0.
        const uint8_t* p = data + 5 + kEntrySize * i;
        Entry& entry = mEntries[i];
        entry.mNumber = ntohsx(p);
        entry.mSlotID = p[2] & 0x0F;
        entry.mFlags = p[2] & 0xF0;
        entry.mDiskPackID = ntohll(p + 3);
        entry.mGenerationNumber = ntohlx(p + 11);
        takeText(entry.mName, p + 15, 32);
        entry.mTotalCapacity = ntohll(p + 47);
    }
    return kTWXSuccess;
}

TWXError ESADiskPackInfo::generate(const ESAProtocolVersion*, uint8_t*, uint32_t) { return kTWXSuccess; }

void ESADiskPackInfo::print() const
{
    UTrace::TraceSimple("Slots: %u\n", mNumberOfEntries);
    for (unsigned i = 0; i < mNumberOfEntries; ++i) {
        const Entry& entry = mEntries[i];
        UTrace::TraceSimple("SlotID:                   %u\n", entry.mSlotID);
        UTrace::TraceSimple("Flags:                    %X\n", entry.mFlags);
        UTrace::TraceSimple("DiskPackID:               %llX\n", asLongLong(entry.mDiskPackID));
        UTrace::TraceSimple("DiskPackGenerationNumber: %u\n", entry.mGenerationNumber);
        UTrace::TraceSimple("DiskPackName:             %s\n", entry.mName);
        UTrace::TraceSimple("TotalCapacity:            %llu\n", asLongLong(entry.mTotalCapacity));
    }
}

// Returns a new object, owned by the caller, filled by the overload below.
std::unique_ptr<TM::DiskPackInfo> ESADiskPackInfo::getDiskPackInfo() const
{
    auto info = std::make_unique<TM::DiskPackInfo>();
    getDiskPackInfo(*info);
    return info;
}

void ESADiskPackInfo::getDiskPackInfo(TM::DiskPackInfo& info) const
{
    // Only the first mNumberOfEntries entries are written; the entry number is not carried over,
    // and entries of info past the count keep their values.
    info.mNumEntries = mNumberOfEntries;
    for (unsigned i = 0; i < mNumberOfEntries; ++i) {
        const Entry& entry = mEntries[i];
        TM::DiskPackEntry& out = info.mEntries[i];
        out.mSlotID = entry.mSlotID;
        out.mFlags = entry.mFlags;
        out.mDiskPackID = entry.mDiskPackID;
        out.mGenerationNumber = entry.mGenerationNumber;
        // The name is zero-filled, then at most all but its last byte is copied, so out.mName
        // always ends in a zero byte.
        std::memset(out.mName, 0, sizeof out.mName);
        std::memcpy(out.mName, entry.mName, strnlen(entry.mName, sizeof out.mName - 1));
        out.mTotalCapacity = entry.mTotalCapacity;
    }
}

}  // namespace ESAProtocol
