#pragma once
// A command table: the command ids that one dispatcher answers itself, each
// with its handler and the flags that say how the dispatcher runs it. A
// dispatcher looks the id up in its own table and hands an id that it does
// not find on (a device kind to the base device, the base device and the
// adapters to their refusal), so that each table says in one place which ids
// its dispatcher takes.
//
// A table is a constant array, made once and shared by every object of its
// kind: it needs no lock. Its handlers are plain functions (lambdas without
// captures) that call the dispatcher's own methods on the object they are
// given.
//
// A row also names the parameters that its command reads from the record's
// "Params": each number with the range the command takes, and each text
// the command cannot do without, with its longest length where the command
// has one. The dispatcher checks them all before the handler runs
// (ParamsFit): a command whose required number or text is missing or empty,
// whose number is not a plain decimal number in its range, or whose text is
// longer than it takes, answers kTWXInvalidArgument and does nothing, so that
// a typo never reaches a unit or a setting as 0, as an empty name or path,
// or cut short.
#include <cstddef>
#include <cstdint>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"
#include "shared/UThread.h"

namespace CommandFlags {

constexpr unsigned kNone = 0;
// The dispatcher holds the device's command lock while the handler runs.
constexpr unsigned kCommandLock = 1u << 0;
// The handler acts for the client's user: the dispatcher finds the uid of
// the client's user first and hands it over.
constexpr unsigned kClientUid = 1u << 1;

}  // namespace CommandFlags

// The numbers a command reads, as what fits the field each goes to. No
// command takes a negative number.
struct ParamRange {
    uint64_t min;
    uint64_t max;
    // A switch that its command reads as a boolean (UXMLNode::GetNodeBool):
    // besides 0 and 1, the words clients write for one ("true", "false",
    // "yes", "no", in any case). Any other text that the boolean reader
    // would take as false (a misspelt word, "enabled", "-1") or as true (2)
    // does not fit.
    bool words = false;
    // A text, not a number: any text fits that is no longer than max bytes
    // (min is not read).
    bool text = false;
};
inline constexpr ParamRange kBooleanParam{0, 1, true};
// A switch whose reader takes only the decimal number.
inline constexpr ParamRange kDecimalFlagParam{0, 1};
inline constexpr ParamRange kByteParam{0, UINT8_MAX};
inline constexpr ParamRange kUInt16Param{0, UINT16_MAX};
inline constexpr ParamRange kUInt32Param{0, UINT32_MAX};
inline constexpr ParamRange kUInt64Param{0, UINT64_MAX};
// A mail server's port; 0, like an empty value, leaves the mailer's default.
inline constexpr ParamRange kPortParam{0, UINT16_MAX};
// A text of at most that many bytes.
constexpr ParamRange TextUpTo(uint64_t longest) { return ParamRange{0, longest, false, true}; }
// A text whose length the command, the unit or the host bounds itself (a
// unit cuts a name to its field).
inline constexpr ParamRange kTextParam = TextUpTo(UINT64_MAX);
// A path on the host: no longer than the host takes one (PATH_MAX with its
// terminating zero).
inline constexpr ParamRange kPathParam = TextUpTo(4095);

// One parameter of a command: the child of "Params" that holds it (names
// are compared as they are written, so "value" is not "Value") and its range.
// A required one must be there and not empty (nor blank); an optional one
// that is missing or empty reads as its command's default (0, false or the
// empty text), as it always has.
struct CommandParam {
    const char* name = nullptr;  // null: no parameter in this place
    bool required = false;
    ParamRange range{0, 0};
};

constexpr CommandParam Required(const char* name, ParamRange range) { return CommandParam{name, true, range}; }
constexpr CommandParam Optional(const char* name, ParamRange range) { return CommandParam{name, false, range}; }

// The most parameters a row names.
inline constexpr size_t kMaxCommandParams = 6;

template <class Handler>
struct CommandEntry {
    int id;
    Handler handler;
    unsigned flags;
    CommandParam params[kMaxCommandParams] = {};

    constexpr bool Has(unsigned flag) const { return (flags & flag) == flag; }
};

// Whether the record holds the parameters that its command reads as the
// row says (see CommandParam); a record that does not is traced with the
// command's name and the parameter that did not fit (never its value).
bool ParamsFit(const CommandParam (&params)[kMaxCommandParams], const TMCmd& record);

template <class Handler>
bool ParamsFit(const CommandEntry<Handler>& entry, const TMCmd& record)
{
    return ParamsFit(entry.params, record);
}

// The entry of the id; null when the table has none.
template <class Handler, size_t N>
constexpr const CommandEntry<Handler>* FindCommand(const CommandEntry<Handler> (&table)[N], int id)
{
    for (const CommandEntry<Handler>& entry : table) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

// Whether no id stands twice in the table: a second entry would never run.
template <class Handler, size_t N>
constexpr bool HasUniqueIds(const CommandEntry<Handler> (&table)[N])
{
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i + 1; j < N; ++j) {
            if (table[i].id == table[j].id)
                return false;
        }
    }
    return true;
}

// A device kind's dispatch: the entry for the id runs at once, or under the
// kind's command lock when it is flagged kCommandLock; an id the table lacks
// goes to `otherwise` (the base device), under the lock too. A record whose
// parameters do not fit its entry is refused before any lock is taken.
template <class Handler, size_t N, class Device, class Reply, class Otherwise>
auto DispatchKindCommand(const CommandEntry<Handler> (&table)[N], int id, UThread::CriticalSection& commandLock,
                         Device& device, TMCmd& record, Reply& reply, Otherwise otherwise)
{
    const CommandEntry<Handler>* entry = FindCommand(table, id);
    if (entry && !ParamsFit(*entry, record))
        return TWXError(kTWXInvalidArgument);
    if (entry && !entry->Has(CommandFlags::kCommandLock))
        return entry->handler(device, record, reply);
    UThread::Locker lock(commandLock);
    if (entry)
        return entry->handler(device, record, reply);
    return otherwise();
}
