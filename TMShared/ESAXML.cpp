/*
 * Builds the "ESATMUpdate" XML document of an update record as wide text, one element per line,
 * and hands it out in several forms. SerializeUpdate clears any earlier result, reserves an
 * estimated size, then writes the declaration, the root element, the fixed fields, the bay rows in
 * basic or extended form, the LUN rows and the closing fields, using the same line writers that
 * the public Add* methods wrap. Every value passes through AppendEscapedTo, and numbers are spelt
 * by Digits into a small stack buffer. An object holds either a block handed to the constructor
 * (mXMLBlock) or its own built text (mText with mBuilt), and every getter prefers the block.
 */
#include "TMShared/ESAXML.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "shared/StringConversions.h"
#include "shared/util.h"

namespace {

constexpr std::wstring_view kDeclaration = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// SerializeUpdate opens the document with this element and closes it as the last line.
constexpr std::wstring_view kRootName = L"ESATMUpdate";

// Bays of a model in the basic slot form, by product id.
unsigned BayCount(int productID)
{
    // Ids not listed, unknown ones included, read as four bays; the largest answer, 12, equals
    // kMaxSlots, and AddSlots clamps the count to that anyway.
    switch (productID) {
    case 4: case 8: case 9: case 11: case 12: case 27: case 28: case 32: case 34:
        return 8;
    case 5: case 7: case 10: case 23: case 26: case 33: case 35:
        return 5;
    case 16:
        return 12;
    default:
        return 4;
    }
}

// A record's text field: it holds no zero.
template <size_t N>
std::wstring_view View(const TM::FixedText<N>& text)
{
    return text.View();
}

// A text up to its first zero.
std::wstring_view View(const std::wstring& text)
{
    // A std::wstring may hold zeros, so the view stops at the first one, as the record's fixed
    // arrays read: L"ab\0c" gives "ab".
    const size_t firstZero = text.find(L'\0');
    return firstZero == std::wstring::npos ? std::wstring_view(text) : std::wstring_view(text.data(), firstZero);
}

// Characters that go into a value as they are: those that XML 1.0 allows,
// but for "&", "<", ">" and the carriage return (which a reader would turn
// into a line feed).
bool IsPlain(wchar_t c)
{
    const auto v = static_cast<uint32_t>(c);
    // Below 0x80 only tab, line feed and printable characters other than the three markup ones
    // pass. Above it, surrogates (0xD800 to 0xDFFF), 0xFFFE and 0xFFFF are not plain, so
    // AppendEscapedTo drops them. The 0x10000 range can only occur where wchar_t is 32 bits wide.
    if (v < 0x80)
        return v >= 0x20 ? (v != '&' && v != '<' && v != '>') : (v == 0x9 || v == 0xA);
    return v <= 0xD7FF || (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// Appends the value in one pass: characters outside the XML 1.0 range
// dropped, "&", "<" and a carriage return escaped, and a ">" escaped where
// the text written so far for this value ends in "]]" (so no "]]>" stands in
// it).
void AppendEscapedTo(std::wstring& out, std::wstring_view value)
{
    // The "]]" test looks back only as far as this mark, so a tag or an earlier value written
    // before this value never counts.
    const size_t valueStart = out.size();
    // Start of the stretch of plain characters not yet copied; a stretch goes over in one append
    // when a special character or the end of the value is reached.
    size_t run = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        if (IsPlain(c))
            continue;
        out.append(value.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case L'&':
            out.append(L"&amp;", 5);
            break;
        case L'<':
            out.append(L"&lt;", 4);
            break;
        case L'\r':
            out.append(L"&#13;", 5);
            break;
        case L'>': {
            const size_t size = out.size();
            // The stretch before the ">" has already been flushed, so out ends as the value does
            // so far. For "a]]>" it ends in "]]" and "&gt;" is written; "a]>" keeps its ">".
            if (size - valueStart >= 2 && out[size - 1] == L']' && out[size - 2] == L']')
                out.append(L"&gt;", 4);
            else
                out.push_back(L'>');
            break;
        }
        default:
            // Not an XML character: dropped.
            break;
        }
    }
    // The stretch after the last special character; a value with none goes over in this single
    // append.
    out.append(value.data() + run, value.size() - run);
}

// The decimal digits of the value, written backwards from end; answers the
// first digit.
wchar_t* Digits(uint64_t value, wchar_t* end)
{
    // The do-while writes "0" for zero. A uint64_t needs at most 20 digits, so the 24-place
    // buffers of the callers leave room for a minus sign.
    wchar_t* first = end;
    do {
        *--first = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    return first;
}

// Room for the document of the record, so that it is built without growing
// (a value full of escapes may still make it grow): the fixed elements take
// about 1,300 characters, a bay row at most about 450 with its longest texts,
// a LUN row about 650 besides its texts and an initiator about 80 besides its
// name.
size_t EstimatedLength(const TM::ESAUpdate& update, bool extended)
{
    // The basic form reserves for all kMaxSlots rows because BayCount may answer up to 12.
    // Example: extended, 5 rows and one LUN with two hosts of 10 characters gives 2048 + 3200 +
    // 768 + 212, plus the lengths of the ids and names.
    size_t length = 2048 + update.mESAID.size() + update.mLoggedinUsername.size();
    const size_t bays = extended ? std::min<size_t>(update.mSlotCountExp, TM::kMaxSlots) : TM::kMaxSlots;
    length += bays * (extended ? 640 : 512);
    for (const TM::LUNUpdate& lun : update.mLUNUpdates) {
        length += 768 + lun.mTargetName.size() + lun.mLUNName.size();
        for (const std::wstring& host : lun.mHostName)
            length += 96 + host.size();
    }
    return length;
}

}  // namespace

// Only the pointer is kept; the deleter is handed the owns flag together with it.
ESAXML::ESAXML(uint32_t bufferLength, uint32_t dataLength, wchar_t* buffer, bool owns)
    : mBufferLength(bufferLength), mDataLength(dataLength), mXMLBlock(buffer, ESAXMLBlockDeleter{owns})
{
}

ESAXML::~ESAXML() = default;

std::wstring ESAXML::EscapeValue(const std::wstring& value)
{
    std::wstring escaped;
    // Reserves the unescaped size; each escape makes the text grow past it.
    escaped.reserve(value.size());
    AppendEscapedTo(escaped, View(value));
    return escaped;
}

// The same "<nK>" form that IndexLine writes, without the line feed.
std::wstring ESAXML::GetOpenTag(int index) { return L"<n" + std::to_wstring(index) + L">"; }

std::wstring ESAXML::GetCloseTag(int index) { return L"</n" + std::to_wstring(index) + L">"; }

void ESAXML::AppendEscaped(std::wstring_view value) { AppendEscapedTo(mText, value); }

void ESAXML::AppendNarrow(const char* text, size_t size)
{
    // Reads up to the first zero or to size, so a full array with no terminator is read for its
    // whole size.
    size_t length = 0;
    bool ascii = true;
    for (; length < size && text[length] != '\0'; ++length)
        ascii = ascii && static_cast<unsigned char>(text[length]) < 0x80;
    wchar_t wide[64];
    // ASCII texts of up to 64 characters are widened one char at a time on the stack; the 33-byte
    // sled serial always fits.
    if (ascii && length <= std::size(wide)) {
        std::copy(text, text + length, wide);
        AppendEscaped(std::wstring_view(wide, length));
        return;
    }
    // Other texts go through the checked conversion (empty when not UTF-8).
    AppendEscaped(toWideString(std::string(text, length)));
}

void ESAXML::OpenLine(std::wstring_view name)
{
    mText.push_back(L'<');
    mText.append(name);
    mText.append(L">\n", 2);
}

void ESAXML::CloseLine(std::wstring_view name)
{
    mText.append(L"</", 2);
    mText.append(name);
    mText.append(L">\n", 2);
}

void ESAXML::IndexLine(unsigned index, bool close)
{
    wchar_t digits[24];
    wchar_t* const end = digits + 24;
    const wchar_t* first = Digits(index, end);
    mText.append(close ? L"</n" : L"<n", close ? 3 : 2);
    mText.append(first, static_cast<size_t>(end - first));
    mText.append(L">\n", 2);
}

void ESAXML::Line(std::wstring_view name, std::wstring_view value)
{
    mText.push_back(L'<');
    mText.append(name);
    mText.push_back(L'>');
    AppendEscaped(value);
    mText.append(L"</", 2);
    mText.append(name);
    mText.append(L">\n", 2);
}

void ESAXML::Line(std::wstring_view name, const std::wstring& value) { Line(name, View(value)); }

void ESAXML::Line(std::wstring_view name, uint64_t value)
{
    wchar_t digits[24];
    wchar_t* const end = digits + 24;
    RawLine(name, Digits(value, end), end);
}

void ESAXML::Line(std::wstring_view name, int64_t value)
{
    wchar_t digits[24];
    wchar_t* const end = digits + 24;
    // Subtracting in uint64_t gives the magnitude even for INT64_MIN, whose signed negation would
    // overflow. For -5, the digits are "5" and the sign then makes "-5".
    wchar_t* first = Digits(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), end);
    if (value < 0)
        *--first = L'-';
    RawLine(name, first, end);
}

// Numbers need no escaping, so the digits are copied as they are.
void ESAXML::RawLine(std::wstring_view name, const wchar_t* first, const wchar_t* end)
{
    mText.push_back(L'<');
    mText.append(name);
    mText.push_back(L'>');
    mText.append(first, static_cast<size_t>(end - first));
    mText.append(L"</", 2);
    mText.append(name);
    mText.append(L">\n", 2);
}

// Each Add* method appends one piece, calls Appended and answers true.
bool ESAXML::AddHeader()
{
    mText.append(kDeclaration);
    mText.push_back(L'\n');
    Appended();
    return true;
}

bool ESAXML::AddString(const std::wstring& name, const std::wstring& value)
{
    Line(name, value);
    Appended();
    return true;
}

bool ESAXML::AddOpenTag(const std::wstring& name)
{
    OpenLine(name);
    Appended();
    return true;
}

bool ESAXML::AddCloseTag(const std::wstring& name)
{
    CloseLine(name);
    Appended();
    return true;
}

bool ESAXML::AddOpenTag(unsigned index)
{
    IndexLine(index, false);
    Appended();
    return true;
}

bool ESAXML::AddCloseTag(unsigned index)
{
    IndexLine(index, true);
    Appended();
    return true;
}

bool ESAXML::AddTag(const std::wstring& text)
{
    // Written without escaping: the caller must hand in well-formed markup.
    mText.append(text);
    mText.push_back(L'\n');
    Appended();
    return true;
}

// The narrower unsigned widths go through the uint64_t overload.
bool ESAXML::AddNumber(const std::wstring& name, uint32_t value) { return AddNumber(name, static_cast<uint64_t>(value)); }
bool ESAXML::AddNumber(const std::wstring& name, uint16_t value) { return AddNumber(name, static_cast<uint64_t>(value)); }
bool ESAXML::AddNumber(const std::wstring& name, uint8_t value) { return AddNumber(name, static_cast<uint64_t>(value)); }

bool ESAXML::AddNumber(const std::wstring& name, uint64_t value)
{
    Line(name, value);
    Appended();
    return true;
}

bool ESAXML::AddNumber(const std::wstring& name, int32_t value)
{
    // Widened as a signed value so that a negative number keeps its minus sign.
    Line(name, static_cast<int64_t>(value));
    Appended();
    return true;
}

bool ESAXML::AddLUNUpdates(const std::vector<TM::LUNUpdate>& luns)
{
    AddLUNRows(luns);
    Appended();
    return true;
}

void ESAXML::AddLUNRows(const std::vector<TM::LUNUpdate>& luns)
{
    // Rows are numbered <n0>, <n1>… in list order, not by mLUN, and every row of the vector is
    // written; mLUNCount is written later as a separate field. Initiators are numbered in the same
    // way within each LUN.
    OpenLine(L"mLUNUpdates");
    unsigned index = 0;
    for (const TM::LUNUpdate& lun : luns) {
        IndexLine(index, false);
        Line(L"mLUN", uint64_t{lun.mLUN});
        Line(L"mUniqueLUNID", uint64_t{lun.mUniqueLUNID});
        Line(L"mTargetName", lun.mTargetName);
        Line(L"mLUNName", lun.mLUNName);
        Line(L"mMaximumLUNSize", uint64_t{lun.mMaximumLUNSize});
        OpenLine(L"mInitiatorNames");
        for (size_t host = 0; host < lun.mHostName.size(); ++host) {
            IndexLine(static_cast<unsigned>(host), false);
            Line(L"mHostName", lun.mHostName[host]);
            // A row may carry fewer addresses than names.
            Line(L"mHostIP", uint64_t{host < lun.mHostIP.size() ? lun.mHostIP[host] : 0u});
            IndexLine(static_cast<unsigned>(host), true);
        }
        CloseLine(L"mInitiatorNames");
        Line(L"ExtraInitatorInfo", uint64_t{lun.mExtraInitatorInfo ? 1u : 0u});
        Line(L"mUsedCapacityOS", uint64_t{lun.mUsedCapacityOS});
        Line(L"mFlags", uint64_t{lun.mFlags});
        Line(L"mPartitionCount", uint64_t{lun.mPartitionCount});
        Line(L"mPartitionType", uint64_t{lun.mPartitionType});
        Line(L"mPartitionFormat", uint64_t{lun.mPartitionFormat});
        Line(L"mShareState", uint64_t{lun.mShareState});
        Line(L"mNextAvailableID", uint64_t{lun.mNextAvailableID});
        Line(L"mInitiatorCount", uint64_t{lun.mInitiatorCount});
        Line(L"mLoggedInState", int64_t{lun.mLoggedInState});
        IndexLine(index, true);
        ++index;
    }
    CloseLine(L"mLUNUpdates");
}

void ESAXML::AddSlots(const TM::ESAUpdate& update, bool extended)
{
    if (extended) {
        Line(L"mSlotCountExp", uint64_t{update.mSlotCountExp});
        OpenLine(L"mSlotsExp");
        // The element above keeps the stored count, but the rows stop at kMaxSlots: an
        // mSlotCountExp of 15 writes 15 and then 12 rows.
        unsigned count = std::min<unsigned>(update.mSlotCountExp, TM::kMaxSlots);
        for (unsigned i = 0; i < count; ++i) {
            const TM::SlotUpdate2& slot = update.mSlotsExp[i];
            IndexLine(i, false);
            Line(L"mESAID", View(slot.mESAID));
            Line(L"mSlotNumber", uint64_t{slot.mSlotNumber});
            Line(L"mStatus", uint64_t{slot.mStatus});
            Line(L"mErrorCount", uint64_t{slot.mErrorCount});
            Line(L"mDiskState", uint64_t{slot.mDiskState});
            Line(L"mDiskType", uint64_t{slot.mDiskType});
            Line(L"mTemperature", uint64_t{slot.mTemperature});
            Line(L"mMake", View(slot.mMake));
            Line(L"mDiskFwRev", View(slot.mDiskFwRev));
            Line(L"mSerial", View(slot.mSerial));
            Line(L"mManagedCapacity", uint64_t{slot.mManagedCapacity});
            Line(L"mPhysicalCapacity", uint64_t{slot.mPhysicalCapacity});
            Line(L"SSDLifeRemaining", uint64_t{slot.mSSDLifeRemaining});
            IndexLine(i, true);
        }
    } else {
        // The basic form always lists every bay of the model, filled or not.
        unsigned bays = BayCount(ProductIDFromSerialNumber(TM::TextOf(update.mSerial)));
        Line(L"mSlotCountExp", uint64_t{bays});
        OpenLine(L"mSlotsExp");
        unsigned count = std::min<unsigned>(bays, TM::kMaxSlots);
        for (unsigned i = 0; i < count; ++i) {
            const TM::SlotUpdate& slot = update.mSlots[i];
            IndexLine(i, false);
            Line(L"mSlotNumber", uint64_t{slot.mSlotNumber});
            Line(L"mStatus", uint64_t{slot.mStatus});
            Line(L"mESAID", View(slot.mESAID));
            Line(L"mMake", View(slot.mMake));
            Line(L"mModel", View(slot.mModel));
            Line(L"mPhysicalCapacity", uint64_t{slot.mPhysicalCapacity});
            IndexLine(i, true);
        }
    }
    CloseLine(L"mSlotsExp");
}

bool ESAXML::SerializeUpdate(const TM::ESAUpdate& update, bool extended)
{
    // Everything is cleared first, so a failed build leaves no earlier document readable:
    // GetXMLBuffer then answers null and TakeXML an empty text. A block handed to the constructor
    // is dropped here as well.
    mBufferLength = 0;
    mDataLength = 0;
    mBuilt = false;
    mXMLBlock.reset();
    mText.clear();
    try {
        // The reserve may itself throw bad_alloc, which the catch below handles.
        mText.reserve(EstimatedLength(update, extended));

        mText.append(kDeclaration);
        mText.push_back(L'\n');
        OpenLine(kRootName);

        Line(L"mESAUpdateSignature", View(update.mESAUpdateSignature));
        Line(L"mESAUpdateVersion", uint64_t{update.mESAUpdateVersion});
        Line(L"mESAUpdateSize", uint64_t{update.mESAUpdateSize});
        Line(L"mESAID", update.mESAID);
        Line(L"mSerial", View(update.mSerial));
        Line(L"mName", View(update.mName));
        Line(L"mVersion", View(update.mVersion));
        Line(L"mReleaseDate", View(update.mReleaseDate));
        Line(L"mArch", View(update.mArch));
        Line(L"mFirmwareFeatures", uint64_t{update.mFirmwareFeatures});
        Line(L"extFtr", uint64_t{update.mExtFtr});
        Line(L"mFirmwareTestFeatures", uint64_t{update.mFirmwareTestFeatures});
        Line(L"mFirmwareTestState", uint64_t{update.mFirmwareTestState});
        Line(L"mFirmwareTestValue", uint64_t{update.mFirmwareTestValue});
        Line(L"mStatus", uint64_t{update.mStatus});
        Line(L"mRelayoutCount", uint64_t{update.mRelayoutCount});
        Line(L"mDoubleDegradedCnt", uint64_t{update.mDoubleDegradedCnt});
        Line(L"mLatestUELGenNumber", uint64_t{update.mLatestUELGenNumber});
        Line(L"mTotalCapacityProtected", uint64_t{update.mTotalCapacityProtected});
        Line(L"mUsedCapacityProtected", uint64_t{update.mUsedCapacityProtected});
        Line(L"mFreeCapacityProtected", uint64_t{update.mFreeCapacityProtected});
        Line(L"mTotalCapacityUnprotected", uint64_t{update.mTotalCapacityUnprotected});
        Line(L"mUsedCapacityOS", uint64_t{update.mUsedCapacityOS});
        Line(L"mTotalCapacityPT", uint64_t{update.mTotalCapacityPT});
        Line(L"mUsedCapacityPT", uint64_t{update.mUsedCapacityPT});
        Line(L"mYellowThreshold", uint64_t{update.mYellowThreshold});
        Line(L"mRedThreshold", uint64_t{update.mRedThreshold});
        Line(L"mUseUnprotectedCapacity", uint64_t{update.mUseUnprotectedCapacity});
        Line(L"mRealTimeIntegrityChecking", uint64_t{update.mRealTimeIntegrityChecking});
        Line(L"mStoredFirmwareTestState", uint64_t{update.mStoredFirmwareTestState});
        Line(L"mStoredFirmwareTestValue", uint64_t{update.mStoredFirmwareTestValue});
        Line(L"mDiskPackID", uint64_t{update.mDiskPackID});
        Line(L"mMovraName", View(update.mMovraName));
        Line(L"mConnectionType", int64_t{update.mConnectionType});

        AddSlots(update, extended);
        AddLUNRows(update.mLUNUpdates);

        Line(L"mFirmwareFeatureStates", uint64_t{update.mFirmwareFeatureStates});
        Line(L"mLUNCount", uint64_t{update.mLUNCount});
        Line(L"mMaxLUNs", uint64_t{update.mMaxLUNs});
        Line(L"mSledName", View(update.mSledName));
        Line(L"mSledVersion", View(update.mSledVersion));
        Line(L"mSledStatus", uint64_t{update.mSledStatus});
        // The sled serial is a narrow char array, so it goes through AppendNarrow rather than
        // Line.
        mText.append(L"<mSledSerial>", 13);
        AppendNarrow(update.mSledSerial, sizeof update.mSledSerial);
        mText.append(L"</mSledSerial>\n", 15);
        Line(L"mDiskPackStatus", uint64_t{update.mDiskPackStatus});
        Line(L"LoggedinUsername", update.mLoggedinUsername);

        CloseLine(kRootName);
    } catch (const std::bad_alloc&) {
        // Assigning a fresh string releases the reserved storage; clear() would keep the capacity.
        mText = std::wstring();
        mDataLength = 0;
        return false;
    }
    // Set only after the whole document is written, so the getters never hand out a partial one.
    mBuilt = true;
    Appended();
    // Four bytes for each character plus a terminating zero: a data length of 1000 gives 4004.
    mBufferLength = (mDataLength + 1) * 4;
    return true;
}

void ESAXML::GetXMLBuffer(std::wstring& xml, uint32_t& bufferLength, uint32_t& dataLength) const
{
    // A block given to the constructor takes precedence over the built text; with neither, the
    // result is empty.
    if (mXMLBlock)
        xml.assign(mXMLBlock.get(), mDataLength);
    else if (mBuilt)
        xml = mText;
    else
        xml.clear();
    bufferLength = mBufferLength;
    dataLength = mDataLength;
}

const wchar_t* ESAXML::GetXMLBuffer(uint32_t& bufferLength, uint32_t& dataLength) const
{
    bufferLength = mBufferLength;
    dataLength = mDataLength;
    if (mXMLBlock)
        return mXMLBlock.get();
    // The pointer stays valid only until mText changes: at the next Add*, SerializeUpdate or
    // TakeXML.
    return mBuilt ? mText.c_str() : nullptr;
}

std::wstring ESAXML::TakeXML()
{
    std::wstring xml;
    // Only mDataLength characters are read from the block.
    if (mXMLBlock)
        xml.assign(mXMLBlock.get(), mDataLength);
    else if (mBuilt)
        xml = std::move(mText);
    // The object goes back to holding nothing; a given block is released through its deleter.
    mXMLBlock.reset();
    mText = std::wstring();
    mBuilt = false;
    mBufferLength = 0;
    mDataLength = 0;
    return xml;
}

std::string ESAXML::GetUTF8XML() const
{
    if (mXMLBlock)
        return toNarrowString(std::wstring(mXMLBlock.get(), mDataLength));
    // An object that holds no document answers an empty narrow text.
    if (!mBuilt)
        return std::string();
    return toNarrowString(mText);
}
