/*
 * Builds one NAS unit's configuration record by fetching three documents from the device in a
 * fixed chain, then answers questions from the stored texts. Every fetch goes through one helper
 * that accepts only a success code with a non-empty reply and empties the output otherwise, so a
 * failed fetch never leaves an earlier text behind. Single values such as the version and
 * administrator name are found by string search. The share and user lists are read from a full XML
 * load.
 */
#include "TransportManager/dll/nas/MNASConfiguration.h"

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/nas/MNASESAUpdateHelper.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace {

// A fetch through the device: only a success with some text counts.
bool Fetched(const TWXError& result, std::string& fetched, std::string& xml)
{
    if (result.GetCode() == kTWXSuccess && !fetched.empty()) {
        // Moving the reply leaves fetched valid but unspecified; callers discard it.
        xml = std::move(fetched);
        return true;
    }
    xml.clear();
    return false;
}

}  // namespace

MNASConfiguration::MNASConfiguration(const std::wstring& serialNumber, const std::string& statusXML,
                                     const std::wstring& name, ESANASDevice* device)
    : mName(name), mSerialNumber(serialNumber)
{
    // mOK gates each later step. When the shares fetch fails, the admin and network fetches are
    // skipped, the name stays the one passed in and mMovraAppsShared stays false.
    mOK = getMNASSharesConfig(device, mSharesConfig);
    if (mOK) {
        mOK = getMNASAdminConfig(device, mAdminConfig);
        if (!mOK)
            UTrace::TraceError("MNASConfiguration::MNASConfiguration - Failed to get the admin config");
    }
    if (mOK) {
        std::string network;
        mOK = getMNASNetworkConfig(device, network);
        if (!mOK) {
            UTrace::TraceError("MNASConfiguration::MNASConfiguration - Failed to get the network config");
        } else {
            static const std::string kOpen = "<NasName>";
            const size_t open = network.find(kOpen);
            const size_t close = network.find("</NasName>");
            // The name is replaced only when both tags exist and the close tag starts no earlier
            // than the open tag's end. For "<NasName>Den</NasName>", open is 0 and the text starts
            // at 9. Close is 12, so 3 characters, "Den", are taken. An empty element gives an
            // empty name. A "</NasName>" standing before the open tag leaves the name as given.
            if (open != std::string::npos && close != std::string::npos && close >= open + kOpen.size())
                mName = toWideString(network.substr(open + kOpen.size(), close - open - kOpen.size()));
        }
    }
    // The shared-apps flag comes from the status document passed in, not from the fetched
    // documents.
    if (mOK)
        mMovraAppsShared = MNASESAUpdateHelper::isMovraAppsShared(statusXML);

    // Without a device the address stays as constructed, and that value is still entered in the
    // share manager's table.
    if (device)
        device->getNotifyAddress(mAddress);
    MNASShareManager::setMNASAddress(mSerialNumber, mAddress.mAddress);
    // The trace shows the name passed in, not a NasName read above.
    UTrace::TraceSimple(L"MNASConfiguration::MNASConfiguration - Name = %ls, IP = %ls", name.c_str(),
                        TransportManagerCommon::ConvertIPAddressToStr(mAddress.mAddress).c_str());
}

bool MNASConfiguration::getMNASSharesConfig(ESANASDevice* device, std::string& xml)
{
    std::string fetched;
    // A null device counts as a failed fetch and is not dereferenced; the admin and network
    // fetches do the same.
    const TWXError result = device ? device->getSharesConfig(fetched) : TWXError(kTWXFailed);
    return Fetched(result, fetched, xml);
}

bool MNASConfiguration::getMNASAdminConfig(ESANASDevice* device, std::string& xml)
{
    std::string fetched;
    const TWXError result = device ? device->getAdminConfig(fetched) : TWXError(kTWXFailed);
    // On failure the output is emptied. Through the constructor or updateAdminConfig, that output
    // is mAdminConfig itself.
    if (!Fetched(result, fetched, xml)) {
        UTrace::TraceError("MNASConfiguration::getMNASAdminConfig - Failed to get the admin config. Result = %d",
                           static_cast<int>(result.GetCode()));
        return false;
    }
    // The administrator's password stands in this document.
    UTrace::TraceSimple(L"MNASConfiguration::getMNASAdminConfig - For %ls:\n%ls\n", mName.c_str(),
                        toWideString(MaskPasswordsInXMLText(xml)).c_str());
    return true;
}

