// The vendor system operations (CDB EA 10): byte 2 bit 7 marks data-in,
// byte 3 the operation, byte 4 the transaction id (or a parameter), byte 6
// the abort (0x40), first (0x20) and last (0x01) bits, bytes 7-8 the
// transfer length and byte 9 an extra byte.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/detail/SimBytes.h"
#include "sim/detail/SimScsiCodes.h"
#include "sim/detail/SimUnitEngine.h"

namespace sim {

namespace {

enum Operation : uint8_t {
    kFormat = 0x02,
    kRestart = 0x03,
    kDiagnostics = 0x04,
    kCrash = 0x05,
    kIdentify = 0x06,
    kLockedDiagnostics = 0x07,
    kCapacityLeds = 0x08,
    kFlashConfig = 0x09,
    kCommand = 0x0A,
    kUsedCapacity = 0x0B,
    kOldFormat = 0x0C,
    kStandby = 0x0D,
    kFormatStatus = 0x0E,
    kResizeLuns = 0x0F,
    kPartitionFormat = 0x10,
    kCreateLun = 0x12,
    kDeleteLun = 0x13,
    kReadHostBuffer = 0x15,
    kWriteHostBuffer = 0x16,
    kPowerOff = 0x17,
    kSetDimLevel = 0x18,
    kNextUniqueLunId = 0x20,
    kGetDimLevel = 0x21,
    kFirmwareBlock = 0x70,
    kFirmwareStatus = 0x71,
    kRevertFirmware = 0x80,
    kLunList = 0x81,
    kLunList2 = 0x83,
    kLunInitiators = 0x84,
};

constexpr uint8_t kAbortBit = 0x40;
constexpr uint8_t kFirstBit = 0x20;
constexpr uint8_t kLastBit = 0x01;
constexpr uint8_t kCatalogIndex = 255;

constexpr size_t kLunRecordSize = 285;
constexpr size_t kLunListHeader = 3;
constexpr size_t kInitiatorName = 224;
constexpr size_t kInitiatorsHeader = 8;

// Firmware status answers.
constexpr uint8_t kFirmwareAccepted = 1;
constexpr uint8_t kFirmwareRefused = 2;

// Stored firmware images are for inspection; nothing this large is sent.
constexpr size_t kMaxFirmwareBytes = 64u * 1024 * 1024;

std::string Catalog(const UnitModel& model)
{
    if (!model.mCatalog.empty())
        return model.mCatalog;
    std::string catalog;
    for (const DiagnosticFile& file : model.mDiagnosticFiles)
        catalog += std::to_string(file.mIndex) + "=" + file.mName + "\n";
    return catalog;
}

// One LUN of the extended lists (285 bytes).
void PutLunRecord(Bytes& reply, size_t at, const Lun& lun)
{
    reply.Put8(at, lun.mNumber);
    reply.Put32(at + 1, lun.mUniqueId);
    reply.PutText(at + 5, 128, lun.mTargetName);
    // 64 units at most: the field's last byte ends the name.
    const bool bigEndian = lun.mPartitionFormat == 4;
    for (size_t i = 0; i < lun.mName.size() && i < 64; ++i) {
        const uint16_t unit = static_cast<uint16_t>(lun.mName[i]);
        reply.Put8(at + 134 + 2 * i, static_cast<uint8_t>(bigEndian ? unit >> 8 : unit));
        reply.Put8(at + 135 + 2 * i, static_cast<uint8_t>(bigEndian ? unit : unit >> 8));
    }
    reply.Put8(at + 263, static_cast<uint8_t>(std::min<size_t>(lun.mInitiators.size(), 255)));
    reply.Put8(at + 264, lun.mFlags);
    reply.Put64(at + 265, lun.mTotalCapacity);
    reply.Put64(at + 273, lun.mHostUsedCapacity);
    reply.Put32(at + 281, lun.mPartitionFormat);
}

std::vector<const Lun*> LunsFrom(const UnitModel& model, uint8_t first)
{
    std::vector<const Lun*> luns;
    for (const Lun& lun : model.mLuns)
        if (lun.mNumber >= first)
            luns.push_back(&lun);
    std::sort(luns.begin(), luns.end(), [](const Lun* a, const Lun* b) { return a->mNumber < b->mNumber; });
    return luns;
}

}  // namespace

UnitAnswer UnitEngine::SystemOperation(Context& context)
{
    const bool dataIn = (context.Byte(2) & 0x80) != 0;
    const uint8_t operation = context.Byte(3);
    const uint16_t length = Get16(context.CDB() + 7);
    if (!ExpectDirection(context, dataIn ? Direction::kIn : Direction::kOut, "system operation"))
        return Refuse(kInvalidFieldInCDB);

    const uint8_t* payload = nullptr;
    if (!dataIn && !Payload(context, length, payload, "system operation"))
        return Refuse(kParameterListLengthError);

    UnitAnswer answer;
    auto reply16 = [&](uint16_t value) {
        Bytes reply(2);
        reply.Put16(0, value);
        answer.mData = reply.Take();
    };
    auto needs = [&](bool in, size_t bytes) {
        return in == dataIn && (in || length >= bytes);
    };

    switch (operation) {
    case kFormat:
    case kRestart:
    case kCrash:
    case kStandby:
    case kPowerOff:
    case kRevertFirmware:
        if (dataIn)
            return Refuse(kInvalidFieldInCDB);
        break;
    case kIdentify:
        if (dataIn)
            return Refuse(kInvalidFieldInCDB);
        if (length == 4)
            mModel.mIdentifyInterval = Get32(payload);
        break;
    case kDiagnostics:
    case kLockedDiagnostics:
        // Data-in, except the abort that ends a transfer early.
        if (!dataIn && !(context.Byte(6) & kAbortBit))
            return Refuse(kInvalidFieldInCDB);
        answer = DiagnosticsStream(context);
        break;
    case kCapacityLeds:
        if (!needs(false, 2))
            return Refuse(kInvalidFieldInCDB);
        mModel.mCapacityLedPayload.assign(payload, payload + 2);
        break;
    case kFlashConfig: {
        if (dataIn)
            return Refuse(kInvalidFieldInCDB);
        mModel.mFlashConfig.assign(payload, payload + length);
        // The demo-mode text of the flash configuration, or the 4-byte demo
        // value least significant byte first.
        const std::string text = GetText(payload, length);
        unsigned demo = 0, scale = 0;
        if (std::sscanf(text.c_str(), "demomode %u scalefactor %u", &demo, &scale) == 2) {
            mModel.mDemoMode = demo;
            mModel.mScaleFactor = scale;
        } else if (length == 4) {
            mModel.mDemoMode = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (uint32_t{payload[3]} << 24);
        }
        break;
    }
    case kCommand:
        answer = CommandPassThrough(context);
        break;
    case kUsedCapacity:
        if (!needs(false, 12))
            return Refuse(kInvalidFieldInCDB);
        mModel.mHostUsedCapacity = Get64(payload);
        mModel.mHostPartitionCount = Get32(payload + 8);
        break;
    case kOldFormat:
        if (!needs(false, 16))
            return Refuse(kInvalidFieldInCDB);
        mModel.mOldFormatData.assign(payload, payload + length);
        break;
    case kFormatStatus: {
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        Bytes reply(4);
        reply.Put32(0, mModel.mFormatStatus);
        answer.mData = reply.Take();
        break;
    }
    case kResizeLuns:
        if (!needs(false, 4))
            return Refuse(kInvalidFieldInCDB);
        mModel.mResizeSize = Get32(payload);
        break;
    case kPartitionFormat:
        if (dataIn)
            return Refuse(kInvalidFieldInCDB);
        mModel.mPartitionFormatData.assign(payload, payload + length);
        break;
    case kCreateLun:
        if (!needs(false, 12))
            return Refuse(kInvalidFieldInCDB);
        answer = CreateLun(context);
        break;
    case kDeleteLun:
        if (!needs(false, 4))
            return Refuse(kInvalidFieldInCDB);
        answer = DeleteLun(context);
        break;
    case kReadHostBuffer: {
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        std::vector<uint8_t> text(mModel.mHostBuffer.begin(), mModel.mHostBuffer.end());
        text.push_back(0);
        answer.mData = std::move(text);
        break;
    }
    case kWriteHostBuffer:
        if (dataIn)
            return Refuse(kInvalidFieldInCDB);
        mModel.mHostBuffer = GetText(payload, length);
        break;
    case kSetDimLevel:
        if (!needs(false, 2))
            return Refuse(kInvalidFieldInCDB);
        mModel.mDimLevel = Get16(payload);
        break;
    case kNextUniqueLunId:
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        reply16(mModel.mNextUniqueLunId);
        break;
    case kGetDimLevel:
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        reply16(mModel.mDimLevel);
        break;
    case kFirmwareBlock:
        if (dataIn)
            return Refuse(kInvalidFieldInCDB);
        answer = FirmwareTransfer(context);
        break;
    case kFirmwareStatus:
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        answer = FirmwareStatus(context);
        break;
    case kLunList:
    case kLunList2:
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        answer = LunList(context, operation == kLunList2);
        break;
    case kLunInitiators:
        if (!dataIn)
            return Refuse(kInvalidFieldInCDB);
        answer = LunInitiators(context);
        break;
    default:
        return Refuse(kInvalidFieldInCDB);
    }
    if (answer.mOutcome == Outcome::kGood) {
        ++mModel.mOperationCounts[operation];
        // A data-in reply never exceeds the CDB's transfer length.
        if (answer.mData.size() > length)
            answer.mData.resize(length);
    }
    return answer;
}

// Diagnostics files, the catalog and the locked diagnostics: one transfer
// over as many requests as the host needs; the first request has the first
// bit, the others follow under the same operation, extra byte and id. Each
// reply is as long as the request allows until the content runs out, so the
// last reply is short (empty when the content ends on a request boundary).
UnitAnswer UnitEngine::DiagnosticsStream(Context& context)
{
    const uint8_t operation = context.Byte(3);
    const uint8_t id = context.Byte(4);
    const uint8_t flags = context.Byte(6);
    const uint8_t extra = context.Byte(9);
    const size_t length = Get16(context.CDB() + 7);
    Stream& stream = mDiagnostics;
    const bool same = stream.mOpen && stream.mOperation == operation && stream.mExtra == extra &&
                      stream.mTransactionId == id;

    if (flags & kAbortBit) {
        if (same)
            stream = Stream();
        return UnitAnswer();
    }
    if (flags & kFirstBit) {
        std::vector<uint8_t> content;
        if (operation == kLockedDiagnostics) {
            content = mModel.mLockedDiagnostics;
        } else if (extra == kCatalogIndex) {
            const std::string catalog = Catalog(mModel);
            content.assign(catalog.begin(), catalog.end());
        } else {
            // A catalog file by its index; index 0 without such a file is the
            // single file of units without a catalog.
            auto file = std::find_if(mModel.mDiagnosticFiles.begin(), mModel.mDiagnosticFiles.end(),
                                     [extra](const DiagnosticFile& f) { return f.mIndex == extra; });
            if (file != mModel.mDiagnosticFiles.end())
                content = file->mContent;
            else if (extra == 0)
                content = mModel.mLegacyDiagnostics;
            else
                return Refuse(kInvalidFieldInCDB);
        }
        stream = Stream{true, operation, extra, id, std::move(content), 0};
    } else if (!same) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "diagnostics: a continuation (operation %02X, extra %u, id %u) without its transfer", operation,
                      extra, id);
        NoteProtocolErrorLocked(text);
        return Refuse(kCommandSequenceError);
    }

    UnitAnswer answer;
    answer.mData = stream.Take(std::min(length, size_t{context.mCap}));
    return answer;
}

