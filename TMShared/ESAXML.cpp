#include "TMShared/ESAXML.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

const wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const wchar_t kRootName[] = L"ESATMUpdate";

// Bays of a model in the basic slot form, by product id.
unsigned BayCount(int productID)
{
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

template <size_t N>
std::wstring Text(const wchar_t (&text)[N])
{
    return TM::TextOf(text);
}

std::wstring Text(const std::wstring& text)
{
    size_t firstZero = text.find(L'\0');
    return firstZero == std::wstring::npos ? text : text.substr(0, firstZero);
}

template <size_t N>
std::wstring NarrowText(const char (&text)[N])
{
    size_t length = strnlen(text, N);
    return toWideString(std::string(text, length));
}

std::wstring Number(uint64_t value) { return std::to_wstring(value); }
std::wstring Signed(int64_t value) { return std::to_wstring(value); }

}  // namespace

ESAXML::ESAXML(uint32_t bufferLength, uint32_t dataLength, wchar_t* buffer, bool owns)
    : mBufferLength(bufferLength), mDataLength(dataLength), mXMLBlock(buffer, ESAXMLBlockDeleter{owns})
{
}

ESAXML::~ESAXML() = default;

std::wstring ESAXML::EscapeValue(const std::wstring& value)
{
    std::wstring kept;
    kept.reserve(value.size());
    for (wchar_t c : Text(value)) {
        if (IsXMLChar(static_cast<char32_t>(c)))
            kept += c;
    }
    std::wstring escaped = ReplaceAll(kept, L"&", L"&amp;");
    escaped = ReplaceAll(escaped, L"<", L"&lt;");
    // ">" may stand as it is, except where it ends "]]>", which no XML
    // parser accepts in text.
    return ReplaceAll(escaped, L"]]>", L"]]&gt;");
}

std::wstring ESAXML::GetOpenTag(int index) { return L"<n" + std::to_wstring(index) + L">"; }

std::wstring ESAXML::GetCloseTag(int index) { return L"</n" + std::to_wstring(index) + L">"; }

void ESAXML::AddPiece(std::wstring piece)
{
    mDataLength += static_cast<uint32_t>(piece.size());
    mPieces.push_back(std::move(piece));
}

bool ESAXML::AddHeader()
{
    AddPiece(std::wstring(kDeclaration) + L"\n");
    return true;
}

bool ESAXML::AddString(const std::wstring& name, const std::wstring& value)
{
    AddPiece(GetOpenTag(name) + EscapeValue(value) + GetCloseTag(name) + L"\n");
    return true;
}

bool ESAXML::AddOpenTag(const std::wstring& name)
{
    AddPiece(GetOpenTag(name) + L"\n");
    return true;
}

bool ESAXML::AddCloseTag(const std::wstring& name)
{
    AddPiece(GetCloseTag(name) + L"\n");
    return true;
}

bool ESAXML::AddOpenTag(unsigned index)
{
    AddPiece(L"<n" + std::to_wstring(index) + L">\n");
    return true;
}

bool ESAXML::AddCloseTag(unsigned index)
{
    AddPiece(L"</n" + std::to_wstring(index) + L">\n");
    return true;
}

bool ESAXML::AddTag(const std::wstring& text)
{
    AddPiece(text + L"\n");
    return true;
}

bool ESAXML::AddNumber(const std::wstring& name, uint32_t value) { return AddString(name, Number(value)); }
bool ESAXML::AddNumber(const std::wstring& name, uint16_t value) { return AddString(name, Number(value)); }
bool ESAXML::AddNumber(const std::wstring& name, uint8_t value) { return AddString(name, Number(value)); }
bool ESAXML::AddNumber(const std::wstring& name, uint64_t value) { return AddString(name, Number(value)); }
bool ESAXML::AddNumber(const std::wstring& name, int32_t value) { return AddString(name, Signed(value)); }

