#pragma once
// Product ids of the unit models that model-specific decisions key on, and
// the device types and model names that status documents carry.
#include <cstdint>

namespace ProductModels {

inline constexpr int kIscsiMovraSan = 4;
inline constexpr int kCorrin = 7;
inline constexpr int kIscsiNembrel = 8;
inline constexpr int kLoma = 9;
inline constexpr int kPelvar = 10;
inline constexpr int kQ720i = 11;
inline constexpr int kLoma2 = 12;
inline constexpr int kK3300i = 16;
inline constexpr int kHexamoth = 23;
inline constexpr int kTarrow = 26;
inline constexpr int kDunmore = 27;
inline constexpr int kQ730i = 28;
inline constexpr int kLoma3 = 32;
inline constexpr int kWenlow = 34;
inline constexpr int kQuindle = 35;

// The iSCSI SAN test also needs "iscsi" in the device path; that half is the
// device's own.
inline constexpr bool isIscsiMovraSan(int pid) { return pid == kIscsiMovraSan; }
inline constexpr bool isCorrin(int pid) { return pid == kCorrin; }
inline constexpr bool isIscsiNembrel(int pid) { return pid == kIscsiNembrel || pid == kQ720i; }
inline constexpr bool isLoma(int pid) { return pid == kLoma || pid == kLoma2 || pid == kLoma3; }
inline constexpr bool isPelvar(int pid) { return pid == kPelvar; }
inline constexpr bool isQ720i(int pid) { return pid == kQ720i; }
inline constexpr bool isK3300i(int pid) { return pid == kK3300i; }
inline constexpr bool isHexamoth(int pid) { return pid == kHexamoth; }
inline constexpr bool isTarrow(int pid) { return pid == kTarrow; }
inline constexpr bool isDunmore(int pid) { return pid == kDunmore; }
inline constexpr bool isQ730i(int pid) { return pid == kQ730i; }
inline constexpr bool isWenlow(int pid) { return pid == kWenlow; }
inline constexpr bool isQuindle(int pid) { return pid == kQuindle; }

// The device type that status documents carry in "mDeviceType" and the model
// name in "mModel": dashboard clients choose the picture and the name they
// show by them. One row per listed product id; any other id, a negative one
// included, is type 0. Rows marked networkAttached are the units reached over
// the network, whose documents also say so in "mConnectionType".
struct DeviceTypeRow {
    int productID;
    int deviceType;
    bool networkAttached;
};

inline constexpr DeviceTypeRow kDeviceTypes[] = {
    {0, 1, false},
    {2, 2, false},
    {29, 3, false},
    {5, 4, false},
    {kPelvar, 4, false},
    {kHexamoth, 5, false},
    {25, 6, false},
    {kIscsiMovraSan, 7, false},
    {kQ720i, 8, false},
    {kIscsiNembrel, 9, false},
    {kCorrin, 10, true},
    {kTarrow, 11, true},
    {kLoma2, 12, true},
    {kLoma, 13, true},
    {kK3300i, 14, false},
    {kLoma3, 15, true},
    {kQ730i, 16, false},
    {33, 17, false},
    {kWenlow, 18, false},
    {kQuindle, 19, true},
};

// The connection type written for the network-attached rows.
inline constexpr int kNetworkAttachedConnectionType = 7;

// The model names shown for the device types, indexed by type. Types 1 to 3
// are the first desktop units, sold under one name.
inline constexpr int kDeviceTypeCount = 20;
inline constexpr const char* const kModelNames[kDeviceTypeCount] = {
    "Unknown",         "Movra Desk",    "Movra Desk",   "Movra Desk",     "Movra Pelvar",
    "Movra Hexamoth",  "Movra Ardent",  "MovraSAN",     "Movra Q720i",    "Movra Nembrel",
    "Movra Corrin",    "Movra Tarrow",  "Movra Loma 2", "Movra Loma",     "Movra K3300i",
    "Movra Loma 3",    "Movra Q730i",   "Movra Sedge",  "Movra Wenlow",   "Movra Quindle",
};

// The row of the product id; null when it has none.
inline constexpr const DeviceTypeRow* DeviceTypeRowOf(int pid)
{
    for (const DeviceTypeRow& row : kDeviceTypes)
        if (row.productID == pid)
            return &row;
    return nullptr;
}

inline constexpr int DeviceTypeOf(int pid)
{
    const DeviceTypeRow* row = DeviceTypeRowOf(pid);
    return row ? row->deviceType : 0;
}

inline constexpr bool isNetworkAttached(int pid)
{
    const DeviceTypeRow* row = DeviceTypeRowOf(pid);
    return row && row->networkAttached;
}

}  // namespace ProductModels
