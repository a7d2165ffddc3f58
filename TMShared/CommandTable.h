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
#include <cstddef>

#include "shared/UThread.h"

namespace CommandFlags {

constexpr unsigned kNone = 0;
// The dispatcher holds the device's command lock while the handler runs.
constexpr unsigned kCommandLock = 1u << 0;
// The handler acts for the client's user: the dispatcher finds the uid of
// the client's user first and hands it over.
constexpr unsigned kClientUid = 1u << 1;

}  // namespace CommandFlags

template <class Handler>
struct CommandEntry {
    int id;
    Handler handler;
    unsigned flags;

    constexpr bool Has(unsigned flag) const { return (flags & flag) == flag; }
};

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
// goes to `otherwise` (the base device), under the lock too.
template <class Handler, size_t N, class Device, class Record, class Reply, class Otherwise>
auto DispatchKindCommand(const CommandEntry<Handler> (&table)[N], int id, UThread::CriticalSection& commandLock,
                         Device& device, Record& record, Reply& reply, Otherwise otherwise)
{
    const CommandEntry<Handler>* entry = FindCommand(table, id);
    if (entry && !entry->Has(CommandFlags::kCommandLock))
        return entry->handler(device, record, reply);
    UThread::Locker lock(commandLock);
    if (entry)
        return entry->handler(device, record, reply);
    return otherwise();
}
