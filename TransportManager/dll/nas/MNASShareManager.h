#pragma once
// The share manager of NAS units: for every unit that reports status, the
// registry of its shares per console user, the last good configuration of
// the unit and small tables keyed by the unit's serial number. Every member
// is static; instances carry nothing.
//
// Locks: each table has a lock of its own (unnamed), held only to copy or
// change entries, never while calling into a device, mounting or tracing.
// The tables and their locks are made once and never destroyed, since the
// threads that use them may still run while the process ends.
#include <cstdint>
#include <map>
#include <string>

#include "TransportManager/dll/nas/MNASConfiguration.h"
#include "shared/UThread.h"

class MNASShareManager {
public:
    // The last good configuration of each unit, by serial number.
    static std::map<std::wstring, MNASConfiguration>& mMNASConfig;
    static UThread::CriticalSection& gMNASConfigCS;
    // Each unit's IPv4 address (host order), by serial number: written by
    // the configuration record, read to mount the unit's shares by address.
    static std::map<std::wstring, uint32_t>& gSerialToAddressMap;
    static UThread::CriticalSection& gSerialToAddressMapCS;
    // Each unit's network name, by serial number: the host name its shares
    // are mounted from.
    static std::map<std::wstring, std::wstring>& gSerialToNameMap;
    static UThread::CriticalSection& gSerialToNameMapCS;

    // A copy of the cached configuration of the unit; an empty record (not
    // ok, version 0) and an error line when the unit has none.
    static MNASConfiguration getMNASConfig(const std::wstring& serialNumber);

    // The serial-to-address table, each under its lock: the entry is
    // replaced; the lookup is false when the unit has none.
    static void setMNASAddress(const std::wstring& serialNumber, uint32_t address);
    static bool getMNASAddress(const std::wstring& serialNumber, uint32_t& address);
    // The serial-to-name table, the same way; the name is empty when the
    // unit has none.
    static void setMNASName(const std::wstring& serialNumber, const std::wstring& name);
    static std::wstring getMNASName(const std::wstring& serialNumber);
};
