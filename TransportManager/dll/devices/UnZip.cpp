#include "TransportManager/dll/devices/UnZip.h"

#include <minizip/unzip.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// Members are copied in chunks of this size.
constexpr unsigned kChunkBytes = 8192;
// The member's name is read into a buffer of this size.
constexpr unsigned kNameBytes = 255;
// The prefix has ten digits.
constexpr unsigned long kLargestPrefix = 9999999999ul;

unsigned long RandomPrefix()
{
    std::random_device device;
    std::uniform_int_distribution<unsigned long> pick(0, kLargestPrefix);
    return pick(device);
}

// The last path component of a member's name ("/" or "\" separate them);
// empty when the name ends in a separator or the component is "." or "..".
std::wstring FileNameOf(const std::wstring& memberName)
{
    const size_t cut = memberName.find_last_of(L"/\\");
    std::wstring leaf = cut == std::wstring::npos ? memberName : memberName.substr(cut + 1);
    if (leaf == L"." || leaf == L"..")
        leaf.clear();
    return leaf;
}

// Copies the current member into a new file at the path. True when the copy
// went through whole and the member closed cleanly: a copy cut short by a
// read or write error must never pass for a firmware image.
bool ExtractMember(unzFile zip, const std::string& path)
{
    int rc = unzOpenCurrentFile(zip);
    if (rc != UNZ_OK) {
        UTrace::TraceError("UnZip unzOpenCurrentFile failed %d", rc);
        return false;
    }
    bool copied = true;
    TWFile file;
    const int opened = file.Open(path, TWFile::eCreateNew);
    if (opened != 0) {
        UTrace::TraceError("UnZip fopen failed %d", opened);
        copied = false;
    } else {
        try {
            std::vector<char> chunk(kChunkBytes);
            for (;;) {
                const int count = unzReadCurrentFile(zip, chunk.data(), kChunkBytes);
                if (count == 0)
                    break;
                if (count < 0) {
                    UTrace::TraceError("UnZip unzReadCurrentFile failed %d", count);
                    copied = false;
                    break;
                }
                uint32_t written = 0;
                const int error = file.Write(chunk.data(), static_cast<uint32_t>(count), &written);
                if (error != 0 || written != static_cast<uint32_t>(count)) {
                    UTrace::TraceError("UnZip fwrite failed %d", error);
                    copied = false;
                    break;
                }
            }
        } catch (const std::exception&) {
            UTrace::TraceError(L"UnZip fwrite failed to write to %ls, error: %d", toWideString(path).c_str(), errno);
            copied = false;
        }
        file.Close();
    }
    rc = unzCloseCurrentFile(zip);
    if (rc != UNZ_OK) {
        UTrace::TraceError("UnZip unzCloseCurrentFile failed %d", rc);
        return false;
    }
    return copied;
}

}  // namespace

bool UnZip(const std::wstring& package, const std::string& targetFolder, const std::wstring& member,
           std::wstring& extractedPath)
{
    return UnZip(package, targetFolder, member, extractedPath, &RandomPrefix);
}

bool UnZip(const std::wstring& package, const std::string& targetFolder, const std::wstring& member,
           std::wstring& extractedPath, const std::function<unsigned long()>& draw)
{
    extractedPath.clear();
    const std::wstring folder = toWideString(targetFolder);
    UTrace::TraceSimple(L"UnZip %ls to %ls", package.c_str(), folder.c_str());
    if (package.empty())
        return false;

    unzFile zip = unzOpen(toNarrowString(package).c_str());
    if (!zip) {
        UTrace::TraceError(L"UnZip unzOpen failed %ls", package.c_str());
        return false;
    }
    int rc = unzGoToFirstFile(zip);
    if (rc != UNZ_OK)
        UTrace::TraceError("UnZip unzGoToFirstFile failed %d", rc);

    const std::wstring memberText = Utils::ToLowerWide(member);
    bool outcome = false;
    while (rc == UNZ_OK) {
        unz_file_info info{};
        char name[kNameBytes + 1] = {};
        rc = unzGetCurrentFileInfo(zip, &info, name, kNameBytes, nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK) {
            UTrace::TraceError("UnZip unzGetCurrentFileInfo failed %d", rc);
            break;
        }
        const std::wstring lowered = Utils::ToLowerWide(toWideString(name));
        const bool nested = lowered.find(L".qlz") != std::wstring::npos || lowered.find(L".zip") != std::wstring::npos;
        const bool image = lowered.find(memberText) != std::wstring::npos;
        const std::wstring fileName = FileNameOf(lowered);
        if ((nested || image) && fileName.empty()) {
            // A folder entry, or a name that would leave the target folder.
            UTrace::TraceError(L"UnZip skipped member %ls: it names no file", lowered.c_str());
        } else if (nested || image) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%010lu_", draw());
            const std::string path = targetFolder + "/" + prefix + toNarrowString(fileName);
            extractedPath = toWideString(path);
            outcome = ExtractMember(zip, path) && !nested && image;
            break;
        }
        rc = unzGoToNextFile(zip);
    }
    unzClose(zip);

    if (!extractedPath.empty())
        UTrace::TraceSimple(L"UnZip %ls to %ls succeeded, unzipped file is %ls", package.c_str(), folder.c_str(),
                            extractedPath.c_str());
    else
        UTrace::TraceSimple(L"UnZip %ls to %ls failed.", package.c_str(), folder.c_str());
    return outcome;
}
