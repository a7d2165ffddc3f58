/*
 * An in-memory registry tree: entries are built with AddEntry and the Set/Fail calls, then read
 * through paths, properties, parents, ids, descendants, matching services and openers. Nodes live
 * in a map from handle to Node; each node lists its children's handles and mTops lists the
 * top-level ones, so every walk goes handle, FindLocked, node. One mutex guards this state, and
 * the Locked helpers expect it held. Injected errors (FailEntryID, FailPath, FailMatching) are
 * returned in place of the normal answer.
 */
#include "platform/VendorServiceRegistry.h"

#include <cerrno>
#include <limits>

namespace platform {

RegistryValue RegistryValue::Text(std::string text)
{
    RegistryValue value;
    value.text = std::move(text);
    return value;
}

RegistryValue RegistryValue::Number(int64_t number)
{
    RegistryValue value;
    value.isNumber = true;
    value.number = number;
    return value;
}

// Fails for a text value or a number outside int32_t, leaving out untouched; 2147483648 gives
// false, -5 gives true with out = -5.
bool RegistryValue::ToInt32(int32_t& out) const
{
    if (!isNumber || number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(number);
    return true;
}

// The pass-through handle wins over the ATA channel's; with neither the answer is 0. Going through
// int64_t keeps a negative handle's sign across all 64 bits.
uint64_t ServiceConnection::Handle() const
{
    if (passThrough)
        return static_cast<uint64_t>(static_cast<int64_t>(passThrough->Handle()));
    if (ataChannel)
        return static_cast<uint64_t>(static_cast<int64_t>(ataChannel->Handle()));
    return 0;
}

// ---------------------------------------------------------------- building

RegistryEntry RegistryTree::AddEntry(RegistryEntry parent, const std::string& name, RegistryEntry handle)
{
    // An unknown parent refuses the add with kNoRegistryEntry; kNoRegistryEntry as parent makes a
    // top-level entry.
    std::lock_guard<std::mutex> lock(mMutex);
    Node* parentNode = nullptr;
    if (parent != kNoRegistryEntry) {
        parentNode = FindLocked(parent);
        if (!parentNode)
            return kNoRegistryEntry;
    }
    // The requested handle is kept unless it is empty or taken; otherwise the counter skips used
    // handles and kNoRegistryEntry. With nodes 1 and 2 and mNextHandle at 1, the entry gets 3 and
    // the counter moves to 4. So no node is ever stored under kNoRegistryEntry.
    if (handle == kNoRegistryEntry || mNodes.count(handle)) {
        while (mNodes.count(mNextHandle) || mNextHandle == kNoRegistryEntry)
            ++mNextHandle;
        handle = mNextHandle++;
    }
    Node node;
    node.parent = parent;
    node.name = name;
    // The entry id starts as the handle and changes only through SetEntryID.
    node.entryID = handle;
    // A map keeps its nodes in place, so the parent's pointer stays good.
    mNodes.emplace(handle, std::move(node));
    if (parentNode)
        parentNode->children.push_back(handle);
    else
        mTops.push_back(handle);
    return handle;
}

// Properties keep the order they were first set in; setting a known name overwrites it in place.
// An unknown entry is ignored, as in every setter below.
void RegistryTree::SetProperty(RegistryEntry entry, const std::string& name, const RegistryValue& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Node* node = FindLocked(entry);
    if (!node)
        return;
    for (auto& property : node->properties) {
        if (property.first == name) {
            property.second = value;
            return;
        }
    }
    node->properties.emplace_back(name, value);
}

void RegistryTree::SetMatched(RegistryEntry entry, bool matched)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Node* node = FindLocked(entry))
        node->matched = matched;
}

void RegistryTree::SetEntryID(RegistryEntry entry, uint64_t id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Node* node = FindLocked(entry))
        node->entryID = id;
}

void RegistryTree::FailEntryID(RegistryEntry entry, int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Node* node = FindLocked(entry))
        node->entryIDError = error;
}

void RegistryTree::FailPath(RegistryEntry entry, int error, const std::string& partial)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Node* node = FindLocked(entry)) {
        node->pathError = error;
        node->partialPath = partial;
    }
}

void RegistryTree::SetOpener(RegistryEntry entry, Opener opener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Node* node = FindLocked(entry))
        node->opener = std::move(opener);
}

void RegistryTree::RemoveEntry(RegistryEntry entry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Node* node = FindLocked(entry);
    if (!node)
        return;
    // The entry is unlinked from its parent's child list, or from mTops for a top-level entry,
    // before its subtree is erased.
    std::vector<RegistryEntry>& siblings = node->parent == kNoRegistryEntry ? mTops : mNodes[node->parent].children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (*it == entry) {
            siblings.erase(it);
            break;
        }
    }
    RemoveLocked(entry);
}

void RegistryTree::RemoveLocked(RegistryEntry entry)
{
    auto found = mNodes.find(entry);
    if (found == mNodes.end())
        return;
    // The children are copied out because erasing the node destroys its own list; recursion depth
    // follows the subtree's depth.
    const std::vector<RegistryEntry> children = found->second.children;
    mNodes.erase(found);
    for (RegistryEntry child : children)
        RemoveLocked(child);
}

void RegistryTree::FailMatching(int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMatchingError = error;
}

void RegistryTree::ReplaceWith(RegistryTree& other)
{
    // Without this, scoped_lock would lock the same mutex twice. The other tree is left empty with
    // its counter back at 1 and no matching error.
    if (&other == this)
        return;
    std::scoped_lock lock(mMutex, other.mMutex);
    mNodes = std::move(other.mNodes);
    mTops = std::move(other.mTops);
    mNextHandle = other.mNextHandle;
    mMatchingError = other.mMatchingError;
    other.mNodes.clear();
    other.mTops.clear();
    other.mNextHandle = 1;
    other.mMatchingError = 0;
}