// The command pass-through: the command text goes out with the first bit;
// the reply comes back in data-in requests under the same id, the first of
// them with the first bit.
UnitAnswer UnitEngine::CommandPassThrough(Context& context)
{
    const bool dataIn = (context.Byte(2) & 0x80) != 0;
    const uint8_t id = context.Byte(4);
    const uint8_t flags = context.Byte(6);
    const size_t length = Get16(context.CDB() + 7);
    Stream& stream = mCommandReply;

    if (!dataIn) {
        if (flags & kAbortBit) {
            stream = Stream();
            return UnitAnswer();
        }
        const std::string command = GetText(context.mCommand.mDataOut, length);
        mModel.mCommands.push_back(command);
        auto reply = mModel.mCommandReplies.find(command);
        const std::string& text = reply != mModel.mCommandReplies.end() ? reply->second : mModel.mDefaultCommandReply;
        stream = Stream{true, kCommand, 0, id, std::vector<uint8_t>(text.begin(), text.end()), 0};
        return UnitAnswer();
    }
    if (!stream.mOpen || stream.mTransactionId != id) {
        char text[100];
        std::snprintf(text, sizeof text, "command pass-through: a read under id %u without its command", id);
        NoteProtocolErrorLocked(text);
        return Refuse(kCommandSequenceError);
    }
    if (flags & kFirstBit)
        stream.mOffset = 0;
    UnitAnswer answer;
    answer.mData = stream.Take(std::min(length, size_t{context.mCap}));
    return answer;
}

