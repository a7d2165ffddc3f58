#pragma once
// One status document ("ESATMUpdate") as a poll finished it: the UTF-8 text
// that the clients receive and the tree that text was written from, so that
// no reader parses it again. A document that did not parse carries its text
// and no tree.
//
// The object never changes once made, and it is shared (by const reference
// during a listener call, or by shared_ptr beyond it). Readers of the tree
// take their own handle with Root() and never change the tree through it: a
// handle's child cursor and text caches are its own, so two threads may read
// the tree at once, each through its own handle.
#include <memory>
#include <string>

#include "shared/UXMLDocument.h"

namespace TM {

class StatusDocument {
public:
    // The parsed document and the text written from it.
    StatusDocument(std::unique_ptr<UXMLDocument> tree, std::string text);
    // A text that did not parse: it travels as it is, without a tree.
    explicit StatusDocument(std::string text);
    StatusDocument(const StatusDocument&) = delete;
    StatusDocument& operator=(const StatusDocument&) = delete;

    // Parses the text once and keeps it unchanged beside its tree; a text
    // that does not parse is kept without one.
    static std::shared_ptr<const StatusDocument> Parse(std::string text);

    const std::string& Text() const { return mText; }
    bool IsParsed() const { return mTree != nullptr; }
    // A fresh handle on the root element; empty when the text did not parse.
    UXMLNode Root() const;

private:
    const std::unique_ptr<UXMLDocument> mTree;
    const std::string mText;
};

}  // namespace TM
