/*
 * Serves each status page of one unit through a cached record of the same type. Every public
 * getter hands ReadAndHandOver the cache's member and a lambda that calls the matching session
 * getter on it. ReadAndHandOver then copies that member into the caller's page with HandOver. The
 * status page first works out its longer forms from the firmware page's feature words. The two LUN
 * lists skip the helpers: the cached vector is emptied, filled by the session and copied out.
 */
#include "TransportManager/dll/devices/ESAInfoCache.h"

#include "TransportManager/dll/protocol/ESASCSISession.h"

namespace {

// The caller's copy of the cache's record: every parsed field and the two
// form flags (which some records' assignments leave alone).
template <class Page>
void HandOver(const Page& cached, Page& page)
{
    // The assignment runs first and the flags are set after it, so the caller's page always ends
    // with the cached flags, even where the assignment leaves them at the caller's old values.
    page = cached;
    page.setExtendedForm(cached.getExtendedForm());
    page.setSecondExtendedForm(cached.getSecondExtendedForm());
}

// Reads into the cache's record with the session's getter, then hands over.
template <class Page, class Read>
TWXError ReadAndHandOver(Page& cached, Page& page, Read read)
{
    // The result is kept but not checked, so the hand-over runs on failure too and the caller gets
    // the record exactly as the failed read left it.
    const TWXError result = read(cached);
    HandOver(cached, page);
    return result;
}

}  // namespace

// The second LUN page's record is built once with the limit of 16 and reused by every later read.
ESAInfoCache::ESAInfoCache() : mLUNInfo2(kLUNInfo2MaximumCount) {}

TWXError ESAInfoCache::getFirmwareInfo(ESASCSISession& session, ESAProtocol::ESAFirmwareInfo& page)
{
    return ReadAndHandOver(mFirmwareInfo, page, [&](auto& cached) { return session.getFirmwareInfo(cached); });
}

TWXError ESAInfoCache::getSystemSettings(ESASCSISession& session, ESAProtocol::ESASystemSettings& page)
{
    return ReadAndHandOver(mSystemSettings, page, [&](auto& cached) { return session.getSystemSettings(cached); });
}

TWXError ESAInfoCache::getOptions(ESASCSISession& session, ESAProtocol::ESAOptions& page)
{
    return ReadAndHandOver(mOptions, page, [&](auto& cached) { return session.getOptions(cached); });
}

TWXError ESAInfoCache::getOptions2(ESASCSISession& session, ESAProtocol::ESAOptions2& page)
{
    return ReadAndHandOver(mOptions2, page, [&](auto& cached) { return session.getOptions2(cached); });
}

TWXError ESAInfoCache::getCapacityInfo(ESASCSISession& session, ESAProtocol::ESACapacityInfo& page)
{
    return ReadAndHandOver(mCapacityInfo, page, [&](auto& cached) { return session.getCapacityInfo(cached); });
}

TWXError ESAInfoCache::getCapacityInfoPT(ESASCSISession& session, ESAProtocol::ESACapacityInfoPT& page)
{
    return ReadAndHandOver(mCapacityInfoPT, page, [&](auto& cached) { return session.getCapacityInfoPT(cached); });
}

TWXError ESAInfoCache::getStatusInfo(ESASCSISession& session, const ESAProtocol::ESAFirmwareInfo& firmware,
                                     ESAProtocol::ESAStatusInfo& page)
{
    // For example, a feature table of 0x80200000 with an extended table of 0x40 gives both forms.
    // A feature table of 0x200000 alone gives only the first form, because without 0x80000000 the
    // extended table is never looked at.
    const bool extended = (firmware.getFeatureTable() & kFeatureStatusExtended) != 0;
    const bool secondExtended = (firmware.getFeatureTable() & kFeatureExtendedTable) != 0 &&
                                (firmware.getExtFeatureTable() & kExtFeatureStatusSecondExtended) != 0;
    return ReadAndHandOver(mStatusInfo, page, [&](auto& cached) {
        return session.getStatusInfo(cached, extended, secondExtended, false);
    });
}

TWXError ESAInfoCache::getSlotInfo(ESASCSISession& session, ESAProtocol::ESASlotInfo& page)
{
    return ReadAndHandOver(mSlotInfo, page, [&](auto& cached) { return session.getSlotInfo(cached); });
}

TWXError ESAInfoCache::getSlotInfo2(ESASCSISession& session, ESAProtocol::ESASlotInfo2& page)
{
    return ReadAndHandOver(mSlotInfo2, page, [&](auto& cached) { return session.getSlotInfo2(cached); });
}

TWXError ESAInfoCache::getConfigurationInfo(ESASCSISession& session, ESAProtocol::ESAConfigurationInfo& page)
{
    return ReadAndHandOver(mConfigurationInfo, page,
                           [&](auto& cached) { return session.getConfigurationInfo(cached); });
}

TWXError ESAInfoCache::getLUNInfo(ESASCSISession& session, ESAProtocol::ESALUNInfo& page)
{
    return ReadAndHandOver(mLUNInfo, page, [&](auto& cached) { return session.getLUNInfo(cached); });
}

TWXError ESAInfoCache::getLUNInfo2(ESASCSISession& session, ESAProtocol::ESALUNInfo2& page)
{
    return ReadAndHandOver(mLUNInfo2, page, [&](auto& cached) { return session.getLUNInfo2(cached); });
}

TWXError ESAInfoCache::getLUNsInfoEx(ESASCSISession& session, std::vector<TM::LUNInfoEx>& luns, bool fromFirstLUN)
{
    // Emptied first so the cached list holds only what this read added, not rows left from the
    // previous call.
    mLUNsInfoEx.clear();
    const TWXError result = session.getLUNsInfoEx(mLUNsInfoEx, fromFirstLUN);
    luns = mLUNsInfoEx;
    return result;
}

TWXError ESAInfoCache::getLUNsInfoEx2(ESASCSISession& session, std::vector<TM::LUNInfoEx2>& luns)
{
    mLUNsInfoEx2.clear();
    const TWXError result = session.getLUNsInfoEx2(mLUNsInfoEx2);
    luns = mLUNsInfoEx2;
    return result;
}

// Answers kTWXNotImplemented on every call and touches neither the session nor any cached record.
TWXError ESAInfoCache::updateChangePage() { return TWXError(kTWXNotImplemented); }
