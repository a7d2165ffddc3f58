#pragma once
// Makes sure the host's SMB client does not require message signing, which
// the NAS units do not offer, by keeping "signing_required=no" in the
// client's configuration file "/etc/nsmb.conf" (under the root prefix). The
// setting is found by text search, not by parsing sections: the first
// "signing_required" of the file (letter case ignored) counts, wherever it
// stands, provided its "=" is on its own line.
//
// One instance is used once, at start-up, on one thread; it has no lock.
#include <cstddef>
#include <string>

class SMBSigning {
public:
    static constexpr const char* kConfigPath = "/etc/nsmb.conf";
    static constexpr const char* kDefaultContents = "[default]\nsigning_required=no\n";

    // A place in smbConfigFileContents; not found when found is false.
    struct ValueRange {
        bool found = false;
        size_t location = 0;
        size_t length = 0;
    };

    void disableSigning() { updateSigningKeyWithValue("no"); }
    // Reads the file, changes the setting when needed and writes it back.
    // A file that is not UTF-8 text is left alone.
    void updateSigningKeyWithValue(const std::string& value);
    ValueRange rangeOfValueInFileContents() const;
    std::string valueAtRange(const ValueRange& range) const;
    // Replaces the old value in the range by the new one; without a range,
    // puts "signing_required=no" after "[default]" (or the two lines at the
    // start when there is no such section).
    void changeValueTo(const std::string& newValue, const std::string& oldValue, const ValueRange& range);
    // Replaces the file by the text at once (a new file renamed over it),
    // making its folder (0755) first when nothing is at the folder's name.
    void writeToConfigFile();

    std::string smbConfigFileContents;
};
