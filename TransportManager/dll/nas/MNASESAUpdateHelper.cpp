/*
 * Implements the plain-text value readers. getESAUpdateValue finds a tag's text by string search,
 * and the number readers clamp strtoll's result into the target type. The MNASESAUpdateHelper
 * getters combine the two and fall back to fixed defaults when a value is missing or empty.
 */
#include "TransportManager/dll/nas/MNASESAUpdateHelper.h"

#include <cstdlib>
#include <limits>

#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

// strtoll already takes the blanks and the sign, stops at the first other
// character and holds an overflow at the end of its own range.
template <typename T>
T ClampedDecimal(const std::string& text)
{
    // The value is read as long long first, then clamped. For int32_t, "5000000000" exceeds
    // 2147483647 and gives 2147483647. For uint32_t, "-1" is below 0 and gives 0. "abc" gives 0
    // for both.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < static_cast<long long>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (value > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// The wide value of the tag, or the fallback and false when there is none.
bool ValueOrDefault(const std::string& xml, const char* tag, const wchar_t* fallback, std::wstring& out)
{
    const std::string value = getESAUpdateValue(xml, tag);
    if (value.empty()) {
        // out is written on failure too, so it always holds a usable text.
        out = fallback;
        return false;
    }
    out = toWideString(value);
    return true;
}

}  // namespace

std::string getESAUpdateValue(const std::string& xml, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const size_t start = xml.find(open);
    if (start == std::string::npos)
        return std::string();
    // The search for the close tag starts at the open tag. For "<a><b>7</b></a>" with tag "b",
    // start is 3, valueStart is 6 and close is 7, giving "7". Nested elements of the same tag stop
    // at the first close: "<v><v>1</v></v>" gives "<v>1".
    const size_t close = xml.find("</" + tag + ">", start);
    const size_t valueStart = start + open.size();
    if (close == std::string::npos || close < valueStart)
        return std::string();
    return xml.substr(valueStart, close - valueStart);
}

int32_t NASDecimalToInt32(const std::string& text) { return ClampedDecimal<int32_t>(text); }

uint32_t NASDecimalToUInt32(const std::string& text) { return ClampedDecimal<uint32_t>(text); }

bool MNASESAUpdateHelper::getMNASStatus(const std::string& xml, uint32_t& status)
{
    const std::string value = getESAUpdateValue(xml, "MNASStatus");
    if (value.empty())
        return false;
    status = NASDecimalToUInt32(value);
    return true;
}

int32_t MNASESAUpdateHelper::getMNASVersion(const std::string& xml)
{
    const std::string value = getESAUpdateValue(xml, "MNASConfigVersion");
    // A value that is present but not numeric reads as 0, not as the factory version. "x" gives 0,
    // while a missing or empty value gives 10.
    return value.empty() ? kFactoryConfigVersion : NASDecimalToInt32(value);
}

bool MNASESAUpdateHelper::getESASerialNumber(const std::string& xml, std::wstring& serial)
{
    return ValueOrDefault(xml, "mSerial", kUnknownSerialNumber, serial);
}

bool MNASESAUpdateHelper::getSledName(const std::string& xml, std::wstring& name)
{
    return ValueOrDefault(xml, "mSledName", kDefaultSledName, name);
}

bool MNASESAUpdateHelper::getDiskPackID(const std::string& xml, std::wstring& diskPackID)
{
    const std::string value = getESAUpdateValue(xml, "mDiskPackID");
    // Only a literal "0" means no disk pack. "00" or " 0" pass as ids.
    if (value.empty() || value == "0") {
        diskPackID.clear();
        UTrace::TraceError("MNASESAUpdateHelper::getDiskPackID - Failed to get diskpack ID from ESA Update");
        return false;
    }
    diskPackID = toWideString(value);
    return true;
}

bool MNASESAUpdateHelper::isMovraAppsShared(const std::string& xml)
{
    // The comparison is exact, so "01", " 1" or "true" count as not shared.
    return getESAUpdateValue(xml, "MNASMovraAppsShared") == "1";
}
