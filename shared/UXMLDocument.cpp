#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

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

bool IsNameChar(char c)
{
    return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '<' && c != '\0';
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

// Where the content of the element called name that starts at from ends:
// the "<" of its matching end tag, else the end of the text. CDATA sections,
// comments and processing instructions are passed over whole, so that a "</"
// in them ends nothing; nested elements of the same name are counted. Each
// search starts where the one before ended, so the text is crossed once.
size_t ElementContentEnd(const std::string& text, size_t from, std::string_view name)
{
    struct Skipped {
        std::string_view start;
        const char* end;
        size_t endLength;
    };
    static const Skipped kSkipped[] = {{"<![CDATA[", "]]>", 3}, {"<!--", "-->", 3}, {"<?", "?>", 2}};
    const char* const p = text.data();
    const size_t size = text.size();
    size_t depth = 1;
    size_t at = from;
    for (;;) {
        while (at < size && p[at] != '<')
            ++at;
        if (at == size)
            return size;
        const std::string_view rest(p + at, size - at);
        const Skipped* skipped = nullptr;
        for (const Skipped& candidate : kSkipped)
            if (rest.starts_with(candidate.start)) {
                skipped = &candidate;
                break;
            }
        if (skipped) {
            const size_t end = text.find(skipped->end, at + skipped->start.size(), skipped->endLength);
            if (end == std::string::npos)
                return size;
            at = end + skipped->endLength;
            continue;
        }
        const bool closing = rest.starts_with("</");
        const size_t nameAt = at + (closing ? 2 : 1);
        const size_t nameEnd = nameAt + name.size();
        if (nameEnd > size || std::string_view(p + nameAt, name.size()) != name ||
            (nameEnd < size && IsNameChar(p[nameEnd]))) {
            ++at;
            continue;
        }
        if (closing) {
            if (--depth == 0)
                return at;
            at = nameEnd;
            continue;
        }
        // A start tag of the same name: one level deeper, unless it closes
        // itself. Without a ">" after it no end tag can follow.
        const size_t close = text.find('>', nameEnd);
        if (close == std::string::npos)
            return size;
        if (p[close - 1] != '/')
            ++depth;
        at = close + 1;
    }
}

}  // namespace

std::string MaskPasswordsInXMLText(const std::string& text)
{
    static const std::string kMask = "[password not displayed]";
    const char* const p = text.data();
    const size_t size = text.size();
    std::string out;
    // The text before copied is in out (or needs no change).
    size_t copied = 0;
    // The first ">" after the last start tag of a secret that was looked at.
    // It is searched for again only once a later tag has passed it (npos
    // stays true: there is none further on), so that together the searches
    // cross the text once, whatever the number of "<" in it.
    size_t close = std::string::npos;
    bool closeSearched = false;
    size_t at = 0;
    while (at < size) {
        if (p[at] != '<') {
            ++at;
            continue;
        }
        const size_t open = at;
        size_t nameEnd = open + 1;
        while (nameEnd < size && IsNameChar(p[nameEnd]))
            ++nameEnd;
        at = nameEnd;
        const std::string_view name(p + open + 1, nameEnd - open - 1);
        if (name.empty() || name[0] == '?' || name[0] == '!' || !NamesASecret(name))
            continue;
        if (!closeSearched || (close != std::string::npos && close < nameEnd)) {
            close = text.find('>', nameEnd);
            closeSearched = true;
        }
        if (close == std::string::npos || p[close - 1] == '/')
            continue;
        // A start tag of a secret: keep the tag, hide its whole content up
        // to its own end tag (or the end of a text cut short).
        if (out.empty())
            out.reserve(size);
        out.append(p + copied, close + 1 - copied);
        out += kMask;
        at = copied = ElementContentEnd(text, close + 1, name);
    }
    if (copied == 0)
        return text;
    out.append(p + copied, size - copied);
    return out;
}
