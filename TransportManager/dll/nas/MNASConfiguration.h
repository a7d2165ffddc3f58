#pragma once
// One NAS unit's configuration as share management works from it: the XML
// texts of the unit's shares and administrator configuration, the unit's
// network name, serial number and address, whether it shares its application
// folder, and whether everything could be fetched. The constructor fetches
// the configuration from the unit through the NAS device's dashboard
// commands and blocks until the unit answers or the link gives up; the rest
// reads the record's own texts.
//
// A value record, copied freely: a copy shares nothing with the original.
// It has no lock of its own; the share registry keeps the stored instances
// under its configuration lock. Constructing one also records the unit's
// address in the share manager's serial-to-address table, under that
// table's lock.
#include <cstdint>
#include <set>
#include <string>

#include "TransportManager/dll/nas/MNASVolume.h"
#include "TransportManager/dll/protocol/netprotocol.h"

class ESANASDevice;

class MNASConfiguration {
public:
    // Empty texts, both flags false, a zero address.
    MNASConfiguration() = default;
    // Fetches the shares configuration, then (when that worked) the
    // administrator configuration, then (when that worked too) the network
    // configuration, whose "NasName" replaces the given name. The record is
    // ok when all three came. The device's address goes into the record and
    // into the serial-to-address table whatever happened.
    MNASConfiguration(const std::wstring& serialNumber, const std::string& statusXML, const std::wstring& name,
                      ESANASDevice* device);

    // The unit's documents: true when the device answered with result code 0
    // and a non-empty text, which goes to xml; otherwise xml is emptied.
    bool getMNASSharesConfig(ESANASDevice* device, std::string& xml);
    bool getMNASAdminConfig(ESANASDevice* device, std::string& xml);
    bool getMNASNetworkConfig(ESANASDevice* device, std::string& xml);
    // Fetches the administrator configuration into the record again; on
    // failure the record holds none.
    bool updateAdminConfig(ESANASDevice* device);

    // "ConfigVersionBasis" of the shares configuration; 0, with an error
    // line, when it is missing or empty.
    int32_t getVersion() const;
    // Whether the two records' versions differ.
    bool isUpdate(const MNASConfiguration& other) const;
    // "UserName" of the administrator configuration; empty, with an error
    // line, when there is none.
    std::wstring getAdminName() const;
    // Whether the user is the unit's administrator (letter case counts);
    // nobody is while the administrator's name cannot be read.
    bool isAdmin(const std::wstring& user) const;
    // Adds one volume per share of the shares configuration, in the set's
    // order (a share whose name differs only in case from an earlier one is
    // dropped). Always true; a configuration that does not load adds none.
    bool getShares(MNASVolumeSet& shares) const;
    // Adds every user name of the shares configuration's user list; false
    // when the configuration does not load as XML.
    bool getUsernames(std::set<std::wstring>& users) const;
    // Whether the serial names a first-generation unit model.
    bool isMovraNX() const;

    const std::string& getSharesConfig() const { return mSharesConfig; }
    const std::string& getAdminConfig() const { return mAdminConfig; }
    const std::wstring& getName() const { return mName; }
    const std::wstring& getSerialNumber() const { return mSerialNumber; }
    bool isMovraAppsShared() const { return mMovraAppsShared; }
    void setMovraAppsShared(bool shared) { mMovraAppsShared = shared; }
    bool isOK() const { return mOK; }
    const _NetAddress& getAddress() const { return mAddress; }

private:
    std::string mSharesConfig;
    std::string mAdminConfig;
    std::wstring mName;
    std::wstring mSerialNumber;
    bool mMovraAppsShared = false;
    bool mOK = false;
    _NetAddress mAddress;
};