// ---------------------------------------------------------------- reading

RegistryTree::Node* RegistryTree::FindLocked(RegistryEntry entry)
{
    auto found = mNodes.find(entry);
    return found == mNodes.end() ? nullptr : &found->second;
}

const RegistryValue* RegistryTree::OwnProperty(const Node& node, const std::string& name)
{
    for (const auto& property : node.properties) {
        if (property.first == name)
            return &property.second;
    }
    return nullptr;
}

int RegistryTree::GetMatchingServices(std::vector<RegistryEntry>& services)
{
    // The list is cleared first, so an injected matching error answers with it empty.
    services.clear();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMatchingError != 0)
        return mMatchingError;
    // Preorder from the top-level entries in insertion order: top A with children B and C, and D
    // under B, gives A, B, D, C; only matched entries are kept.
    std::vector<RegistryEntry> all;
    for (RegistryEntry top : mTops) {
        if (const Node* node = FindLocked(top)) {
            all.push_back(top);
            CollectLocked(*node, all);
        }
    }
    for (RegistryEntry entry : all) {
        if (mNodes[entry].matched)
            services.push_back(entry);
    }
    return 0;
}

int RegistryTree::GetPath(RegistryEntry entry, std::string& path)
{
    path.clear();
    std::lock_guard<std::mutex> lock(mMutex);
    const Node* node = FindLocked(entry);
    if (!node)
        return ENOENT;
    // An injected path error hands back the stored partial path alongside the error.
    if (node->pathError != 0) {
        path = node->partialPath;
        return node->pathError;
    }
    std::vector<const std::string*> names;
    // Names are gathered from the entry up to its top-level ancestor, then joined in reverse: top
    // "R" over "S" gives kPlane + ":/R/S".
    for (const Node* at = node; at; at = at->parent == kNoRegistryEntry ? nullptr : FindLocked(at->parent))
        names.push_back(&at->name);
    path = std::string(kPlane) + ":";
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + **it;
    return 0;
}

bool RegistryTree::SearchChildrenLocked(const Node& node, const std::string& name, RegistryValue& value)
{
    // Depth-first: a child's own property is checked before its subtree, so the first hit in
    // preorder wins over later siblings.
    for (RegistryEntry child : node.children) {
        const Node* childNode = FindLocked(child);
        if (!childNode)
            continue;
        if (const RegistryValue* found = OwnProperty(*childNode, name)) {
            value = *found;
            return true;
        }
        if (SearchChildrenLocked(*childNode, name, value))
            return true;
    }
    return false;
}

bool RegistryTree::SearchProperty(RegistryEntry entry, const std::string& name, RegistrySearch scope,
                                  RegistryValue& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Node* node = FindLocked(entry);
    if (!node)
        return false;
    // The entry's own property answers for every scope before any wider search.
    if (const RegistryValue* found = OwnProperty(*node, name)) {
        value = *found;
        return true;
    }
    switch (scope) {
    case RegistrySearch::kEntry:
        return false;
    case RegistrySearch::kEntryAndChildren:
        return SearchChildrenLocked(*node, name, value);
    case RegistrySearch::kEntryAndParents:
        // FindLocked of a top-level entry's parent finds nothing, since no node is stored under
        // kNoRegistryEntry, which ends the walk.
        for (const Node* at = FindLocked(node->parent); at; at = FindLocked(at->parent)) {
            if (const RegistryValue* found = OwnProperty(*at, name)) {
                value = *found;
                return true;
            }
        }
        return false;
    }
    // Reached only for a scope value outside the enumeration.
    return false;
}

int RegistryTree::GetParent(RegistryEntry entry, RegistryEntry& parent)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Node* node = FindLocked(entry);
    // Both an unknown entry and a top-level one give ENOENT; parent is left untouched.
    if (!node || node->parent == kNoRegistryEntry)
        return ENOENT;
    parent = node->parent;
    return 0;
}

int RegistryTree::GetEntryID(RegistryEntry entry, uint64_t& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Node* node = FindLocked(entry);
    if (!node)
        return ENOENT;
    // An injected id error wins over the stored id.
    if (node->entryIDError != 0)
        return node->entryIDError;
    id = node->entryID;
    return 0;
}

void RegistryTree::CollectLocked(const Node& node, std::vector<RegistryEntry>& out)
{
    for (RegistryEntry child : node.children) {
        if (const Node* childNode = FindLocked(child)) {
            out.push_back(child);
            CollectLocked(*childNode, out);
        }
    }
}

// Descendants come in preorder and exclude the entry itself.
int RegistryTree::GetDescendants(RegistryEntry entry, std::vector<RegistryEntry>& descendants)
{
    descendants.clear();
    std::lock_guard<std::mutex> lock(mMutex);
    const Node* node = FindLocked(entry);
    if (!node)
        return ENOENT;
    CollectLocked(*node, descendants);
    return 0;
}

int RegistryTree::Open(RegistryEntry entry, ServiceConnection& connection)
{
    // The connection is reset on entry and again on failure, so a failed open never leaves a
    // partly filled connection behind.
    connection = ServiceConnection();
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const Node* node = FindLocked(entry);
        if (!node)
            return ENOENT;
        // The opener is copied under the lock and run after it is released, so it may call back
        // into the tree without deadlocking.
        opener = node->opener;
    }
    if (!opener)
        return ENODEV;
    const int result = opener(connection);
    if (result != 0)
        connection = ServiceConnection();
    return result;
}

}  // namespace platform
