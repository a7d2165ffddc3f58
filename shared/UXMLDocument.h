#pragma once
// XML documents and light handles on their nodes. Every document the service
// exchanges goes through these two classes: command records, status documents,
// settings files, NAS configuration.
//
// Parsing never processes a DTD and never resolves an entity other than the
// five predefined ones and character references, so a document can never make
// us read a file or fetch anything. Whitespace-only text between elements is
// dropped on load. A text that is not a well-formed document is refused whole:
// a character that XML 1.0 does not allow, raw or as a reference, and anything
// but blanks, comments and processing instructions outside the root element.
// So a document written out again and read back by a peer is the document
// that was read here.
// What is written always reads back with the same texts (see shared/detail/XMLWriter.h).
//
// A document and its handles belong to one thread at a time: even read-only
// use of a handle moves its child cursor and fills its text caches.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

// The kinds that GetNodeType reports. Elements are 2; the iteration keeps only
// those.
enum UXMLNodeKind {
    kXMLInvalidKind = 0,
    kXMLDocumentKind = 1,
    kXMLElementKind = 2,
    kXMLProcessingInstructionKind = 5,
    kXMLCommentKind = 6,
    kXMLTextKind = 7,
    kXMLDTDKind = 8,
};

class UXMLDocument;

// A handle on one node of a document; empty when it holds no node. A plain
// handle does not own its node: it is valid while the document lives and has
// not been reloaded. A handle made by UXMLDocument::SharedRoot shares the
// ownership of its document, and so does every handle reached from it
// (children, parents, siblings, lookups, copies): the document lives as long
// as one of them does.
//
// A copy starts with the same node, no child cursor and empty text caches.
// Assigning a handle replaces its node; the child cursor is dropped with it,
// so that an iteration never wanders into the children of another node.
class UXMLNode {
public:
    UXMLNode() = default;
    UXMLNode(const UXMLNode& other);
    UXMLNode& operator=(const UXMLNode& other);
    ~UXMLNode() = default;

    bool IsValid() const { return m_pNode != nullptr; }

    // Lookups by name. The const forms find the first element child of that
    // name (names compared byte for byte) or give an empty node; the non-const
    // forms append an empty element of that name when there is none. Both
    // leave the child cursor on the child found, or at the end.
    UXMLNode operator[](const char* name) const;
    UXMLNode operator[](const char* name);
    UXMLNode operator[](const std::string& name) const { return (*this)[name.c_str()]; }
    UXMLNode operator[](const std::string& name) { return (*this)[name.c_str()]; }
    UXMLNode operator[](const wchar_t* name) const;
    UXMLNode operator[](const wchar_t* name);
    UXMLNode operator[](const std::wstring& name) const { return (*this)[name.c_str()]; }
    UXMLNode operator[](const std::wstring& name) { return (*this)[name.c_str()]; }
    // The child at index among the children of every kind; empty when out of
    // range. Does not move the cursor.
    UXMLNode operator[](int index) const;
    UXMLNode operator[](int index) { return static_cast<const UXMLNode&>(*this)[index]; }

    // The first element child of each of the names (compared byte for byte),
    // all found in one walk over the children; an empty node for a name that
    // no child has. Cheapest with the names in the order the children stand
    // in. Does not move the cursor.
    void FindChildren(const char* const* names, size_t count, UXMLNode* found) const;

    bool GetChild(const char* name, UXMLNode& child) const;
    bool GetChild(const wchar_t* name, UXMLNode& child) const;
    bool GetChildAlways(const char* name, UXMLNode& child);
    bool GetChildAlways(const wchar_t* name, UXMLNode& child);
    bool DoesNodeExist(const char* name) const;
    bool DoesNodeExist(const wchar_t* name) const;

    // Children of every kind.
    int GetChildCount() const;
    int GetChildren(std::vector<UXMLNode>& children) const;
    // At least one element child.
    bool HasChildNodes() const;

    // Iteration over the element children, on this handle's cursor.
    bool GetFirstChild(UXMLNode& child) const;
    bool GetNextChild(UXMLNode& child) const;
    // The next sibling of any kind.
    bool GetNextSibling(UXMLNode& sibling) const;
    UXMLNode GetParent() const;
    int GetNodeType() const;

    std::string GetTagName() const;
    std::wstring GetTagNameW() const;

    // All text below the node, in document order.
    std::string GetNodeText() const;
    std::wstring GetNodeTextW() const;
    // The node text, kept in this handle until its next conversion.
    operator const char*() const;
    operator const wchar_t*() const;

    long GetNodeLong() const;
    uint64_t GetNodeUINT64() const;
    double GetNodeDouble() const;
    // A number above 0, or a first non-blank character of Y or T in either
    // case.
    bool GetNodeBool() const;

    // The node's content becomes exactly one text child holding the value.
    bool SetNodeText(const char* text);
    bool SetNodeValue(const char* text) { return SetNodeText(text); }
    bool SetNodeValue(const std::string& text) { return SetNodeText(text.c_str()); }
    bool SetNodeValue(long value);
    bool SetNodeValue(int value) { return SetNodeValue(static_cast<long>(value)); }
    bool SetNodeValue(unsigned int value) { return SetNodeValue(static_cast<long>(value)); }
    bool SetNodeValue(double value);
    bool SetNodeValue(bool value);
    bool SetNodeValue64(uint64_t value);
    // Sets the text to the UTF-8 form of a wide text.
    UXMLNode& operator=(const std::wstring& text);
    UXMLNode& operator=(const wchar_t* text);

    // The node's markup.
    std::string GetXMLText() const;
    std::wstring GetXMLTextW() const;

    // Same tag name and same node text.
    bool operator==(const UXMLNode& other) const;
    // The node text equals the text.
    bool operator==(const char* text) const;
    bool operator==(const std::string& text) const { return *this == text.c_str(); }

