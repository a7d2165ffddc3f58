// The NAS unit's discovery call-back: its signature and the 286 bytes of the
// discovery record that follow the signature.
#include "sim/detail/SimBytes.h"
#include "sim/SimNASUnit.h"

namespace sim {

namespace {

// Offsets in the whole 294-byte record; the first 8 bytes are the signature.
constexpr size_t kRecordSize = 294;
constexpr size_t kName = 13;
constexpr size_t kNameWidth = 256;
constexpr size_t kFlags = 269;
constexpr size_t kAddress1 = 282;
constexpr size_t kAddress2 = 288;
constexpr uint32_t kFlagAnnounced = 0x4;
constexpr uint32_t kFlagPinged = 0x8;

}  // namespace

void SimNASUnit::SetCallBack(const NASCallBack& callBack)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCallBack = callBack;
}

bool SimNASUnit::CallBack(uint32_t address, uint16_t port) { return mDiscovery.CallBack(Address(), address, port); }

std::vector<uint8_t> SimNASUnit::CallBackMessage() const
{
    NASCallBack script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        script = mCallBack;
    }
    Bytes record(kRecordSize);
    record.PutText(0, 8, script.mSignature);
    // The name keeps its terminating NUL inside the field.
    record.PutText(kName, kNameWidth - 1, script.mName.value_or(mUnitID));
    record.Put32(kFlags, script.mFlags.value_or(kFlagAnnounced | (script.mPinged ? kFlagPinged : 0)));
    record.Put32(kAddress1, Address());
    record.Put16(kAddress1 + 4, NotifyPort());
    record.Put32(kAddress2, Address());
    record.Put16(kAddress2 + 4, Port());
    return record.Take();
}

}  // namespace sim
