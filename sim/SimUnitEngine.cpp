/*
 * Simulates a unit that answers SCSI commands from its UnitModel: Execute records every command,
 * applies the scripted faults that match it, then hands it to Handle, which dispatches INQUIRY,
 * MODE SENSE(10), MODE SELECT(10) and the vendor system operation. mLock guards the record,
 * faults, protocol errors and model; it is held while a command is handled but released during a
 * scripted delay. A command's record is appended before handling and completed by Finish
 * afterwards, matched by sequence number. mDropLock guards only the drop handlers, and
 * DropAllLinks moves the link generation that SimChannel compares against.
 */
#include "sim/detail/SimUnitEngine.h"

#include <algorithm>
#include <cstdio>

#include "shared/VendorConstants.h"
#include "sim/detail/SimBytes.h"
#include "sim/detail/SimScsiCodes.h"

namespace sim {

namespace {

// Selects the system operation in the second CDB byte of the vendor-unique opcode.
constexpr uint8_t kSystemOperation = 0x10;
constexpr uint8_t kVendorPage = 0x3A;
constexpr uint8_t kSerialPage = 0x80;
constexpr uint8_t kProtocolVersionSubpage = 0x06;
constexpr uint8_t kInsertDriveSubpage = 0xE1;
constexpr uint8_t kRemoveDriveSubpage = 0xE2;

constexpr size_t kIdentifySize = 512;
constexpr size_t kStandardInquirySize = 96;

// The serial as the unit serial page spells it.
std::vector<uint8_t> SerialPage(const UnitModel& model)
{
    // kAuto picks the new form when the serial starts with the unit serial prefix's first
    // character, the old form otherwise, an empty serial included.
    SerialForm form = model.mSerialForm;
    if (form == SerialForm::kAuto)
        form = (!model.mSerial.empty() && model.mSerial[0] == kUnitSerialPrefix[0]) ? SerialForm::kNew
                                                                                    : SerialForm::kOld;
    std::vector<uint8_t> field;
    switch (form) {
    case SerialForm::kNew:
        // New form: exactly 15 bytes, zero-padded; a 10-character serial gains 5 zeros.
        field.assign(model.mSerial.begin(), model.mSerial.begin() + std::min<size_t>(model.mSerial.size(), 15));
        field.resize(15, 0);
        break;
    case SerialForm::kOld:
        // Old form: up to 12 bytes, not padded.
        field.assign(model.mSerial.begin(), model.mSerial.begin() + std::min<size_t>(model.mSerial.size(), 12));
        break;
    case SerialForm::kWide:
    case SerialForm::kAuto:
        // Wide form: each of up to 12 characters followed by a zero byte, so at most 24 bytes;
        // kAuto never reaches here, having been resolved above.
        for (size_t i = 0; i < model.mSerial.size() && i < 12; ++i) {
            field.push_back(static_cast<uint8_t>(model.mSerial[i]));
            field.push_back(0);
        }
        break;
    }
    // Four header bytes: page code in byte 1, field length in byte 3; a new-form page is 19 bytes.
    Bytes page(4 + field.size());
    page.Put8(1, kSerialPage);
    page.Put8(3, static_cast<uint8_t>(field.size()));
    page.PutBytes(4, field.data(), field.size());
    return page.Take();
}

// Standard INQUIRY data: identification fields blank-padded.
std::vector<uint8_t> StandardInquiry(const UnitModel& model)
{
    auto padded = [](const std::string& text, size_t width) {
        std::string field = text.substr(0, width);
        field.resize(width, ' ');
        return field;
    };
    Bytes data(kStandardInquirySize);
    data.Put8(2, 0x05);  // the version of the command set
    data.Put8(3, 0x02);  // the response data format
    // The additional length counts the bytes after byte 4: 96 - 5 = 91.
    data.Put8(4, static_cast<uint8_t>(kStandardInquirySize - 5));
    data.PutText(8, 8, padded(model.mVendor, 8));
    data.PutText(16, 16, padded(model.mProduct, 16));
    data.PutText(32, 4, padded(model.mRevision, 4));
    data.PutText(36, 20, model.mSerial);
    return data.Take();
}

// The ATA IDENTIFY data of an eSATA unit.
std::vector<uint8_t> Identify(const UnitModel& model)
{
    Bytes data(kIdentifySize);
    // The marked form puts the marker and serial at the offsets where standard INQUIRY data holds
    // the product and serial.
    if (model.mIdentifyForm == IdentifyForm::kMarked) {
        data.PutText(16, 16, model.mIdentifyMarker);
        data.PutText(36, 20, model.mSerial);
    } else {
        // Words 10 to 19, each word's two characters swapped as ATA strings are.
        std::string serial = model.mSerial.substr(0, 20);
        // Padded to 20 with zeros before swapping; e.g. serial "ABC" is stored as "BA", then zero
        // and "C".
        serial.resize(20, '\0');
        for (size_t i = 0; i < 20; i += 2) {
            data.Put8(20 + i, static_cast<uint8_t>(serial[i + 1]));
            data.Put8(20 + i + 1, static_cast<uint8_t>(serial[i]));
        }
    }
    return data.Take();
}

// Only shortens; shorter data is left as is.
void Truncate(std::vector<uint8_t>& data, size_t limit)
{
    if (data.size() > limit)
        data.resize(limit);
}

}  // namespace

UnitEngine::UnitEngine(UnitModel model) : mLock("sim::UnitEngine"), mModel(std::move(model)), mDropLock("sim::UnitLinks")
{
}

// A refusal carries only the sense, with no data.
UnitAnswer UnitEngine::Refuse(uint8_t code, uint8_t qualifier)
{
    Sense sense;
    sense.mCode = code;
    sense.mQualifier = qualifier;
    return Refuse(sense);
}

UnitAnswer UnitEngine::Refuse(const Sense& sense)
{
    UnitAnswer answer;
    answer.mOutcome = Outcome::kCheckCondition;
    answer.mSense = sense;
    return answer;
}

// ---------------------------------------------------------------- script and record

void UnitEngine::AddFault(const Fault& fault)
{
    UThread::Locker lock(mLock);
    mFaults.push_back(ScriptedFault<Fault>{fault});
}

void UnitEngine::ClearFaults()
{
    UThread::Locker lock(mLock);
    mFaults.clear();
}

// Faults that can no longer fire are kept but not counted.
size_t UnitEngine::PendingFaults()
{
    UThread::Locker lock(mLock);
    size_t count = 0;
    for (const ScriptedFault<Fault>& fault : mFaults)
        if (fault.Pending())
            ++count;
    return count;
}

// Runs under mLock, which Execute holds; several faults may fire on one command and each is
// returned as a copy.
std::vector<Fault> UnitEngine::TakeFaults(const RecordedCommand& command)
{
    std::vector<Fault> taken;
    for (ScriptedFault<Fault>& scripted : mFaults)
        if (scripted.Take(command))
            taken.push_back(scripted.mFault);
    return taken;
}

std::vector<RecordedCommand> UnitEngine::Commands()
{
    UThread::Locker lock(mLock);
    return mRecord;
}

void UnitEngine::ClearCommands()
{
    UThread::Locker lock(mLock);
    mRecord.clear();
    // Both lists are cleared together; Finish relies on them staying index for index.
    mRecordSequence.clear();
}

std::vector<std::string> UnitEngine::ProtocolErrors()
{
    UThread::Locker lock(mLock);
    return mProtocolErrors;
}

void UnitEngine::NoteProtocolError(const std::string& error)
{
    UThread::Locker lock(mLock);
    NoteProtocolErrorLocked(error);
}

// For callers that already hold mLock, such as the command handlers.
void UnitEngine::NoteProtocolErrorLocked(const std::string& error) { mProtocolErrors.push_back(error); }

// Runs under mLock. Searches from the newest entry; if ClearCommands ran while the command was
// handled, no sequence matches and the answer is not recorded.
void UnitEngine::Finish(uint64_t sequence, const UnitAnswer& answer)
{
    // The record may have been cleared while the command ran.
    for (size_t i = mRecordSequence.size(); i-- > 0;) {
        if (mRecordSequence[i] != sequence)
            continue;
        RecordedCommand& record = mRecord[i];
        record.mOutcome = answer.mOutcome;
        // The size after Execute cleared and truncated the data.
        record.mReplyBytes = static_cast<uint32_t>(answer.mData.size());
        if (answer.mOutcome == Outcome::kCheckCondition)
            record.mSense = answer.mSense;
        return;
    }
}

// ---------------------------------------------------------------- links

int UnitEngine::RegisterDropHandler(std::function<void()> handler)
{
    UThread::Locker lock(mDropLock);
    // Ids only increase, so an unregistered id is never handed out again.
    const int id = mNextDropHandler++;
    mDropHandlers[id] = std::move(handler);
    return id;
}

void UnitEngine::UnregisterDropHandler(int id)
{
    UThread::Locker lock(mDropLock);
    mDropHandlers.erase(id);
}

void UnitEngine::DropAllLinks()
{
    // Moved before the handlers run, so channels already read as down when each handler is called.
    mLinkGeneration.fetch_add(1);
    UThread::Locker lock(mDropLock);
    for (auto& [id, handler] : mDropHandlers)
        handler();
}

// ---------------------------------------------------------------- commands

UnitAnswer UnitEngine::Execute(const UnitCommand& command)
{
    // The copy is built outside the lock; data-out is kept only for commands without data-in, the
    // allocation only for data-in.
    RecordedCommand record;
    record.mTransport = command.mTransport;
    if (command.mCDB)
        record.mCDB.assign(command.mCDB, command.mCDB + command.mCDBLength);
    record.mDirection = command.mDirection;
    if (command.mDirection != Direction::kIn && command.mDataOut)
        record.mDataOut.assign(command.mDataOut, command.mDataOut + command.mDataOutLength);
    if (command.mDirection == Direction::kIn)
        record.mAllocation = command.mAllocation;

    uint64_t sequence;
    std::vector<Fault> faults;
    {
        UThread::Locker lock(mLock);
        // Unique and rising, so Finish can find this command's entry even after later commands
        // were appended.
        sequence = ++mSequence;
        mRecord.push_back(record);
        mRecordSequence.push_back(sequence);
        faults = TakeFaults(record);
    }

    uint32_t delay = 0;
    bool drop = false;
    const Sense* refusal = nullptr;
    // The reply cap starts at the allocation for data-in and at 0 for anything else.
    uint32_t cap = command.mDirection == Direction::kIn ? command.mAllocation : 0;
    UnitAnswer answer;
    // Faults combine: the first refusal wins, the smallest short reply wins, delays add up, any
    // drop counts, and header edits pile up in order; e.g. a 36-byte allocation with an 8-byte
    // short reply caps the data at 8.
    for (const Fault& fault : faults) {
        switch (fault.mKind) {
        case Fault::kCheckCondition:
            if (!refusal)
                refusal = &fault.mSense;
            break;
        case Fault::kShortReply:
            cap = std::min(cap, fault.mBytes);
            break;
        case Fault::kDelay:
            delay += fault.mMilliseconds;
            break;
        case Fault::kDropLink:
            drop = true;
            break;
        case Fault::kHeaderByte:
            answer.mHeaderEdits.emplace_back(fault.mOffset, fault.mValue);
            break;
        }
    }
    // Sleeps outside mLock, so other commands and record queries are not held up.
    if (delay)
        UThread::Sleep(delay);

    // Kept because assigning from Refuse or Handle replaces the answer and its edits.
    const auto edits = answer.mHeaderEdits;
    // A drop beats a refusal, which beats handling the command.
    if (drop) {
        answer.mOutcome = Outcome::kDropped;
    } else if (refusal) {
        answer = Refuse(*refusal);
    } else {
        UThread::Locker lock(mLock);
        Context context{command, cap};
        answer = Handle(context);
        // Only a good data-in answer keeps its data.
        if (answer.mOutcome != Outcome::kGood || command.mDirection != Direction::kIn)
            answer.mData.clear();
        Truncate(answer.mData, cap);
    }
    answer.mHeaderEdits = edits;

    UThread::Locker lock(mLock);
    Finish(sequence, answer);
    return answer;
}

// Runs under mLock. The minimum CDB length is 6 for INQUIRY and 10 for every other opcode, so an
// unknown opcode shorter than 10 bytes is refused as an invalid field, not as an invalid opcode.
UnitAnswer UnitEngine::Handle(Context& context)
{
    const UnitCommand& command = context.mCommand;
    if (!command.mCDB || command.mCDBLength == 0) {
        NoteProtocolErrorLocked("a command without a CDB");
        return Refuse(kInvalidOpcode);
    }
    const size_t needed = command.mCDB[0] == kInquiry ? 6 : 10;
    if (command.mCDBLength < needed) {
        NoteProtocolErrorLocked("CDB " + Hex(command.mCDB, command.mCDBLength) + " is too short");
        return Refuse(kInvalidFieldInCDB);
    }
    switch (command.mCDB[0]) {
    case kInquiry:
        return Inquiry(context);
    case kModeSense10:
        return ModeSense(context);
    case kModeSelect10:
        return ModeSelect(context);
    case kVendorUnique:
        if (command.mCDB[1] == kSystemOperation)
            return SystemOperation(context);
        return Refuse(kInvalidFieldInCDB);
    default:
        return Refuse(kInvalidOpcode);
    }
}

bool UnitEngine::ExpectDirection(Context& context, Direction direction, const char* what)
{
    const UnitCommand& command = context.mCommand;
    const bool in = command.mDirection == Direction::kIn;
    // Only data-in against not data-in is checked, so a command without data passes where data-out
    // is expected.
    if (in == (direction == Direction::kIn))
        return true;
    char text[160];
    std::snprintf(text, sizeof text, "%s: sent %s, the CDB calls for %s (CDB %s)", what,
                  in ? "data-in" : "without data-in", direction == Direction::kIn ? "data-in" : "data-out",
                  Hex(command.mCDB, command.mCDBLength).c_str());
    NoteProtocolErrorLocked(text);
    return false;
}

bool UnitEngine::Payload(Context& context, size_t length, const uint8_t*& bytes, const char* what)
{
    const UnitCommand& command = context.mCommand;
    // Fewer data-out bytes than announced fails, as does a nonzero length with no data; extra
    // bytes are accepted.
    if (command.mDataOutLength < length || (length && !command.mDataOut)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: a data phase of %zu bytes, the CDB announces %zu", what,
                      command.mDataOutLength, length);
        NoteProtocolErrorLocked(text);
        return false;
    }
    // May be null when the announced length is 0.
    bytes = command.mDataOut;
    return true;
}

