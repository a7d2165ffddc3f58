#pragma once
// The numbers of the host users that the service keeps settings for: each
// user that NAS share management or the e-mail alert settings meet gets a
// number N, and its settings live under the user key "QVSvcUser<N>". The
// settings store holds the count ("QVSvcUsers", decimal) and the name of
// each number ("QVSvcUser<N>_Username").
//
// Both subsystems number through here, so that the numbers stay stable: a
// name keeps the first number stored for it, a new name is appended after
// the stored count, and the count never goes down. One process-wide lock
// guards the look-up and the allocation together, so two threads meeting
// the same new name allocate one number. Numbers are never freed.
#include <string>
#include <vector>

class QVSvcUserNumbers {
public:
    static constexpr const wchar_t* kCountName = L"QVSvcUsers";
    static constexpr const wchar_t* kUserKeyPrefix = L"QVSvcUser";
    static constexpr const wchar_t* kUsernameSuffix = L"_Username";

    // "QVSvcUser<number>".
    static std::wstring UserKey(unsigned number);
    // "QVSvcUser<number>_Username".
    static std::wstring UsernameName(unsigned number);

    // The stored count: 0 when missing or not a decimal number.
    static unsigned Count();
    // The stored name of each number from 1 to the count (index 0 is
    // number 1); a number without a stored name gives the empty text.
    static std::vector<std::wstring> Names();
    // The first number whose stored name equals the name exactly; 0 when
    // none does or the name is empty.
    static unsigned Find(const std::wstring& name);
    // The name's number, allocated when it has none: count + 1, its name
    // stored first, then the new count. 0 for an empty name.
    static unsigned Number(const std::wstring& name);
};
