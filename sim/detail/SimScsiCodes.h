#pragma once
// The SCSI codes that the simulated unit reads in CDBs and answers with.
#include <cstdint>

namespace sim {

inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSelect10 = 0x55;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kVendorUnique = 0xEA;

// Additional sense codes of ILLEGAL REQUEST.
inline constexpr uint8_t kParameterListLengthError = 0x1A;
inline constexpr uint8_t kInvalidOpcode = 0x20;
inline constexpr uint8_t kInvalidFieldInCDB = 0x24;
inline constexpr uint8_t kInvalidFieldInParameterList = 0x26;
inline constexpr uint8_t kCommandSequenceError = 0x2C;

}  // namespace sim
