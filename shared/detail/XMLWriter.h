#pragma once
// Writes a node of a parsed tree (a whole document, an element with its
// subtree, or a single node) as XML text that any XML 1.0 parser reads back
// with the same texts: no indentation, the standard escapes, characters that
// XML 1.0 does not allow (and bytes that are not UTF-8) dropped, and a
// carriage return in text or an attribute value written as a reference, since
// a raw one reads back as a line feed.
//
// Used by UXMLDocument and UXMLNode only; the rest of the service writes XML
// through them.
#include <string>

namespace pugi {
class xml_node;
}  // namespace pugi

namespace xmlwriter {

// Appends the markup of node and of everything below it.
void AppendMarkup(const pugi::xml_node& node, std::string& out);

}  // namespace xmlwriter