bool ESAXML::AddLUNUpdates(const std::vector<TM::LUNUpdate>& luns)
{
    AddOpenTag(L"mLUNUpdates");
    unsigned index = 0;
    for (const TM::LUNUpdate& lun : luns) {
        AddOpenTag(index);
        AddString(L"mLUN", Number(lun.mLUN));
        AddString(L"mUniqueLUNID", Number(lun.mUniqueLUNID));
        AddString(L"mTargetName", lun.mTargetName);
        AddString(L"mLUNName", lun.mLUNName);
        AddString(L"mMaximumLUNSize", Number(lun.mMaximumLUNSize));
        AddOpenTag(L"mInitiatorNames");
        for (size_t host = 0; host < lun.mHostName.size(); ++host) {
            AddOpenTag(static_cast<unsigned>(host));
            AddString(L"mHostName", lun.mHostName[host]);
            // A row may carry fewer addresses than names.
            AddString(L"mHostIP", host < lun.mHostIP.size() ? Number(lun.mHostIP[host]) : L"0");
            AddCloseTag(static_cast<unsigned>(host));
        }
        AddCloseTag(L"mInitiatorNames");
        AddString(L"ExtraInitatorInfo", lun.mExtraInitatorInfo ? L"1" : L"0");
        AddString(L"mUsedCapacityOS", Number(lun.mUsedCapacityOS));
        AddString(L"mFlags", Number(lun.mFlags));
        AddString(L"mPartitionCount", Number(lun.mPartitionCount));
        AddString(L"mPartitionType", Number(lun.mPartitionType));
        AddString(L"mPartitionFormat", Number(lun.mPartitionFormat));
        AddString(L"mShareState", Number(lun.mShareState));
        AddString(L"mNextAvailableID", Number(lun.mNextAvailableID));
        AddString(L"mInitiatorCount", Number(lun.mInitiatorCount));
        AddString(L"mLoggedInState", Signed(lun.mLoggedInState));
        AddCloseTag(index);
        ++index;
    }
    AddCloseTag(L"mLUNUpdates");
    return true;
}

bool ESAXML::AddSlots(const TM::ESAUpdate& update, bool extended)
{
    if (extended) {
        AddString(L"mSlotCountExp", Number(update.mSlotCountExp));
        AddOpenTag(L"mSlotsExp");
        unsigned count = std::min<unsigned>(update.mSlotCountExp, TM::kMaxSlots);
        for (unsigned i = 0; i < count; ++i) {
            const TM::SlotUpdate2& slot = update.mSlotsExp[i];
            AddOpenTag(i);
            AddString(L"mESAID", Text(slot.mESAID));
            AddString(L"mSlotNumber", Number(slot.mSlotNumber));
            AddString(L"mStatus", Number(slot.mStatus));
            AddString(L"mErrorCount", Number(slot.mErrorCount));
            AddString(L"mDiskState", Number(slot.mDiskState));
            AddString(L"mDiskType", Number(slot.mDiskType));
            AddString(L"mTemperature", Number(slot.mTemperature));
            AddString(L"mMake", Text(slot.mMake));
            AddString(L"mDiskFwRev", Text(slot.mDiskFwRev));
            AddString(L"mSerial", Text(slot.mSerial));
            AddString(L"mManagedCapacity", Number(slot.mManagedCapacity));
            AddString(L"mPhysicalCapacity", Number(slot.mPhysicalCapacity));
            AddString(L"SSDLifeRemaining", Number(slot.mSSDLifeRemaining));
            AddCloseTag(i);
        }
    } else {
        // The basic form always lists every bay of the model, filled or not.
        unsigned bays = BayCount(ProductIDFromSerialNumber(Text(update.mSerial)));
        AddString(L"mSlotCountExp", Number(bays));
        AddOpenTag(L"mSlotsExp");
        unsigned count = std::min<unsigned>(bays, TM::kMaxSlots);
        for (unsigned i = 0; i < count; ++i) {
            const TM::SlotUpdate& slot = update.mSlots[i];
            AddOpenTag(i);
            AddString(L"mSlotNumber", Number(slot.mSlotNumber));
            AddString(L"mStatus", Number(slot.mStatus));
            AddString(L"mESAID", Text(slot.mESAID));
            AddString(L"mMake", Text(slot.mMake));
            AddString(L"mModel", Text(slot.mModel));
            AddString(L"mPhysicalCapacity", Number(slot.mPhysicalCapacity));
            AddCloseTag(i);
        }
    }
    AddCloseTag(L"mSlotsExp");
    return true;
}

