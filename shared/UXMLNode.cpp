/*
 * Implements the node handles over pugixml's node structures. A handle holds a raw node pointer,
 * and every handle it gives out is built through Related, so the shared ownership of a SharedRoot
 * document passes from node to node. Each handle also has a child cursor with four states. Find,
 * GetFirstChild and GetNextChild move it; DeleteChild shifts it back when it stands on the removed
 * child; SetNodeText and DeleteAllChildren drop it because the children it could point at are
 * gone. Node text is the text and CDATA content below a node, and markup is written by
 * xmlwriter::AppendMarkup.
 */
#include <pugixml.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/detail/XMLWriter.h"

namespace {

// pugi::xml_node is a light wrapper over the same pointer; a null pointer gives an empty pugixml
// node, whose accessors give empty results rather than failing.
pugi::xml_node Wrap(pugi::xml_node_struct* node) { return pugi::xml_node(node); }

// Walks the subtree without recursion: a document from outside may nest
// deeper than the stack allows.
void AppendText(const pugi::xml_node& node, std::string& out)
{
    // Depth-first walk in document order that keeps only text and CDATA values, so comments and
    // processing instructions below the node add nothing. For <a>x<b>y</b>z</a> it visits x, b, y
    // and then climbs back to b before reaching z, giving "xyz".
    pugi::xml_node current = node.first_child();
    while (current) {
        const pugi::xml_node_type type = current.type();
        if (type == pugi::node_pcdata || type == pugi::node_cdata)
            out += current.value();
        if (type == pugi::node_element && current.first_child()) {
            current = current.first_child();
            continue;
        }
        // Climbs until an ancestor has a next sibling; reaching the starting node means the whole
        // subtree has been visited.
        while (current != node && !current.next_sibling())
            current = current.parent();
        if (current == node)
            break;
        current = current.next_sibling();
    }
}

// Text, CDATA, comment and processing-instruction nodes give their own value; elements and the
// document node give the concatenated text of their subtree.
std::string NodeText(const pugi::xml_node& node)
{
    switch (node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
        return node.value();
    default: {
        std::string out;
        AppendText(node, out);
        return out;
    }
    }
}

// Skips text, comment and processing-instruction siblings; a null start gives a null result, which
// ends the loops that call it.
pugi::xml_node FirstElement(pugi::xml_node from)
{
    while (from && from.type() != pugi::node_element)
        from = from.next_sibling();
    return from;
}

// The decimal integer at the start of a text as the C library reads it, but
// without the overflow that atoi leaves undefined.
long long LeadingInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Only space and tab count, so a leading line feed stops GetNodeBool's scan on a character that is
// neither Y nor T.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Copies only the node and the shared ownership; the cursor and caches keep their defaults, so
// GetNextChild on a fresh copy returns false until a lookup or GetFirstChild sets the cursor.
UXMLNode::UXMLNode(const UXMLNode& other) : m_pNode(other.m_pNode), mSharedDocument(other.mSharedDocument) {}

UXMLNode& UXMLNode::operator=(const UXMLNode& other)
{
    if (this != &other) {
        // The document this handle may be keeping alive goes only after the
        // new one is held (the other handle may be one of its nodes).
        std::shared_ptr<UXMLDocument> previous = std::move(mSharedDocument);
        m_pNode = other.m_pNode;
        mSharedDocument = other.mSharedDocument;
        // The old cursor points among the previous node's children and must not be used to step
        // through the new node.
        ClearCursor();
    }
    return *this;
}

UXMLNode UXMLNode::Related(pugi::xml_node_struct* node) const
{
    // An empty result carries no ownership, so a failed lookup never keeps the document alive.
    UXMLNode related(node);
    if (node)
        related.mSharedDocument = mSharedDocument;
    return related;
}

void UXMLNode::SetCursor(pugi::xml_node_struct* child) const
{
    mCursor = child;
    mCursorState = child ? CursorState::kOnChild : CursorState::kAtEnd;
}

void UXMLNode::ClearCursor() const
{
    mCursor = nullptr;
    mCursorState = CursorState::kNone;
}

UXMLNode UXMLNode::Find(const char* name) const
{
    pugi::xml_node found;
    if (name) {
        for (pugi::xml_node child = FirstElement(Wrap(m_pNode).first_child()); child;
             child = FirstElement(child.next_sibling())) {
            if (std::strcmp(child.name(), name) == 0) {
                found = child;
                break;
            }
        }
    }
    // A miss leaves the cursor at the end, so a following GetNextChild returns false; a hit lets
    // GetNextChild go on with the next element after it.
    SetCursor(found.internal_object());
    return Related(found.internal_object());
}

// The found array must hold count handles; every entry is reset first, so a name that is never
// matched, including a null one, stays empty.
void UXMLNode::FindChildren(const char* const* names, size_t count, UXMLNode* found) const
{
    for (size_t i = 0; i < count; ++i)
        found[i] = UXMLNode();
    if (!m_pNode || count == 0)
        return;
    size_t missing = count;
    // Each child is compared first with the name after the last one found,
    // so that children in the expected order match at the first try.
    size_t next = 0;
    for (pugi::xml_node child = FirstElement(Wrap(m_pNode).first_child()); child && missing > 0;
         child = FirstElement(child.next_sibling())) {
        const char* childName = child.name();
        for (size_t tried = 0; tried < count; ++tried) {
            // With names {"a","b","c"} and children b, a, c: b is tried against a then b (next
            // becomes 2); a is tried against c, then wraps to a (next 1); c is tried against b
            // (already found), then c.
            const size_t i = (next + tried) % count;
            // An entry already found is skipped, so with a name repeated in names, each entry
            // matches a different child of that name in child order.
            if (found[i].m_pNode || !names[i] || std::strcmp(childName, names[i]) != 0)
                continue;
            found[i] = Related(child.internal_object());
            --missing;
            // next may reach count; the modulo wraps it back to 0.
            next = i + 1;
            break;
        }
    }
}

bool UXMLNode::GetChild(const char* name, UXMLNode& child) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetChild() - Node not set");
        // The output is emptied even on failure, so callers can test child.IsValid() instead of
        // the return value.
        child = UXMLNode();
        return false;
    }
    child = Find(name);
    return child.IsValid();
}

