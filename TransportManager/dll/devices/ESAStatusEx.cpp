/*
 * Carries the extended status of one device from one status document to the next. Update takes the
 * text or a parsed root and holds mLock throughout. While mESAID is still empty, Initialize
 * records the id, the name, the product-based flags, each bay's capacity and the firmware feature
 * words. ComputeStatusEx compares the new document with those remembered capacities, bay records
 * and feature words, and ORs the unit's status bits and the events it finds into the two halves of
 * the word. AddStatusExXML then writes the word and the added or removed drive lists back into the
 * same tree.
 */
#include "TransportManager/dll/devices/ESAStatusEx.h"

#include "TransportManager/dll/devices/ESAStatusDocument.h"

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

// Products whose bays are read in the extended form, stamped with the document's id and counted
// for the transactional tier check.
bool HasExtendedSlots(int productID)
{
    switch (productID) {
    case 16: case 23: case 25: case 28: case 29: case 33: case 34:
        return true;
    default:
        return false;
    }
}

// The elements of the document that an update reads, in document order:
// each is looked up once.
enum RootField {
    kESAID,
    kSerial,
    kName,
    kFirmwareFeatures,
    kStatus,
    kTotalCapacityPT,
    kSlotsExp,
    kFirmwareFeatureStates,
    kRootFieldCount
};
// Must follow the order of RootField, because RootFields indexes its nodes by the enum value.
const char* const kRootFieldNames[kRootFieldCount] = {
    "mESAID", "mSerial", "mName", "mFirmwareFeatures", "mStatus", "mTotalCapacityPT", "mSlotsExp",
    "mFirmwareFeatureStates",
};

struct RootFields {
    explicit RootFields(const UXMLNode& root) { root.FindChildren(kRootFieldNames, kRootFieldCount, nodes); }
    const UXMLNode& operator[](RootField field) const { return nodes[field]; }
    UXMLNode nodes[kRootFieldCount];
};

constexpr uint32_t kPTFeature = 0x20000000;
constexpr uint32_t kDualRedundancyFeature = 0x4000;
// The low-half bits that a relayout keeps in view: degraded and relayout.
constexpr uint32_t kRelayoutWatchMask = 0x40a28;

}  // namespace

ESAStatusEx::ESAStatusEx()
{
    for (TM::SlotUpdate2& bay : mBays)
        bay.mDiskType = TM::SlotUpdate2::kNoDrive;
}

ESAStatusEx::ESAStatusEx(UXMLNode& root) : ESAStatusEx()
{
    UThread::Locker lock(mLock);
    Initialize(root);
}

// Hands the input back untouched, with -1, when it does not load or has no root element; otherwise
// it returns the tree re-serialized with the extended elements added.
int ESAStatusEx::Update(const std::wstring& xml, std::wstring& out)
{
    UXMLDocument document;
    if (!document.LoadXML(xml) || !document.mRoot.IsValid()) {
        out = xml;
        return -1;
    }
    Update(document.mRoot);
    std::string text;
    document.GetXML(text);
    out = toWideString(text);
    return 0;
}

int ESAStatusEx::Update(UXMLNode& root)
{
    UThread::Locker lock(mLock);
    // An empty mESAID marks an object not yet initialized, so a document with an empty or missing
    // "mESAID" causes Initialize to run again on the next update.
    if (mESAID.empty())
        Initialize(root);
    ComputeStatusEx(root);
    AddStatusExXML(root);
    return 0;
}

uint64_t ESAStatusEx::GetStatusEx() const
{
    UThread::Locker lock(mLock);
    // For example, a high half of 0x2 and a low half of 0x200 give 0x0000000200000200.
    return (static_cast<uint64_t>(mStatusExHigh) << 32) | mStatusExLow;
}

// Shifts right until the lowest bit is set; for example, 0x28 gives 3.
int ESAStatusEx::bitToUnsignedInt(uint64_t value)
{
    if (value == 0)
        return -1;
    int index = 0;
    while (!(value & 1)) {
        value >>= 1;
        ++index;
    }
    return index;
}

