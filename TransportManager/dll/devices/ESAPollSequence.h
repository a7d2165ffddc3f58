#pragma once
// The page sequence of one poll of a unit reached by SCSI, shared by the
// host-attached block device and the multi-port array: the firmware page on
// its schedule, then the settings, options, capacity, status, slot and LUN
// pages, each read only while the ones before it succeeded, then the update
// record and the stored demo-mode state.
//
// What differs between the two kinds is their policy: which optional pages
// they read, how a lost link is recovered, which LUN list the rows come from,
// how a failed firmware read counts, and the trace lines each kind writes
// (its operators know them by those texts, so each keeps its own).
//
// The sequence has no lock of its own: it runs in the device's poll, under
// the device's command lock, and changes only the polled unit's state that
// it is handed.
#include <cstdint>
#include <string>

#include "TMShared/ESAUpdate.h"
#include "TMShared/TWXError.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"

class ESAInfoCache;

// What one kind of unit does differently in the page sequence.
class ESAPollPolicy {
public:
    // The kind's trace lines, whole. Those with a conversion get the values
    // the comment names; a null text is not written.
    struct Texts {
        const char* mBadFeatureTable;  // %d: the feature table kept
        const char* mSettingsFailed;
        const char* mOptionsFailed;
        const char* mCapacityFailed;
        const wchar_t* mCapacityInconsistent;  // %ls id, %lld used, %lld total
        const char* mReadingCapacityPT;
        const char* mStatusFailed;
        // %x features, %x status, %x disk pack status; written when the
        // firmware has no extended status.
        const char* mStatusSummary;
        const char* mSlotsFailed;
        const char* mSlots2Failed;
        const char* mInvalidSlotCount;  // %u: the slot count
        const char* mLUNsFailed;
    };

    virtual ~ESAPollPolicy() = default;

    Texts mTexts{};
    // A firmware page that fails or has no features is asked again at the
    // next poll rather than after the usual count of polls.
    bool mRetryFirmwareAtNextPoll = false;
    // A failed firmware read ends the poll (the other pages are not read).
    bool mFirmwareFailureEndsPoll = false;
    // The second options page is read only with this feature; 0: always.
    uint32_t mOptions2Feature = 0;
    // The plain capacity page is read (and checked) even when the firmware
    // has the capacity page with the PT figures.
    bool mCapacityPageAlways = false;
    // Fewer bays than this in a slot page fail the poll; 0: any count.
    unsigned mMinimumSlotCount = 0;
    // The second slot page is read only with this extended feature; 0: always.
    uint32_t mSlots2ExtFeature = 0;

    // After the settings page (or a failed firmware read): a lost link may
    // be set up again, the page read through the new session. The result
    // that stands for the settings page.
    virtual TWXError AfterSettings(TWXError result, ESASCSISession*& session,
                                   ESAProtocol::ESASystemSettings& settings);
    // After the second options page was read: the result that stands for it.
    virtual TWXError AfterOptions2(TWXError result, ESAProtocol::ESAOptions2& options2);
    // Reads the LUN list the rows come from into the sources.
    virtual TWXError ReadLUNList(ESAInfoCache& cache, ESASCSISession& session, uint32_t features,
                                 ESAUpdateSources& sources) = 0;
    // Which list the rows come from, and the host's used capacity.
    virtual void ChooseRows(uint32_t features, ESAUpdateSources& sources) = 0;
};

// The state of the polled unit that the sequence reads and changes.
struct ESAPolledUnit {
    ESAInfoCache& mInfoCache;
    ESAProtocol::ESAFirmwareInfo& mFirmwareInfo;
    // Polls left before the firmware page is read again.
    int32_t& mPageCounter;
    // Rises to the largest next LUN id that a row names.
    uint16_t& mLUNIDCounter;
    const std::wstring& mESAID;
    const std::wstring& mSerialNumber;
};

namespace ESAPollSequence {

// Polls that skip the firmware page after it was read.
constexpr int32_t kFirmwarePagePolls = 12;
// Firmware features that the sequence follows.
constexpr uint32_t kFeatureStatusExtended = 0x200000;
constexpr uint32_t kFeatureSecondLUNList = 0x800000;
constexpr uint32_t kFeatureCapacityPT = 0x20000000;
// The demo-mode support whose configuration page tells the stored state.
constexpr int kDemoModeFullSupport = 3;
// Status bit of a unit that is read-only.
constexpr uint32_t kStatusReadOnly = 0x80000;

// Reads the pages through the session and fills the update record; the
// first failed page's result.
TWXError Run(ESAPollPolicy& policy, const ESAPolledUnit& unit, ESASCSISession& session, TM::ESAUpdate& update);

}  // namespace ESAPollSequence