bool ESAXML::SerializeUpdate(const TM::ESAUpdate& update, bool extended)
{
    mBufferLength = 0;
    mDataLength = 0;
    mPieces.clear();

    AddHeader();
    AddTag(GetOpenTag(kRootName));

    AddString(L"mESAUpdateSignature", Text(update.mESAUpdateSignature));
    AddString(L"mESAUpdateVersion", Number(update.mESAUpdateVersion));
    AddString(L"mESAUpdateSize", Number(update.mESAUpdateSize));
    AddString(L"mESAID", Text(update.mESAID));
    AddString(L"mSerial", Text(update.mSerial));
    AddString(L"mName", Text(update.mName));
    AddString(L"mVersion", Text(update.mVersion));
    AddString(L"mReleaseDate", Text(update.mReleaseDate));
    AddString(L"mArch", Text(update.mArch));
    AddString(L"mFirmwareFeatures", Number(update.mFirmwareFeatures));
    AddString(L"extFtr", Number(update.mExtFtr));
    AddString(L"mFirmwareTestFeatures", Number(update.mFirmwareTestFeatures));
    AddString(L"mFirmwareTestState", Number(update.mFirmwareTestState));
    AddString(L"mFirmwareTestValue", Number(update.mFirmwareTestValue));
    AddString(L"mStatus", Number(update.mStatus));
    AddString(L"mRelayoutCount", Number(update.mRelayoutCount));
    AddString(L"mDoubleDegradedCnt", Number(update.mDoubleDegradedCnt));
    AddString(L"mLatestUELGenNumber", Number(update.mLatestUELGenNumber));
    AddString(L"mTotalCapacityProtected", Number(update.mTotalCapacityProtected));
    AddString(L"mUsedCapacityProtected", Number(update.mUsedCapacityProtected));
    AddString(L"mFreeCapacityProtected", Number(update.mFreeCapacityProtected));
    AddString(L"mTotalCapacityUnprotected", Number(update.mTotalCapacityUnprotected));
    AddString(L"mUsedCapacityOS", Number(update.mUsedCapacityOS));
    AddString(L"mTotalCapacityPT", Number(update.mTotalCapacityPT));
    AddString(L"mUsedCapacityPT", Number(update.mUsedCapacityPT));
    AddString(L"mYellowThreshold", Number(update.mYellowThreshold));
    AddString(L"mRedThreshold", Number(update.mRedThreshold));
    AddString(L"mUseUnprotectedCapacity", Number(update.mUseUnprotectedCapacity));
    AddString(L"mRealTimeIntegrityChecking", Number(update.mRealTimeIntegrityChecking));
    AddString(L"mStoredFirmwareTestState", Number(update.mStoredFirmwareTestState));
    AddString(L"mStoredFirmwareTestValue", Number(update.mStoredFirmwareTestValue));
    AddString(L"mDiskPackID", Number(update.mDiskPackID));
    AddString(L"mMovraName", Text(update.mMovraName));
    AddString(L"mConnectionType", Signed(update.mConnectionType));

    AddSlots(update, extended);
    AddLUNUpdates(update.mLUNUpdates);

    AddString(L"mFirmwareFeatureStates", Number(update.mFirmwareFeatureStates));
    AddString(L"mLUNCount", Number(update.mLUNCount));
    AddString(L"mMaxLUNs", Number(update.mMaxLUNs));
    AddString(L"mSledName", Text(update.mSledName));
    AddString(L"mSledVersion", Text(update.mSledVersion));
    AddString(L"mSledStatus", Number(update.mSledStatus));
    AddString(L"mSledSerial", NarrowText(update.mSledSerial));
    AddString(L"mDiskPackStatus", Number(update.mDiskPackStatus));
    AddString(L"LoggedinUsername", Text(update.mLoggedinUsername));

    AddTag(GetCloseTag(kRootName));

    mXMLBlock.reset();
    mXMLBlock = std::unique_ptr<wchar_t[], ESAXMLBlockDeleter>(new (std::nothrow) wchar_t[mDataLength + 1], ESAXMLBlockDeleter{});
    if (!mXMLBlock) {
        mPieces.clear();
        mBufferLength = 0;
        return false;
    }
    std::fill(mXMLBlock.get(), mXMLBlock.get() + mDataLength + 1, L'\0');
    mBufferLength = (mDataLength + 1) * 4;

    uint32_t roomLeft = mDataLength;
    wchar_t* position = mXMLBlock.get();
    for (const std::wstring& piece : mPieces) {
        if (piece.size() > roomLeft) {
            UTrace::TraceError(L"ESAXML::SerializeUpdate - mXMLBlock too small. length = %u, roomLeft = %u. id = %ls",
                               static_cast<unsigned>(piece.size()), roomLeft, Text(update.mESAID).c_str());
            mPieces.clear();
            return false;
        }
        position = std::copy(piece.begin(), piece.end(), position);
        roomLeft -= static_cast<uint32_t>(piece.size());
    }
    mPieces.clear();
    return true;
}

void ESAXML::GetXMLBuffer(std::wstring& xml, uint32_t& bufferLength, uint32_t& dataLength) const
{
    xml = mXMLBlock ? std::wstring(mXMLBlock.get(), mDataLength) : std::wstring();
    bufferLength = mBufferLength;
    dataLength = mDataLength;
}

const wchar_t* ESAXML::GetXMLBuffer(uint32_t& bufferLength, uint32_t& dataLength) const
{
    bufferLength = mBufferLength;
    dataLength = mDataLength;
    return mXMLBlock.get();
}

std::string ESAXML::GetUTF8XML() const
{
    if (!mXMLBlock)
        return std::string();
    return toNarrowString(std::wstring(mXMLBlock.get(), mDataLength));
}
