/*
 * Holds an immutable status document: its text and, when that text parsed to a valid root, the
 * parsed tree. Parse makes the tree once and shares the result, and Root gives each reader its own
 * handle.
 */
#include "TMShared/StatusDocument.h"

namespace TM {

// A tree without a valid root is dropped here, so IsParsed being true always means Root returns a
// usable element.
StatusDocument::StatusDocument(std::unique_ptr<UXMLDocument> tree, std::string text)
    : mTree(tree && tree->mRoot.IsValid() ? std::move(tree) : nullptr), mText(std::move(text))
{
}

StatusDocument::StatusDocument(std::string text) : mText(std::move(text)) {}

std::shared_ptr<const StatusDocument> StatusDocument::Parse(std::string text)
{
    auto tree = std::make_unique<UXMLDocument>();
    if (!tree->LoadXML(text) || !tree->mRoot.IsValid())
        tree.reset();
    return std::make_shared<const StatusDocument>(std::move(tree), std::move(text));
}

UXMLNode StatusDocument::Root() const { return mTree ? UXMLNode(mTree->mRoot) : UXMLNode(); }

}  // namespace TM
