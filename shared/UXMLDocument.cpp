#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/FileIO.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/detail/XMLWriter.h"

namespace {

// No DTD is processed (pugixml skips it and declares no entities), so only the
// predefined entities and character references are expanded. Comments and
// processing instructions stay in the tree; whitespace-only text does not.
// References are left to DecodeTree, which refuses those to characters that
// XML 1.0 does not allow (pugixml would store them as bytes that are not
// UTF-8, wrap a large number around, or cut the text at a zero). Text,
// declarations and document types at the top level are parsed as nodes (a
// fragment) so that CheckTopLevel sees what stands outside the root element.
constexpr unsigned kParseOptions = (pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                    pugi::parse_fragment | pugi::parse_declaration | pugi::parse_doctype) &
                                   ~pugi::parse_escapes;

constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

constexpr const char kNoRoot[] = "No document element found";

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c)
{
    if (IsDecimal(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the character reference at text[at] ("&#...;" or "&#x...;"):
// false with length 0 when the text there is not one (it stays as written, as
// the parser has always kept it); false with its length when it names a
// character that XML 1.0 does not allow.
bool DecodeCharacterReference(const char* text, size_t at, size_t& length, std::string& out)
{
    length = 0;
    size_t i = at + 2;
    const bool hex = text[i] == 'x';
    if (hex)
        ++i;
    const size_t digits = i;
    uint32_t value = 0;
    bool tooLarge = false;
    for (;; ++i) {
        const int digit = hex ? HexValue(text[i]) : (IsDecimal(text[i]) ? text[i] - '0' : -1);
        if (digit < 0)
            break;
        // Saturates: no count of digits wraps around to a valid character.
        if (!tooLarge)
            value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        tooLarge = tooLarge || value > 0x10FFFF;
    }
    if (i == digits || text[i] != ';')
        return false;
    length = i + 1 - at;
    if (tooLarge || !IsXMLChar(value))
        return false;
    AppendUTF8(value, out);
    return true;
}

// A predefined entity reference and its character.
template <typename Char>
struct Entity {
    const Char* reference;
    size_t length;
    Char character;
};

constexpr Entity<char> kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// Expands the references of a text or attribute value, in one pass. False
// when one names a character that XML 1.0 does not allow. An ampersand that
// starts no reference stays as written.
bool DecodeReferences(const char* text, std::string& out)
{
    out.clear();
    size_t i = 0;
    while (text[i]) {
        const char* amp = std::strchr(text + i, '&');
        if (!amp) {
            out.append(text + i);
            break;
        }
        const size_t at = static_cast<size_t>(amp - text);
        out.append(text + i, at - i);
        i = at;
        if (text[at + 1] == '#') {
            size_t length;
            if (DecodeCharacterReference(text, at, length, out)) {
                i += length;
                continue;
            }
            if (length != 0)
                return false;
        } else {
            const Entity<char>* found = nullptr;
            for (const Entity<char>& entity : kEntities)
                if (std::strncmp(text + at, entity.reference, entity.length) == 0) {
                    found = &entity;
                    break;
                }
            if (found) {
                out.push_back(found->character);
                i += found->length;
                continue;
            }
        }
        out.push_back('&');
        ++i;
    }
    return true;
}

// Decodes the value when it holds a reference; false for a bad reference or
// when the decoded value cannot be stored.
template <typename Holder>
bool DecodeValue(Holder holder, std::string& decoded)
{
    const char* value = holder.value();
    if (!std::strchr(value, '&'))
        return true;
    return DecodeReferences(value, decoded) && holder.set_value(decoded.data(), decoded.size());
}

// The first character of UTF-8 text that XML 1.0 does not allow, raw: a
// control other than tab, line feed and carriage return (a zero included),
// U+FFFE or U+FFFF. Surrogates never get here: the text is strict UTF-8.
// The parser would keep such a character, but no writer can put it out
// again, so a copy of the document would read differently from the
// original. Null when there is none.
const char* FindForbiddenCharacter(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    for (; p != end; ++p) {
        const unsigned char c = *p;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return reinterpret_cast<const char*>(p);
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && end - p >= 3 && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
            return reinterpret_cast<const char*>(p);
    }
    return nullptr;
}

// What stands at the top level, checked in one pass over its nodes: one root
// element; before it a declaration (first), a document type, comments and
// processing instructions; after it only comments and processing
// instructions. Declarations and document types are then dropped from the
// tree, as they always were. Null when the document is sound, else why not;
// roots counts its elements.
const char* CheckTopLevel(pugi::xml_document& document, int& roots)
{
    roots = 0;
    const char* why = nullptr;
    bool first = true;
    for (pugi::xml_node child = document.first_child(); child;) {
        pugi::xml_node next = child.next_sibling();
        switch (child.type()) {
        case pugi::node_element:
            if (++roots > 1 && !why)
                why = "More than one root element";
            break;
        case pugi::node_declaration:
            if (!first && !why)
                why = "XML declaration not at the start of the document";
            document.remove_child(child);
            break;
        case pugi::node_doctype:
            if (roots > 0 && !why)
                why = "Document type after the root element";
            document.remove_child(child);
            break;
        case pugi::node_comment:
        case pugi::node_pi:
            break;
        default:
            if (!why)
                why = "Text outside the root element";
            break;
        }
        first = false;
        child = next;
    }
    return why;
}

// Expands the references of every text and attribute value, in one walk over
// the tree (without recursion: a document from outside may nest deeper than
// the stack allows). Null when all are sound, else why not.
const char* DecodeTree(pugi::xml_document& document)
{
    std::string decoded;
    pugi::xml_node current = document.first_child();
    while (current) {
        const pugi::xml_node_type type = current.type();
        if (type == pugi::node_pcdata && !DecodeValue(current, decoded))
            return "Reference to a character that XML does not allow";
        if (type == pugi::node_element) {
            for (pugi::xml_attribute attribute : current.attributes())
                if (!DecodeValue(attribute, decoded))
                    return "Reference to a character that XML does not allow";
            if (current.first_child()) {
                current = current.first_child();
                continue;
            }
        }
        while (!current.next_sibling() && current.parent() != document)
            current = current.parent();
        current = current.next_sibling();
    }
    return nullptr;
}

}  // namespace

bool IsXMLChar(char32_t character)
{
    const uint32_t c = character;
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

UXMLDocument::UXMLDocument() = default;

UXMLDocument::~UXMLDocument() = default;

void UXMLDocument::Clear()
{
    mRoot = UXMLNode();
    m_pIXMLDOMDocument.reset();
    mSource.reset();
}

UXMLNode UXMLDocument::SharedRoot(std::shared_ptr<UXMLDocument> document)
{
    if (!document || !document->mRoot.IsValid())
        return UXMLNode();
    // A copy of the root handle: the document's own mRoot never holds the
    // document, which would keep it alive for ever.
    UXMLNode root(document->mRoot);
    root.mSharedDocument = std::move(document);
    return root;
}

namespace {
thread_local uint64_t tParses = 0;
thread_local uint64_t tWrites = 0;
}  // namespace

uint64_t UXMLDocument::ParsesOnThisThread() { return tParses; }

uint64_t UXMLDocument::WritesOnThisThread() { return tWrites; }

bool UXMLDocument::Parse(std::string text, Source source)
{
    ++tParses;
    const char* failed = source == Source::kLoad ? "UXMLDocument::Load() - Failed with error %s"
                                                 : "UXMLDocument::LoadXML() - Failed with error %s";
    if (const char* forbidden = FindForbiddenCharacter(text)) {
        std::ostringstream what;
        what << "Character that XML does not allow at offset " << (forbidden - text.data());
        UTrace::TraceError(failed, what.str().c_str());
        return false;
    }
    auto document = std::make_unique<pugi::xml_document>();
    // Held on the heap, so that its characters stay where the parser left
    // its names and values.
    auto held = std::make_unique<std::string>(std::move(text));
    // Without an ampersand anywhere there is no reference to expand.
    const bool hasReferences = held->find('&') != std::string::npos;
    pugi::xml_parse_result result =
        document->load_buffer_inplace(held->data(), held->size(), kParseOptions, pugi::encoding_utf8);
    if (!result) {
        std::ostringstream what;
        what << result.description() << " at offset " << result.offset;
        UTrace::TraceError(failed, what.str().c_str());
        return false;
    }
    int roots = 0;
    const char* why = CheckTopLevel(*document, roots);
    if (roots == 0) {
        if (source == Source::kLoad)
            UTrace::TraceError(failed, kNoRoot);
        else
            UTrace::TraceError("UXMLDocument::LoadXML() - root node is nil");
        return false;
    }
    if (!why && hasReferences)
        why = DecodeTree(*document);
    if (why) {
        UTrace::TraceError(failed, why);
        return false;
    }
    m_pIXMLDOMDocument = std::move(document);
    mSource = std::move(held);
    mRoot = UXMLNode(m_pIXMLDOMDocument->document_element().internal_object());
    return true;
}

bool UXMLDocument::Load(const char* path)
{
    Clear();
    mPath = path ? path : "";
    std::ifstream file(mPath, std::ios::binary);
    if (!path || !file) {
        UTrace::TraceError("UXMLDocument::Load() - Failed with error %s", std::strerror(errno ? errno : ENOENT));
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) {
        UTrace::TraceError("UXMLDocument::Load() - Failed with error %s", "Error reading from file");
        return false;
    }
    std::string text = content.str();
    if (!IsValidUTF8(text)) {
        UTrace::TraceError("UXMLDocument::Load() - Failed with error %s", "Invalid UTF-8 text");
        return false;
    }
    return Parse(std::move(text), Source::kLoad);
}

bool UXMLDocument::LoadXML(const char* text)
{
    Clear();
    if (!text || !IsValidUTF8(text)) {
        UTrace::TraceError("UXMLDocument::LoadXML() - Unable to convert XML string to an NSString");
        return false;
    }
    return Parse(std::string(text), Source::kLoadXML);
}

bool UXMLDocument::LoadXML(const wchar_t* text)
{
    return LoadWide(text, text ? std::char_traits<wchar_t>::length(text) : 0);
}

bool UXMLDocument::LoadXML(const std::wstring& text) { return LoadWide(text.c_str(), text.size()); }

bool UXMLDocument::LoadWide(const wchar_t* text, size_t size)
{
    Clear();
    // One conversion; what it makes of scalar values is valid UTF-8, so it
    // needs no second check.
    std::string utf8;
    if (!WideToUTF8(text, size, utf8)) {
        UTrace::TraceError("UXMLDocument::LoadXML() - Unable to convert XML string to an NSString");
        return false;
    }
    return Parse(std::move(utf8), Source::kLoadXML);
}

bool UXMLDocument::LoadXML(const UXMLNode& node)
{
    // The text is taken before the document that may hold the node is dropped.
    std::string text = node.GetNodeText();
    return LoadXML(text.c_str());
}

bool UXMLDocument::CreateEmptyDoc(const char* path, const char* rootName)
{
    mPath = path ? path : "";
    if (!rootName || !*rootName) {
        Clear();
        return false;
    }
    std::string text = std::string("<?xml version=\"1.0\"?>\n<") + rootName + "/>";
    if (!LoadXML(text.c_str()))
        return false;
    // The name must be exactly the root's name, not the start of a longer tag.
    if (mRoot.GetTagName() != rootName) {
        Clear();
        return false;
    }
    return true;
}

bool UXMLDocument::GetXML(std::string& xml) const
{
    if (!m_pIXMLDOMDocument) {
        UTrace::TraceError("UXMLDocument::GetXML() - m_pIXMLDOMDocument is NULL");
        return false;
    }
    ++tWrites;
    xml = kDeclaration;
    // A document printed again is about as long as the text it came from.
    if (mSource)
        xml.reserve(mSource->size() + mSource->size() / 4 + 256);
    xmlwriter::AppendMarkup(*m_pIXMLDOMDocument, xml);
    return true;
}

bool UXMLDocument::Save(const char* path)
{
    if (path)
        mPath = path;
    if (!m_pIXMLDOMDocument) {
        UTrace::TraceError("UXMLDocument::Save() - Not initialized");
        return false;
    }
    std::string xml;
    if (!GetXML(xml) || mPath.empty())
        return false;

    // Written beside the target and renamed over it: a reader never sees half
    // a document, a failed write leaves the old file, and a link planted at
    // the target is replaced rather than followed.
    const int error = platform::ReplaceFile(mPath, xml, 0644);
    if (error != 0) {
        UTrace::TraceError("UXMLDocument::Save() - Failed to write %s: %s", mPath.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

namespace {

template <typename String>
String ReplaceAllT(const String& text, const String& pattern, const String& replacement)
{
    if (pattern.empty())
        return text;
    String out;
    size_t from = 0;
    for (size_t at = text.find(pattern); at != String::npos; at = text.find(pattern, from)) {
        out.append(text, from, at - from);
        out += replacement;
        from = at + pattern.size();
    }
    out.append(text, from, String::npos);
    return out;
}

template <typename String>
String DecodeXMLT(const String& text)
{
    using Char = typename String::value_type;
    static const Char amp[] = {'&', 'a', 'm', 'p', ';', 0};
    static const Char quot[] = {'&', 'q', 'u', 'o', 't', ';', 0};
    static const Char apos[] = {'&', 'a', 'p', 'o', 's', ';', 0};
    static const Char lt[] = {'&', 'l', 't', ';', 0};
    static const Char gt[] = {'&', 'g', 't', ';', 0};
    static const Entity<Char> entities[] = {
        {amp, 5, '&'}, {quot, 6, '"'}, {apos, 6, '\''}, {lt, 4, '<'}, {gt, 4, '>'},
    };
    String out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            bool decoded = false;
            for (const auto& entity : entities) {
                if (text.compare(i, entity.length, entity.reference) == 0) {
                    out.push_back(entity.character);
                    i += entity.length;
                    decoded = true;
                    break;
                }
            }
            if (decoded)
                continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace

std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement)
{
    return ReplaceAllT(text, pattern, replacement);
}

std::wstring ReplaceAll(const std::wstring& text, const std::wstring& pattern, const std::wstring& replacement)
{
    return ReplaceAllT(text, pattern, replacement);
}

std::string DecodeXML(const std::string& text) { return DecodeXMLT(text); }

std::wstring DecodeXML(const std::wstring& text) { return DecodeXMLT(text); }

namespace {

constexpr size_t kNone = std::string::npos;

// How deep a document carried as text inside text is still read: "&lt;" is
// the markup of a document one level down, "&amp;lt;" of one two levels
// down, and so on.
constexpr int kMaxEscapeLevel = 4;

// One character as the text carries it: itself (level 0), or, for the
// characters that markup is made of, a reference to it one or more levels
// down ("&lt;" and "&#60;" at level 1, "&amp;lt;" at level 2, ...).
struct Symbol {
    char ch;
    int level;
    size_t length;
};

// The markup character that the reference after its "&" names, with the
// length of the rest of the reference; 0 for any other reference or text.
char ReferencedMarkup(std::string_view rest, size_t& length)
{
    if (rest.empty())
        return 0;
    if (rest[0] != '#') {
        // "&amp;" is no markup: it is read as one level further down.
        for (const Entity<char>& entity : kEntities) {
            const std::string_view name(entity.reference + 1, entity.length - 1);
            if (entity.character != '&' && rest.starts_with(name)) {
                length = name.size();
                return entity.character;
            }
        }
        return 0;
    }
    size_t at = 1;
    int base = 10;
    if (at < rest.size() && (rest[at] == 'x' || rest[at] == 'X')) {
        base = 16;
        ++at;
    }
    // Markup characters need no more than a few digits; a longer run is
    // no reference we read.
    const size_t digits = at;
    unsigned value = 0;
    const auto digitValue = [base](char c) { return base == 16 ? HexValue(c) : IsDecimal(c) ? c - '0' : -1; };
    for (int digit; at < rest.size() && at - digits < 8 && (digit = digitValue(rest[at])) >= 0; ++at)
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (at == digits || at >= rest.size() || rest[at] != ';')
        return 0;
    switch (value) {
    case '<':
    case '>':
    case '"':
    case '\'':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
        length = at + 1;
        return static_cast<char>(value);
    default:
        return 0;
    }
}

Symbol SymbolAt(std::string_view text, size_t at)
{
    if (text[at] != '&')
        return {text[at], 0, 1};
    std::string_view rest = text.substr(at + 1);
    int level = 1;
    while (level < kMaxEscapeLevel && rest.starts_with("amp;")) {
        rest.remove_prefix(4);
        ++level;
    }
    size_t length = 0;
    const char referenced = ReferencedMarkup(rest, length);
    if (!referenced)
        return {'&', 0, 1};
    return {referenced, level, static_cast<size_t>(rest.data() - (text.data() + at)) + length};
}

// A set of characters to stop at, so that plain text is crossed in tight loops.
struct CharSet {
    bool has[256];
};

constexpr CharSet MakeCharSet(std::string_view chars)
{
    CharSet set{};
    for (const char c : chars)
        set.has[static_cast<unsigned char>(c)] = true;
    return set;
}

// What may begin a "<" of some level; a ">" of some level; what may end a
// quoted value of some level.
constexpr CharSet kOpenings = MakeCharSet("<&");
constexpr CharSet kClosings = MakeCharSet(">&");
constexpr CharSet kValueStops = MakeCharSet("\"'<>&");

bool IsMarkupBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c)
{
    return c != '>' && c != '/' && c != '<' && c != '\0' && c != '&' && c != '=' && c != '"' && c != '\'' &&
           !IsMarkupBlank(c);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the name holds the word (given in lower case), in any case.
bool HoldsWord(std::string_view name, std::string_view word)
{
    for (size_t at = 0; at + word.size() <= name.size(); ++at) {
        size_t k = 0;
        while (k < word.size() && Lower(name[at + k]) == word[k])
            ++k;
        if (k == word.size())
            return true;
    }
    return false;
}

bool NamesASecret(std::string_view name) { return HoldsWord(name, "password") || HoldsWord(name, "secret"); }

// Hides secrets in a text as an XML reader would find them, in one pass from
// left to right: every position is read a bounded number of times, so that
// a hostile record costs no more than its length. Markup of a document
// carried as escaped text is read like the markup around it, one level
// down: the "&lt;" that opens its tags, and the quotes and blanks of its
// attributes, raw or escaped.
class SecretMasker {
public:
    explicit SecretMasker(const std::string& text) : mText(text)
    {
        for (int level = 0; level <= kMaxEscapeLevel; ++level)
            mGreaterSearched[level] = mGreaterFound[level] = kNone;
    }

    std::string Masked()
    {
        MaskRange(0, mText.size());
        if (!mHidden)
            return std::string(mText);
        mOut.append(mText.substr(mCopied));
        return std::move(mOut);
    }

private:
    struct StartTag {
        // After its ">", or where the text breaks it off.
        size_t end = kNone;
        bool complete = false;
        // Ended by "/>".
        bool empty = false;
        // Broken off by a "<" of its own level or one further up.
        bool brokenByOpen = false;
        // After the first ">" past the name, in a quoted value or not.
        size_t firstGreater = kNone;
    };

    // The first position from at on that holds one of the characters.
    size_t SkipTo(size_t at, size_t end, const CharSet& stops) const
    {
        const char* const p = mText.data();
        while (at < end && !stops.has[static_cast<unsigned char>(p[at])])
            ++at;
        return at;
    }

    size_t NameEnd(size_t at, size_t end) const
    {
        while (at < end && IsNameChar(mText[at]))
            ++at;
        return at;
    }

    // Whether the name stands at the position as a whole name.
    bool NameAt(size_t at, size_t end, std::string_view name) const
    {
        return mText.substr(at, name.size()) == name && at + name.size() <= end &&
               (at + name.size() == end || !IsNameChar(mText[at + name.size()]));
    }

    // Reads the rest of a start tag of the level from just after its name,
    // as a reader does: quoted values (single or double quotes) are passed
    // over whole, whatever ">" or "/>" they hold, and blanks of any kind
    // separate attributes. Leniently, too: a value without quotes runs to
    // a blank or the tag's end, and stray characters are passed over.
    // onValue(from, to, secret) gets each value's extent and whether its
    // attribute's name names a secret.
    template <class OnValue>
    StartTag ReadStartTag(size_t at, size_t end, int level, OnValue&& onValue) const
    {
        StartTag tag;
        // The attribute the next value belongs to, once its "=" came.
        std::string_view attribute;
        bool valueFollows = false;
        bool slash = false;
        while (at < end) {
            const Symbol s = SymbolAt(mText, at);
            const bool markup = s.level <= level;
            if (markup && s.ch == '>') {
                tag.end = at + s.length;
                tag.complete = true;
                tag.empty = slash;
                if (tag.firstGreater == kNone)
                    tag.firstGreater = tag.end;
                return tag;
            }
            if (markup && s.ch == '<') {
                tag.end = at;
                tag.brokenByOpen = true;
                return tag;
            }
            slash = false;
            if (markup && IsMarkupBlank(s.ch)) {
                at += s.length;
                continue;
            }
            if (markup && (s.ch == '"' || s.ch == '\'')) {
                // A "<" cannot stand in a value: one there breaks the tag
                // off, unless the value is a secret, which is hidden up to
                // its own quote whatever it holds.
                const bool secret = NamesASecret(attribute);
                const size_t from = at + s.length;
                at = from;
                Symbol v{};
                while ((at = SkipTo(at, end, kValueStops)) < end) {
                    v = SymbolAt(mText, at);
                    if (v.level <= level) {
                        if (v.ch == s.ch || (v.ch == '<' && !secret))
                            break;
                        if (v.ch == '>' && tag.firstGreater == kNone)
                            tag.firstGreater = at + v.length;
                    }
                    at += v.length;
                }
                onValue(from, at, secret);
                if (at == end) {
                    tag.end = end;
                    return tag;
                }
                if (v.ch == '<') {
                    tag.end = at;
                    tag.brokenByOpen = true;
                    return tag;
                }
                at += v.length;
                attribute = std::string_view();
                valueFollows = false;
                continue;
            }
            if (valueFollows) {
                const size_t from = at;
                while (at < end) {
                    const Symbol v = SymbolAt(mText, at);
                    if (v.level <= level &&
                        (IsMarkupBlank(v.ch) || v.ch == '>' || v.ch == '<' || v.ch == '"' || v.ch == '\''))
                        break;
                    at += v.length;
                }
                onValue(from, at, NamesASecret(attribute));
                attribute = std::string_view();
                valueFollows = false;
                continue;
            }
            if (s.level == 0 && s.ch == '=') {
                valueFollows = !attribute.empty();
                ++at;
                continue;
            }
            if (s.level == 0 && s.ch == '/') {
                slash = true;
                ++at;
                continue;
            }
            if (s.level == 0 && IsNameChar(s.ch)) {
                const size_t nameEnd = NameEnd(at, end);
                attribute = mText.substr(at, nameEnd - at);
                at = nameEnd;
                continue;
            }
            at += s.length;
        }
        tag.end = end;
        return tag;
    }

    // After the ">" of the level that follows the closing text ("]]", "--",
    // "?"), searched from the position; the end when there is none.
    size_t PassOver(size_t at, size_t end, std::string_view closing, int level) const
    {
        const size_t from = at;
        while ((at = SkipTo(at, end, kClosings)) < end) {
            const Symbol s = SymbolAt(mText, at);
            if (s.ch == '>' && s.level <= level && at - from >= closing.size() &&
                mText.substr(at - closing.size(), closing.size()) == closing)
                return at + s.length;
            at += s.length;
        }
        return end;
    }

    // Where the content of the element of the level called name, starting
    // at the position, ends: the "<" of its matching end tag of that level,
    // else the end. CDATA sections, comments and processing instructions
    // are passed over whole, so that a "</" in them ends nothing; nested
    // start tags of the same name are read whole (one that the text breaks
    // off counts as open) and counted.
    size_t ContentEnd(size_t at, size_t end, std::string_view name, int level) const
    {
        static const struct {
            std::string_view opening;
            std::string_view closing;
        } kPassedOver[] = {{"![CDATA[", "]]"}, {"!--", "--"}, {"?", "?"}};
        size_t depth = 1;
        while ((at = SkipTo(at, end, kOpenings)) < end) {
            const Symbol s = SymbolAt(mText, at);
            const size_t open = at;
            at += s.length;
            if (s.ch != '<' || s.level != level)
                continue;
            const std::string_view rest = mText.substr(at, end - at);
            bool passed = false;
            for (const auto& kind : kPassedOver)
                if (rest.starts_with(kind.opening)) {
                    at = PassOver(at + kind.opening.size(), end, kind.closing, level);
                    passed = true;
                    break;
                }
            if (passed)
                continue;
            const bool closing = rest.starts_with('/');
            const size_t nameAt = at + (closing ? 1 : 0);
            if (!NameAt(nameAt, end, name))
                continue;
            if (closing) {
                if (--depth == 0)
                    return open;
                at = nameAt + name.size();
                continue;
            }
            const StartTag tag = ReadStartTag(nameAt + name.size(), end, level, [](size_t, size_t, bool) {});
            if (!tag.empty)
                ++depth;
            at = tag.end;
        }
        return end;
    }

    // Whether a ">" of the level or one further up stands between the
    // position and the end. The search is kept: it is made again only once
    // the positions asked about have passed what it found, so that together
    // the searches of one level cross the text once.
    bool GreaterFollows(size_t from, size_t end, int level)
    {
        size_t& searched = mGreaterSearched[level];
        size_t& found = mGreaterFound[level];
        if (searched == kNone || from < searched || (found != kNone && found < from)) {
            searched = from;
            found = kNone;
            for (size_t at = from; (at = SkipTo(at, mText.size(), kClosings)) < mText.size();) {
                const Symbol s = SymbolAt(mText, at);
                if (s.ch == '>' && s.level <= level) {
                    found = at;
                    break;
                }
                at += s.length;
            }
        }
        return found != kNone && found < end;
    }

    // Replaces the text from..to by the mask; a range that starts in one
    // already hidden, or where it ends, extends it (no new range starts
    // there: one starts after a quote or a ">").
    void Hide(size_t from, size_t to)
    {
        if (mHidden && from <= mCopied) {
            mCopied = std::max(mCopied, to);
            return;
        }
        if (!mHidden)
            mOut.reserve(mText.size());
        mOut.append(mText.substr(mCopied, from - mCopied));
        mOut += kMask;
        mCopied = to;
        mHidden = true;
    }

    // Hides the secrets of the text from the position to the end: the
    // content of secret elements and the values of secret attributes of
    // every level, and goes into the values of other attributes for the
    // documents they may carry (only deeper levels can stand there, so this
    // goes no deeper than the levels read).
    void MaskRange(size_t at, size_t end)
    {
        const char* const p = mText.data();
        while (at < end) {
            // What is hidden already needs no reading.
            if (mHidden && at < mCopied) {
                at = mCopied;
                continue;
            }
            at = SkipTo(at, end, kOpenings);
            if (at == end)
                break;
            // A raw "<" is by far the most common: no reference to read.
            int level = 0;
            if (p[at] == '<') {
                ++at;
            } else {
                const Symbol s = SymbolAt(mText, at);
                at += s.length;
                if (s.ch != '<')
                    continue;
                level = s.level;
            }
            if (at == end || !IsNameChar(p[at]) || p[at] == '?' || p[at] == '!')
                continue;
            const size_t nameEnd = NameEnd(at, end);
            const std::string_view name = mText.substr(at, nameEnd - at);
            const StartTag tag = ReadStartTag(nameEnd, end, level, [this](size_t from, size_t to, bool secret) {
                if (secret)
                    Hide(from, to);
                else
                    MaskRange(from, to);
            });
            at = tag.end;
            if (!NamesASecret(name) || tag.empty)
                continue;
            // The content of a secret element; of one whose start tag the
            // text breaks off, what follows the first ">" after its name (a
            // text that has none further on has no content).
            size_t from = kNone;
            if (tag.complete)
                from = tag.end;
            else if (tag.firstGreater != kNone)
                from = tag.firstGreater;
            else if (tag.brokenByOpen && GreaterFollows(tag.end, end, level))
                from = tag.end;
            if (from == kNone)
                continue;
            at = ContentEnd(mHidden ? std::max(from, mCopied) : from, end, name, level);
            Hide(from, at);
        }
    }

    static constexpr std::string_view kMask = "[password not displayed]";

    std::string_view mText;
    std::string mOut;
    // The text before this is in mOut (once something is hidden).
    size_t mCopied = 0;
    bool mHidden = false;
    size_t mGreaterSearched[kMaxEscapeLevel + 1];
    size_t mGreaterFound[kMaxEscapeLevel + 1];
};

}  // namespace

std::string MaskPasswordsInXMLText(const std::string& text) { return SecretMasker(text).Masked(); }
