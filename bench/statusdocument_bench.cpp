// The status document of a filled record, beside its floor: the XML library
// building the same element tree from the same record and printing it as the
// same wide text.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

#include "TMShared/ESAXML.h"
#include "bench/BenchRecords.h"

namespace {

pugi::xml_node Add(pugi::xml_node parent, const char* name) { return parent.append_child(name); }

void Text(pugi::xml_node parent, const char* name, const std::wstring& value)
{
    parent.append_child(name).text().set(pugi::as_utf8(value).c_str());
}

void Text(pugi::xml_node parent, const char* name, const wchar_t* value)
{
    parent.append_child(name).text().set(pugi::as_utf8(value).c_str());
}

void Text(pugi::xml_node parent, const char* name, const char* value)
{
    parent.append_child(name).text().set(value);
}

void Number(pugi::xml_node parent, const char* name, unsigned long long value)
{
    parent.append_child(name).text().set(value);
}

void Signed(pugi::xml_node parent, const char* name, long long value)
{
    parent.append_child(name).text().set(value);
}

pugi::xml_node Block(pugi::xml_node parent, unsigned index)
{
    char name[16];
    std::snprintf(name, sizeof name, "n%u", index);
    return parent.append_child(name);
}

// The library's form of the extended document: the same elements in the same
// order, texts converted by the library, numbers printed by the library.
void LibraryDocument(const TM::ESAUpdate& u, std::wstring& out)
{
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    pugi::xml_node root = Add(document, "ESATMUpdate");
    Text(root, "mESAUpdateSignature", u.mESAUpdateSignature);
    Number(root, "mESAUpdateVersion", u.mESAUpdateVersion);
    Number(root, "mESAUpdateSize", u.mESAUpdateSize);
    Text(root, "mESAID", u.mESAID);
    Text(root, "mSerial", u.mSerial);
    Text(root, "mName", u.mName);
    Text(root, "mVersion", u.mVersion);
    Text(root, "mReleaseDate", u.mReleaseDate);
    Text(root, "mArch", u.mArch);
    Number(root, "mFirmwareFeatures", u.mFirmwareFeatures);
    Number(root, "extFtr", u.mExtFtr);
    Number(root, "mFirmwareTestFeatures", u.mFirmwareTestFeatures);
    Number(root, "mFirmwareTestState", u.mFirmwareTestState);
    Number(root, "mFirmwareTestValue", u.mFirmwareTestValue);
    Number(root, "mStatus", u.mStatus);
    Number(root, "mRelayoutCount", u.mRelayoutCount);
    Number(root, "mDoubleDegradedCnt", u.mDoubleDegradedCnt);
    Number(root, "mLatestUELGenNumber", u.mLatestUELGenNumber);
    Number(root, "mTotalCapacityProtected", u.mTotalCapacityProtected);
    Number(root, "mUsedCapacityProtected", u.mUsedCapacityProtected);
    Number(root, "mFreeCapacityProtected", u.mFreeCapacityProtected);
    Number(root, "mTotalCapacityUnprotected", u.mTotalCapacityUnprotected);
    Number(root, "mUsedCapacityOS", u.mUsedCapacityOS);
    Number(root, "mTotalCapacityPT", u.mTotalCapacityPT);
    Number(root, "mUsedCapacityPT", u.mUsedCapacityPT);
    Number(root, "mYellowThreshold", u.mYellowThreshold);
    Number(root, "mRedThreshold", u.mRedThreshold);
    Number(root, "mUseUnprotectedCapacity", u.mUseUnprotectedCapacity);
    Number(root, "mRealTimeIntegrityChecking", u.mRealTimeIntegrityChecking);
    Number(root, "mStoredFirmwareTestState", u.mStoredFirmwareTestState);
    Number(root, "mStoredFirmwareTestValue", u.mStoredFirmwareTestValue);
    Number(root, "mDiskPackID", u.mDiskPackID);
    Text(root, "mMovraName", u.mMovraName);
    Signed(root, "mConnectionType", u.mConnectionType);

    Number(root, "mSlotCountExp", u.mSlotCountExp);
    pugi::xml_node slots = Add(root, "mSlotsExp");
    for (unsigned i = 0; i < u.mSlotCountExp && i < TM::kMaxSlots; ++i) {
        const TM::SlotUpdate2& s = u.mSlotsExp[i];
        pugi::xml_node slot = Block(slots, i);
        Text(slot, "mESAID", s.mESAID);
        Number(slot, "mSlotNumber", s.mSlotNumber);
        Number(slot, "mStatus", s.mStatus);
        Number(slot, "mErrorCount", s.mErrorCount);
        Number(slot, "mDiskState", s.mDiskState);
        Number(slot, "mDiskType", s.mDiskType);
        Number(slot, "mTemperature", s.mTemperature);
        Text(slot, "mMake", s.mMake);
        Text(slot, "mDiskFwRev", s.mDiskFwRev);
        Text(slot, "mSerial", s.mSerial);
        Number(slot, "mManagedCapacity", s.mManagedCapacity);
        Number(slot, "mPhysicalCapacity", s.mPhysicalCapacity);
        Number(slot, "SSDLifeRemaining", s.mSSDLifeRemaining);
    }

    pugi::xml_node luns = Add(root, "mLUNUpdates");
    unsigned index = 0;
    for (const TM::LUNUpdate& l : u.mLUNUpdates) {
        pugi::xml_node lun = Block(luns, index++);
        Number(lun, "mLUN", l.mLUN);
        Number(lun, "mUniqueLUNID", l.mUniqueLUNID);
        Text(lun, "mTargetName", l.mTargetName);
        Text(lun, "mLUNName", l.mLUNName);
        Number(lun, "mMaximumLUNSize", l.mMaximumLUNSize);
        pugi::xml_node initiators = Add(lun, "mInitiatorNames");
        for (size_t h = 0; h < l.mHostName.size(); ++h) {
            pugi::xml_node host = Block(initiators, static_cast<unsigned>(h));
            Text(host, "mHostName", l.mHostName[h]);
            Number(host, "mHostIP", h < l.mHostIP.size() ? l.mHostIP[h] : 0);
        }
        Number(lun, "ExtraInitatorInfo", l.mExtraInitatorInfo ? 1 : 0);
        Number(lun, "mUsedCapacityOS", l.mUsedCapacityOS);
        Number(lun, "mFlags", l.mFlags);
        Number(lun, "mPartitionCount", l.mPartitionCount);
        Number(lun, "mPartitionType", l.mPartitionType);
        Number(lun, "mPartitionFormat", l.mPartitionFormat);
        Number(lun, "mShareState", l.mShareState);
        Number(lun, "mNextAvailableID", l.mNextAvailableID);
        Number(lun, "mInitiatorCount", l.mInitiatorCount);
        Signed(lun, "mLoggedInState", l.mLoggedInState);
    }

    Number(root, "mFirmwareFeatureStates", u.mFirmwareFeatureStates);
    Number(root, "mLUNCount", u.mLUNCount);
    Number(root, "mMaxLUNs", u.mMaxLUNs);
    Text(root, "mSledName", u.mSledName);
    Text(root, "mSledVersion", u.mSledVersion);
    Number(root, "mSledStatus", u.mSledStatus);
    Text(root, "mSledSerial", u.mSledSerial);
    Number(root, "mDiskPackStatus", u.mDiskPackStatus);
    Text(root, "LoggedinUsername", u.mLoggedinUsername);

    bench::WideWriter writer(out);
    document.save(writer, "", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_wchar);
}

// What the poll does with its record (ESABlockDevice::SerializeUpdateXML).
void ServiceDocument(const TM::ESAUpdate& update, std::wstring& out)
{
    ESAXML xml;
    if (!xml.SerializeUpdate(update, (update.mExtFtr & 0x2) != 0))
        return;
    uint32_t bufferLength = 0;
    uint32_t dataLength = 0;
    xml.GetXMLBuffer(out, bufferLength, dataLength);
}

void BM_StatusDocument(benchmark::State& state)
{
    const TM::ESAUpdate update = bench::FilledUpdate();
    std::wstring library;
    LibraryDocument(update, library);
    std::wstring ours;
    ServiceDocument(update, ours);
    if (ours != library) {
        state.SkipWithError("the service's document differs from the library's");
        return;
    }
    for (auto _ : state) {
        std::wstring out;
        ServiceDocument(update, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["chars"] = static_cast<double>(ours.size());
}

void BM_StatusDocument_Floor(benchmark::State& state)
{
    const TM::ESAUpdate update = bench::FilledUpdate();
    for (auto _ : state) {
        std::wstring out;
        LibraryDocument(update, out);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_StatusDocument);
BENCHMARK(BM_StatusDocument_Floor);
