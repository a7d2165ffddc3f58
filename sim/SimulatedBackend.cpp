#include "sim/SimulatedBackend.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/ServiceRegistryBackend.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace sim {

namespace {

using platform::RegistryEntry;
using platform::RegistryValue;

// Every model has at least four bays, and the service takes a slot page with
// fewer for a faulty answer (the poll fails): a unit with fewer is none that
// the service could show.
constexpr unsigned kFewestBays = 4;
constexpr unsigned kMostBays = 12;
constexpr unsigned kMostLuns = 8;
constexpr size_t kMostSerial = 15;
constexpr size_t kMostName = 63;
// A units file is a few lines; anything far larger is not one.
constexpr std::streamoff kMostFileBytes = 1 << 20;

// The firmware's feature bits that tell the host where the bays are: the
// extended feature table is there, and in it the extended slot page.
constexpr uint32_t kFeatureExtendedTable = 0x80000000u;
constexpr uint32_t kExtFeatureExtendedSlots = 0x2u;

// The bays of each model as a host shows a unit that lists its bays on the
// basic slot page only: the host takes their number from the model (the
// product id of the serial), not from the page. The unit keeps this table of
// its own, apart from the service's, so that one misreading cannot hide on
// both sides.
unsigned ModelBays(int productId)
{
    switch (productId) {
    case 4: case 8: case 9: case 11: case 12: case 27: case 28: case 32: case 34:
        return 8;
    case 5: case 7: case 10: case 23: case 26: case 33: case 35:
        return 5;
    case 16:
        return 12;
    default:
        return 4;
    }
}

// A unit whose bays are not its model's lists them on the extended slot page,
// which the host shows as they are; its firmware says so. Any other unit
// keeps its model's pages.
void ChooseSlotPages(const SimUnitEntry& entry, UnitModel& model)
{
    if (entry.bays == ModelBays(entry.productId))
        return;
    model.mFirmware.mFeatures |= kFeatureExtendedTable;
    model.mFirmware.mExtFeatures |= kExtFeatureExtendedSlots;
}

bool Number(const std::string& text, uint64_t most, uint64_t& value)
{
    if (text.empty())
        return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
        }))
        return false;
    value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return value <= most;
}

// One line's fields into the entry; false with the reason.
bool ParseLine(const std::string& line, unsigned place, SimUnitEntry& entry, std::string& reason)
{
    std::vector<std::pair<std::string, std::string>> fields;
    if (!SplitUnitFields(line, fields, reason))
        return false;
    bool hasProduct = false;
    bool hasDrives = false;
    for (const auto& [key, value] : fields) {
        uint64_t number = 0;
        if (key == "serial") {
            if (!IsUnitWord(value, kMostSerial) || value.find_first_of("-_.") != std::string::npos) {
                reason = "the serial must be 1 to 15 letters and digits";
                return false;
            }
            entry.serial = value;
        } else if (key == "product") {
            if (!Number(value, 0xFFF, number)) {
                reason = "the product id must be a number up to 0xFFF";
                return false;
            }
            entry.productId = static_cast<int>(number);
            hasProduct = true;
        } else if (key == "bays") {
            if (!Number(value, kMostBays, number) || number < kFewestBays) {
                reason = "bays must be " + std::to_string(kFewestBays) + " to " + std::to_string(kMostBays);
                return false;
            }
            entry.bays = static_cast<unsigned>(number);
        } else if (key == "drives") {
            if (!Number(value, kMostBays, number)) {
                reason = "drives must be 0 to " + std::to_string(kMostBays);
                return false;
            }
            entry.drives = static_cast<unsigned>(number);
            hasDrives = true;
        } else if (key == "luns") {
            if (!Number(value, kMostLuns, number)) {
                reason = "luns must be 0 to 8";
                return false;
            }
            entry.luns = static_cast<unsigned>(number);
        } else if (key == "used") {
            if (!Number(value, 100, number)) {
                reason = "used must be a percentage, 0 to 100";
                return false;
            }
            entry.usedPercent = static_cast<unsigned>(number);
        } else if (key == "status") {
            if (!Number(value, 0xFFFFFFFFull, number)) {
                reason = "status must be a 32-bit number";
                return false;
            }
            entry.status = static_cast<uint32_t>(number);
        } else if (key == "name") {
            if (!IsUnitWord(value, kMostName)) {
                reason = "the name must be 1 to 63 letters, digits, '-', '_' or '.'";
                return false;
            }
            entry.name = value;
        } else {
            reason = "unknown key \"" + key + "\"";
            return false;
        }
    }
    if (!hasDrives)
        entry.drives = entry.bays;
    if (entry.drives > entry.bays) {
        reason = "more drives than bays";
        return false;
    }
    if (entry.serial.empty()) {
        entry.serial = UnitModel::MakeSerial(entry.productId, place);
    } else {
        const int fromSerial = ProductIDFromSerialNumber(entry.serial);
        if (hasProduct && fromSerial != entry.productId) {
            reason = "the product id is not the serial's";
            return false;
        }
        entry.productId = fromSerial;
    }
    return true;
}

