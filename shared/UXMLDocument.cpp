#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

// No DTD is processed (pugixml skips it and declares no entities), so only the
// predefined entities and character references are expanded. Comments and
// processing instructions stay in the tree; whitespace-only text does not.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;

constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

int CountRootElements(const pugi::xml_document& document)
{
    int count = 0;
    for (pugi::xml_node child : document.children())
        if (child.type() == pugi::node_element)
            ++count;
    return count;
}

}  // namespace

UXMLDocument::UXMLDocument() = default;

UXMLDocument::~UXMLDocument() = default;

void UXMLDocument::Clear()
{
    mRoot = UXMLNode();
    m_pIXMLDOMDocument.reset();
}

bool UXMLDocument::Parse(const std::string& text, Source source)
{
    const char* failed = source == Source::kLoad ? "UXMLDocument::Load() - Failed with error %s"
                                                 : "UXMLDocument::LoadXML() - Failed with error %s";
    auto document = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result result =
        document->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    if (result.status == pugi::status_no_document_element) {
        if (source == Source::kLoad)
            UTrace::TraceError(failed, result.description());
        else
            UTrace::TraceError("UXMLDocument::LoadXML() - root node is nil");
        return false;
    }
    if (!result) {
        std::ostringstream what;
        what << result.description() << " at offset " << result.offset;
        UTrace::TraceError(failed, what.str().c_str());
        return false;
    }
    // pugixml takes a fragment with several top-level elements; a document
    // has exactly one.
    if (CountRootElements(*document) != 1) {
        UTrace::TraceError(failed, "More than one root element");
        return false;
    }
    m_pIXMLDOMDocument = std::move(document);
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
    return Parse(text, Source::kLoad);
}

bool UXMLDocument::LoadXML(const char* text)
{
    Clear();
    if (!text || !IsValidUTF8(text)) {
        UTrace::TraceError("UXMLDocument::LoadXML() - Unable to convert XML string to an NSString");
        return false;
    }
    return Parse(text, Source::kLoadXML);
}

bool UXMLDocument::LoadXML(const wchar_t* text)
{
    TWX_CFString converted(text);
    const std::string* utf8 = converted;
    if (!utf8) {
        Clear();
        UTrace::TraceError("UXMLDocument::LoadXML() - Unable to convert XML string to an NSString");
        return false;
    }
    return LoadXML(utf8->c_str());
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
    StringWriter writer;
    m_pIXMLDOMDocument->save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    xml = kDeclaration + writer.text;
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
    std::string temporary = mPath + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        UTrace::TraceError("UXMLDocument::Save() - Failed to write %s: %s", mPath.c_str(), std::strerror(errno));
        return false;
    }
    bool written =
        ::fchmod(fd, 0644) == 0 && TWFile::WriteAll(fd, xml.data(), xml.size()) == 0 && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || ::rename(temporary.c_str(), mPath.c_str()) != 0) {
        if (written)
            error = errno;
        ::unlink(temporary.c_str());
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

template <typename Char>
struct Entity {
    const Char* reference;
    size_t length;
    Char character;
};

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

bool NamesASecret(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name.find("password") != std::string::npos || name.find("secret") != std::string::npos;
}

}  // namespace

std::string MaskPasswordsInXMLText(const std::string& text)
{
    static const std::string kMask = "[password not displayed]";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('<', i);
        if (open == std::string::npos)
            break;
        size_t nameEnd = open + 1;
        while (nameEnd < text.size() && IsNameChar(text[nameEnd]))
            ++nameEnd;
        const std::string name = text.substr(open + 1, nameEnd - open - 1);
        const size_t close = text.find('>', nameEnd);
        if (name.empty() || name[0] == '?' || name[0] == '!' || !NamesASecret(name) || close == std::string::npos ||
            text[close - 1] == '/') {
            out.append(text, i, nameEnd - i);
            i = nameEnd;
            continue;
        }
        // A start tag of a secret: keep the tag, hide everything up to the
        // next end tag (or the end of a text cut short).
        out.append(text, i, close + 1 - i);
        out += kMask;
        const size_t end = text.find("</", close + 1);
        i = end == std::string::npos ? text.size() : end;
        if (end != std::string::npos) {
            out.append(text, end, 2);
            i = end + 2;
        }
    }
    if (i < text.size())
        out.append(text, i, std::string::npos);
    return out;
}
