#pragma once
// Values that the units share with the service. Each says where it is used.
// Working with real units needs the real values; those that are secrets or
// keys are also settings, read when used, with these values as defaults.
#include <cstddef>

// The two capital letters that begin the 15-character serial numbers of the
// units (device serial page, product-id derivation). Its first letter is
// neither "0" nor "T", so the two product-id rules never compete.
inline constexpr const char kUnitSerialPrefix[] = "DX";

// Filler of the keyed XOR cipher (UCrypto::ProcessData): block positions past
// the end of the data take pad[position mod 128] before the key is applied.
// The receiver discards these bytes, so they carry nothing; the table is fixed
// so that equal inputs give equal blocks. Not a key.
inline constexpr unsigned char kCipherPad[128] = {
    0x1E, 0x92, 0x26, 0xEA, 0xC6, 0x3F, 0x3E, 0xA3, 0x27, 0x4F, 0xDF, 0x2D,
    0x18, 0x4E, 0x16, 0x56, 0x4E, 0xE8, 0x83, 0xBD, 0x55, 0x7E, 0x89, 0x43,
    0xEB, 0x2E, 0x74, 0x9B, 0xF7, 0x1F, 0x9B, 0x34, 0x53, 0x68, 0xA6, 0x0A,
    0x10, 0x59, 0x5E, 0x99, 0xE5, 0xDE, 0x52, 0x17, 0x73, 0x2C, 0x5E, 0xE9,
    0xE7, 0x9C, 0x34, 0x23, 0x84, 0xF7, 0x65, 0xA2, 0xBE, 0x75, 0x95, 0x86,
    0xF3, 0x0F, 0x99, 0x20, 0x23, 0x97, 0x60, 0x80, 0xE6, 0x6D, 0xAD, 0x17,
    0xA0, 0x52, 0x32, 0xEC, 0x4B, 0x4A, 0xDD, 0xA5, 0x53, 0x13, 0xA4, 0x75,
    0x27, 0xB3, 0xC7, 0x78, 0x50, 0x7A, 0x0E, 0xCB, 0xF8, 0x79, 0xA7, 0x93,
    0xF8, 0x73, 0x39, 0x20, 0x35, 0x4C, 0x63, 0x46, 0x8C, 0x2F, 0xC1, 0x4D,
    0x78, 0xCE, 0x3E, 0x39, 0x57, 0x5C, 0xE9, 0x0A, 0x53, 0x2C, 0xCF, 0x33,
    0x0F, 0x24, 0x96, 0x22, 0xC8, 0x0C, 0xBB, 0xC3,
};

// The byte scrambler of the credential pages (iSCSI administrator name and
// password, LUN CHAP secrets; ESAProtocol::simpleEncryptDecryptData). Its key
// state starts at the seed and takes one step of an 8-bit linear congruential
// sequence (state * multiplier + increment, low 8 bits) before each byte. The
// unit's firmware must use the same three values. They are settings; these are
// the defaults, read only through ESAProtocol::getScramblerSettings, which
// takes "Software_Movra_TM_ScramblerSeed", "..._ScramblerMultiplier" and
// "..._ScramblerIncrement" from the settings store when they are set.
inline constexpr unsigned char kScramblerSeed = 0xA7;
inline constexpr unsigned char kScramblerMultiplier = 0x45;
inline constexpr unsigned char kScramblerIncrement = 0x3B;