bool UXMLNode::GetChild(const wchar_t* name, UXMLNode& child) const
{
    return GetChild(toNarrowString(name).c_str(), child);
}

bool UXMLNode::GetChildAlways(const char* name, UXMLNode& child)
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetChildAlways() - Node not set");
        child = UXMLNode();
        return false;
    }
    // An empty or null name is refused here rather than appended as a nameless element.
    if (!name || !*name) {
        child = UXMLNode();
        return false;
    }
    child = Find(name);
    if (child.IsValid())
        return true;
    pugi::xml_node made = Wrap(m_pNode).append_child(name);
    if (!made) {
        child = UXMLNode();
        return false;
    }
    // The new child is the last one, so the cursor stands on it and the next GetNextChild returns
    // false.
    SetCursor(made.internal_object());
    child = Related(made.internal_object());
    return true;
}

bool UXMLNode::GetChildAlways(const wchar_t* name, UXMLNode& child)
{
    return GetChildAlways(toNarrowString(name).c_str(), child);
}

UXMLNode UXMLNode::operator[](const char* name) const
{
    UXMLNode child;
    GetChild(name, child);
    return child;
}

UXMLNode UXMLNode::operator[](const char* name)
{
    UXMLNode child;
    GetChildAlways(name, child);
    return child;
}

UXMLNode UXMLNode::operator[](const wchar_t* name) const { return (*this)[toNarrowString(name).c_str()]; }

UXMLNode UXMLNode::operator[](const wchar_t* name) { return (*this)[toNarrowString(name).c_str()]; }

// Counts children of every kind, so for <a>x<b/></a> index 0 is the text "x" and index 1 is b. It
// is a linear walk, so indexing each child in turn costs quadratic time.
UXMLNode UXMLNode::operator[](int index) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::operator[]() - Node not set");
        return UXMLNode();
    }
    if (index < 0)
        return UXMLNode();
    int i = 0;
    for (pugi::xml_node child = Wrap(m_pNode).first_child(); child; child = child.next_sibling(), ++i) {
        if (i == index)
            return Related(child.internal_object());
    }
    return UXMLNode();
}

bool UXMLNode::DoesNodeExist(const char* name) const
{
    UXMLNode child;
    return GetChild(name, child);
}

bool UXMLNode::DoesNodeExist(const wchar_t* name) const { return DoesNodeExist(toNarrowString(name).c_str()); }

int UXMLNode::GetChildCount() const
{
    if (!m_pNode)
        return 0;
    int count = 0;
    for (pugi::xml_node child = Wrap(m_pNode).first_child(); child; child = child.next_sibling())
        ++count;
    return count;
}

