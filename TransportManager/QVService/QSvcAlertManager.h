#pragma once
// The alert manager: one per process, a listener of the transport manager
// that turns every device's status documents into e-mail alerts. It keeps
// one alert history per device, keyed by the device id, plus one-shot
// histories (a failed iSCSI login, keyed by the device id followed by
// "TARGET") that devices add through AlertManagerServices, and it owns the
// mailer thread (AlertMailer) that mails the due bits to the stored alert
// users. The e-mail settings commands reach the users through it.
//
// mLock guards the history map. Status documents and removals arrive on the
// transport manager's firing threads, one-shot alerts on device threads; the
// mailer picks the next history under the lock and works on it after
// releasing it. Histories are shared: one that a document replaces or a
// removal drops while the mailer works on it lives until the mailer lets it
// go. The lock is never held while the mailer's settings lock is taken.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/QVService/AlertMailer.h"
#include "TransportManager/QVService/ESAAlertHistory.h"
#include "TransportManager/QVService/QSvcClient.h"
#include "TransportManager/dll/devices/AlertManagerServices.h"
#include "shared/UThread.h"

class QSvcAlertManager : public QSvcClient, public AlertManagerServices {
public:
    using SettingsMap = AlertMailer::SettingsMap;

    struct Options {
        AlertMailer::Options mailer;
        // The clock and pause of the histories (empty: the real ones).
        ESAAlertHistory::Clock historyClock;
        ESAAlertHistory::Sleep historySleep;
        // Tests drive the mailer's ticks themselves.
        bool startMailer = true;
    };

    // Loads the stored users and starts the mailer thread (the caller waits
    // until it runs).
    QSvcAlertManager();
    explicit QSvcAlertManager(Options options);
    // Ends the mailer, then drops every history. The caller has taken the
    // manager out of the listener list first.
    ~QSvcAlertManager() override;
    QSvcAlertManager(const QSvcAlertManager&) = delete;
    QSvcAlertManager& operator=(const QSvcAlertManager&) = delete;

    void ESAUpdated(const std::string& esaID) override;
    // Applies the document's tree to the device's history, made from it
    // when the device has none; a document that did not parse is dropped.
    void ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force) override;
    // Drops the device's history.
    void ESARemoved(const std::string& esaID) override;
    void ESARemoved(const std::string& esaID, const std::string& xml) override;
    // Always alive: the manager is no client that could stop listening.
    bool IsAlive() override { return true; }

    // Stores the history under the key, replacing one stored there; nothing
    // for a null history.
    void AddAlert(const std::wstring& key, std::unique_ptr<ESAAlertHistory> history);
    void AddTargetLoginFailedAlert(const std::wstring& key, const TM::ESAUpdate& update,
                                   const std::wstring& targetName) override;

    // The first history in key order with a bit due; a one-shot history
    // leaves the map with it. Null when none has.
    std::shared_ptr<ESAAlertHistory> getNextAlertHistory();

    int setEmailSettings(const SettingsMap& settings);
    // -1 for an empty user name.
    int setEmailSettings(const std::wstring& userName, const std::vector<std::wstring>& settings);
    // 1 without a mailer.
    int getEmailSettings(const std::wstring& userName, SettingsMap& settings);

    AlertMailer* GetMailer() { return mMailer.get(); }
    // The history under the key; null when none. For tests and diagnostics.
    std::shared_ptr<ESAAlertHistory> GetHistory(const std::wstring& key);
    size_t GetHistoryCount();

private:
    Options mOptions;
    std::map<std::wstring, std::shared_ptr<ESAAlertHistory>> mHistories;
    UThread::CriticalSection mLock;
    std::unique_ptr<AlertMailer> mMailer;
};
