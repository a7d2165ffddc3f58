/*
 * Builds the device-list XML with UXMLDocument. Any failed step returns false, and a failed write
 * also leaves the text empty.
 */
#include "TransportManager/QVService/DeviceListDocument.h"

#include "shared/UXMLDocument.h"

bool MakeDeviceListXML(const std::vector<std::wstring>& esaIDs, std::string& xml)
{
    xml.clear();
    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, kDeviceListRootName))
        return false;
    if (!esaIDs.empty()) {
        UXMLNode entry;
        if (!document.mRoot.InsertChild(kDeviceListIDName, entry) || !entry.SetNodeValue(kDeviceListLeadingID))
            return false;
        for (const std::wstring& id : esaIDs) {
            if (!document.mRoot.InsertChild(kDeviceListIDName, entry))
                return false;
            // The same UXMLNode is rebound by each InsertChild, so the id goes to the child just
            // inserted.
            entry = id;
        }
    }
    if (!document.GetXML(xml)) {
        xml.clear();
        return false;
    }
    return true;
}
