/*
 * Keeps one shared alert history per key in a map guarded by mLock and owns the mailer that drains
 * it. Status documents create or update a device's history, removals erase it, and one-shot alerts
 * are stored through AddAlert. The mailer pulls due histories through getNextAlertHistory, and the
 * e-mail settings calls are passed on to the mailer.
 */
#include "TransportManager/QVService/QSvcAlertManager.h"

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

// How long the destructor gives the mailer to end its tick.
constexpr unsigned kMailerEndMilliseconds = 2000;

}  // namespace

QSvcAlertManager::QSvcAlertManager() : QSvcAlertManager(Options{}) {}

QSvcAlertManager::QSvcAlertManager(Options options) : mOptions(std::move(options))
{
    // The mailer is built even when startMailer is false, so the settings calls and tests still
    // reach it. It is handed a reference to this manager.
    mMailer = std::make_unique<AlertMailer>(*this, mOptions.mailer);
    // A failed start is only traced: mMailer stays set, so settings calls still go to it.
    if (mOptions.startMailer &&
        !mMailer->Start(AlertMailer::kPeriodMilliseconds, AlertMailer::kThreadName, true))
        UTrace::TraceError("QSvcAlertManager::QSvcAlertManager - The alert mailer did not start");
}

QSvcAlertManager::~QSvcAlertManager()
{
    UThread::StUnkillable unkillable;
    if (mMailer) {
        // The mailer holds a reference to this manager, so its thread must end before the map and
        // the lock are destroyed.
        mMailer->EndThread(kMailerEndMilliseconds);
        mMailer.reset();
    }
    UThread::Locker lock(mLock);
    mHistories.clear();
}

void QSvcAlertManager::ESAUpdated(const std::string&) {}

void QSvcAlertManager::ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool)
{
    if (!document.IsParsed()) {
        // Tried once more, as this step always parsed every document, so
        // that the trace keeps its refusal.
        UXMLDocument refused;
        (void)refused.LoadXML(document.Text());
        return;
    }
    const UXMLNode root = document.Root();
    const std::wstring key = toWideString(esaID);
    UThread::Locker lock(mLock);
    // operator[] inserts a null entry for a new id, which the next line fills in.
    std::shared_ptr<ESAAlertHistory>& history = mHistories[key];
    if (!history)
        history = std::make_shared<ESAAlertHistory>(root, mOptions.historyClock, mOptions.historySleep);
    // A history that was just built from this tree is also updated with it.
    history->Update(root);
}

void QSvcAlertManager::ESARemoved(const std::string& esaID)
{
    const std::wstring key = toWideString(esaID);
    UThread::Locker lock(mLock);
    // Erasing an id that has no history does nothing. A history the mailer still holds lives on
    // through its shared pointer.
    mHistories.erase(key);
}

void QSvcAlertManager::ESARemoved(const std::string&, const std::string&) {}

void QSvcAlertManager::AddAlert(const std::wstring& key, std::unique_ptr<ESAAlertHistory> history)
{
    if (!history)
        return;
    UThread::Locker lock(mLock);
    // The unique pointer becomes shared, replacing any history under the same key.
    mHistories[key] = std::move(history);
}

void QSvcAlertManager::AddTargetLoginFailedAlert(const std::wstring& key, const TM::ESAUpdate& update,
                                                 const std::wstring& targetName)
{
    AddAlert(key, std::make_unique<ESAAlertHistory>(update, targetName, mOptions.historyClock,
                                                    mOptions.historySleep));
}

std::shared_ptr<ESAAlertHistory> QSvcAlertManager::getNextAlertHistory()
{
    UThread::Locker lock(mLock);
    for (auto entry = mHistories.begin(); entry != mHistories.end(); ++entry) {
        // Null entries and histories whose status bit reads 0 are passed over, so the scan goes on
        // in key order.
        if (!entry->second || entry->second->peekStatusBit() == 0)
            continue;
        std::shared_ptr<ESAAlertHistory> history = entry->second;
        if (history->IsOneShot())
            mHistories.erase(entry);
        return history;
    }
    return nullptr;
}

int QSvcAlertManager::setEmailSettings(const SettingsMap& settings)
{
    StTraceFunction trace("QSvcAlertManager::setEmailSettings(...)");
    // Returns 1 when there is no mailer; otherwise the mailer's own result.
    return mMailer ? mMailer->setEmailSettings(settings) : 1;
}

int QSvcAlertManager::setEmailSettings(const std::wstring& userName, const std::vector<std::wstring>& settings)
{
    StTraceFunction trace(L"QSvcAlertManager::setEmailSettings(%ls, ...)", userName.c_str());
    // The empty name is rejected before the mailer is checked, so -1 takes precedence over 1.
    if (userName.empty())
        return -1;
    return mMailer ? mMailer->setEmailSettings(userName, settings) : 1;
}

int QSvcAlertManager::getEmailSettings(const std::wstring& userName, SettingsMap& settings)
{
    StTraceFunction trace("QSvcAlertManager::getEmailSettings(...)");
    if (!mMailer) {
        UTrace::TraceError("QSvcAlertManager::getEmailSettings - Alert mailer is NULL.");
        return 1;
    }
    return mMailer->getEmailSettings(userName, settings);
}

std::shared_ptr<ESAAlertHistory> QSvcAlertManager::GetHistory(const std::wstring& key)
{
    UThread::Locker lock(mLock);
    const auto entry = mHistories.find(key);
    return entry == mHistories.end() ? nullptr : entry->second;
}

size_t QSvcAlertManager::GetHistoryCount()
{
    UThread::Locker lock(mLock);
    return mHistories.size();
}