// Firmware download: the header request (first bit) carries the total of
// header and image length and the header block; the blocks follow under the
// same id until the one with the last bit; an abort ends the transfer.
UnitAnswer UnitEngine::FirmwareTransfer(Context& context)
{
    const uint8_t id = context.Byte(4);
    const uint8_t flags = context.Byte(6);
    const size_t length = Get16(context.CDB() + 7);
    const uint8_t* payload = context.mCommand.mDataOut;
    FirmwareDownload& download = mModel.mFirmwareDownload;

    if (flags & kAbortBit) {
        if (download.mStarted && download.mTransactionId == id) {
            download.mAborted = true;
            download.mComplete = false;
        }
        return UnitAnswer();
    }
    if (flags & kFirstBit) {
        if (length < 4)
            return Refuse(kParameterListLengthError);
        download = FirmwareDownload();
        download.mStarted = true;
        download.mTransactionId = id;
        download.mAnnounced = Get32(payload);
        download.mHeader.assign(payload + 4, payload + length);
        return UnitAnswer();
    }
    if (!download.mStarted || download.mTransactionId != id || download.mComplete || download.mAborted) {
        char text[100];
        std::snprintf(text, sizeof text, "firmware: a block under id %u outside a transfer", id);
        NoteProtocolErrorLocked(text);
        return Refuse(kCommandSequenceError);
    }
    if (download.mImage.size() + length > kMaxFirmwareBytes)
        return Refuse(kInvalidFieldInParameterList);
    download.mImage.insert(download.mImage.end(), payload, payload + length);
    ++download.mBlocks;
    if (flags & kLastBit)
        download.mComplete = true;
    return UnitAnswer();
}

