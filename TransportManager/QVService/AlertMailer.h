#pragma once
// The mailer thread of the alert manager ("tQSvcAlertManager", every 5 s) and
// the alert users it mails to. Each tick takes the one alert bit that is due
// next over all devices, builds its mail once from one copy of the device's
// alert state, and mails it in each user's language to every user whose
// alerts are on and whose level admits the bit's severity, 5 s apart. The
// bit counts as mailed whether or not anybody received it.
//
// The users' settings live in memory, keyed by user name, and in the
// settings store under the numbered user keys ("QVSvcUser%d_..."), whose
// numbers are shared with NAS share management (QVSvcUserNumbers): a user
// keeps its number for good. Passwords stay in the client's scrambled form
// and are unscrambled only for the server; they are never traced.
//
// mSettingsLock guards the user table. A tick holds it for the whole user
// loop, sends and pauses included, so the e-mail settings commands wait for
// a tick to end; the manager's history lock is never taken while it is held,
// and the numbering lock of QVSvcUserNumbers only inside it.
// Every send of the process (alert mails and test mails) goes through
// SendIt, which keeps sends at least 5 s apart on the monotonic clock under
// one process-wide lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/QVService/QSvcEmail.h"
#include "shared/UThread.h"

class MyFileMailerSW;
class QSvcAlertManager;

class AlertMailer : public UThread {
public:
    // One user's settings: setting name to value.
    using SettingsMap = std::map<std::wstring, std::wstring>;
    // Sends one mail with one user's server settings; 0 on success, else the
    // error text is set.
    using Sender = std::function<int(const QSvcEmail& email, const SettingsMap& settings, std::wstring& error)>;
    // Pauses between two users; false when the thread is being ended.
    using Pause = std::function<bool(unsigned milliseconds)>;

    static constexpr const char* kThreadName = "tQSvcAlertManager";
    static constexpr unsigned kPeriodMilliseconds = 5000;
    // Between the users of one alert.
    static constexpr unsigned kUserSpacingMilliseconds = 5000;
    // Between any two sends of the process.
    static constexpr int64_t kSendSpacingMilliseconds = 5000;

    // The thirteen settings of a user, as the settings store names them
    // after "QVSvcUser%d_".
    static constexpr const wchar_t* kUsername = L"Username";
    static constexpr const wchar_t* kMailServer = L"EmailAlertMailServer";
    static constexpr const wchar_t* kPort = L"EmailAlertPort";
    static constexpr const wchar_t* kAuth = L"EmailAlertAuth";
    static constexpr const wchar_t* kAuthUsername = L"EmailAlertAuthUsername";
    static constexpr const wchar_t* kAuthPassword = L"EmailAlertAuthPassword";
    static constexpr const wchar_t* kAuthPassword2 = L"EmailAlertAuthPassword2";
    static constexpr const wchar_t* kAuthSSL = L"EmailAlertAuthSSL";
    static constexpr const wchar_t* kTo = L"EmailAlertTo";
    static constexpr const wchar_t* kFrom = L"EmailAlertFrom";
    static constexpr const wchar_t* kLevel = L"EmailAlertLevel";
    static constexpr const wchar_t* kAlerts = L"EmailAlerts";
    static constexpr const wchar_t* kLocale = L"EmailAlertLocale";
    // The order in which a user's settings are written.
    static const std::vector<const wchar_t*>& StoredOrder();

    struct Options {
        // Empty: SendTo.
        Sender send;
        // Empty: a wait on the thread's stop event.
        Pause pause;
    };

    // Loads the stored users.
    explicit AlertMailer(QSvcAlertManager& manager, Options options = {});
    ~AlertMailer() override;
    AlertMailer(const AlertMailer&) = delete;
    AlertMailer& operator=(const AlertMailer&) = delete;

    // One tick; answers the period.
    unsigned HandleTimeoutEvent() override;

    // Reads the stored users into the table (users already in it stay).
    void LoadEmailPreferences();
    // Writes every user of the table to the store under its number.
    void UpdateSvcEmailPreferences();

    // Stores the user named by the map's "Username" with exactly these
    // settings (a user of that name is replaced whole; a setting not given is
    // empty; the first password is emptied when the second is set) and
    // writes the store; 0.
    int setEmailSettings(const SettingsMap& settings);
    // The same from texts "name=value" (split at the first "="), with
    // "Username" set to the user name; 0.
    int setEmailSettings(const std::wstring& userName, const std::vector<std::wstring>& settings);
    // Copies the user's settings into the map when the user exists (the map
    // is left as it is otherwise); 0.
    int getEmailSettings(const std::wstring& userName, SettingsMap& settings);
    // The user names, in ascending order.
    std::vector<std::wstring> GetUserNames();

    // Sends one mail with one user's server, port, login, TLS, sender and
    // recipient settings (a missing setting reads as empty); 0 on success,
    // else the error text is set (-1 when the mail could not be attempted
    // at all).
    static int SendTo(const QSvcEmail& email, const SettingsMap& settings, std::wstring& error);
    // Sends the component's mail at least 5 s after the process's last send.
    static int SendIt(MyFileMailerSW& mailer, std::wstring& error);

    // The clock and pause of the spacing of sends: milliseconds of the
    // monotonic clock, and a pause of that many milliseconds. Empty members
    // are the real ones; answers the previous timing. For tests.
    struct SendTiming {
        std::function<int64_t()> now;
        std::function<void(unsigned milliseconds)> sleep;
    };
    static SendTiming SetSendTiming(SendTiming timing);
    // Forgets the last send, as at start. For tests.
    static void ResetLastSend();

private:
    bool PauseBetweenUsers();
    // The caller holds mSettingsLock.
    void StoreUsersLocked();

    QSvcAlertManager& mManager;
    Options mOptions;
    UThread::CriticalSection mSettingsLock;
    std::map<std::wstring, SettingsMap> mUsers;
};
