#pragma once
// The numbers of the host users the service keeps settings for. Each user
// named by an e-mail alert setting or met at the console by NAS share
// management has one number N (from 1) in the settings store: "QVSvcUsers"
// holds how many numbers are given out, "QVSvcUser%d_Username" the name of
// number N, and the user's other settings live under keys that begin with
// "QVSvcUser%d_". Both users of the numbering go through this one place, so
// that a name keeps its number whoever meets it first: a name already
// numbered is found, a new name is appended, and the count never goes down
// (numbers are never freed or reused).
//
// The numbering lock is process-wide; a Locked object holds it while it
// lives, so that a caller that numbers several names and writes their
// settings makes it one step for every other caller. It is never held while
// another lock of the service is taken inside it, except the settings
// store's own.
#include <string>

#include "shared/UThread.h"

class QVSvcUserNumbers {
public:
    // The count of numbers given out, under the default section.
    static constexpr const wchar_t* kCountName = L"QVSvcUsers";
    // The user key of number N is this text followed by N.
    static constexpr const wchar_t* kUserKeyPrefix = L"QVSvcUser";
    // The setting of a number that holds its user's name.
    static constexpr const wchar_t* kUsernameSetting = L"Username";
    // A stored count above this is read as this, so that a damaged store
    // cannot make a walk over the numbers endless.
    static constexpr unsigned kMaxUsers = 100000;

    // Holds the numbering lock while it lives.
    class Locked {
    public:
        Locked();
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        // "QVSvcUsers" as a decimal number; 0 when missing or not a number.
        unsigned Count() const;
        // The name stored for the number; empty when none.
        std::wstring NameOf(unsigned number) const;
        // The lowest number whose name is exactly this one; 0 when none.
        unsigned Find(const std::wstring& name) const;
        // The name's number; a name without one gets Count() + 1, with its
        // name and the new count stored.
        unsigned Obtain(const std::wstring& name);
    };

    // "QVSvcUser" followed by the number.
    static std::wstring UserKey(unsigned number);
    // The setting name of one of a number's settings: the user key, "_" and
    // the setting ("QVSvcUser3_EmailAlertTo").
    static std::wstring SettingName(unsigned number, const std::wstring& setting);
    // The name's number, given out when it has none (Locked::Obtain on its
    // own).
    static unsigned Number(const std::wstring& name);

private:
    static UThread::CriticalSection& Lock();
};