// The two keyless scrambles of secrets (TMPrefs::Obscure and Obscure2): the
// iSCSI login secrets kept in the settings store and the e-mail passwords
// that dashboard clients send already scrambled, as the text of an XML
// element. Clients scramble with the same values, so they are fixed rather
// than settings; they hide nothing from anyone who has them, which is why the
// store itself is readable by root only.
// Each scramble starts a running byte from the seed and the text's length
// (times the length factor), adds the position times the step to it for each
// byte, and folds every output byte back into it. A byte that is one of the
// characters of kObscureAlphabet moves that many places (modulo the size of
// the alphabet) forward within it (Obscure2: backward); every other byte is
// kept. So the scrambled form of a UTF-8 text is a UTF-8 text of the same
// length, with its blanks, control characters, XML markup characters and
// non-ASCII characters where the clear text has them.
// Earlier versions XOR-ed (Obscure) or added (Obscure2) the running byte to
// every byte instead; TMPrefs::UnobscureStored still reads the iSCSI secrets
// that they stored with Obscure.
inline constexpr unsigned char kObscureSeed = 0xA7;
inline constexpr unsigned char kObscureStep = 0x3B;
inline constexpr unsigned char kObscureLengthFactor = 0x1D;
inline constexpr unsigned char kObscure2Seed = 0x5C;
inline constexpr unsigned char kObscure2Step = 0x65;
inline constexpr unsigned char kObscure2LengthFactor = 0x8B;
// The printable ASCII characters without the space and the five that XML
// writes as entities (" & ' < >), in ascending order: 89 characters.
inline constexpr char kObscureAlphabet[] =
    "!#$%()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// The two model markers of the eSATA units whose ATA IDENTIFY data spells the
// whole 20-character serial number (bytes 36-55) instead of the short form in
// words 10-15. The session looks for either in IDENTIFY bytes 16-31 when it
// reads an eSATA unit's serial (ESASCSISession::getDeviceSerial).
inline constexpr const char* const kAtaIdentifyModelMarkers[2] = {"MovraLoma", "MovraCorrin"};

// The lower-case model word that, in the device path of a unit's first LUN
// (the enumeration's lower-cased path of the driver's service, which carries
// the model's name), marks the iSCSI SAN family whose units may answer their
// unit serial page with nothing or zeros: the block device then takes the
// serial from the unit's LUN mapping page (ESABlockDevice::LoadESADeviceInfo).
// Model data that the units decide, so a setting
// ("Software_Movra_TM_SanFamilyModelWord", read through GetSanFamilyModelWord
// in TMShared/VendorSettings.h) with this value as default.
inline constexpr const char kSanFamilyModelWord[] = "movrasan";

// The key of the maker's registration web API: the password of the XML
// registration lookup (CHttpProcess, user "api") and the "api_key" of its
// object path. A key, so a setting read when used; this is its default, and
// it never reaches a trace. Working with the real service needs the real key.
inline constexpr const wchar_t kRegistrationAPIKey[] = L"qvs-reg-2f7c-41d9-8e0a";

// The maker's two qualified-name prefixes of iSCSI target names (its present
// and former reverse domain names, each followed by ":"): a target whose
// name holds one of them belongs to one of the maker's units. Product data
// rather than secrets, but the units decide them, so each is a setting
// ("Software_Movra_TM_TargetNamePrefix1" and "...2", read through
// GetMakerTargetNamePrefixes in TMShared/VendorSettings.h) with these values
// as defaults.
inline constexpr const char* const kMakerTargetNamePrefixes[2] = {"com.movra:", "com.movradata:"};

// The maker's web pages that alert mails point to (ESAAlertStrings): the
// support site, named in the texts of mismatched disks and of an unknown
// status, and the migration guide for disk sets made by a first-generation
// unit, named in the text of an incompatible disk pack.
inline constexpr wchar_t kMovraSupportWebAddress[] = L"https://support.movra.example/";
inline constexpr wchar_t kMovraMigrationWebAddress[] = L"https://support.movra.example/migration";

// The INQUIRY vendor identification of the maker's units: the host's SCSI
// devices that carry it are the ones the device registry enumerates (compared
// without regard to case or trailing blanks). A setting,
// "Software_Movra_TM_ScsiVendor"; this is its default.
inline constexpr const char kUnitScsiVendor[] = "MOVRA";

// The serial number that some units report over USB as "Mov" stands for: the
// default serial of that model (15 characters, product id 23). The registry
// builds the unit's connection id from it.
inline constexpr const char kMovUSBDefaultSerial[] = "DX0000001700001";

