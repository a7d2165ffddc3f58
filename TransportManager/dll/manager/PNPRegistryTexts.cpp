// The texts that the registry reads from, or forms for, one service of the
// vendor driver: which LUN object stands for which service from one
// enumeration to the next, and how the LUN reaches its unit.
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "TransportManager/dll/manager/PNPManager.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace {

using platform::RegistryEntry;
using platform::RegistrySearch;
using platform::RegistryValue;
using platform::VendorServiceRegistry;

constexpr const char* kClassName = VendorServiceRegistry::kDriverClassName;
// Parts of the paths of Thunderbolt-attached units and of units reached
// through an iSCSI initiator, FireWire and USB 3.
constexpr const char* kThunderboltController = "com_movra_SCSI_ThunderBoltController";
constexpr const char* kInitiatorAdapter = "com_TarnwellLabs_iSCSIInitiatorAdapter";
constexpr const char* kInitiatorConnection = "ATTOiSCSIConnection/";
constexpr const char* kFireWire = "FireWire";
constexpr const char* kSuperSpeedUSB = "/SuperSpeed USB";
// The head of the synthetic path of a unit that is not a known Thunderbolt
// model.
constexpr const char* kSyntheticHead = "com_Movra";
// The serial some units report over USB in place of their own.
constexpr const char* kMovSerial = "Mov";
// A USB unit whose serial has this product id is reached over eSATA.
constexpr int kEsataUSBProductID = 10;
// The part of a FireWire path that names the unit.
constexpr size_t kFireWireGuidLength = 14;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A text property; false when absent or a number.
bool TextProperty(VendorServiceRegistry& registry, RegistryEntry entry, const char* name, RegistrySearch scope,
                  std::string& text)
{
    RegistryValue value;
    if (!registry.SearchProperty(entry, name, scope, value) || value.isNumber)
        return false;
    text = value.text;
    return true;
}

// A property that converts to a 32-bit number.
bool NumberProperty(VendorServiceRegistry& registry, RegistryEntry entry, const char* name, RegistrySearch scope,
                    int32_t& number)
{
    RegistryValue value;
    return registry.SearchProperty(entry, name, scope, value) && value.ToInt32(number);
}

// The number of the service or a parent, in lower-case hexadecimal or in
// decimal; the absent text when there is none.
std::string Formatted(VendorServiceRegistry& registry, RegistryEntry service, const char* name, bool hex,
                      const char* absent)
{
    int32_t number = 0;
    if (!NumberProperty(registry, service, name, RegistrySearch::kEntryAndParents, number))
        return absent;
    char text[16];
    if (hex)
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(number));
    else
        std::snprintf(text, sizeof text, "%d", number);
    return text;
}

std::string UnitHex(VendorServiceRegistry& registry, RegistryEntry service)
{
    return Formatted(registry, service, "IOUnit", true, "0");
}

}  // namespace

uint16_t PNPManager::GetIORegistryEntryPath(VendorServiceRegistry& registry, RegistryEntry service, std::string& path)
{
    int status = registry.GetPath(service, path);
    if (status == 0 && path.size() >= kRegistryPathBytes) {
        path.resize(kRegistryPathBytes - 1);
        status = ENAMETOOLONG;
    }
    if (status == 0 && !Contains(path, kThunderboltController))
        return 0;

    // A Thunderbolt unit's path changes with the port it is on; it is known
    // by its product and its entry id instead (so is a unit whose path
    // cannot be read).
    std::string product;
    TextProperty(registry, service, "Product Identification", RegistrySearch::kEntryAndChildren, product);
    uint64_t entryID = 0;
    if (registry.GetEntryID(service, entryID) != 0) {
        UTrace::TraceSimple("PNPManager::GetIORegistryEntryPath - Error getting Registry Entry ID");
        return static_cast<uint16_t>(status);
    }
    std::string synthetic = std::string(kSyntheticHead) + product;
    for (const ThunderboltModel& model : kThunderboltModels) {
        if (Contains(product, model.productText)) {
            synthetic = std::string(kThunderboltController) + model.tag;
            break;
        }
    }
    char id[24];
    std::snprintf(id, sizeof id, "0X%" PRIX64, entryID);
    path = synthetic + id;
    if (path.size() >= kRegistryPathBytes)
        path.resize(kRegistryPathBytes - 1);
    return 0;
}

bool PNPManager::getDevicePath(VendorServiceRegistry& registry, RegistryEntry service, std::wstring& devicePath)
{
    StTraceFunction trace("PNPManager::getDevicePath");
    std::string path;
    const uint16_t status = GetIORegistryEntryPath(registry, service, path);
    if (status != 0) {
        UTrace::TraceSimple("PNPManager::getDevicePath - Error from IORegistryEntryGetPath %d", status);
        return false;
    }
    UTrace::TraceSimple(L"PNPManager::getDevicePath - pathName = %ls", toWideString(path).c_str());

    const size_t classAt = path.find(kClassName);
    const size_t classEnd = classAt == std::string::npos ? std::string::npos : classAt + std::string(kClassName).size();
    if (classEnd != std::string::npos && classEnd < path.size())
        path.resize(classEnd);

    std::string result;
    size_t at;
    if ((at = path.find(kFireWire)) != std::string::npos) {
        result = path.substr(at) + "#" + UnitHex(registry, service);
    } else if ((at = path.find(kInitiatorAdapter)) != std::string::npos) {
        result = path.substr(at);
    } else if ((at = path.find(kInitiatorConnection)) != std::string::npos) {
        result = std::string(kInitiatorConnection) + UnitHex(registry, service) + "/" +
                 path.substr(at + std::string(kInitiatorConnection).size());
    } else if ((at = path.find(kSuperSpeedUSB)) != std::string::npos) {
        result = path.substr(at);
    } else if (!Contains(path, kThunderboltController)) {
        // After the third "/": past the plane and the platform's own entries.
        size_t cut = std::string::npos;
        size_t from = 0;
        for (int found = 0; found < 3; ++found) {
            const size_t slash = path.find('/', from);
            if (slash == std::string::npos)
                break;
            cut = slash;
            from = slash + 1;
        }
        result = cut == std::string::npos ? path : path.substr(cut + 1);
    } else {
        result = path;
    }
    devicePath = toWideString(result);
    UTrace::TraceSimple(L"PNPManager::getDevicePath the final path is %ls", devicePath.c_str());
    return true;
}

