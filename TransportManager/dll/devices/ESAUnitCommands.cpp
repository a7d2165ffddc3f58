/*
 * Shared bodies of the SCSI unit commands. Each checks the session the device passes in, then
 * either forwards the request or answers it from the host settings. Dim-level replies follow the
 * DimLevelReplies flags, and a level set on a unit without kFeatureDimLevel is also stored in the
 * host settings.
 */
#include "TransportManager/dll/devices/ESAUnitCommands.h"

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

TWXError ESAUnitCommands::InsertRemoveDrive(ESASCSISession* session, bool insert, TMCmd& cmd, std::string& reply)
{
    uint32_t answer = 0;
    // The bay goes to the unit as one byte; for example, 300 would arrive as 44.
    const auto slot = static_cast<int32_t>(CommandParams::ParamNumber(cmd, "SlotID"));
    if (!session || !session->insertRemoveDrive(insert, static_cast<uint8_t>(slot), answer))
        return TWXError(kTWXFailed);
    reply = std::to_string(answer);
    return TWXError(kTWXSuccess);
}

TWXError ESAUnitCommands::RunEsaCommand(ESASCSISession* session, const char* noSessionText, uint16_t length,
                                        const uint8_t* command, Buffer& reply)
{
    if (!session) {
        UTrace::TraceError("%s", noSessionText);
        return TWXError(kTWXDeviceNotAvailable);
    }
    // The session's result comes back unchanged, and its failures are not traced here.
    return session->runEsaCommand(length, command, reply);
}

TWXError ESAUnitCommands::ModeSense(ESASCSISession* session, const char* noSessionText, uint8_t page,
                                    uint8_t subpage, uint16_t& length, uint8_t* buffer)
{
    if (!session) {
        UTrace::TraceError("%s", noSessionText);
        return TWXError(kTWXDeviceNotAvailable);
    }
    return session->modeSense(page, subpage, length, buffer);
}

TWXError ESAUnitCommands::SetDimLevel(ESASCSISession* session, uint32_t features, TMCmd& cmd)
{
    if (!session)
        return TWXError(kTWXFailed);
    const auto level = static_cast<uint16_t>(CommandParams::ParamNumber(cmd, "Value"));
    const TWXError result = session->setDimLevel(level);
    // Units that cannot tell their level have it kept on the host.
    if (result.IsSuccess() && !(features & kFeatureDimLevel))
        TMPrefs::SetPref(TMPrefs::kDefaultPrefix, kDimmingLevelKey, std::to_wstring(level));
    return result;
}

TWXError ESAUnitCommands::StoredDimLevel(const DimLevelReplies& replies, std::string& reply)
{
    const std::wstring stored = TMPrefs::GetPref(TMPrefs::kDefaultPrefix, kDimmingLevelKey);
    // An empty stored value with mUnstoredIsZero set replies "0"; otherwise the reply is the
    // stored text, which may be empty.
    reply = stored.empty() && replies.mUnstoredIsZero ? "0" : toNarrowString(stored);
    return TWXError(kTWXSuccess);
}

TWXError ESAUnitCommands::ReadDimLevel(ESASCSISession* session, const DimLevelReplies& replies, std::string& reply)
{
    if (!session)
        return TWXError(kTWXFailed);
    uint16_t level = 0;
    const TWXError result = session->getDimLevel(level);
    // A failed read with mFailedReadIsZero replies "0" but still returns the failure; without that
    // flag the reply is left as it was.
    if (result.IsSuccess() || replies.mFailedReadIsZero)
        reply = std::to_string(result.IsSuccess() ? level : 0);
    return result;
}
