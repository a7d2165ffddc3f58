/*
 * Builds the registry tree from sysfs. Build lists the SCSI device class and keeps each H:C:T:L
 * device whose link resolves inside the root's sysfs and whose vendor attribute matches. For each
 * such device, AddDevice adds a chain of entries: a top entry, the host, the bus, the target, the
 * logical unit, the matched service, its media and its partitions. BusOf walks the device's sysfs
 * ancestors to find the bus entries, and Handle packs H:C:T:L with a role so that each entry's
 * handle is the same at every rebuild. GetMatchingServices builds a fresh tree under the rebuild
 * mutex and swaps it in only when the build succeeded.
 */
#include "platform/SysfsServiceRegistry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/FileIO.h"
#include "platform/Paths.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// No attribute that is read here is longer.
constexpr size_t kAttributeLimit = 4096;
// The unit serial number page of INQUIRY: code and header size.
constexpr uint8_t kUnitSerialPage = 0x80;
// Byte 1 of the page holds its code and bytes 2 and 3 its big-endian length, so the serial starts
// after these four bytes.
constexpr size_t kVpdHeaderSize = 4;

// The parts of a device's handles.
enum Role : uint16_t {
    // Roles fill the low 16 bits of a handle and run from 1 to 8 in chain order, so
    // kRolePartitions is 9 and the nth partition added gets role 8 plus n.
    kRoleTop = 1,
    kRoleHost,
    kRoleBus,
    kRoleBusSecond,
    kRoleTarget,
    kRoleLogicalUnit,
    kRoleService,
    kRoleMedia,
    kRolePartitions,  // and up: one per partition
};