// Byte 0: 1 when the image came whole (its length is what the header
// request announced less the header block), else 2.
UnitAnswer UnitEngine::FirmwareStatus(Context& context)
{
    const uint8_t id = context.Byte(4);
    FirmwareDownload& download = mModel.mFirmwareDownload;
    if (!download.mStarted || download.mTransactionId != id) {
        char text[100];
        std::snprintf(text, sizeof text, "firmware: a status request under id %u outside a transfer", id);
        NoteProtocolErrorLocked(text);
        return Refuse(kCommandSequenceError);
    }
    uint8_t status = kFirmwareRefused;
    if (download.mComplete && !download.mAborted && download.mHeader.size() >= 4) {
        const uint64_t headerLength = Get32(download.mHeader.data());
        if (headerLength == download.mHeader.size() && headerLength + download.mImage.size() == download.mAnnounced)
            status = kFirmwareAccepted;
    }
    if (mModel.mFirmwareStatusOverride)
        status = *mModel.mFirmwareStatusOverride;
    if (status == kFirmwareAccepted && !download.mStatusSent) {
        ++mModel.mFirmwareInstalls;
        if (mModel.mFirmwareAfterDownload)
            mModel.mFirmware = *mModel.mFirmwareAfterDownload;
    }
    download.mStatusSent = status;
    Bytes reply(8);
    reply.Put8(0, status);
    UnitAnswer answer;
    answer.mData = reply.Take();
    return answer;
}