bool Stamp(const std::string& path, int64_t& size, int64_t& modified)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    size = static_cast<int64_t>(status.st_size);
    modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return true;
}

// The file's text; an error number when it cannot be read whole.
int ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return errno ? errno : ENOENT;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMostFileBytes)
        return EFBIG;
    in.seekg(0);
    text.assign(static_cast<size_t>(size), '\0');
    in.read(text.data(), size);
    return in ? 0 : EIO;
}

}  // namespace

bool IsUnitWord(const std::string& text, size_t most)
{
    return !text.empty() && text.size() <= most && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

bool SplitUnitFields(const std::string& text, std::vector<std::pair<std::string, std::string>>& fields,
                     std::string& reason)
{
    fields.clear();
    std::istringstream words(text);
    std::string field;
    std::set<std::string> seen;
    while (words >> field) {
        const size_t equals = field.find('=');
        if (equals == std::string::npos || equals == 0) {
            reason = "\"" + field + "\" is not key=value";
            return false;
        }
        const std::string key = field.substr(0, equals);
        if (!seen.insert(key).second) {
            reason = "\"" + key + "\" given twice";
            return false;
        }
        fields.emplace_back(key, field.substr(equals + 1));
    }
    return true;
}

bool NextUnitLine(std::istream& lines, std::string& line, unsigned& number)
{
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            return true;
    }
    return false;
}

bool ParseUnitsFile(const std::string& text, std::vector<SimUnitEntry>& units, std::string& error)
{
    units.clear();
    std::istringstream lines(text);
    std::string line;
    std::set<std::string> serials;
    unsigned number = 0;
    while (NextUnitLine(lines, line, number)) {
        SimUnitEntry entry;
        std::string reason;
        if (!ParseLine(line, static_cast<unsigned>(units.size()) + 1, entry, reason)) {
            error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
        if (!serials.insert(entry.serial).second) {
            error = "line " + std::to_string(number) + ": serial " + entry.serial + " is already used";
            return false;
        }
        units.push_back(entry);
    }
    return true;
}

void ApplyUnitEntry(const SimUnitEntry& entry, UnitModel& model)
{
    // Bays keep their drives' identities; only presence changes, so a drive
    // put back is the same drive.
    if (model.mBays.size() != entry.bays)
        model.FillBays(entry.bays);
    for (unsigned i = 0; i < model.mBays.size(); ++i)
        model.mBays[i].mHasDrive = i < entry.drives;

    const uint64_t total = SimulatedRegistry::kBayProtectedCapacity * entry.bays;
    const uint64_t used = total / 100 * entry.usedPercent;
    model.mCapacity.mTotalProtected = total;
    model.mCapacity.mUsedProtected = used;
    model.mCapacity.mFreeProtected = total - used;
    model.mCapacity.mTotalUnprotected = SimulatedRegistry::kBayCapacity * entry.bays;

    while (model.mLuns.size() > entry.luns)
        model.mLuns.pop_back();
    while (model.mLuns.size() < entry.luns)
        model.AddLun(0);
    if (!model.mLuns.empty()) {
        const uint64_t share = total / model.mLuns.size();
        for (Lun& lun : model.mLuns) {
            lun.mTotalCapacity = share;
            lun.mUsedCapacity = share / 100 * entry.usedPercent;
        }
    }
    model.mStatus = entry.status;
    model.mName = entry.name;
}

SimulatedRegistry::SimulatedRegistry(std::string unitsFile, std::string vendor)
    : mUnitsFile(std::move(unitsFile)), mVendor(std::move(vendor))
{
}

SimulatedRegistry::~SimulatedRegistry()
{
    UThread::StUnkillable unkillable;
    std::lock_guard<std::mutex> lock(mUnitsMutex);
    // Pass-throughs still open keep their units' engines; they see the link gone.
    for (auto& [serial, served] : mUnits)
        served.unit->DropAllLinks();
}

int SimulatedRegistry::GetMatchingServices(std::vector<RegistryEntry>& services)
{
    {
        std::lock_guard<std::mutex> lock(mUnitsMutex);
        if (ChangedLocked()) {
            std::string error;
            if (ReloadLocked(error) != 0)
                UTrace::TraceError("SimulatedRegistry - The units file %s is not used: %s", mUnitsFile.c_str(),
                                   error.c_str());
        }
        for (auto& [serial, served] : mUnits)
            served.unit->ClearCommands();
    }
    return RegistryTree::GetMatchingServices(services);
}

int SimulatedRegistry::Reload(std::string& error)
{
    std::lock_guard<std::mutex> lock(mUnitsMutex);
    return ReloadLocked(error);
}

std::vector<std::string> SimulatedRegistry::Serials()
{
    std::lock_guard<std::mutex> lock(mUnitsMutex);
    return mOrder;
}

SimulatedUnit* SimulatedRegistry::Unit(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mUnitsMutex);
    const auto found = mUnits.find(serial);
    return found == mUnits.end() ? nullptr : found->second.unit.get();
}

bool SimulatedRegistry::ChangedLocked()
{
    int64_t size = -1;
    int64_t modified = -1;
    Stamp(mUnitsFile, size, modified);
    return !mRead || size != mSize || modified != mModified;
}

