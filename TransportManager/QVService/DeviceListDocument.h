#pragma once
// The device list that dashboard clients get, both as the answer to
// eCmdGetDevices and as the list pushed to subscribed clients: the root
// "ESATMDevices" and, when there is at least one device, first an "mESAID"
// holding "000000000000" and then one "mESAID" per device id (UTF-8), in the
// order given. With no devices the root stays empty. The same document in
// both places, so it is built in one place.
#include <string>
#include <vector>

inline constexpr const char* kDeviceListRootName = "ESATMDevices";
inline constexpr const char* kDeviceListIDName = "mESAID";
// The first entry of a list that is not empty.
inline constexpr const char* kDeviceListLeadingID = "000000000000";

// Writes the document's XML text; false (the text left empty) when the
// document cannot be made or written.
bool MakeDeviceListXML(const std::vector<std::wstring>& esaIDs, std::string& xml);