// The text inside the INQUIRY product identification of the maker's eSATA
// units: a unit that carries it, on no other recognised bus, is reached
// through ATA pass-through (its connection id begins with "esata-").
inline constexpr const char kEsataProductMarker[] = "XSAT";

// The Thunderbolt models, by a text of their INQUIRY product identification,
// and the short tag that stands for each in the registry path the service
// forms for a Thunderbolt-attached unit.
struct ThunderboltModel {
    const char* productText;
    const char* tag;
};
inline constexpr ThunderboltModel kThunderboltModels[3] = {
    {"Bolt Duo", "BD"},
    {"Bolt Quad", "BQ"},
    {"Bolt Rack", "BR"},
};

// The media names of the maker's units as the host names a unit's whole-disk
// media object: the INQUIRY vendor and product words joined by a blank (the
// host adds " Media"). The service claims the whole disks of these media
// when the host does not recognise their volume (the disk-claim table of the
// service shell): one name per model, then the two generic names under the
// maker's former vendor word that early units report.
inline constexpr const char* const kDiskClaimMediaNames[21] = {
    "MOVRA Desk",         "MOVRA Desk Duo",     "MOVRA Desk Quad",   "MOVRA Pelvar",      "MOVRA Hexamoth",
    "MOVRA Ardent",       "MOVRA SAN",          "MOVRA Q720i",       "MOVRA Nembrel",     "MOVRA K3300i",
    "MOVRA Q730i",        "MOVRA Sedge",        "MOVRA Wenlow",      "MOVRA Bolt Duo",    "MOVRA Bolt Quad",
    "MOVRA Bolt Rack",    "MOVRA Desk XSAT",    "MOVRA Pelvar XSAT", "MOVRA Hexamoth XSAT",
    "MOVRADATA Mass Storage", "MOVRADATA USB Mass Storage",
};

// The "Vendor Identification" texts of the maker's units that let the
// service claim a disk whose media path cannot be read (compared exactly).
inline constexpr const char* const kDiskClaimVendorWords[2] = {"Movra", "MOVRA"};

// The CHAP secret of the management targets of the maker's SAN units: the
// same 15 characters on every unit, with which the service logs the host's
// initiator into a discovered unit's management target (user "management";
// IScsiMgmtLoginThread). A secret, so a setting ("ManagementTargetSecret" of
// the default section) with this value as default; it never reaches a trace.
inline constexpr const char kManagementTargetSecret[] = "MovraMgmtChap15";
static_assert(sizeof kManagementTargetSecret - 1 == 15);

// The texts that name a model generation's firmware image among the members
// of the maker's firmware packages, by product id (the block device's
// firmware installation, ESABlockDevice::InstallFirmware, looks for the
// member whose lower-case name holds the text). Product ids that share a
// generation share a text; a product id without a row installs nothing from
// a package. Working with real packages needs the maker's real member names.
struct FirmwareMember {
    int productId;
    const char* member;
};
inline constexpr FirmwareMember kBlockFirmwareMembers[12] = {
    {0, "gen1-desk-fw"},   {2, "gen2-desk-fw"},    {4, "san-fw"},          {5, "pelvar-fw"},
    {10, "pelvar-fw"},     {8, "nembrel-fw"},      {11, "nembrel-fw"},     {23, "hexamoth-fw"},
    {25, "hexamoth-fw"},   {29, "series29-fw"},    {33, "series29-fw"},    {34, "wenlow-fw"},
};

// The member text of the product id in a table of firmware members; null for
// a product id without a row.
template <std::size_t N>
constexpr const char* FirmwareMemberOf(const FirmwareMember (&rows)[N], int productId)
{
    for (const FirmwareMember& row : rows) {
        if (row.productId == productId)
            return row.member;
    }
    return nullptr;
}

// The members of the maker's firmware packages that hold the multi-port
// arrays' images, by product id (ESAMPDevice::InstallFirmware).
inline constexpr FirmwareMember kArrayFirmwareMembers[2] = {{16, "K3300i"}, {28, "Q730i"}};