void ESAStatusEx::Initialize(UXMLNode& root)
{
    const RootFields document(root);
    mESAID = document[kESAID].GetNodeTextW();
    mName = document[kName].GetNodeTextW();
    UTrace::TraceFunction("ESAStatusEx::ESAStatusEx - ESA = %s.  ID = %s", toNarrowString(mName).c_str(),
                          toNarrowString(mESAID).c_str());

    int productID = ProductIDFromSerialNumber(document[kSerial].GetNodeTextW());
    mLunUsageModel = ESAStatusDocument::IsVolumeUsageProduct(productID);
    mExtendedSlots = HasExtendedSlots(productID);

    // Bays past the document's last slot row stay at 0, so a drive that later shows up there
    // counts as added.
    for (uint64_t& capacity : mBayCapacity)
        capacity = 0;
    const UXMLNode& slots = document[kSlotsExp];
    UXMLNode slot;
    int bay = 0;
    // A unit without bays (a NAS unit) sends no "mSlotsExp".
    for (bool more = slots.IsValid() && slots.GetFirstChild(slot); more && bay < TM::kMaxSlots;
         more = slots.GetNextChild(slot))
        mBayCapacity[bay++] = ESAStatusDocument::SlotRow(slot).PhysicalCapacity();

    // Only the low 32 bits of the feature number are kept.
    mFirmwareFeatures = static_cast<uint32_t>(document[kFirmwareFeatures].GetNodeUINT64());
    mFirmwareFeatureStates = document[kFirmwareFeatureStates].GetNodeUINT64();
    mPTEnabled = (mFirmwareFeatures & kPTFeature) && document[kTotalCapacityPT].GetNodeUINT64() != 0;
}

void ESAStatusEx::ComputeStatusEx(UXMLNode& root)
{
    StTraceFunction trace(L"ESAStatusEx::Update - ESA ID = %ls", mESAID.c_str());

    // Once the unit has reported the freezing bit the word keeps its value.
    if (mStatusExHigh & kFrozen)
        return;
    const RootFields document(root);
    if (!document[kStatus].IsValid()) {
        UTrace::TraceCritical(L"ESAStatusEx::Update - Status node for ESA %ls does not exist", mESAID.c_str());
        return;
    }

    // Holds only the degraded and relayout bits from before this document; kRelayoutWatchMask is
    // kDegradedMask with kRelayoutBit added.
    uint32_t old = mStatusExLow & kRelayoutWatchMask;
    mName = document[kName].GetNodeTextW();
    uint64_t status = document[kStatus].GetNodeUINT64();
    uint32_t newLow = static_cast<uint32_t>(status) & kLowStatusMask;
    // The masked high bits of "mStatus" go straight into the event half, beside the events found
    // below.
    uint32_t newHigh = static_cast<uint32_t>(status >> 32) & kHighStatusMask;

    const std::wstring documentID = mExtendedSlots ? document[kESAID].GetNodeTextW() : std::wstring();
    int countA = 0;
    int countB = 0;
    const UXMLNode& slots = document[kSlotsExp];
    UXMLNode slot;
    int bay = 0;
    for (bool more = slots.IsValid() && slots.GetFirstChild(slot); more && bay < TM::kMaxSlots;
         more = slots.GetNextChild(slot), ++bay) {
        const ESAStatusDocument::SlotRow row(slot);
        uint64_t capacity = row.PhysicalCapacity();
        uint64_t previous = mBayCapacity[bay];
        bool added = false;
        // Growth also counts as added; for example, 0 to 4000 sets kDriveAdded. The first such bay
        // in an update clears the list left by earlier updates, so the list holds the bays of the
        // latest update that saw an addition.
        if (capacity > previous) {
            added = true;
            if (!(newHigh & kDriveAdded)) {
                mDrivesAdded.clear();
                newHigh |= kDriveAdded;
            }
        } else if (capacity < previous) {
            if (!(newHigh & kDriveRemoved)) {
                mDrivesRemoved.clear();
                newHigh |= kDriveRemoved;
            }
            // Copied before Read overwrites the bay, so the list keeps the drive as it was last
            // seen.
            mDrivesRemoved[bay] = mBays[bay];
        }

        TM::SlotUpdate2& record = mBays[bay];
        row.Read(mExtendedSlots, record);
        if (mExtendedSlots) {
            TM::SetText(record.mESAID, documentID);
            if (ESAStatusDocument::IsCountedDriveStatus(record.mStatus)) {
                if (ESAStatusDocument::IsSolidState(record.mDiskType))
                    ++countA;
                else
                    ++countB;
            }
        }
        mBayCapacity[bay] = capacity;
        if (added)
            mDrivesAdded[bay] = record;
    }

    // Example: 3 solid-state and 3 other counted drives make mPTUsable false. Products without
    // extended slots count nothing, so for them this is just the feature bit.
    mPTUsable = (mFirmwareFeatures & kPTFeature) && !(countA >= 3 && countB > 2);

    // ORed, so the word keeps every bit it has seen; only the relayout step below clears anything.
    mStatusExLow |= newLow;
    mStatusExHigh |= newHigh;

    // Tests this document's low bits against the previous document's feature words, while isDual
    // uses the new ones.
    bool wasDual = !(mStatusExLow & kDegradedMask) && (mFirmwareFeatures & kDualRedundancyFeature) &&
                   (mFirmwareFeatureStates & 1);
    bool previousPT = mPTEnabled;

    mFirmwareFeatures = static_cast<uint32_t>(document[kFirmwareFeatures].GetNodeUINT64());
    mFirmwareFeatureStates = document[kFirmwareFeatureStates].GetNodeUINT64();
    // Only ever set here, never cleared.
    if ((mFirmwareFeatures & kPTFeature) && document[kTotalCapacityPT].GetNodeUINT64() != 0)
        mPTEnabled = true;
    bool isDual = !(mStatusExLow & kDegradedMask) && (mFirmwareFeatures & kDualRedundancyFeature) &&
                  (mFirmwareFeatureStates & 1);
    if (isDual && !wasDual) {
        UTrace::TraceSimple(L"ESAStatusEx::Update() - SDR to DDR transition for device %ls", mESAID.c_str());
        mStatusExHigh |= kSingleToDualRedundancy;
        // The PT transition needs PT to have been enabled before this document's features were
        // read.
        if (mPTUsable && (mFirmwareFeatures & kPTFeature) && previousPT)
            mStatusExHigh |= kSingleToDualRedundancy | kPTTransition;
    } else if (!isDual && wasDual) {
        UTrace::TraceSimple(L"ESAStatusEx::Update() - DDR to SDR transition for device %ls", mESAID.c_str());
        mStatusExHigh |= kDualToSingleRedundancy;
    }

    // Example: old equal to 0x200 (relayout alone), with this document adding the degraded bit
    // 0x8, sets kRelayoutComplete.
    if (old == kRelayoutBit && ((mStatusExLow & kDegradedMask) || !(mStatusExLow & kRelayoutBit))) {
        UTrace::TraceSimple(L"ESAStatusEx::Update() - relayout complete for %ls", mESAID.c_str());
        mStatusExHigh |= kRelayoutComplete;
    }

    // With the relayout bit recorded, the first of the low bits 0x4 and 0x2
    // goes, and every event of the high half with it.
    if (mStatusExLow & kRelayoutBit) {
        if (mStatusExLow & 0x4) {
            mStatusExLow &= ~0x4u;
            // Also clears the events set earlier in this update, kRelayoutComplete among them.
            mStatusExHigh = 0;
        } else if (mStatusExLow & 0x2) {
            mStatusExLow &= ~0x2u;
            mStatusExHigh = 0;
        }
    }

    // Runs after the reset above, so the usage bits survive it.
    if (IsLunUsageOverLimit(root))
        mStatusExHigh |= mAllLunsOverLimit ? kAllLunsUsageOverLimit : kLunUsageOverLimit;
}

