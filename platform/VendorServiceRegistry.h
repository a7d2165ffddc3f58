#pragma once
// The registry of the vendor driver's services: how the device registry
// finds the host-attached units. Each unit's logical unit that the host sees
// stands in it as one service of the vendor driver, an entry of a tree. An
// entry has a name, a parent, children and named properties (texts or
// numbers); its path joins the names from the top ("IOService:/a/b/c"), and
// the service entries carry the bus words that the device code reads from
// them (FireWire, iSCSI, USB, Thunderbolt, eSATA units each have their own
// shape). Opening a service gives the pass-through to its unit.
//
// RegistryTree is the tree held in memory: tests build it entry by entry,
// and the Linux registry (SysfsServiceRegistry.h) rebuilds one from sysfs at
// each match. Its lock guards the whole tree; openers run without it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/AtaSectorChannel.h"
#include "platform/ScsiPassThrough.h"

namespace platform {

// An entry of the registry, as the registry hands it out; 0 is none. A
// handle stays good while its entry is in the registry; once the entry is
// gone every call on it fails with ENOENT.
using RegistryEntry = uint64_t;
inline constexpr RegistryEntry kNoRegistryEntry = 0;

// Where a property search looks: the entry alone; the entry, then its
// children and theirs (depth first, in the order they were added); the
// entry, then its parent, that one's parent and so on.
enum class RegistrySearch { kEntry, kEntryAndChildren, kEntryAndParents };

// A property's value: a text or a number.
struct RegistryValue {
    bool isNumber = false;
    int64_t number = 0;
    std::string text;

    static RegistryValue Text(std::string text);
    static RegistryValue Number(int64_t number);
    // A number that fits in 32 bits, as a signed 32-bit number; a text never
    // converts.
    bool ToInt32(int32_t& out) const;
};

// What opening a service gives: the pass-through to the unit, and the ATA
// sector channel where the host has one (none on Linux).
struct ServiceConnection {
    std::unique_ptr<ScsiPassThrough> passThrough;
    std::unique_ptr<AtaSectorChannel> ataChannel;

    // The handle shown in traces: the pass-through's, else the channel's;
    // 0 with neither.
    uint64_t Handle() const;
};

class VendorServiceRegistry {
public:
    // The class of the vendor driver's services; the services matched are
    // those of this class that stand for a whole disk.
    static constexpr const char* kDriverClassName = "com_Quellstone_driver_VendorSpecificType00";
    // The plane every path and search is in, and the head of every path.
    static constexpr const char* kPlane = "IOService";

    virtual ~VendorServiceRegistry() = default;

    // The vendor driver's whole-disk services, in registry order. 0, or an
    // error number (the list is then empty).
    virtual int GetMatchingServices(std::vector<RegistryEntry>& services) = 0;
    // The entry's path: kPlane, ":/", then the names from the top down
    // joined with "/". 0, or an error number (the text is then what the
    // failed read left, possibly empty).
    virtual int GetPath(RegistryEntry entry, std::string& path) = 0;
    // The first property of the name in the scope's order; false when none.
    virtual bool SearchProperty(RegistryEntry entry, const std::string& name, RegistrySearch scope,
                                RegistryValue& value) = 0;
    // 0, or an error number (ENOENT for the top of the tree).
    virtual int GetParent(RegistryEntry entry, RegistryEntry& parent) = 0;
    // The entry's registry entry id, unique among the entries and stable
    // while the entry stays. 0, or an error number.
    virtual int GetEntryID(RegistryEntry entry, uint64_t& id) = 0;
    // Every entry below the entry, depth first. 0, or an error number.
    virtual int GetDescendants(RegistryEntry entry, std::vector<RegistryEntry>& descendants) = 0;
    // Opens the service's pass-through. 0, or an error number (the
    // connection is then empty).
    virtual int Open(RegistryEntry entry, ServiceConnection& connection) = 0;
};

class RegistryTree : public VendorServiceRegistry {
public:
    using Opener = std::function<int(ServiceConnection& connection)>;

    RegistryTree() = default;
    RegistryTree(const RegistryTree&) = delete;
    RegistryTree& operator=(const RegistryTree&) = delete;

    // ------------------------------------------------------------ building
    // Adds an entry under the parent (kNoRegistryEntry: at the top) and
    // answers its handle: the one given, or the next free one when it is 0
    // or already taken. Its entry id is its handle until set. An unknown
    // parent adds nothing and answers kNoRegistryEntry.
    RegistryEntry AddEntry(RegistryEntry parent, const std::string& name, RegistryEntry handle = kNoRegistryEntry);
    // Sets (or replaces) a property.
    void SetProperty(RegistryEntry entry, const std::string& name, const RegistryValue& value);
    // Marks the entry as a whole-disk service of the vendor driver.
    void SetMatched(RegistryEntry entry, bool matched = true);
    void SetEntryID(RegistryEntry entry, uint64_t id);
    // Makes reading the entry id fail with the error; 0 heals.
    void FailEntryID(RegistryEntry entry, int error);
    // A failed path read leaves the partial text behind.
    void FailPath(RegistryEntry entry, int error, const std::string& partial = std::string());
    // What opening the entry does; without one, opening fails with ENODEV.
    void SetOpener(RegistryEntry entry, Opener opener);
    // Takes the entry and everything below it out of the tree.
    void RemoveEntry(RegistryEntry entry);
    // Makes the match fail with the error; 0 heals.
    void FailMatching(int error);
    // Takes over the other tree's entries and settings in place of its own;
    // the other tree is left empty.
    void ReplaceWith(RegistryTree& other);

    // ------------------------------------------------------------ VendorServiceRegistry
    int GetMatchingServices(std::vector<RegistryEntry>& services) override;
    int GetPath(RegistryEntry entry, std::string& path) override;
    bool SearchProperty(RegistryEntry entry, const std::string& name, RegistrySearch scope,
                        RegistryValue& value) override;
    int GetParent(RegistryEntry entry, RegistryEntry& parent) override;
    int GetEntryID(RegistryEntry entry, uint64_t& id) override;
    int GetDescendants(RegistryEntry entry, std::vector<RegistryEntry>& descendants) override;
    int Open(RegistryEntry entry, ServiceConnection& connection) override;

private:
    struct Node {
        RegistryEntry parent = kNoRegistryEntry;
        std::string name;
        std::vector<RegistryEntry> children;
        std::vector<std::pair<std::string, RegistryValue>> properties;
        bool matched = false;
        uint64_t entryID = 0;
        int entryIDError = 0;
        int pathError = 0;
        std::string partialPath;
        Opener opener;
    };

    // The caller holds mMutex.
    Node* FindLocked(RegistryEntry entry);
    static const RegistryValue* OwnProperty(const Node& node, const std::string& name);
    bool SearchChildrenLocked(const Node& node, const std::string& name, RegistryValue& value);
    void CollectLocked(const Node& node, std::vector<RegistryEntry>& out);
    void RemoveLocked(RegistryEntry entry);

    std::mutex mMutex;
    std::map<RegistryEntry, Node> mNodes;
    // The entries at the top, in the order they were added.
    std::vector<RegistryEntry> mTops;
    RegistryEntry mNextHandle = 1;
    int mMatchingError = 0;
};

}  // namespace platform