UnitAnswer UnitEngine::Inquiry(Context& context)
{
    if (!ExpectDirection(context, Direction::kIn, "INQUIRY"))
        return Refuse(kInvalidFieldInCDB);
    // EVPD is bit 0 of byte 1, the page code byte 2, and the allocation bytes 3 and 4, high byte
    // first.
    const bool vitalProductData = context.Byte(1) & 0x01;
    const uint8_t page = context.Byte(2);
    const size_t allocation = (size_t{context.Byte(3)} << 8) | context.Byte(4);

    UnitAnswer answer;
    if (vitalProductData) {
        if (page != kSerialPage)
            return Refuse(kInvalidFieldInCDB);
        answer.mData = SerialPage(mModel);
        Truncate(answer.mData, allocation);
        return answer;
    }
    if (page != 0)
        return Refuse(kInvalidFieldInCDB);
    // Unlike the other replies this one is not cut to the CDB's allocation; Execute still
    // truncates it to the command's own allocation.
    if (allocation == 0) {
        // An eSATA bridge answers an INQUIRY without an allocation length
        // with the drive's ATA IDENTIFY data, as much as the buffer holds.
        answer.mData = Identify(mModel);
        return answer;
    }
    answer.mData = StandardInquiry(mModel);
    Truncate(answer.mData, allocation);
    return answer;
}