bool MNASConfiguration::getMNASNetworkConfig(ESANASDevice* device, std::string& xml)
{
    std::string fetched;
    const TWXError result = device ? device->getNetworkConfig(fetched) : TWXError(kTWXFailed);
    return Fetched(result, fetched, xml);
}

bool MNASConfiguration::updateAdminConfig(ESANASDevice* device) { return getMNASAdminConfig(device, mAdminConfig); }

int32_t MNASConfiguration::getVersion() const
{
    // A missing tag and a tag holding "0" both give 0. Parsing is lenient: " 12abc" gives 12.
    const std::string value = getESAUpdateValue(mSharesConfig, "ConfigVersionBasis");
    if (value.empty()) {
        UTrace::TraceError(L"MNASConfiguraton::getVersion - Error.  Can't find ConfigVersionBasis tag for MNAS = %ls",
                           mSerialNumber.c_str());
        return 0;
    }
    return NASDecimalToInt32(value);
}

// Each side searches its own shares text again. Two records that both lack the tag compare as
// equal at 0, and each logs an error line.
bool MNASConfiguration::isUpdate(const MNASConfiguration& other) const { return getVersion() != other.getVersion(); }

std::wstring MNASConfiguration::getAdminName() const
{
    const std::string value = getESAUpdateValue(mAdminConfig, "UserName");
    if (value.empty()) {
        UTrace::TraceError("MNASConfiguration::getAdminName - Failed to get Admin name");
        return std::wstring();
    }
    const std::wstring name = toWideString(value);
    UTrace::TraceSimple(L"MNASConfiguration::getAdminName - Admin name = %ls", name.c_str());
    return name;
}

bool MNASConfiguration::isAdmin(const std::wstring& user) const
{
    // A unit whose administrator cannot be read has none: an empty login
    // name must not pass for it.
    const std::wstring admin = getAdminName();
    return !admin.empty() && user == admin;
}

bool MNASConfiguration::getShares(MNASVolumeSet& shares) const
{
    UXMLDocument doc;
    if (!doc.LoadXML(mSharesConfig))
        return true;
    const UXMLNode list = static_cast<const UXMLNode&>(doc.mRoot)["Shares"];
    UXMLNode share;
    for (bool more = list.GetFirstChild(share); more; more = list.GetNextChild(share)) {
        const UXMLNode& entry = share;
        // The state and Time Machine values go through the clamping decimal reader, so a
        // non-numeric text reads as 0 and leaves Time Machine off.
        MNASVolume volume(entry["ShareName"].GetNodeTextW(), NASDecimalToUInt32(entry["ShareState"].GetNodeText()));
        volume.setTimeMachineEnabled(NASDecimalToUInt32(entry["TimeMachineEnabled"].GetNodeText()) != 0);
        // Volumes built here are never admin-only.
        volume.setAdminOnly(false);
        // Only elements are entries: a comment or stray text between them
        // names no user.
        const UXMLNode users = entry["ShareUsers"];
        UXMLNode user;
        for (bool moreUsers = users.GetFirstChild(user); moreUsers; moreUsers = users.GetNextChild(user)) {
            const UXMLNode& access = user;
            // Any non-zero access value grants access: "2" and "-1" grant, while "0" and "x" do
            // not.
            const bool granted = NASDecimalToInt32(access["ShareUserAccess"].GetNodeText()) != 0;
            volume.appendUser(access["ShareUsername"].GetNodeTextW(),
                              granted ? MNASVolume::kAccess : MNASVolume::kNoAccess);
        }
        shares.insert(volume);
    }
    return true;
}

bool MNASConfiguration::getUsernames(std::set<std::wstring>& users) const
{
    UXMLDocument doc;
    if (!doc.LoadXML(mSharesConfig))
        return false;
    const UXMLNode list = static_cast<const UXMLNode&>(doc.mRoot)["UserList"];
    UXMLNode entry;
    for (bool more = list.GetFirstChild(entry); more; more = list.GetNextChild(entry)) {
        // Each list entry contributes the Username of its User child. Names repeated in the list
        // collapse into one in the set.
        const UXMLNode user = static_cast<const UXMLNode&>(entry)["User"];
        users.insert(user["Username"].GetNodeTextW());
    }
    return true;
}

bool MNASConfiguration::isMovraNX() const
{
    // The product id is derived from the serial number, and only the two model checks shown count.
    const int productID = ProductIDFromSerialNumber(mSerialNumber);
    return ProductModels::isCorrin(productID) || ProductModels::isLoma(productID);
}
