/*
 * Mails each due alert to the alert users and keeps those users' settings, in memory and in the
 * settings store. A tick asks the manager for the next alert history, builds its mail once, and
 * loops over the user table under mSettingsLock, choosing a mail by locale and filtering by each
 * user's alerts flag and level. The constructor fills the table from the store. Each
 * setEmailSettings call replaces one user and then rewrites every user to the store. All sends,
 * from any instance, pass through SendIt and its single static SendState, and tests can swap in
 * the sender, pause, clock and sleep.
 */
#include "TransportManager/QVService/AlertMailer.h"

#include <chrono>
#include <climits>
#include <cwchar>
#include <optional>

#include "TMShared/QVSvcUserNumbers.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/QVService/MyFileMailerSW.h"
#include "TransportManager/QVService/QSvcAlertManager.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

// The English locale of a user who has none.
constexpr const char* kDefaultLocale = "en_US";

// Returns a reference to a static empty string for a missing name, so callers can hold the result
// without a copy as long as the map entry lives.
const std::wstring& Setting(const AlertMailer::SettingsMap& settings, const wchar_t* name)
{
    static const std::wstring kEmpty;
    const auto entry = settings.find(name);
    return entry == settings.end() ? kEmpty : entry->second;
}

// The decimal value at the start of the text, as atoi reads it (leading
// blanks, a sign, digits); 0 for none.
long DecimalOf(const std::wstring& text)
{
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    // errno is reset first, so an ERANGE left by an earlier call is not taken for an overflow
    // here.
    errno = 0;
    const long value = std::wcstol(begin, &end, 10);
    // Text with no leading number, such as "abc" or "", leaves end at begin and reads as 0.
    if (end == begin)
        return 0;
    // An overflow such as "99999999999999999999" clamps to LONG_MAX, or to LONG_MIN for a negative
    // one.
    if (errno == ERANGE)
        return value < 0 ? LONG_MIN : LONG_MAX;
    return value;
}

// The process-wide state of sends: one lock, the time of the last send on
// the monotonic clock (none before the first), and the clock and pause.
struct SendState {
    UThread::CriticalSection lock;
    std::optional<int64_t> lastSend;
    AlertMailer::SendTiming timing;
};

SendState& Sends()
{
    // A function-local static, built once on first use; every AlertMailer and the static send
    // functions share it.
    static SendState state;
    return state;
}

