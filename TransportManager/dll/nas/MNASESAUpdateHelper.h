#pragma once
// Readers of single values in a NAS unit's status document and in its
// configuration documents. They do not parse XML: a value is the raw text
// between the first "<tag>" and the first "</tag>" after it, wherever it
// stands, so a document that is not well-formed still gives its values, an
// element written with attributes or self-closing is not matched, and
// entities are not decoded. None of them keeps any state.
#include <cstdint>
#include <string>

// The text between the first "<tag>" and the first "</tag>" that follows it;
// empty when either is missing or the element is empty.
std::string getESAUpdateValue(const std::string& xml, const std::string& tag);

// Decimal numbers as the unit writes them, read leniently: leading blanks and
// a sign are taken, reading stops at the first other character, a text
// without digits is 0, and a value beyond the type's range reads as the end
// of the range it passed.
int32_t NASDecimalToInt32(const std::string& text);
uint32_t NASDecimalToUInt32(const std::string& text);

class MNASESAUpdateHelper {
public:
    // "MNASStatus" when the status document says that the unit is ready for
    // share management.
    static constexpr uint32_t kMNASStatusReady = 6;
    // The configuration version of a unit without "MNASConfigVersion": one
    // with its factory settings.
    static constexpr int32_t kFactoryConfigVersion = 10;
    static constexpr const wchar_t* kUnknownSerialNumber = L"000000000000";
    static constexpr const wchar_t* kDefaultSledName = L"MovraNX";

    // "MNASStatus": false when it is missing or empty.
    static bool getMNASStatus(const std::string& xml, uint32_t& status);
    // "MNASConfigVersion"; kFactoryConfigVersion when it is missing or empty.
    static int32_t getMNASVersion(const std::string& xml);
    // "mSerial"; kUnknownSerialNumber and false when it is missing or empty.
    static bool getESASerialNumber(const std::string& xml, std::wstring& serial);
    // "mSledName"; kDefaultSledName and false when it is missing or empty.
    static bool getSledName(const std::string& xml, std::wstring& name);
    // "mDiskPackID" when it is neither empty nor "0"; otherwise empty, an
    // error line and false.
    static bool getDiskPackID(const std::string& xml, std::wstring& diskPackID);
    // Whether "MNASMovraAppsShared" is exactly "1".
    static bool isMovraAppsShared(const std::string& xml);
};