// The extended LUN lists: a 3-byte header (form, records in this reply, bit
// 0 of byte 2 in the last reply), then the records from the LUN index in
// the id byte on, as many as the buffer holds (or the model allows).
UnitAnswer UnitEngine::LunList(Context& context, bool second)
{
    const uint8_t first = context.Byte(4);
    const size_t limit = std::min<size_t>(Get16(context.CDB() + 7), context.mCommand.mAllocation);
    const bool extended = second && mModel.mLunList2Extended;
    const std::vector<const Lun*> luns = LunsFrom(mModel, first);

    auto recordSize = [&](const Lun& lun) {
        if (!second)
            return kLunRecordSize;
        const size_t initiators = std::min<size_t>(lun.mInitiators.size(), 255);
        return kLunRecordSize + initiators * (kInitiatorName + (extended ? 4 : 0));
    };
    size_t count = 0;
    size_t size = kLunListHeader;
    while (count < luns.size() && count < 255 && (mModel.mLunsPerReply == 0 || count < mModel.mLunsPerReply) &&
           size + recordSize(*luns[count]) <= limit) {
        size += recordSize(*luns[count]);
        ++count;
    }

    Bytes reply(size);
    reply.Put8(0, extended ? 2 : 1);
    reply.Put8(1, mModel.mLunListAnnouncedCount.value_or(static_cast<uint8_t>(count)));
    reply.Put8(2, count == luns.size() && !mModel.mLunListNeverLast ? 1 : 0);
    size_t at = kLunListHeader;
    for (size_t i = 0; i < count; ++i) {
        const Lun& lun = *luns[i];
        PutLunRecord(reply, at, lun);
        at += kLunRecordSize;
        if (!second)
            continue;
        const size_t initiators = std::min<size_t>(lun.mInitiators.size(), 255);
        for (size_t k = 0; k < initiators; ++k, at += kInitiatorName)
            reply.PutText(at, kInitiatorName - 1, lun.mInitiators[k].mName);
        if (extended)
            for (size_t k = 0; k < initiators; ++k, at += 4)
                reply.Put32(at, lun.mInitiators[k].mAddress);
    }
    UnitAnswer answer;
    answer.mData = reply.Take();
    return answer;
}

// The initiators of the LUN named in the id byte: byte 0 = 1 (0 for a LUN
// the unit does not have), byte 3 the count, the names from byte 8, then
// the addresses.
UnitAnswer UnitEngine::LunInitiators(Context& context)
{
    const Lun* lun = mModel.FindLun(context.Byte(4));
    const size_t count = lun ? std::min<size_t>(lun->mInitiators.size(), 255) : 0;
    Bytes reply(kInitiatorsHeader + count * (kInitiatorName + 4));
    reply.Put8(0, lun ? 1 : 0);
    reply.Put8(3, static_cast<uint8_t>(count));
    for (size_t k = 0; k < count; ++k) {
        reply.PutText(kInitiatorsHeader + kInitiatorName * k, kInitiatorName - 1, lun->mInitiators[k].mName);
        reply.Put32(kInitiatorsHeader + kInitiatorName * count + 4 * k, lun->mInitiators[k].mAddress);
    }
    UnitAnswer answer;
    answer.mData = reply.Take();
    return answer;
}

// 12 bytes: the size (64-bit), flags, 0, the unique id (16-bit).
UnitAnswer UnitEngine::CreateLun(Context& context)
{
    const uint8_t* data = context.mCommand.mDataOut;
    const uint64_t size = Get64(data);
    const uint8_t flags = data[8];
    uint16_t uniqueId = Get16(data + 10);
    if (mModel.mLuns.size() >= mModel.mMaxLuns)
        return Refuse(kInvalidFieldInParameterList);
    if (uniqueId == 0)
        uniqueId = mModel.mNextUniqueLunId;
    if (mModel.FindLunByUniqueId(uniqueId))
        return Refuse(kInvalidFieldInParameterList);
    const uint16_t next = mModel.mNextUniqueLunId;
    mModel.mNextUniqueLunId = uniqueId;
    Lun& lun = mModel.AddLun(size);
    lun.mFlags = flags;
    mModel.mNextUniqueLunId = std::max<uint16_t>(next, static_cast<uint16_t>(uniqueId + 1));
    return UnitAnswer();
}

// 4 bytes: the unique id (16-bit), the LUN number, 0.
UnitAnswer UnitEngine::DeleteLun(Context& context)
{
    const uint8_t* data = context.mCommand.mDataOut;
    const uint16_t uniqueId = Get16(data);
    const uint8_t number = data[2];
    auto lun = std::find_if(mModel.mLuns.begin(), mModel.mLuns.end(), [&](const Lun& l) {
        return l.mUniqueId == uniqueId && l.mNumber == number;
    });
    if (lun == mModel.mLuns.end())
        return Refuse(kInvalidFieldInParameterList);
    mModel.mLuns.erase(lun);
    return UnitAnswer();
}

}  // namespace sim
