#pragma once
// Writes an update record as the "ESATMUpdate" document, the status that
// every dashboard client receives. Element names, their order and the number
// formats are fixed: clients read them by name and position.
//
// The document is appended line by line to one wide buffer, reserved once for
// the record; values are escaped as they are appended, numbers written digit
// by digit. Values are escaped for "&" and "<" only (and ">" where it would
// close a "]]>", and a carriage return as "&#13;" so that it reads back as
// itself), and characters that XML 1.0 does not allow are dropped, so a name
// that a unit reports can never make a document clients cannot parse.
//
// An object is local to one call and not shared.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TMShared/ESAUpdate.h"

// Frees the document buffer when it belongs to the object.
struct ESAXMLBlockDeleter {
    bool owns = true;
    void operator()(wchar_t* block) const
    {
        if (owns)
            delete[] block;
    }
};

class ESAXML {
public:
    ESAXML() = default;
    // Adopts a built buffer; it is freed with the object only when owns is
    // set.
    ESAXML(uint32_t bufferLength, uint32_t dataLength, wchar_t* buffer, bool owns);
    ~ESAXML();
    ESAXML(const ESAXML&) = delete;
    ESAXML& operator=(const ESAXML&) = delete;

    // Builds the document of the record; the extended flag selects the
    // extended slot rows. False, with no document, when the buffer cannot be
    // had.
    bool SerializeUpdate(const TM::ESAUpdate& update, bool extended);

    // The built document, its buffer length in bytes ((characters + 1) * 4)
    // and its length in characters.
    void GetXMLBuffer(std::wstring& xml, uint32_t& bufferLength, uint32_t& dataLength) const;
    // The built document, moved out: the object holds none afterwards.
    std::wstring TakeXML();
    const wchar_t* GetXMLBuffer(uint32_t& bufferLength, uint32_t& dataLength) const;
    uint32_t GetBufferLength() const { return mBufferLength; }
    uint32_t GetDataLength() const { return mDataLength; }
    // The built document as UTF-8; empty before a build.
    std::string GetUTF8XML() const;

    // Line builders. Each adds one line (or block) and its length.
    bool AddHeader();
    bool AddString(const std::wstring& name, const std::wstring& value);
    bool AddOpenTag(const std::wstring& name);
    bool AddCloseTag(const std::wstring& name);
    // The opening and closing lines of numbered block index: "<n0>", ...
    bool AddOpenTag(unsigned index);
    bool AddCloseTag(unsigned index);
    // A text followed by a line feed.
    bool AddTag(const std::wstring& text);
    bool AddLUNUpdates(const std::vector<TM::LUNUpdate>& luns);
    bool AddNumber(const std::wstring& name, uint32_t value);
    bool AddNumber(const std::wstring& name, uint16_t value);
    bool AddNumber(const std::wstring& name, uint8_t value);
    bool AddNumber(const std::wstring& name, uint64_t value);
    bool AddNumber(const std::wstring& name, int32_t value);
    bool AddEndTags() { return true; }

    static std::wstring GetOpenTag(const std::wstring& name) { return L"<" + name + L">"; }
    static std::wstring GetCloseTag(const std::wstring& name) { return L"</" + name + L">"; }
    static std::wstring GetOpenTag(int index);
    static std::wstring GetCloseTag(int index);

    // A value as it goes between the tags: characters outside the XML 1.0
    // range dropped, "&", "<" and a carriage return escaped, and the ">" of
    // a "]]>" escaped.
    static std::wstring EscapeValue(const std::wstring& value);

private:
    // "<name>value</name>" and a line feed, the value escaped; the text form
    // is cut at its first zero.
    void Line(std::wstring_view name, std::wstring_view value);
    void Line(std::wstring_view name, const std::wstring& value);
    void Line(std::wstring_view name, uint64_t value);
    void Line(std::wstring_view name, int64_t value);
    // "<name>", the characters as they are, "</name>" and a line feed.
    void RawLine(std::wstring_view name, const wchar_t* first, const wchar_t* end);
    // "<name>" or "</name>" and a line feed.
    void OpenLine(std::wstring_view name);
    void CloseLine(std::wstring_view name);
    void IndexLine(unsigned index, bool close);
    void AppendEscaped(std::wstring_view value);
    void AppendNarrow(const char* text, size_t size);
    void Appended() { mDataLength = static_cast<uint32_t>(mText.size()); }
    void AddSlots(const TM::ESAUpdate& update, bool extended);
    void AddLUNRows(const std::vector<TM::LUNUpdate>& luns);

    uint32_t mBufferLength = 0;
    uint32_t mDataLength = 0;
    // An adopted buffer; a built document lives in mText.
    std::unique_ptr<wchar_t[], ESAXMLBlockDeleter> mXMLBlock;
    std::wstring mText;
    bool mBuilt = false;
};
