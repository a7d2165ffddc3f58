#include "TransportManager/SMBSigning/SMBSigning.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

constexpr const char* kKey = "signing_required";
// The folder of the file. A host always has it; a fresh root prefix (a
// test's or the demo's) may not.
constexpr const char* kConfigFolder = "/etc";

// Makes the file's folder when nothing is at its name: 0755, the service's
// own (root's). Whatever is there already, a link included, is left as it is
// and never followed here.
void MakeConfigFolder()
{
    const std::string folder = platform::RootedPath(kConfigFolder);
    platform::PathKind kind;
    if (platform::LookAt(folder, kind) != ENOENT)
        return;
    int error = platform::MakeFolder(folder, 0755);
    // Exactly 0755, whatever the process's mask, so that everybody may read
    // the file as the system's own folder lets them.
    if (error == 0)
        error = platform::SetFolderMode(folder, 0755);
    if (error != 0 && error != EEXIST)
        UTrace::TraceError("SMBSigning::writeToConfigFile - could not make %s: %s", folder.c_str(), std::strerror(error));
}

std::string LowerASCII(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

void SMBSigning::updateSigningKeyWithValue(const std::string& value)
{
    smbConfigFileContents.clear();
    const std::string path = platform::RootedPath(kConfigPath);
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        smbConfigFileContents = text.str();
        if (!IsValidUTF8(smbConfigFileContents)) {
            // Someone else's file in a form we cannot read: not ours to replace.
            UTrace::TraceError("SMBSigning::updateSigningKeyWithValue - %s is not UTF-8 text; left as it is", path.c_str());
            smbConfigFileContents.clear();
            return;
        }
    }
    if (smbConfigFileContents.empty()) {
        smbConfigFileContents = kDefaultContents;
        writeToConfigFile();
        return;
    }
    const ValueRange range = rangeOfValueInFileContents();
    const std::string oldValue = LowerASCII(valueAtRange(range));
    if (range.found && oldValue == value)
        return;
    changeValueTo(value, oldValue, range);
    writeToConfigFile();
}

SMBSigning::ValueRange SMBSigning::rangeOfValueInFileContents() const
{
    ValueRange range;
    if (smbConfigFileContents.empty())
        return range;
    const std::string lower = LowerASCII(smbConfigFileContents);
    const size_t key = lower.find(kKey);
    if (key == std::string::npos)
        return range;
    const size_t equals = smbConfigFileContents.find('=', key);
    if (equals == std::string::npos)
        return range;
    size_t lineBreak = smbConfigFileContents.find_first_of("\n\r\f\v", key);
    if (lineBreak == std::string::npos)
        lineBreak = smbConfigFileContents.size();
    // An "=" on a later line belongs to another setting.
    if (equals > lineBreak)
        return range;
    range.found = true;
    range.location = equals + 1;
    range.length = lineBreak - range.location;
    return range;
}

std::string SMBSigning::valueAtRange(const ValueRange& range) const
{
    if (!range.found)
        return std::string();
    return smbConfigFileContents.substr(range.location, range.length);
}

void SMBSigning::changeValueTo(const std::string& newValue, const std::string& oldValue, const ValueRange& range)
{
    if (!range.found) {
        const size_t section = smbConfigFileContents.find("[default]");
        if (section != std::string::npos)
            smbConfigFileContents.insert(section + std::strlen("[default]"), "\nsigning_required=no");
        else
            smbConfigFileContents.insert(0, kDefaultContents);
        return;
    }
    // The old value is the range's own text lower-cased, so the whole range
    // goes; an empty value is the same as no value.
    (void)oldValue;
    const std::string value = newValue.empty() ? std::string("no") : newValue;
    smbConfigFileContents.replace(range.location, range.length, value);
}

void SMBSigning::writeToConfigFile()
{
    if (smbConfigFileContents.empty())
        return;
    MakeConfigFolder();
    const std::string path = platform::RootedPath(kConfigPath);
    const int error = platform::ReplaceFile(path, smbConfigFileContents, 0644);
    if (error != 0)
        UTrace::TraceError("SMBSigning::writeToConfigFile - could not write %s: %s", path.c_str(), std::strerror(error));
}