// Appends to children without clearing it; the return value counts only the handles added by this
// call.
int UXMLNode::GetChildren(std::vector<UXMLNode>& children) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetChildren() - Node not set");
        return 0;
    }
    int count = 0;
    for (pugi::xml_node child = Wrap(m_pNode).first_child(); child; child = child.next_sibling(), ++count)
        children.push_back(Related(child.internal_object()));
    return count;
}

bool UXMLNode::HasChildNodes() const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::HasChildNodes() - Node not set");
        return false;
    }
    // Counts only element children: an element holding just text gives false.
    return static_cast<bool>(FirstElement(Wrap(m_pNode).first_child()));
}

bool UXMLNode::GetFirstChild(UXMLNode& child) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetFirstChild() - Node not set");
        return false;
    }
    pugi::xml_node first = FirstElement(Wrap(m_pNode).first_child());
    // An element with no element child leaves the cursor at the end and the output handle
    // untouched.
    SetCursor(first.internal_object());
    if (!first)
        return false;
    child = Related(first.internal_object());
    return true;
}

bool UXMLNode::GetNextChild(UXMLNode& child) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetNextChild() - Node not set");
        return false;
    }
    pugi::xml_node next;
    switch (mCursorState) {
    // kNone means no iteration has started on this handle (a copy, an assignment or a content
    // change resets it), so there is nothing to continue.
    case CursorState::kNone:
    case CursorState::kAtEnd:
        return false;
    // Set only by DeleteChild after removing the child the cursor stood on when that child was
    // first.
    case CursorState::kBeforeFirst:
        next = FirstElement(Wrap(m_pNode).first_child());
        break;
    case CursorState::kOnChild:
        next = FirstElement(Wrap(mCursor).next_sibling());
        break;
    }
    SetCursor(next.internal_object());
    if (!next)
        return false;
    child = Related(next.internal_object());
    return true;
}

bool UXMLNode::GetNextSibling(UXMLNode& sibling) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetNextSibling() - m_pNode is NULL");
        return false;
    }
    // Unlike GetNextChild this uses no cursor and stops at the next node of any kind, text and
    // comments included.
    pugi::xml_node next = Wrap(m_pNode).next_sibling();
    if (!next)
        return false;
    sibling = Related(next.internal_object());
    return true;
}

UXMLNode UXMLNode::GetParent() const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetParent() - Node not set");
        return UXMLNode();
    }
    // The root element's parent is pugixml's document node, reported as kXMLDocumentKind; the
    // document node's parent is empty.
    return Related(Wrap(m_pNode).parent().internal_object());
}

int UXMLNode::GetNodeType() const
{
    if (!m_pNode) {
        UTrace::TraceError("UXMLNode::GetNodeType() - m_pNode is NULL");
        return kXMLInvalidKind;
    }
    switch (Wrap(m_pNode).type()) {
    case pugi::node_document:
        return kXMLDocumentKind;
    case pugi::node_element:
        return kXMLElementKind;
    case pugi::node_pcdata:
    case pugi::node_cdata:
        return kXMLTextKind;
    case pugi::node_comment:
        return kXMLCommentKind;
    case pugi::node_pi:
    // The XML declaration is reported as a processing instruction, and CDATA above as plain text,
    // so callers cannot tell them apart by kind.
    case pugi::node_declaration:
        return kXMLProcessingInstructionKind;
    case pugi::node_doctype:
        return kXMLDTDKind;
    default:
        return kXMLInvalidKind;
    }
}

std::string UXMLNode::GetTagName() const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetNextChild() - Node not set");
        return std::string();
    }
    pugi::xml_node node = Wrap(m_pNode);
    // Text, comment and other non-element nodes have no tag name here, even when pugixml stores
    // one.
    if (node.type() != pugi::node_element)
        return std::string();
    return node.name();
}

std::wstring UXMLNode::GetTagNameW() const { return toWideString(GetTagName()); }

std::string UXMLNode::GetNodeText() const
{
    if (!m_pNode)
        return std::string();
    return NodeText(Wrap(m_pNode));
}

std::wstring UXMLNode::GetNodeTextW() const { return toWideString(GetNodeText()); }

UXMLNode::operator const char*() const
{
    // Each conversion overwrites the cache, so an earlier pointer from this handle's narrow
    // conversion dangles after the next one.
    mNarrowCache = GetNodeText();
    return mNarrowCache.c_str();
}