UnitAnswer UnitEngine::ModeSense(Context& context)
{
    if (!ExpectDirection(context, Direction::kIn, "MODE SENSE(10)"))
        return Refuse(kInvalidFieldInCDB);
    // The page code is the low six bits of byte 2, the page control its top two.
    const uint8_t page = context.Byte(2) & 0x3F;
    const uint8_t pageControl = context.Byte(2) >> 6;
    const uint8_t subpage = context.Byte(3);
    const size_t allocation = Get16(context.CDB() + 7);
    if (page != kVendorPage)
        return Refuse(kInvalidFieldInCDB);
    // Checked before the page control, so these two subpages accept any page control.
    if (subpage == kInsertDriveSubpage || subpage == kRemoveDriveSubpage)
        return DriveInsertRemove(context, subpage == kInsertDriveSubpage);
    // Only current values: the service never asks for others.
    if (pageControl != 0)
        return Refuse(kInvalidFieldInCDB);
    if (subpage == kProtocolVersionSubpage && !mModel.mAnswersProtocolVersion)
        return Refuse(kInvalidFieldInCDB);
    bool known = false;
    UnitAnswer answer;
    // BuildPage reports through known whether the subpage exists.
    answer.mData = BuildPage(subpage, known);
    if (!known)
        return Refuse(kInvalidFieldInCDB);
    Truncate(answer.mData, allocation);
    return answer;
}

