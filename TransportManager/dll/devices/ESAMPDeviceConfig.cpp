// The array device's configuration documents (the general settings, the
// array's network interfaces and its administrator account) and its
// firmware installation. The hardware-information documents are the base's.
#include <cstring>
#include <string>

#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TMShared/tmprefs.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/VendorConstants.h"

namespace {

using ESAStatusDocument::Child;
using ESAStatusDocument::ReadUINT64;

// Adds a child element named name holding value as a 64-bit number.
void AddNumber(UXMLNode& parent, const char* name, uint64_t value)
{
    UXMLNode child;
    parent.InsertChild(name, child);
    child.SetNodeValue64(value);
}

// The element's number when the element is there, else the current value:
// a field the request does not name keeps its value. (The record is packed:
// its fields are passed by value.)
template <class Field>
Field Given(const UXMLNode& parent, const char* name, Field current)
{
    // For example, a General element with SpindownDelay 30 and no FeatureStates changes the delay
    // to 30 and keeps the states as they were. The number is narrowed to Field's width.
    return Child(parent, name).IsValid() ? static_cast<Field>(ReadUINT64(parent, name)) : current;
}

}  // namespace

// ---------------------------------------------------------------- interfaces

TWXError ESAMPDevice::setK3300NetworkConfig(uint32_t count, const TM::K3300NetworkInterfaceInfo* interfaces)
{
    // Without a session the answer is kTWXInvalidPointer, and the count is not looked at.
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::setK3300NetworkConfig() - No session found");
        return TWXError(kTWXInvalidPointer);
    }
    // More interfaces than the page holds are refused before the page is built.
    if (count > ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces)
        return TWXError(kTWXInvalidArgument);
    ESAProtocol::ESAModePageK3300NetworkInterfaces page;
    page.setInterfaces(interfaces, count);
    return session->setK3300NetworkInfo(page);
}

// ---------------------------------------------------------------- configuration

TWXError ESAMPDevice::GetConfig(TMCmd& cmd, std::string& reply)
{
    StTraceFunction trace("ESAMPDevice::GetConfig");
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, "Config")) {
        UTrace::TraceError("ESAMPDevice::GetConfig - Failed to create an empty doc");
        return TWXError(kTWXBadXML);
    }
    // One section per request: General takes priority when both are named, and naming neither
    // fails with no answer.
    if (CommandParams::HasParam(cmd, "General")) {
        TM::ProConfigInfo config;
        const TWXError result = getProConfig(&config);
        if (!result.IsSuccess())
            return result;
        UXMLNode general;
        doc.mRoot.InsertChild("General", general);
        AddNumber(general, "FeatureStates", config.mFeatureOnOffStates);
        AddNumber(general, "SpindownDelay", config.mSpinDownDelay);
        TMCmd empty;
        std::string level;
        // GetDimming ignores its command, so an empty one is enough. The Dim element appears only
        // when the level is read; a failed read leaves it out instead of failing the document.
        if (GetDimming(empty, level).IsSuccess()) {
            UXMLNode dim;
            general.InsertChild("Dim", dim);
            dim.SetNodeValue(level);
        }
    } else if (CommandParams::HasParam(cmd, "Network")) {
        uint32_t count = 0;
        // The array has room for the most interfaces the page holds; count tells how many were
        // filled.
        TM::K3300NetworkInterfaceInfo interfaces[ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces];
        const TWXError result = getK3300NetworkConfig(count, interfaces);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESAMPDevice::GetConfig - Failed to get network config for K3300");
            return result;
        }
        UXMLNode network;
        doc.mRoot.InsertChild("Network", network);
        // NumInterface followed by Interface0 to InterfaceN-1 is the same shape SetConfig reads in
        // its root-level Network form.
        AddNumber(network, "NumInterface", count);
        for (uint32_t i = 0; i < count; ++i) {
            const TM::K3300NetworkInterfaceInfo& record = interfaces[i];
            UXMLNode entry;
            network.InsertChild(("Interface" + std::to_string(i)).c_str(), entry);
            AddNumber(entry, "IP", record.mIPAddress);
            AddNumber(entry, "Subnet", record.mSubnetMask);
            AddNumber(entry, "Gateway", record.mGateway);
            AddNumber(entry, "MTUSize", record.mMTUSize);
            AddNumber(entry, "DNS1", record.mDNS1);
            AddNumber(entry, "DNS2", record.mDNS2);
            AddNumber(entry, "FeatureStates", record.mFeatureStates);
            AddNumber(entry, "FeatureSupported", record.mFeatureSupported);
            UXMLNode mac;
            entry.InsertChild("MACAddress", mac);
            // strnlen keeps the read inside the field, so a MAC that fills it with no terminator
            // is still copied, at most sizeof bytes.
            mac.SetNodeValue(std::string(record.mMACAddress, strnlen(record.mMACAddress, sizeof record.mMACAddress)));
        }
    } else {
        return TWXError(kTWXFailed);
    }
    std::string text;
    if (!doc.GetXML(text))
        return TWXError(kTWXFailed);
    reply = text;
    return TWXError(kTWXSuccess);
}

