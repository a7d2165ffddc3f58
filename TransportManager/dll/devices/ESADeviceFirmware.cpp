// The firmware installation of a unit (ESADeviceFirmware.h). Its traces name
// the device class as they always have.
#include "TransportManager/dll/devices/ESADeviceFirmware.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TMShared/TMUtils.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/UnZip.h"
#include "TransportManager/dll/protocol/ESASession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"

namespace {

// Matches anywhere in the text, not just at the end, so "a.zip.qlf" is treated as a package.
bool Holds(const std::wstring& text, const wchar_t* word) { return text.find(word) != std::wstring::npos; }

void TraceNoSession(const char* operation) { UTrace::TraceError("ESADevice::%s() - No session found", operation); }

}  // namespace

bool ESADeviceFirmware::SendImage(const std::wstring& imagePath)
{
    // Without a session the installing flag is never set.
    ESASession* session = mDevice.getSession();
    if (!session) {
        TraceNoSession("installFirmware");
        return false;
    }
    TWXError result(kTWXFailed);
    {
        // The flag lives only in this block, so it is cleared when installFirmware returns or
        // throws, before the result is examined.
        StInstalling installing(*this);
        result = session->installFirmware(mDevice.getESAID(), imagePath, mDevice.context().transportManager());
    }
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESADevice::installFirmware() - failed");
        return false;
    }
    return true;
}

bool ESADeviceFirmware::InstallFrom(const std::wstring& path, const std::wstring& member, const char* kind,
                                    std::wstring& installedPath)
{
    const std::wstring name = toWideString(kind);
    std::wstring image;
    // Every file this installation unpacked; the caller's own file is never
    // among them.
    std::vector<std::wstring> unpacked;
    std::string folder;

    // A path holding ".zip" or ".qlz" is a package to unpack. Otherwise ".qlf" marks an image sent
    // as it is, and anything else is refused.
    if (!Holds(path, L".zip") && !Holds(path, L".qlz")) {
        if (!Holds(path, L".qlf")) {
            UTrace::TraceError(L"%ls::InstallFirmware - %ls is neither an image nor a package", name.c_str(),
                               path.c_str());
            return false;
        }
        image = path;
    } else if (member.empty()) {
        UTrace::TraceError(L"%ls::InstallFirmware - no firmware image is known for product id %u", name.c_str(),
                           mDevice.getProductID());
        return false;
    } else {
        // Packages are unpacked into the shared all-users upgrade folder.
        folder = TMUtils::GetDeviceUpgradePathForAllUsers();
        std::wstring package = path;
        // Each level extracts the member from the current package, or a nested package if the
        // member is not at that level. For example, outer.zip holding inner.qlz that holds the
        // image finds nothing at level 0, unpacks inner.qlz, and finds the image at level 1.
        for (int level = 0;; ++level) {
            std::wstring extracted;
            const bool found = UnZip(package, folder, member, extracted);
            // Every extracted file is recorded for removal, including nested packages that are not
            // the image.
            if (!extracted.empty())
                unpacked.push_back(extracted);
            if (found) {
                image = extracted;
                break;
            }
            // Nothing matched, the member would not unpack, or a nested file
            // that is no firmware package.
            if (extracted.empty() ||
                UFileUtils::LastPathComponent(toNarrowString(extracted)).find(".qlz") == std::string::npos)
                break;
            // With kMaxNestedPackages at 8, the loop stops after the eighth unpack that yields
            // only another package.
            if (level + 1 >= kMaxNestedPackages) {
                UTrace::TraceError(L"%ls::InstallFirmware - packages nested more than %d deep are refused",
                                   name.c_str(), kMaxNestedPackages);
                break;
            }
            package = extracted;
        }
        if (image.empty())
            UTrace::TraceError(L"%ls::InstallFirmware - no firmware image for this unit in %ls", name.c_str(),
                               path.c_str());
    }

    bool installed = false;
    if (!image.empty()) {
        // installedPath is set before installing, so the caller sees the image path even if the
        // installation fails.
        installedPath = image;
        try {
            installed = mDevice.installFirmware(image);
        } catch (...) {
            // A forced unwind is rethrown so the thread can be torn down. Any other exception
            // counts as a failed installation.
            if (UThread::IsForcedUnwind())
                throw;
            UTrace::TraceError(L"%ls::InstallFirmware - Exception", name.c_str());
            installed = false;
        }
    }

    for (const std::wstring& file : unpacked)
        UFileUtils::RemoveFile(file);
    // Removed only when nothing else is left in it.
    UFileUtils::RemoveFolder(folder.empty() ? TMUtils::GetDeviceUpgradePathForAllUsers() : folder);
    return installed;
}

TWXError ESADeviceFirmware::InstallClientFile(const TMCmd& cmd, std::string& reply, UThread::CriticalSection* lock)
{
    const std::string path = CommandParams::ParamText(cmd, "Path");
    UTempFolder folder;
    int error = 0;
    // Copies the client's file into the temporary folder as the client's user, refusing files over
    // kMaxFirmwareFileBytes. On failure, error holds the errno value used in the trace.
    const std::string copy = ClientFiles::CopyIntoFolder(path, folder, kMaxFirmwareFileBytes, error);
    if (copy.empty()) {
        UTrace::TraceError("ESADevice::InstallClientFirmware - %s cannot be read for user %u: %s", path.c_str(),
                           static_cast<unsigned>(ClientFiles::CurrentUser()), std::strerror(error));
        // Nothing was installed.
        reply.clear();
        return TWXError(kTWXFailed);
    }
    // The optional keeps the lock held until return; with a null lock, the installation runs
    // without one.
    std::optional<UThread::Locker> held;
    if (lock)
        held.emplace(*lock);
    std::wstring installed;
    const bool success = mDevice.InstallFirmware(toWideString(copy), installed);
    // When the copy itself was installed, the client's own path is reported instead of the
    // temporary copy. Otherwise the unpacked image's path is reported.
    reply = installed == toWideString(copy) ? path : toNarrowString(installed);
    return TWXError(success ? kTWXSuccess : kTWXFailed);
}