bool ESAStatusEx::IsLunUsageOverLimit(UXMLNode& root)
{
    // For models not watched, mAllLunsOverLimit keeps its earlier value.
    if (!mLunUsageModel)
        return false;
    ESAStatusDocument::VolumeUsage usage = ESAStatusDocument::CheckVolumeUsage(root);
    mAllLunsOverLimit = usage.allOver;
    return usage.over;
}

void ESAStatusEx::AddStatusExXML(UXMLNode& root)
{
    // Written on every update, even when nothing changed.
    root["mStatusEx"].SetNodeValue64((static_cast<uint64_t>(mStatusExHigh) << 32) | mStatusExLow);
    if (!mDrivesAdded.empty())
        AddDriveInfo(root, "mDrivesAdded", mDrivesAdded);
    if (!mDrivesRemoved.empty())
        AddDriveInfo(root, "mDrivesRemoved", mDrivesRemoved);
}

void ESAStatusEx::AddDriveInfo(UXMLNode& root, const char* name, const DriveMap& drives)
{
    UXMLNode list = root[name];
    for (const auto& [bay, record] : drives) {
        UXMLNode drive;
        // A drive whose element cannot be inserted is left out; the others still go in.
        if (!list.InsertChild("mDrive", drive))
            continue;
        drive["mSlotNumber"].SetNodeValue(static_cast<long>(record.mSlotNumber));
        drive["mStatus"].SetNodeValue(static_cast<long>(record.mStatus));
        // An empty make stays an empty element: an empty text would be
        // written as a start and an end tag, which clients never received.
        UXMLNode make = drive["mDiskManufacturer"];
        const std::wstring text = TM::TextOf(record.mMake);
        if (!text.empty())
            make = text;
    }
}