UXMLNode::operator const wchar_t*() const
{
    mWideCache = GetNodeTextW();
    return mWideCache.c_str();
}

// strtol gives 0 for text that does not start with a number and clamps at LONG_MAX or LONG_MIN on
// overflow; trailing characters are ignored ("42px" gives 42).
long UXMLNode::GetNodeLong() const { return std::strtol(GetNodeText().c_str(), nullptr, 10); }

uint64_t UXMLNode::GetNodeUINT64() const { return std::strtoull(GetNodeText().c_str(), nullptr, 10); }

double UXMLNode::GetNodeDouble() const { return std::strtod(GetNodeText().c_str(), nullptr); }

bool UXMLNode::GetNodeBool() const
{
    std::string text = GetNodeText();
    // "12" gives true at once; "0" and "-3" fall to the character test, where the first non-blank
    // character is a digit or sign and so gives false; " yes" gives true.
    if (LeadingInteger(text) > 0)
        return true;
    for (char c : text) {
        if (IsBlank(c))
            continue;
        return c == 'Y' || c == 'y' || c == 'T' || c == 't';
    }
    return false;
}

bool UXMLNode::SetNodeText(const char* text)
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::SetNodeText() - Node not set");
        return false;
    }
    pugi::xml_node node = Wrap(m_pNode);
    if (node.type() != pugi::node_element)
        return node.set_value(text ? text : "");
    // Every child goes, elements included, so setting the text of <a><b/></a> leaves <a>text</a>.
    while (node.first_child())
        node.remove_child(node.first_child());
    // The removed children may include the one the cursor stood on.
    ClearCursor();
    return node.append_child(pugi::node_pcdata).set_value(text ? text : "");
}

bool UXMLNode::SetNodeValue(long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", value);
    return SetNodeText(text);
}

bool UXMLNode::SetNodeValue(double value)
{
    // "%f" of a huge value is over 300 characters.
    char text[400];
    // "%f" always writes six decimals: 1.5 becomes "1.500000", and values below 0.0000005 in
    // magnitude become "0.000000".
    std::snprintf(text, sizeof text, "%f", value);
    return SetNodeText(text);
}

bool UXMLNode::SetNodeValue(bool value) { return SetNodeText(value ? "1" : "0"); }

bool UXMLNode::SetNodeValue64(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return SetNodeText(text);
}

UXMLNode& UXMLNode::operator=(const std::wstring& text)
{
    SetNodeText(toNarrowString(text).c_str());
    return *this;
}

UXMLNode& UXMLNode::operator=(const wchar_t* text)
{
    SetNodeText(toNarrowString(text).c_str());
    return *this;
}

std::string UXMLNode::GetXMLText() const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetXMLText() - Node not set");
        return std::string();
    }
    std::string markup;
    xmlwriter::AppendMarkup(Wrap(m_pNode), markup);
    return markup;
}

std::wstring UXMLNode::GetXMLTextW() const { return toWideString(GetXMLText()); }

bool UXMLNode::operator==(const UXMLNode& other) const
{
    pugi::xml_node a = Wrap(m_pNode);
    pugi::xml_node b = Wrap(other.m_pNode);
    // An empty handle has an empty name and empty text, so two empty handles compare equal;
    // comparing names and texts means two distinct nodes with the same content are equal too.
    return std::strcmp(a.name(), b.name()) == 0 && GetNodeText() == other.GetNodeText();
}

bool UXMLNode::operator==(const char* text) const { return GetNodeText() == (text ? text : ""); }

std::string UXMLNode::GetStringAttrib(const char* name) const
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::GetAttribute() - Node not set");
        return std::string();
    }
    pugi::xml_attribute attribute = name ? Wrap(m_pNode).attribute(name) : pugi::xml_attribute();
    // A missing attribute is traced and gives an empty string, which the numeric getters turn into
    // 0 and GetBoolAttrib into false.
    if (!attribute) {
        UTrace::TraceSimple("UXMLNode::GetAttribute() - Failed to get the attribute \"%s\"", name ? name : "");
        return std::string();
    }
    return attribute.value();
}

long UXMLNode::GetLongAttrib(const char* name) const
{
    return std::strtol(GetStringAttrib(name).c_str(), nullptr, 10);
}

double UXMLNode::GetDoubleAttrib(const char* name) const { return std::strtod(GetStringAttrib(name).c_str(), nullptr); }