int64_t MonotonicMilliseconds()
{
    // steady_clock does not move when the wall clock is set, so a changed system time cannot
    // stretch or skip the spacing.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const std::vector<const wchar_t*>& AlertMailer::StoredOrder()
{
    // Loading copies only these names from the store, and storing writes only these. A setting
    // outside the list that setEmailSettings receives lives in the table until a restart but is
    // never stored.
    static const std::vector<const wchar_t*> order = {kMailServer, kPort,  kAuth,     kAuthUsername, kAuthPassword2,
                                                      kAuthPassword, kAuthSSL, kTo, kFrom, kLevel,
                                                      kUsername,   kAlerts, kLocale};
    return order;
}

AlertMailer::AlertMailer(QSvcAlertManager& manager, Options options) : mManager(manager), mOptions(std::move(options))
{
    LoadEmailPreferences();
}

AlertMailer::~AlertMailer()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

bool AlertMailer::PauseBetweenUsers()
{
    // An injected pause takes precedence. Without one, a tick called while the thread is not
    // running just sleeps.
    if (mOptions.pause)
        return mOptions.pause(kUserSpacingMilliseconds);
    if (!IsRunning())
        return UThread::SafeSleep(kUserSpacingMilliseconds);
    // The wait ends early when the thread is being ended.
    return !WaitForEvent(GetStopEvent(), kUserSpacingMilliseconds, true);
}

unsigned AlertMailer::HandleTimeoutEvent()
{
    std::shared_ptr<ESAAlertHistory> history = mManager.getNextAlertHistory();
    if (!history)
        return kPeriodMilliseconds;
    // A one-shot history reports its pending status, any other its status bit. A result of 0 means
    // nothing is due this tick.
    const uint64_t bit = history->IsOneShot() ? history->GetPendingStatus() : history->getStatusBit();
    if (bit == 0)
        return kPeriodMilliseconds;

    // Every recipient's mail comes from this one copy of the device's state;
    // the one-time events are withdrawn once, whoever receives them.
    const ESAAlertMail mail = history->GetAlertMail(bit);
    // The withdrawal happens before any send, so a failed or filtered send never brings the bit
    // back.
    history->WithdrawOneTimeEvent(bit);

    UThread::Locker lock(mSettingsLock);
    // Counts down so that no pause follows the last user reached. With three users who all get a
    // mail, there are two pauses.
    size_t remaining = mUsers.size();
    for (const auto& [name, settings] : mUsers) {
        std::string locale = toNarrowString(Setting(settings, kLocale));
        if (locale.empty())
            locale = kDefaultLocale;
        std::unique_ptr<QSvcEmail> email = mail.getAlertEmailForStatusAndLocale(locale);
        // A locale with no mail skips the user without a pause.
        if (!email)
            continue;
        const long on = DecimalOf(Setting(settings, kAlerts));
        const long level = DecimalOf(Setting(settings, kLevel));
        // A negative level is excluded before the unsigned comparison. With level "3", severity 2
        // sends and severity 4 does not. An empty or zero EmailAlerts value never sends.
        if (on != 0 && level >= 0 && static_cast<unsigned long>(level) >= email->getSeverity()) {
            UTrace::TraceAlways("AlertMailer - Send alert: 0x%llx, severity: %u", static_cast<unsigned long long>(bit),
                                email->getSeverity());
            std::wstring error;
            // The send's result and error text are not used: the bit counts as handled either way.
            if (mOptions.send)
                mOptions.send(*email, settings, error);
            else
                SendTo(*email, settings, error);
        }
        if (--remaining > 0 && !PauseBetweenUsers())
            break;
    }
    return kPeriodMilliseconds;
}

void AlertMailer::LoadEmailPreferences()
{
    // The settings lock first, then the numbering lock, as when saving.
    UThread::Locker lock(mSettingsLock);
    QVSvcUserNumbers::Locked numbers;
    const unsigned count = numbers.Count();
    // User numbers run from 1 through count inclusive.
    for (unsigned number = 1; number <= count; ++number) {
        // A number that NAS share management gave a console user without
        // alert settings is no alert user.
        std::map<std::wstring, std::wstring> stored;
        TMPrefs::GetPrefValuesForKey(
            std::wstring(TMPrefs::kDefaultPrefix) + QVSvcUserNumbers::UserKey(number) + L"_", stored);
        bool hasAlertSettings = false;
        for (const wchar_t* name : StoredOrder())
            hasAlertSettings = hasAlertSettings || (name != std::wstring(kUsername) && stored.count(name) != 0);
        if (!hasAlertSettings)
            continue;
        SettingsMap settings;
        for (const wchar_t* name : StoredOrder()) {
            const auto entry = stored.find(name);
            // Missing settings are filled as empty, so every loaded user has all the stored names.
            settings[name] = entry == stored.end() ? std::wstring() : entry->second;
        }
        // The first user of a name wins.
        mUsers.emplace(settings[kUsername], std::move(settings));
    }
}

void AlertMailer::StoreUsersLocked()
{
    QVSvcUserNumbers::Locked numbers;
    for (const auto& [name, settings] : mUsers) {
        const unsigned number = numbers.Obtain(name);
        const std::wstring& password2 = Setting(settings, kAuthPassword2);
        for (const wchar_t* setting : StoredOrder()) {
            std::wstring value = Setting(settings, setting);
            // The stored Username is always the table key, whatever the map holds under that name.
            if (setting == std::wstring(kUsername))
                value = name;
            else if (setting == std::wstring(kAuthPassword) && !password2.empty())
                value.clear();
            TMPrefs::SetPref(TMPrefs::kDefaultPrefix, QVSvcUserNumbers::SettingName(number, setting), value);
        }
    }
}

void AlertMailer::UpdateSvcEmailPreferences()
{
    UThread::Locker lock(mSettingsLock);
    StoreUsersLocked();
}

int AlertMailer::setEmailSettings(const SettingsMap& settings)
{
    // A map without Username stores a user under the empty name.
    const std::wstring user = Setting(settings, kUsername);
    SettingsMap copy = settings;
    // Every setting is there, empty when not given, as a restart reads it.
    for (const wchar_t* name : StoredOrder())
        copy.try_emplace(name);
    // The second scramble replaces the first: the store keeps only it, and
    // so does the table, so that a read gives the same before and after a
    // restart.
    if (!copy[kAuthPassword2].empty())
        copy[kAuthPassword].clear();
    {
        UThread::Locker lock(mSettingsLock);
        mUsers[user] = std::move(copy);
    }
    // The store write takes the lock again after the table update and rewrites every user, not
    // only this one.
    UpdateSvcEmailPreferences();
    return 0;
}

int AlertMailer::setEmailSettings(const std::wstring& userName, const std::vector<std::wstring>& settings)
{
    SettingsMap map;
    for (const std::wstring& text : settings) {
        // The text splits at the first "=": "a=b=c" gives key "a" and value "b=c", and text with
        // no "=" gives that key an empty value.
        const size_t equals = text.find(L'=');
        if (equals == std::wstring::npos)
            map[text] = std::wstring();
        else
            map[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Overrides any "Username=" text in the list.
    map[kUsername] = userName;
    return setEmailSettings(map);
}

int AlertMailer::getEmailSettings(const std::wstring& userName, SettingsMap& settings)
{
    UThread::Locker lock(mSettingsLock);
    const auto user = mUsers.find(userName);
    if (user != mUsers.end())
        settings = user->second;
    return 0;
}

std::vector<std::wstring> AlertMailer::GetUserNames()
{
    UThread::Locker lock(mSettingsLock);
    std::vector<std::wstring> names;
    // std::map iteration gives the names in ascending order.
    for (const auto& entry : mUsers)
        names.push_back(entry.first);
    return names;
}

int AlertMailer::SendTo(const QSvcEmail& email, const SettingsMap& settings, std::wstring& error)
{
    try {
        MyFileMailerSW mailer;
        mailer.SetSubject(email.getSubject());
        mailer.SetMessageText(email.getMessageText());
        if (!email.getAttachment().empty())
            mailer.AddAttachment(email.getAttachment());
        mailer.SetMailServer(Setting(settings, kMailServer));
        const long port = DecimalOf(Setting(settings, kPort));
        // A port outside int range becomes -1 rather than a truncated value. For example,
        // "99999999999" is passed as -1.
        if (mailer.SetMailPort(port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port)) != 0) {
            error = L"The mail server port is not valid";
            return SmtpMailer::kErrorInvalidValue;
        }
        // An Auth value that is empty, non-numeric or below 1 means no login and no TLS.
        if (DecimalOf(Setting(settings, kAuth)) < 1) {
            mailer.SetSSLStartMode(SmtpMailer::kSSLStartModeNone);
        } else {
            mailer.SetUser(Setting(settings, kAuthUsername));
            const std::wstring& password2 = Setting(settings, kAuthPassword2);
            const std::wstring& password = Setting(settings, kAuthPassword);
            // The second scramble wins over the first when both are set.
            if (!password2.empty())
                mailer.SetPassword(QSvcEmail::Unobscure2(password2));
            else if (!password.empty())
                mailer.SetPassword(QSvcEmail::Unobscure(password));
            mailer.SetSSLStartMode(DecimalOf(Setting(settings, kAuthSSL)) >= 1 ? SmtpMailer::kSSLStartModeExplicit
                                                                                : SmtpMailer::kSSLStartModeNone);
        }
        mailer.SetSendTo(Setting(settings, kTo));
        mailer.SetFrom(Setting(settings, kFrom));
        return SendIt(mailer, error);
    } catch (...) {
        // A forced unwind is rethrown so that ending the thread proceeds. Any other exception
        // becomes -1 with a generic message.
        if (UThread::IsForcedUnwind())
            throw;
        error = L"The mail could not be sent";
        return -1;
    }
}

int AlertMailer::SendIt(MyFileMailerSW& mailer, std::wstring& error)
{
    // Cleared first, so a successful send leaves the error text empty.
    error.clear();
    SendState& state = Sends();
    UThread::Locker lock(state.lock);
    const auto now = [&state] { return state.timing.now ? state.timing.now() : MonotonicMilliseconds(); };
    if (state.lastSend) {
        const int64_t elapsed = now() - *state.lastSend;
        // A negative elapsed time, possible only with an injected clock, skips the wait. With the
        // last send at 1000 and now at 3000, the wait is 3000 ms.
        if (elapsed >= 0 && elapsed < kSendSpacingMilliseconds) {
            const auto wait = static_cast<unsigned>(kSendSpacingMilliseconds - elapsed);
            if (state.timing.sleep)
                state.timing.sleep(wait);
            else
                UThread::SafeSleep(wait);
        }
    }
    // The lock is held across the sleep and the send, so sends of the whole process happen one at
    // a time.
    const int result = mailer.Send();
    if (result != 0)
        error = mailer.GetLastError();
    // Stamped after the send returns, even on failure, so the spacing counts from the end of the
    // last attempt.
    state.lastSend = now();
    return result;
}

AlertMailer::SendTiming AlertMailer::SetSendTiming(SendTiming timing)
{
    SendState& state = Sends();
    UThread::Locker lock(state.lock);
    // The previous timing is returned so that a test can restore it.
    SendTiming previous = std::move(state.timing);
    state.timing = std::move(timing);
    return previous;
}

void AlertMailer::ResetLastSend()
{
    SendState& state = Sends();
    UThread::Locker lock(state.lock);
    // With no last send, the next send goes out without a wait.
    state.lastSend.reset();
}
