#pragma once
// The disk pack id of each NAS unit in share management, by serial number.
// The per-user NAS settings are keyed by it rather than by the serial number,
// so that they follow the unit's disk pack; the share manager enters a unit's
// id when it registers the unit and drops it when it lets the unit go. One
// process-wide lock guards the table; it is taken after the share registry's
// lock when both are held.
#include <string>

class MNASDiskPackIDMap {
public:
    static void Set(const std::wstring& serial, const std::wstring& diskPackID);
    static void Erase(const std::wstring& serial);
    // Empties the table (tests).
    static void Clear();
};

// The disk pack id stored for the serial number; an unknown serial number
// gives the empty text (and an empty entry in the table).
std::wstring getDiskPackID(const std::wstring& serial);