// The texts that name a NAS unit's firmware image among the members of the
// maker's firmware packages (the firmware platform names), by product id
// (ESANASDevice::InstallFirmware, as kBlockFirmwareMembers does for the block
// units). Six platforms: 9 and 12 share one. Working with real packages
// needs the maker's real platform names.
inline constexpr FirmwareMember kNASFirmwarePlatforms[7] = {
    {7, "corrin-nas-fw"}, {9, "loma-nas-fw"},    {12, "loma-nas-fw"},   {26, "tarrow-nas-fw"},
    {27, "dunmore-nas-fw"}, {32, "lomaxl-nas-fw"}, {35, "quindle-nas-fw"},
};

// The seven fixed bytes of the key under which the dashboard encrypts a new
// NAS administrator password in a configuration change: the key is nine
// characters of the unit's serial number, from its fourth on, followed by
// these (ESANASDevice::updateCredentials decrypts with it). A key, so a
// setting ("Software_Movra_TM_NASCredentialKeyBytes", seven bytes, read
// through GetNASCredentialKeyBytes in TMShared/VendorSettings.h) with these
// bytes as default; it never reaches a trace. The dashboard must use the same.
inline constexpr unsigned char kNASCredentialKeyBytes[7] = {0x4D, 0x76, 0x72, 0x61, 0x4E, 0x41, 0x53};

// The seven fixed bytes of the key under which the service keeps the NAS
// passwords of its stored logins ("<user key>_<disk pack id>_LastLogin"): the
// key is nine characters of the unit's serial number from its fourth on (zero
// bytes where the serial is shorter), followed by these. A key, so a setting
// ("Software_Movra_TM_NASLoginKeyBytes", seven bytes, read through
// GetNASLoginKeyBytes in TMShared/VendorSettings.h) with these bytes as
// default; it never reaches a trace. Logins stored under other bytes read
// back with an empty password.
inline constexpr unsigned char kNASLoginKeyBytes[7] = {0x51, 0x56, 0x53, 0x68, 0x61, 0x72, 0x65};

// The maker's three web services of the support upload and the registration
// lookup (UploadDiagsThread): the upload-policy API, which signs an upload
// policy for a diagnostics archive; the support storage that the archive is
// posted to with that policy; and the registration API, which answers the
// e-mail address registered for a unit's serial number (its key is
// kRegistrationAPIKey). Each host (a name, optionally ":" and a port) is a
// setting ("UploadPolicyHost", "SupportStorageHost", "RegistrationHost" of
// the default section) with these values as defaults. Working with the real
// services needs the real hosts.
inline constexpr const wchar_t kUploadPolicyHost[] = L"diagnostics-api.movra.example";
inline constexpr const wchar_t kSupportStorageHost[] = L"support-diagnostics.movra.example";
inline constexpr const wchar_t kRegistrationHost[] = L"registration.movra.example";

// The key of the upload-policy API, sent as "x-api-key" (40 letters and
// digits). A key, so a setting ("UploadPolicyAPIKey") read when used; this is
// its default, and it never reaches a trace.
inline constexpr const wchar_t kUploadPolicyAPIKey[] = L"Qv7mD2xK9pL4rT8wN3cF6hJ1sB5gZ0yA2eU7iO4k";
static_assert(sizeof kUploadPolicyAPIKey / sizeof(wchar_t) - 1 == 40);

// The factory login of the NAS units: a unit still at its factory settings
// lets its administrator "Admin" in with this password, and the share
// manager logs the console user in with it until they log in themselves
// (MNASShareManager::ManageNASDevice). A secret, so a setting
// ("Software_Movra_TM_NASFactoryAdminPassword", read through
// GetNASFactoryAdminPassword in TMShared/VendorSettings.h) with this value as
// default; it never reaches a trace.
inline constexpr const wchar_t kNASFactoryAdminPassword[] = L"quirked";