UnitAnswer UnitEngine::ModeSelect(Context& context)
{
    if (!ExpectDirection(context, Direction::kOut, "MODE SELECT(10)"))
        return Refuse(kInvalidFieldInCDB);
    const uint8_t page = context.Byte(2) & 0x3F;
    const uint8_t subpage = context.Byte(3);
    const size_t length = Get16(context.CDB() + 7);
    if (page != kVendorPage)
        return Refuse(kInvalidFieldInCDB);
    const uint8_t* bytes = nullptr;
    if (!Payload(context, length, bytes, "MODE SELECT(10)"))
        return Refuse(0x1A);  // PARAMETER LIST LENGTH ERROR
    Sense sense;
    // On failure WritePage fills in the sense to refuse with.
    if (!WritePage(subpage, bytes, length, sense))
        return Refuse(sense);
    return UnitAnswer();
}

UnitAnswer UnitEngine::DriveInsertRemove(Context& context, bool insert)
{
    // The bay number comes from CDB byte 4; the model changes under mLock, which Execute holds.
    Bay* bay = mModel.FindBay(context.Byte(4));
    if (!bay)
        return Refuse(kInvalidFieldInCDB);
    // The answer word: 0 when the bay changed, 1 when it already was so.
    uint32_t word = 0;
    if (bay->mHasDrive == insert)
        word = 1;
    bay->mHasDrive = insert;
    Bytes reply(8);
    // Eight bytes: 0x7A, the subpage echoed, a length of 4, then the word; inserting into a bay
    // that already holds a drive gives 01 00 00 00.
    reply.Put8(0, 0x7A);
    reply.Put8(1, context.Byte(3));
    reply.Put16(2, 4);
    // Least significant byte first, as the service reads it.
    for (int i = 0; i < 4; ++i)
        reply.Put8(4 + i, static_cast<uint8_t>(word >> (8 * i)));
    UnitAnswer answer;
    answer.mData = reply.Take();
    // Cut to the allocation in CDB bytes 7 and 8.
    Truncate(answer.mData, Get16(context.CDB() + 7));
    return answer;
}

}  // namespace sim