int SimulatedRegistry::ReloadLocked(std::string& error)
{
    int64_t size = -1;
    int64_t modified = -1;
    Stamp(mUnitsFile, size, modified);
    // A file that cannot be used is not tried again until it changes.
    mRead = true;
    mSize = size;
    mModified = modified;

    std::string text;
    if (const int result = ReadText(mUnitsFile, text); result != 0) {
        error = "cannot read it (errno " + std::to_string(result) + ")";
        return result;
    }
    std::vector<SimUnitEntry> entries;
    if (!ParseUnitsFile(text, entries, error))
        return EINVAL;

    std::set<std::string> wanted;
    for (const SimUnitEntry& entry : entries)
        wanted.insert(entry.serial);
    for (auto it = mUnits.begin(); it != mUnits.end();)
        it = wanted.count(it->first) ? std::next(it) : UnplugLocked(it);
    mOrder.clear();
    for (const SimUnitEntry& entry : entries) {
        mOrder.push_back(entry.serial);
        auto found = mUnits.find(entry.serial);
        // No unit changes its bays: one of the new size takes its place, and
        // the host meets it as it meets any unit plugged in.
        if (found != mUnits.end() && found->second.bays != entry.bays) {
            UnplugLocked(found);
            found = mUnits.end();
        }
        if (found == mUnits.end()) {
            AddUnitLocked(entry);
            continue;
        }
        auto model = found->second.unit->Lock();
        ApplyUnitEntry(entry, *model);
    }
    return 0;
}

std::map<std::string, SimulatedRegistry::Served>::iterator SimulatedRegistry::UnplugLocked(
    std::map<std::string, Served>::iterator unit)
{
    UTrace::TraceSimple("SimulatedRegistry - Unit %s is unplugged", unit->first.c_str());
    RemoveEntry(unit->second.top);
    unit->second.unit->DropAllLinks();
    return mUnits.erase(unit);
}

void SimulatedRegistry::AddUnitLocked(const SimUnitEntry& entry)
{
    UnitModel model;
    model.mSerial = entry.serial;
    model.mVendor = mVendor;
    ApplyUnitEntry(entry, model);
    ChooseSlotPages(entry, model);
    const std::string product = model.mProduct;
    Served served;
    served.unit = std::make_unique<SimulatedUnit>(std::move(model));
    served.bays = entry.bays;

    // The shape of a unit on a SCSI host of its own: each unit's channel is
    // its place, so that every unit has a path of its own.
    const std::string place = std::to_string(mNextPlace++);
    served.top = AddEntry(platform::kNoRegistryEntry, "Linux");
    RegistryEntry at = AddEntry(served.top, "scsi_host@" + place);
    at = AddEntry(at, "scsi@" + place);
    at = AddEntry(at, "IOSCSITargetDevice@" + place + ",0");
    const RegistryEntry logical = AddEntry(at, "IOSCSILogicalUnitNub@0");
    SetProperty(logical, "IOUnit", RegistryValue::Number(0));
    SetProperty(logical, "IOUnitLUN", RegistryValue::Number(0));
    SetProperty(logical, "SCSI Logical Unit Number", RegistryValue::Number(0));
    SetProperty(logical, "INQUIRY Unit Serial Number", RegistryValue::Text(entry.serial));
    served.service = AddEntry(logical, kDriverClassName);
    SetMatched(served.service);
    SetProperty(served.service, "Product Identification", RegistryValue::Text(product));
    // A disk name no host has, so that no host disk is ever taken for it.
    const RegistryEntry media = AddEntry(served.service, "IOMedia");
    SetProperty(media, "BSD Name", RegistryValue::Text("qvsim" + place));
    SetProperty(media, "Whole", RegistryValue::Number(1));
    SimulatedUnit* unit = served.unit.get();
    SetOpener(served.service, [unit](platform::ServiceConnection& connection) {
        connection.passThrough = unit->MakePassThrough();
        return 0;
    });
    UTrace::TraceSimple("SimulatedRegistry - Unit %s is plugged in", entry.serial.c_str());
    mUnits.emplace(entry.serial, std::move(served));
}

int InstallSimulatedBackendFromEnvironment(std::string& error)
{
    const char* file = std::getenv(kSimulateVariable);
    if (!file)
        return 0;
    if (!*file) {
        error = std::string(kSimulateVariable) + " is set but empty";
        return EINVAL;
    }
    std::string text;
    if (const int result = ReadText(file, text); result != 0) {
        error = std::string("cannot read the units file ") + file + " (errno " + std::to_string(result) + ")";
        return result;
    }
    std::vector<SimUnitEntry> entries;
    if (!ParseUnitsFile(text, entries, error)) {
        error = std::string("the units file ") + file + ", " + error;
        return EINVAL;
    }
    const std::string unitsFile = file;
    platform::InstallServiceRegistryMaker([unitsFile](const std::string& vendor) {
        return std::unique_ptr<platform::VendorServiceRegistry>(
            std::make_unique<SimulatedRegistry>(unitsFile, vendor));
    });
    return 0;
}

}  // namespace sim
