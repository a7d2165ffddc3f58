/*
 * Builds the command selectors and faults that tests script against simulated units, and gives
 * each transport a display name and a one-word name. Each Match factory starts from an empty
 * selector and sets only the fields that pin down one kind of command. Matches rejects a recorded
 * command at the first set field that disagrees, so an unset field accepts anything. Each Fault
 * factory pairs a match with one kind and that kind's parameter, leaving the skip and times counts
 * at their defaults for chaining.
 */
#include "sim/SimScript.h"

#include "sim/detail/SimScsiCodes.h"

namespace sim {

Match Match::Opcode(uint8_t opcode)
{
    Match match;
    match.mOpcode = opcode;
    return match;
}

Match Match::Inquiry() { return Opcode(kInquiry); }

Match Match::VpdPage(uint8_t page)
{
    // The opcode is fixed to INQUIRY as well, so a page number alone cannot select some other
    // command whose byte 2 happens to be equal.
    Match match = Opcode(kInquiry);
    match.mVpdPage = page;
    return match;
}

Match Match::ModeSense(uint8_t subpage)
{
    Match match = Opcode(kModeSense10);
    match.mSubpage = subpage;
    return match;
}

Match Match::ModeSelect(uint8_t subpage)
{
    Match match = Opcode(kModeSelect10);
    match.mSubpage = subpage;
    return match;
}

Match Match::SystemOperation(uint8_t operation)
{
    Match match = Opcode(kVendorUnique);
    match.mOperation = operation;
    return match;
}

bool Match::Matches(const RecordedCommand& command) const
{
    if (mTransport && *mTransport != command.mTransport)
        return false;
    if (mOpcode && *mOpcode != command.Opcode())
        return false;
    if (mSubpage && *mSubpage != command.Subpage())
        return false;
    // The command must itself be the EA 10 system operation, so a MODE SENSE whose byte 3 equals
    // mOperation is still rejected.
    if (mOperation && !(command.IsSystemOperation() && command.Operation() == *mOperation))
        return false;
    // Byte 1 bit 0 (EVPD) must be set, so a standard INQUIRY whose byte 2 equals the page does not
    // match.
    if (mVpdPage && !((command.Byte(1) & 0x01) && command.Byte(2) == *mVpdPage))
        return false;
    return true;
}

Fault Fault::CheckCondition(const Match& match, Sense sense)
{
    Fault fault;
    fault.mKind = kCheckCondition;
    fault.mMatch = match;
    fault.mSense = sense;
    return fault;
}

Fault Fault::ShortReply(const Match& match, uint32_t bytes)
{
    Fault fault;
    fault.mKind = kShortReply;
    fault.mMatch = match;
    fault.mBytes = bytes;
    return fault;
}

Fault Fault::Delay(const Match& match, uint32_t milliseconds)
{
    Fault fault;
    fault.mKind = kDelay;
    fault.mMatch = match;
    fault.mMilliseconds = milliseconds;
    return fault;
}

Fault Fault::DropLink(const Match& match)
{
    Fault fault;
    fault.mKind = kDropLink;
    fault.mMatch = match;
    return fault;
}

Fault Fault::HeaderByte(const Match& match, uint8_t offset, uint8_t value)
{
    Fault fault;
    fault.mKind = kHeaderByte;
    fault.mMatch = match;
    fault.mOffset = offset;
    fault.mValue = value;
    return fault;
}

std::string ToString(Transport transport)
{
    switch (transport) {
    case Transport::kPassThrough:
        return "pass-through";
    case Transport::kAta:
        return "ATA";
    case Transport::kManagementLink:
        return "management link";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::string Name(Transport transport)
{
    switch (transport) {
    case Transport::kPassThrough:
        return "PassThrough";
    case Transport::kAta:
        return "Ata";
    case Transport::kManagementLink:
        return "ManagementLink";
    }
    return "Unknown";
}

}  // namespace sim