bool GetBSDName(VendorServiceRegistry& registry, RegistryEntry service, std::wstring& name)
{
    std::string text;
    if (!TextProperty(registry, service, "BSD Name", RegistrySearch::kEntryAndChildren, text)) {
        UTrace::TraceSimple("GetBSDName() - Failed to get the name, trying the parent");
        RegistryEntry parent = platform::kNoRegistryEntry;
        if (registry.GetParent(service, parent) != 0) {
            UTrace::TraceSimple("GetBSDName() - Failed to get parent entry");
            return false;
        }
        TextProperty(registry, parent, "BSD Name", RegistrySearch::kEntryAndChildren, text);
    }
    name = toWideString(text);
    UTrace::TraceSimple(L"GetBSDName() - BSD name is %ls", name.c_str());
    return !name.empty();
}

uint16_t PNPManager::getLUNFromIORegistry(VendorServiceRegistry& registry, RegistryEntry service)
{
    RegistryEntry entry = service;
    for (unsigned long level = 0; level < 3; ++level) {
        RegistryEntry parent = platform::kNoRegistryEntry;
        if (registry.GetParent(entry, parent) != 0) {
            UTrace::TraceSimple("PNPManager::getLUNFromIORegistry() - Failed to get the parent node (level = %lu)",
                                level);
            continue;
        }
        entry = parent;
        RegistryValue value;
        if (!registry.SearchProperty(entry, "IOUnitLUN", RegistrySearch::kEntry, value) &&
            !registry.SearchProperty(entry, "IOUnitLUN", RegistrySearch::kEntryAndChildren, value))
            continue;
        int32_t number = 0;
        if (value.ToInt32(number))
            return static_cast<uint16_t>(number);
        UTrace::TraceSimple("PNPManager::getLUNFromIORegistry() - Failed to convert IOUnitLUN value (level = %lu",
                            level);
    }
    return kNoLUNNumber;
}

std::wstring PNPManager::getDeviceSerialNumber(VendorServiceRegistry& registry, RegistryEntry service)
{
    std::string serial;
    TextProperty(registry, service, "INQUIRY Unit Serial Number", RegistrySearch::kEntryAndParents, serial);
    // The short serial's leading "0" and the long serial's second character
    // "0" are written with letters in the unit's own serial number.
    if (serial.size() == 12 && serial[0] == '0')
        serial[0] = 'T';
    else if (serial.size() == 15 && serial[1] == '0')
        serial[1] = 'R';
    return toWideString(serial);
}

std::wstring PNPManager::getDeviceiInterface(VendorServiceRegistry& registry, RegistryEntry service)
{
    return toWideString(Formatted(registry, service, "SCSI Logical Unit Number", false, ""));
}

std::wstring PNPManager::buildESAID(VendorServiceRegistry& registry, RegistryEntry service)
{
    std::string path;
    const uint16_t status = GetIORegistryEntryPath(registry, service, path);
    if (status != 0) {
        UTrace::TraceSimple("PNPManager::buildESAID - Error from IORegistryEntryGetPath %d", status);
        return std::wstring();
    }

    std::string serial;
    if (TextProperty(registry, service, "USB Serial Number", RegistrySearch::kEntryAndParents, serial)) {
        // The part after "&" is the unit's location: the text between the
        // path's last "@" and the "/" after it.
        std::string location;
        const size_t at = path.rfind('@');
        const size_t slash = at == std::string::npos ? std::string::npos : path.find('/', at);
        if (at != std::string::npos && at > 0 && slash != std::string::npos)
            location = path.substr(at + 1, slash - at - 1);
        if (serial == kMovSerial) {
            serial = kMovUSBDefaultSerial;
            location = toNarrowString(getDeviceiInterface(registry, service));
        }
        std::string id = path + "#" + serial + "&" + location + "#";
        const size_t classAt = id.find(kClassName);
        if (classAt != std::string::npos)
            id.erase(0, classAt);
        if (ProductIDFromSerialNumber(serial) == kEsataUSBProductID)
            id = "esata-" + id;
        return toWideString(id);
    }

    if (Contains(path, kInitiatorAdapter) || Contains(path, kInitiatorConnection)) {
        return toWideString(std::string(kClassName) + "#&" +
                            Formatted(registry, service, "SCSI Logical Unit Number", true, "0") + "#");
    }

    const std::string unit = UnitHex(registry, service);
    const size_t fireWire = path.find(kFireWire);
    if (fireWire != std::string::npos) {
        const std::string part = path.substr(fireWire);
        const size_t at = part.find('@');
        const size_t start = at == std::string::npos ? 1 : at + 1;
        const std::string guid = start < part.size() ? part.substr(start, kFireWireGuidLength) : std::string();
        return toWideString(std::string(kClassName) + "#" + guid + "&" + unit + "#");
    }

    std::string product;
    TextProperty(registry, service, "Product Identification", RegistrySearch::kEntryAndChildren, product);
    if (Contains(product, kEsataProductMarker))
        return toWideString("esata-" + std::string(kClassName) + "#&" + unit + "#");
    return std::wstring();
}