    std::string GetStringAttrib(const char* name) const;
    long GetLongAttrib(const char* name) const;
    double GetDoubleAttrib(const char* name) const;
    bool GetBoolAttrib(const char* name) const;
    bool SetAttribute(const char* name, const char* value);
    bool SetAttribute(const char* name, long value);
    bool SetAttribute(const char* name, int value) { return SetAttribute(name, static_cast<long>(value)); }
    bool SetAttribute(const char* name, bool value);
    bool CopyAttributes(const UXMLNode& other);

    // Appends a new empty element and points child at it.
    bool InsertChild(const char* name, UXMLNode& child);
    bool InsertChild(const wchar_t* name, UXMLNode& child);
    // Appends a deep copy of child (which may belong to another document) and
    // points child at the copy.
    bool InsertChild(UXMLNode& child);
    // Removes the first child of any kind with the same tag name and node text.
    bool DeleteChild(const UXMLNode& child);
    bool DeleteAllChildren();

private:
    friend class UXMLDocument;
    explicit UXMLNode(pugi::xml_node_struct* node) : m_pNode(node) {}
    // A handle on another node of the same document, sharing its ownership.
    UXMLNode Related(pugi::xml_node_struct* node) const;

    enum class CursorState { kNone, kBeforeFirst, kOnChild, kAtEnd };
    void SetCursor(pugi::xml_node_struct* child) const;
    void ClearCursor() const;
    UXMLNode Find(const char* name) const;

    pugi::xml_node_struct* m_pNode = nullptr;
    // Set only on handles that keep their document alive.
    std::shared_ptr<UXMLDocument> mSharedDocument;
    mutable pugi::xml_node_struct* mCursor = nullptr;
    mutable CursorState mCursorState = CursorState::kNone;
    mutable std::string mNarrowCache;
    mutable std::wstring mWideCache;
};

// One parsed document. Not copied: nothing in the service assigns documents.
class UXMLDocument {
public:
    UXMLDocument();
    ~UXMLDocument();
    UXMLDocument(const UXMLDocument&) = delete;
    UXMLDocument& operator=(const UXMLDocument&) = delete;

    // Loads a file. The path is used as given: callers build it with
    // platform::RootedPath where it names a fixed place.
    bool Load(const char* path);
    bool Load(const std::string& path) { return Load(path.c_str()); }
    bool LoadXML(const char* text);
    bool LoadXML(const std::string& text) { return LoadXML(text.c_str()); }
    bool LoadXML(const wchar_t* text);
    // Up to the text's first zero, as the pointer form.
    bool LoadXML(const std::wstring& text);
    // Parses the node's text (not its markup): a document carried escaped
    // inside an element.
    bool LoadXML(const UXMLNode& node);
    // A new document holding only an empty root element.
    bool CreateEmptyDoc(const char* path, const char* rootName);
    // The whole document with its XML declaration, without indentation.
    bool GetXML(std::string& xml) const;
    // Writes the document to path (which then becomes the stored path), or to
    // the stored path when path is null. The file is replaced whole.
    bool Save(const char* path = nullptr);

    bool CreateDoc() { return true; }
    bool GetFileInfo() { return true; }

    bool IsLoaded() const { return m_pIXMLDOMDocument != nullptr; }
    // Drops the document; every handle taken from it becomes invalid.
    void Clear();

    // The document's root element in a handle that shares the ownership of
    // the document, so that it, and every handle reached from it, stays valid
    // after the caller lets go of the document. Nothing may reload or clear
    // the document afterwards. Empty for a null or empty document.
    static UXMLNode SharedRoot(std::shared_ptr<UXMLDocument> document);
    const std::string& GetPath() const { return mPath; }

    // How many texts this thread has parsed (refused ones too) and how many
    // whole documents it has written with GetXML: tests count the work of a
    // step with them.
    static uint64_t ParsesOnThisThread();
    static uint64_t WritesOnThisThread();

    // The document's root element; empty while there is no document.
    UXMLNode mRoot;

private:
    enum class Source { kLoad, kLoadXML };
    // Parses the UTF-8 text in place; the document keeps it.
    bool Parse(std::string text, Source source);
    bool LoadWide(const wchar_t* text, size_t size);

    // The text the document was parsed from, in place: its names and most of
    // its values point into it, so it goes only after the document.
    std::unique_ptr<std::string> mSource;
    std::unique_ptr<pugi::xml_document> m_pIXMLDOMDocument;
    std::string mPath;
};

// The characters that XML 1.0 allows in a document: tab, line feed, carriage
// return and U+0020 to U+10FFFF without the surrogates, U+FFFE and U+FFFF.
bool IsXMLChar(char32_t character);

// Every occurrence of pattern, left to right; the search goes on after each
// replacement. An empty pattern leaves the text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement);
std::wstring ReplaceAll(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement);

// The five predefined entity references decoded in one pass, each once:
// "a&amp;lt;b" gives "a&lt;b".
std::string DecodeXML(const std::string& text);
std::wstring DecodeXML(const std::wstring& text);

// For traces of whole XML texts, well-formed or not, read as an XML reader
// reads them: the content of every element whose tag name holds "password"
// or "secret" (in any case) becomes "[password not displayed]", all of it up
// to the element's own end tag, whatever it holds (CDATA, comments,
// elements), or to the end of a text without one; so does the value of
// every attribute whose name holds one of them. A start tag ends at the
// first ">" outside its quoted values. A document carried as escaped text
// ("&lt;Password&gt;...", its quotes raw or as "&quot;" and "&apos;"), in
// an element or an attribute value, is read the same way. Everything else
// stays as it was. One pass over the text.
std::string MaskPasswordsInXMLText(const std::string& text);