// Only a leading positive number counts: unlike GetNodeBool, "true" or "Y" gives false here.
bool UXMLNode::GetBoolAttrib(const char* name) const { return LeadingInteger(GetStringAttrib(name)) > 0; }

bool UXMLNode::SetAttribute(const char* name, const char* value)
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::SetAttribute() - Node not set");
        return false;
    }
    if (!name || !*name)
        return false;
    pugi::xml_node node = Wrap(m_pNode);
    // Removes every attribute of that name, so exactly one remains afterwards, and it moves to the
    // end of the attribute list.
    while (node.remove_attribute(name)) {
    }
    return node.append_attribute(name).set_value(value ? value : "");
}

bool UXMLNode::SetAttribute(const char* name, long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", value);
    return SetAttribute(name, text);
}

bool UXMLNode::SetAttribute(const char* name, bool value) { return SetAttribute(name, value ? "1" : "0"); }

bool UXMLNode::CopyAttributes(const UXMLNode& other)
{
    if (!m_pNode || !other.m_pNode) {
        UTrace::TraceSimple("UXMLNode::CopyAttributes() - Node not set");
        return false;
    }
    // Clearing first would erase the very attributes to be copied when both handles hold the same
    // node.
    if (m_pNode == other.m_pNode)
        return true;
    pugi::xml_node node = Wrap(m_pNode);
    while (node.first_attribute())
        node.remove_attribute(node.first_attribute());
    for (pugi::xml_attribute a : Wrap(other.m_pNode).attributes())
        node.append_copy(a);
    return true;
}

bool UXMLNode::InsertChild(const char* name, UXMLNode& child)
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::InsertChild() - Node not set");
        return false;
    }
    if (!name || !*name)
        return false;
    // Unlike GetChildAlways this always appends, even when a child of that name exists, and it
    // leaves the cursor where it was.
    pugi::xml_node made = Wrap(m_pNode).append_child(name);
    if (!made)
        return false;
    child = Related(made.internal_object());
    return true;
}

bool UXMLNode::InsertChild(const wchar_t* name, UXMLNode& child)
{
    return InsertChild(toNarrowString(name).c_str(), child);
}

bool UXMLNode::InsertChild(UXMLNode& child)
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::InsertChild() - Node not set");
        return false;
    }
    if (!child.m_pNode) {
        UTrace::TraceSimple("UXMLNode::InsertChild() - Passed-in child is not valid");
        return false;
    }
    // A faithful copy: text, attributes, comments and every level below.
    pugi::xml_node made = Wrap(m_pNode).append_copy(Wrap(child.m_pNode));
    if (!made)
        return false;
    // The caller's handle is moved to the copy and takes this handle's ownership; the source node
    // is left in its own document unchanged.
    child = Related(made.internal_object());
    return true;
}

bool UXMLNode::DeleteChild(const UXMLNode& child)
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::DeleteChild() - Node not set");
        return false;
    }
    if (!child.m_pNode) {
        UTrace::TraceCritical("UXMLNode::DeleteChild() - Passed-in child is not valid");
        return false;
    }
    pugi::xml_node node = Wrap(m_pNode);
    // The match is by tag name and node text, not identity, so the first child with the same
    // content goes even when the handle passed in points at a later one.
    for (pugi::xml_node candidate = node.first_child(); candidate; candidate = candidate.next_sibling()) {
        if (!(UXMLNode(candidate.internal_object()) == child))
            continue;
        // An iteration on this handle that stands on the removed child goes on
        // with the child after it.
        if (mCursorState == CursorState::kOnChild && mCursor == candidate.internal_object()) {
            pugi::xml_node previous = candidate.previous_sibling();
            if (previous) {
                // The cursor steps back to the previous sibling of any kind; GetNextChild then
                // looks for the first element after it, which is the removed child's successor.
                mCursor = previous.internal_object();
            } else {
                mCursor = nullptr;
                mCursorState = CursorState::kBeforeFirst;
            }
        }
        return node.remove_child(candidate);
    }
    return false;
}

bool UXMLNode::DeleteAllChildren()
{
    if (!m_pNode) {
        UTrace::TraceSimple("UXMLNode::DeleteAllChildren() - Node not set");
        return false;
    }
    pugi::xml_node node = Wrap(m_pNode);
    while (node.first_child())
        node.remove_child(node.first_child());
    // All children are gone, so the cursor is reset rather than left pointing at a removed node.
    ClearCursor();
    return true;
}
