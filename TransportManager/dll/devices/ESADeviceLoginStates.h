#pragma once
// The host's iSCSI login state of each LUN of a unit, as the polls and the
// login commands learn it and as the update rows report it, and the logins
// that this service made kept in the settings store, so that a restart of the
// service logs the LUNs in again. Part of its device, whose session map (the
// logins this service made) it saves and restores, and which it asks for the
// serial number, the cached update and the kind's iSCSILogin.
//
// Its lock guards the login-state map only. In the device's lock order it
// comes after the LUN-map lock and is never held together with the
// removed-LUN lock or the session-map lock. The loading flag is a single word
// read without a lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "TMShared/ESAUpdate.h"
#include "shared/UThread.h"

class ESADevice;

// The host's iSCSI login state of one LUN.
struct ESATargetLoginState {
    enum ESALoginState : int32_t {
        kOnHost = 0,     // the LUN is present on the host
        kLoggedIn = 1,   // logged in by a login command
        kRemoved = 2,    // the LUN was removed from the device
        kLoggedOut = 3,  // logged out by a logout command; a poll keeps it
    };
};

class ESADeviceLoginStates {
public:
    using StateMap = std::map<uint16_t, ESATargetLoginState::ESALoginState>;

    explicit ESADeviceLoginStates(ESADevice& device) : mDevice(device) {}
    ESADeviceLoginStates(const ESADeviceLoginStates&) = delete;
    ESADeviceLoginStates& operator=(const ESADeviceLoginStates&) = delete;

    // Logins that this service made are kept in the settings store under
    // kSavedLoginsPrefix + serial number, one value per unique LUN id (its
    // decimal text), holding the CHAP secret scrambled (TMPrefs::Obscure).
    static constexpr const wchar_t* kSavedLoginsPrefix = L"Software_Movra_TM_Volumes";
    // The most bytes a saved secret takes, scrambled.
    static constexpr size_t kSavedSecretBytes = 128;

    void Set(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state);
    void Clear();
    // Runs the change on the map under the lock and answers what it answers.
    template <class Change>
    auto Edit(Change change)
    {
        UThread::Locker lock(mLock);
        return change(mStates);
    }
    StateMap Copy();
    // The device's UpdateLoginStates: copies the states into the rows that
    // have one.
    void Update(std::vector<TM::LUNUpdate>& rows);

    // The device's iSCSISaveLoggedinStates and iSCSILoadLoggedinStates (see
    // there).
    void Save();
    bool Load();
    // Set while the saved logins are being restored; Save does nothing then.
    void SetLoading(bool loading) { mLoading.store(loading); }

private:
    ESADevice& mDevice;
    StateMap mStates;
    UThread::CriticalSection mLock;
    std::atomic<bool> mLoading{false};
};