// Reads at most kAttributeLimit bytes and refuses a final symlink; a file that cannot be opened
// and an empty one both give an empty string, and a read error keeps the bytes read before it.
std::string ReadAttribute(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::string();
    std::string bytes(kAttributeLimit, '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ReadSome(fd, &bytes[filled], bytes.size() - filled);
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

std::string Trim(const std::string& text)
{
    // NUL counts as blank along with whitespace, so text padded with zero bytes trims to its
    // visible part.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool Exists(const std::string& path)
{
    // A dangling link still counts as present because symlink_status does not follow it; a path
    // that cannot be examined counts as absent.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The names in the folder, sorted; empty when it cannot be read.
std::vector<std::string> List(const std::string& folder, std::error_code& error)
{
    std::vector<std::string> names;
    // An error when opening or while stepping ends the loop, so the names read before it are still
    // returned, with error set.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    // Sorting makes FirstIn's choice and the order of the partitions, and with it their handles,
    // the same at every rebuild.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> List(const std::string& folder)
{
    std::error_code error;
    return List(folder, error);
}

// The first name in the folder; empty when there is none.
std::string FirstIn(const std::string& folder)
{
    const std::vector<std::string> names = List(folder);
    return names.empty() ? std::string() : names.front();
}

bool ParseHCTL(const std::string& name, unsigned (&hctl)[4])
{
    // The trailing %c catches anything after the fourth number: "2:0:1:3" gives 4 and passes,
    // while "2:0:1:3x" gives 5 and "2:0:1" gives 3, and both are rejected.
    char rest = 0;
    return std::sscanf(name.c_str(), "%u:%u:%u:%u%c", &hctl[0], &hctl[1], &hctl[2], &hctl[3], &rest) == 4;
}

// The serial of the unit serial number page: the bytes its length gives,
// within what was read, without the blanks around them.
std::string SerialOfPage(const std::string& page)
{
    if (page.size() < kVpdHeaderSize || static_cast<uint8_t>(page[1]) != kUnitSerialPage)
        return std::string();
    // Example: bytes 2 and 3 of 0x00 and 0x10 give a length of 16, but with only 10 bytes after
    // the header the min keeps those 10; the subtraction cannot wrap because the size was checked
    // above.
    const size_t length = (static_cast<uint8_t>(page[2]) << 8) | static_cast<uint8_t>(page[3]);
    return Trim(page.substr(kVpdHeaderSize, std::min(length, page.size() - kVpdHeaderSize)));
}

// A sixteen-digit lower-case GUID from "0x..." text; empty when it is none.
std::string GuidText(const std::string& text)
{
    // Example: " 0x00A1B2\n" trims and lowers to "0x00a1b2", loses its prefix to become "00a1b2",
    // and is padded with ten zeros to "000000000000a1b2"; "0x" alone, or a non-hex character,
    // gives empty.
    std::string digits = Lower(Trim(text));
    if (digits.rfind("0x", 0) == 0)
        digits.erase(0, 2);
    if (digits.empty() || digits.size() > 16 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::string();
    return std::string(16 - digits.size(), '0') + digits;
}

bool IsATAPort(const std::string& name)
{
    // Only "ata" followed by one or more digits and nothing else passes: "ata3" passes, while
    // "ata" and "ata1.00" do not.
    return name.size() > 3 && name.compare(0, 3, "ata") == 0 &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// How a SCSI device reaches the host, as its sysfs path shows.
struct Bus {
    // Each field holds what the nearest ancestor of its kind gave; AddDevice, not this struct,
    // decides which kind wins when several are found.
    std::string iscsiSession;
    std::string usbPort;
    std::string usbSerial;
    bool usb = false;
    std::string fireWireGuid;
    bool thunderbolt = false;
    std::string ataPort;
};

Bus BusOf(const std::string& deviceFolder, const std::string& sysRoot, const std::string& hostDriver)
{
    Bus bus;
    // The host's driver name alone can mark the device as Thunderbolt, before any path part is
    // seen.
    bus.thunderbolt = Lower(hostDriver).find("thunderbolt") != std::string::npos;
    // Walks from the device's parent upward while the path is still longer than the sysfs root, so
    // the root itself is never inspected; each kind keeps its first, nearest, match.
    for (fs::path folder = fs::path(deviceFolder).parent_path();
         folder.string().size() > sysRoot.size() && folder.has_parent_path(); folder = folder.parent_path()) {
        const std::string at = folder.string();
        const std::string name = folder.filename().string();
        if (bus.iscsiSession.empty() && name.rfind("session", 0) == 0 && Exists(at + "/iscsi_session"))
            bus.iscsiSession = name;
        // A USB device folder is recognised by having both idVendor and busnum; its serial
        // attribute may be absent, which gives an empty serial.
        if (!bus.usb && Exists(at + "/idVendor") && Exists(at + "/busnum")) {
            bus.usb = true;
            bus.usbPort = name;
            bus.usbSerial = Trim(ReadAttribute(at + "/serial"));
        }
        if (bus.fireWireGuid.empty() && Exists(at + "/guid"))
            bus.fireWireGuid = GuidText(ReadAttribute(at + "/guid"));
        if (Lower(name).find("thunderbolt") != std::string::npos)
            bus.thunderbolt = true;
        if (bus.ataPort.empty() && IsATAPort(name))
            bus.ataPort = name;
    }
    return bus;
}

RegistryEntry Handle(const unsigned (&hctl)[4], unsigned role)
{
    // The fields are masked to 16, 4, 12 and 16 bits and packed above the role, which takes the
    // low 16 bits. Example: 2:0:1:3 as kRoleTarget gives (2<<48)|(0<<44)|(1<<32)|(3<<16)|5.
    return (static_cast<uint64_t>(hctl[0] & 0xFFFF) << 48) | (static_cast<uint64_t>(hctl[1] & 0xF) << 44) |
           (static_cast<uint64_t>(hctl[2] & 0xFFF) << 32) | (static_cast<uint64_t>(hctl[3] & 0xFFFF) << 16) |
           (role & 0xFFFF);
}

// Adds one device's chain of entries.
void AddDevice(RegistryTree& tree, const unsigned (&hctl)[4], const std::string& deviceFolder,
               const std::string& sysRoot)
{
    // The disk's name is the first entry of the device's block folder, and empty when that folder
    // has none.
    const std::string disk = FirstIn(deviceFolder + "/block");
    // The host's driver name, read through the root prefix, feeds only the Thunderbolt test in
    // BusOf.
    const std::string hostDriver =
        Trim(ReadAttribute(RootedPath(std::string(SysfsServiceRegistry::kScsiHostFolder) + "/host" +
                                      std::to_string(hctl[0]) + "/proc_name")));
    const Bus bus = BusOf(deviceFolder, sysRoot, hostDriver);

    RegistryEntry at = tree.AddEntry(kNoRegistryEntry, "Linux", Handle(hctl, kRoleTop));
    at = tree.AddEntry(at, "scsi_host@" + std::to_string(hctl[0]), Handle(hctl, kRoleHost));
    // The order of this chain sets the priority when a path shows several kinds: iSCSI, then USB,
    // then FireWire, then Thunderbolt, then ATA, and otherwise a plain entry named by the channel.
    if (!bus.iscsiSession.empty()) {
        at = tree.AddEntry(at, "com_TarnwellLabs_iSCSIInitiatorAdapter", Handle(hctl, kRoleBus));
        at = tree.AddEntry(at, "iSCSISession@" + bus.iscsiSession, Handle(hctl, kRoleBusSecond));
    } else if (bus.usb) {
        at = tree.AddEntry(at, "SuperSpeed USB@" + bus.usbPort, Handle(hctl, kRoleBus));
        // The USB serial is set on the bus entry itself, before at moves down to the mass-storage
        // entry.
        if (!bus.usbSerial.empty())
            tree.SetProperty(at, "USB Serial Number", RegistryValue::Text(bus.usbSerial));
        at = tree.AddEntry(at, "IOUSBMassStorageClass", Handle(hctl, kRoleBusSecond));
    } else if (!bus.fireWireGuid.empty()) {
        at = tree.AddEntry(at, "IOFireWireDevice@" + bus.fireWireGuid, Handle(hctl, kRoleBus));
        at = tree.AddEntry(at, "IOFireWireSBP2Target", Handle(hctl, kRoleBusSecond));
    } else if (bus.thunderbolt) {
        at = tree.AddEntry(at, "com_movra_SCSI_ThunderBoltController", Handle(hctl, kRoleBus));
    } else if (!bus.ataPort.empty()) {
        at = tree.AddEntry(at, "esata@" + bus.ataPort, Handle(hctl, kRoleBus));
    } else {
        at = tree.AddEntry(at, "scsi@" + std::to_string(hctl[1]), Handle(hctl, kRoleBus));
    }
    at = tree.AddEntry(at, "IOSCSITargetDevice@" + std::to_string(hctl[1]) + "," + std::to_string(hctl[2]),
                       Handle(hctl, kRoleTarget));

    const RegistryEntry unit = tree.AddEntry(at, "IOSCSILogicalUnitNub@" + std::to_string(hctl[3]),
                                             Handle(hctl, kRoleLogicalUnit));
    // The same LUN number is stored under all three property names.
    const RegistryValue lun = RegistryValue::Number(hctl[3]);
    tree.SetProperty(unit, "IOUnit", lun);
    tree.SetProperty(unit, "IOUnitLUN", lun);
    tree.SetProperty(unit, "SCSI Logical Unit Number", lun);
    const std::string serial = SerialOfPage(ReadAttribute(deviceFolder + "/vpd_pg80"));
    if (!serial.empty())
        tree.SetProperty(unit, "INQUIRY Unit Serial Number", RegistryValue::Text(serial));

    const RegistryEntry service =
        tree.AddEntry(unit, VendorServiceRegistry::kDriverClassName, Handle(hctl, kRoleService));
    tree.SetMatched(service);
    tree.SetProperty(service, "Product Identification",
                     RegistryValue::Text(Trim(ReadAttribute(deviceFolder + "/model"))));
    // The generic node's name is captured by value, so the opener still works after this call
    // returns.
    const std::string generic = FirstIn(deviceFolder + "/scsi_generic");
    tree.SetOpener(service, [generic](ServiceConnection& connection) {
        // An empty name, or one holding a slash, is refused, so the opened path always lies
        // directly under /dev.
        if (generic.empty() || generic.find('/') != std::string::npos)
            return ENODEV;
        connection.passThrough = OpenScsiPassThrough("/dev/" + generic);
        // A failed open reports errno, or ENODEV when errno was left at 0.
        return connection.passThrough ? 0 : (errno ? errno : ENODEV);
    });

    // A device without a block disk gets no media or partition entries.
    if (disk.empty())
        return;
    const RegistryEntry media = tree.AddEntry(service, "IOMedia", Handle(hctl, kRoleMedia));
    tree.SetProperty(media, "BSD Name", RegistryValue::Text(disk));
    tree.SetProperty(media, "Whole", RegistryValue::Number(1));
    unsigned role = kRolePartitions;
    const std::string diskFolder = deviceFolder + "/block/" + disk;
    // Children without a numeric partition attribute, such as the disk's other sysfs folders, are
    // skipped. Roles are handed out in sorted name order, so sda1, sda10 and sda2 get 9, 10 and
    // 11.
    for (const std::string& name : List(diskFolder)) {
        const std::string number = Trim(ReadAttribute(diskFolder + "/" + name + "/partition"));
        if (number.empty() ||
            !std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        const RegistryEntry partition = tree.AddEntry(media, "IOMedia@" + number, Handle(hctl, role++));
        tree.SetProperty(partition, "BSD Name", RegistryValue::Text(name));
        // Only the first nine digits are parsed, which keeps stoll in range; the entry name keeps
        // the whole number.
        tree.SetProperty(partition, "Partition ID", RegistryValue::Number(std::stoll(number.substr(0, 9))));
    }
}

}  // namespace

SysfsServiceRegistry::SysfsServiceRegistry(std::string vendor) : mVendor(std::move(vendor)) {}

// A failed build leaves the previous tree in place and answers no services. Only a successful
// build replaces the tree, and the answer is read outside the rebuild lock.
int SysfsServiceRegistry::GetMatchingServices(std::vector<RegistryEntry>& services)
{
    {
        std::lock_guard<std::mutex> lock(mRebuildMutex);
        RegistryTree fresh;
        const int result = Build(mVendor, fresh);
        if (result != 0) {
            services.clear();
            return result;
        }
        ReplaceWith(fresh);
    }
    return RegistryTree::GetMatchingServices(services);
}

int SysfsServiceRegistry::Build(const std::string& vendor, RegistryTree& tree)
{
    std::error_code error;
    // The canonical sysfs root under the prefix bounds where each device link may resolve.
    const std::string sysRoot = fs::weakly_canonical(RootedPath("/sys"), error).string();
    const std::string folder = RootedPath(kScsiDeviceFolder);
    std::vector<std::string> names = List(folder, error);
    if (error) {
        // No SCSI device class: a host without SCSI devices.
        return error == std::errc::no_such_file_or_directory ? 0 : error.value();
    }
    // The vendor is trimmed and lowered once, the same way each device's vendor attribute is read
    // below, so " Maker " and "MAKER" compare equal.
    const std::string wanted = Lower(Trim(vendor));
    // Without a vendor to look for, no device is the maker's.
    if (wanted.empty())
        return 0;
    for (const std::string& name : names) {
        unsigned hctl[4] = {};
        // Names that are not H:C:T:L, such as stray files in the class folder, are skipped.
        if (!ParseHCTL(name, hctl))
            continue;
        std::error_code linkError;
        // The device link is resolved fully. The slash test after the prefix rejects a sibling
        // such as /sysfs2 when the root is /sys, and the size test rejects the root itself.
        const std::string deviceFolder = fs::canonical(folder + "/" + name + "/device", linkError).string();
        // A link that leads out of the root's sysfs is not followed.
        if (linkError || deviceFolder.size() <= sysRoot.size() || deviceFolder.compare(0, sysRoot.size(), sysRoot) != 0 ||
            deviceFolder[sysRoot.size()] != '/')
            continue;
        // A missing vendor attribute reads as empty and never matches, because wanted is non-empty
        // at this point.
        if (Lower(Trim(ReadAttribute(deviceFolder + "/vendor"))) != wanted)
            continue;
        AddDevice(tree, hctl, deviceFolder, sysRoot);
    }
    return 0;
}

}  // namespace platform
