#pragma once
// What the benchmarks work on: the update record of a filled unit (12 bays in
// both forms, 8 LUNs with their initiators) and the status document that a
// poll of it hands to the extended status.
#include <pugixml.hpp>

#include <string>

#include "TMShared/ESAUpdate.h"

namespace bench {

// A unit with 12 bays, every one filled, in both row forms, and
// 8 LUNs with two initiators each.
TM::ESAUpdate FilledUpdate();

// The record's status document as the poll builds it (extended rows).
std::wstring FilledDocument();

// The floors: what the XML library takes for the same work.
// The extended document of the record built as a tree by the library (the
// same elements in the same order, texts converted and numbers printed by
// the library) and printed by it as wide text: the same text the service
// writes.
void LibraryDocument(const TM::ESAUpdate& update, std::wstring& out);
// The wide document parsed by the library and printed back as wide text;
// nothing when it does not parse.
void LibraryParseAndPrint(const std::wstring& document, std::wstring& out);

// Collects what the XML library prints as wide text.
class WideWriter : public pugi::xml_writer {
public:
    explicit WideWriter(std::wstring& out) : mOut(out) {}
    void write(const void* data, size_t size) override
    {
        mOut.append(static_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    }

private:
    std::wstring& mOut;
};

}  // namespace bench
