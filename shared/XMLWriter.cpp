#include "shared/detail/XMLWriter.h"

#include <pugixml.hpp>

#include <cstring>

#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"

namespace {

enum class Context { kText, kAttribute, kRaw };

// The blanks that a reader takes for indentation.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Printable ASCII that goes out as it is.
bool IsPlain(char c, Context context)
{
    if (c < 0x20 || c > 0x7E)
        return false;
    return context == Context::kRaw || (c != '&' && c != '<' && c != '>' && c != '"');
}

// The characters of a text that XML 1.0 allows, with the escapes of its
// context. Raw contexts (comments, processing instructions, CDATA) have no
// escapes: only what cannot stand in any XML text is dropped.
void AppendEscaped(const char* text, Context context, std::string& out)
{
    const size_t size = std::strlen(text);
    size_t i = 0;
    while (i < size) {
        size_t plain = i;
        while (plain < size && IsPlain(text[plain], context))
            ++plain;
        out.append(text + i, plain - i);
        i = plain;
        if (i == size)
            break;
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            char32_t character;
            const size_t length = DecodeUTF8Char(text + i, size - i, character);
            if (length == 0) {
                ++i;  // not UTF-8: dropped byte by byte
                continue;
            }
            if (IsXMLChar(character))
                out.append(text + i, length);
            i += length;
            continue;
        }
        ++i;
        if (!IsXMLChar(static_cast<char32_t>(c)))
            continue;
        if (context == Context::kRaw) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            // Only text needs it (a "]]>" there is refused); attributes keep
            // it as written, as before.
            if (context == Context::kText)
                out += "&gt;";
            else
                out.push_back(c);
            break;
        case '"':
            if (context == Context::kAttribute)
                out += "&quot;";
            else
                out.push_back(c);
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
        case '\n':
            // Attribute values turn raw blanks into spaces on reading.
            if (context == Context::kAttribute)
                out += c == '\t' ? "&#09;" : "&#10;";
            else
                out.push_back(c);
            break;
        default:
            out.push_back(c);
        }
    }
}

// A CDATA section cannot hold "]]>" nor keep a carriage return: the section
// is closed around each, the text reads back the same.
void AppendCData(const char* value, std::string& out)
{
    std::string kept;
    AppendEscaped(value, Context::kRaw, kept);
    out += "<![CDATA[";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == '\r') {
            out += "]]>&#13;<![CDATA[";
        } else if (kept.compare(i, 3, "]]>") == 0) {
            out += "]]]]><![CDATA[>";
            i += 2;
        } else {
            out.push_back(kept[i]);
        }
    }
    out += "]]>";
}

// A comment cannot hold "--" nor end in "-".
void AppendComment(const char* value, std::string& out)
{
    std::string kept;
    AppendEscaped(value, Context::kRaw, kept);
    out += "<!--";
    for (size_t i = 0; i < kept.size(); ++i) {
        out.push_back(kept[i]);
        if (kept[i] == '-' && (i + 1 == kept.size() || kept[i + 1] == '-'))
            out.push_back(' ');
    }
    out += "-->";
}

// A processing instruction cannot hold "?>".
void AppendInstruction(const pugi::xml_node& node, std::string& out)
{
    out += "<?";
    out += node.name();
    if (*node.value()) {
        std::string kept;
        AppendEscaped(node.value(), Context::kRaw, kept);
        out.push_back(' ');
        for (size_t i = 0; i < kept.size(); ++i) {
            out.push_back(kept[i]);
            if (kept[i] == '?' && i + 1 < kept.size() && kept[i + 1] == '>')
                out.push_back(' ');
        }
    }
    out += "?>";
}

// Writes the node, or for an element with children its start tag; true when
// its children follow.
bool AppendStart(const pugi::xml_node& node, std::string& out)
{
    switch (node.type()) {
    case pugi::node_document:
        return static_cast<bool>(node.first_child());
    case pugi::node_element:
        out.push_back('<');
        out += node.name();
        for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
             attribute = attribute.next_attribute()) {
            out.push_back(' ');
            out += attribute.name();
            out += "=\"";
            AppendEscaped(attribute.value(), Context::kAttribute, out);
            out.push_back('"');
        }
        if (!node.first_child()) {
            out += "/>";
            return false;
        }
        out.push_back('>');
        return true;
    case pugi::node_pcdata: {
        const size_t from = out.size();
        AppendEscaped(node.value(), Context::kText, out);
        // Blank text reads back as nothing (it is taken for indentation):
        // its first blank goes as a reference, so that it stays.
        if (from < out.size() && IsBlank(out[from]) && out.find_first_not_of(" \t\n", from) == std::string::npos) {
            const char blank = out[from];
            out.replace(from, 1, blank == ' ' ? "&#32;" : blank == '\t' ? "&#9;" : "&#10;");
        }
        return false;
    }
    case pugi::node_cdata:
        AppendCData(node.value(), out);
        return false;
    case pugi::node_comment:
        AppendComment(node.value(), out);
        return false;
    case pugi::node_pi:
        AppendInstruction(node, out);
        return false;
    default:
        // Declarations and document types never stay in our trees: the
        // declaration is written by the document itself.
        return false;
    }
}

}  // namespace

namespace xmlwriter {

// Walks the subtree without recursion: a document from outside may nest
// deeper than the stack allows.
void AppendMarkup(const pugi::xml_node& node, std::string& out)
{
    if (!node)
        return;
    pugi::xml_node current = node;
    for (;;) {
        if (AppendStart(current, out)) {
            current = current.first_child();
            continue;
        }
        while (current != node && !current.next_sibling()) {
            current = current.parent();
            if (current.type() == pugi::node_element) {
                out += "</";
                out += current.name();
                out.push_back('>');
            }
        }
        if (current == node)
            return;
        current = current.next_sibling();
    }
}

}  // namespace xmlwriter
