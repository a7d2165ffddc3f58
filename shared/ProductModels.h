#pragma once
// Product ids of the unit models that model-specific decisions key on.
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

}  // namespace ProductModels