TWXError ESAMPDevice::SetConfig(TMCmd& cmd, std::string&)
{
    StTraceFunction trace("ESAMPDevice::SetConfig");
    UXMLDocument doc;
    // The request's parameter text is parsed as a document of its own; text that does not parse is
    // kTWXBadXML.
    if (!doc.LoadXML(CommandParams::Params(cmd).GetNodeText())) {
        UTrace::TraceError("ESAMPDevice::SetConfig - Failed to parse the params XML");
        return TWXError(kTWXBadXML);
    }
    const UXMLNode config = Child(doc.mRoot, "Config");
    const UXMLNode general = Child(config, "General");
    const UXMLNode network = Child(config, "Network");
    const UXMLNode admin = Child(config, "Admin");
    // The root-level interface list is used only when Config has no Network, so the two network
    // forms are never both applied.
    const UXMLNode interfacesForm = network.IsValid() ? UXMLNode() : Child(doc.mRoot, "Network");

    // The interface records are built first: a count the page cannot hold
    // is refused before anything is written.
    uint32_t count = 0;
    TM::K3300NetworkInterfaceInfo interfaces[ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces];
    if (interfacesForm.IsValid()) {
        // The count is checked before any record is filled, so nothing is written for a count the
        // page cannot hold.
        const uint64_t asked = ReadUINT64(interfacesForm, "NumInterface");
        if (asked > ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces) {
            UTrace::TraceError("ESAMPDevice::SetConfig - %llu interfaces asked for; the array has at most %u",
                               static_cast<unsigned long long>(asked),
                               ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces);
            return TWXError(kTWXInvalidArgument);
        }
        count = static_cast<uint32_t>(asked);
        for (uint32_t i = 0; i < count; ++i) {
            const UXMLNode entry = Child(interfacesForm, ("Interface" + std::to_string(i)).c_str());
            TM::K3300NetworkInterfaceInfo& record = interfaces[i];
            record.mFeatureSupported = static_cast<uint32_t>(ReadUINT64(entry, "FeatureSupported"));
            record.mFeatureStates = static_cast<uint32_t>(ReadUINT64(entry, "FeatureStates"));
            record.mIPAddress = static_cast<uint32_t>(ReadUINT64(entry, "IP"));
            record.mSubnetMask = static_cast<uint32_t>(ReadUINT64(entry, "Subnet"));
            record.mGateway = static_cast<uint32_t>(ReadUINT64(entry, "Gateway"));
            record.mDNS1 = static_cast<uint32_t>(ReadUINT64(entry, "DNS1"));
            record.mDNS2 = static_cast<uint32_t>(ReadUINT64(entry, "DNS2"));
            record.mMTUSize = static_cast<uint32_t>(ReadUINT64(entry, "MTUSize"));
        }
    }

    TWXError result(kTWXSuccess);
    // The existing record is read only when a section changes it, so fields the request does not
    // name keep their values.
    const bool recordAsked = general.IsValid() || network.IsValid();
    TM::ProConfigInfo record;
    if (recordAsked) {
        result = getProConfig(&record);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESAMPDevice::SetConfig - Failed to get existing config data. Not setting new values");
            return result;
        }
    }
    if (general.IsValid()) {
        record.mFeatureOnOffStates = Given(general, "FeatureStates", record.mFeatureOnOffStates);
        record.mSpinDownDelay = Given(general, "SpindownDelay", record.mSpinDownDelay);
        // The level goes as eCmdSetDimming takes it, so that eCmdGetConfig
        // reads back what was set; the record's write decides the result.
        if (Child(general, "Dim").IsValid()) {
            TMCmd dimming(TMCmd::eCmdSetDimming);
            // Only the low 16 bits are sent, so 0x10005 becomes 5. SetDimming's result does not
            // change the answer.
            dimming["Params"]["Value"].SetNodeValue64(ReadUINT64(general, "Dim") & 0xFFFF);
            SetDimming(dimming);
        }
    }
    if (network.IsValid()) {
        // When both sections give FeatureStates, Network's value wins because it is applied after
        // General's.
        record.mFeatureOnOffStates = Given(network, "FeatureStates", record.mFeatureOnOffStates);
        const UXMLNode first = Child(network, "Interface0");
        // Only Interface0 and Interface1 reach the record; an absent interface element gives an
        // invalid node, so Given keeps the current values.
        record.mKAISCSI_IPAddress = Given(first, "IP", record.mKAISCSI_IPAddress);
        record.mKAISCSI_SubnetMask = Given(first, "Subnet", record.mKAISCSI_SubnetMask);
        record.mKAISCSI_Gateway = Given(first, "Gateway", record.mKAISCSI_Gateway);
        record.mKAISCSIMTU = Given(first, "MTUSize", record.mKAISCSIMTU);
        const UXMLNode second = Child(network, "Interface1");
        record.mKAISCSI_IPAddress2 = Given(second, "IP", record.mKAISCSI_IPAddress2);
        record.mKAISCSI_SubnetMask2 = Given(second, "Subnet", record.mKAISCSI_SubnetMask2);
        record.mKAISCSI_Gateway2 = Given(second, "Gateway", record.mKAISCSI_Gateway2);
        record.mKAISCSIMTU2 = Given(second, "MTUSize", record.mKAISCSIMTU2);
    } else if (interfacesForm.IsValid()) {
        // The list form is written through the interfaces mode page, not through the record.
        result = setK3300NetworkConfig(count, interfaces);
    }
    // The merged record is written once, after both sections have been applied.
    if (recordAsked)
        result = setProConfig(&record);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESAMPDevice::SetConfig - Failed to set the Pro config values");
        return result;
    }

    // The account is written last, and only after the configuration writes have succeeded; a
    // failure here becomes the answer.
    if (admin.IsValid()) {
        TMCmd account(TMCmd::eCmdSetAdmin);
        account["Params"]["Username"].SetNodeValue(Child(admin, "Username").GetNodeText());
        account["Params"]["Password"].SetNodeValue(Child(admin, "Password").GetNodeText());
        result = SetAdmin(account);
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPDevice::SetConfig - Failed to set the admin");
    }
    return result;
}

// ---------------------------------------------------------------- firmware

std::wstring ESAMPDevice::FirmwareMemberName(unsigned productID)
{
    // The member name is looked up by product id; an id with no entry gives an empty name.
    const char* member = FirmwareMemberOf(kArrayFirmwareMembers, static_cast<int>(productID));
    return member ? toWideString(member) : std::wstring();
}

bool ESAMPDevice::InstallFirmware(const std::wstring& path, std::wstring& installedPath)
{
    StTraceFunction trace("ESAMPDevice::InstallFirmware");
    // The archive member named for this product is the one that InstallFirmwareFrom is given to
    // install.
    return InstallFirmwareFrom(path, FirmwareMemberName(getProductID()), "ESAMPDevice", installedPath);
}

// Not offered for arrays: it always answers kTWXFailed and leaves the text untouched.
TWXError ESAMPDevice::GetKernelInterfaceInfo(std::string&) { return TWXError(kTWXFailed); }
