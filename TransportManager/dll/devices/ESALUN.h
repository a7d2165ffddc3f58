#pragma once
// One host-visible logical unit of a storage unit: the base of every LUN
// kind (the block LUN that the host sees as a disk, the NAS unit's LUN). A
// device keeps its LUNs in its LUN map and finds, groups and closes them
// through these operations. The LUN ids of one unit share a common form, the
// ESA id, which is the key that groups them into one device.
//
// A LUN has no lock of its own: its device's locks keep its callers apart.
#include <cstdint>
#include <string>

#include "TMShared/TWXError.h"

class DeviceContext;
class ESADevice;

class ESALUN {
public:
    // The ESA id and the disk's BSD name are the kind's to keep.
    ESALUN(const std::wstring& devicePath, const std::wstring& esaID, const std::wstring& bsdName,
           const std::wstring& registryKey);
    virtual ~ESALUN();
    ESALUN(const ESALUN&) = delete;
    ESALUN& operator=(const ESALUN&) = delete;

    // Closes what the LUN holds open; nothing in the base.
    virtual void Close();
    // The LUN's id; a kind may build it on first use.
    virtual std::wstring getLUNID() = 0;
    // Links the LUN to the device that holds it (not owned); answers it.
    virtual ESADevice* setDevice(ESADevice* device);

    // Whether the text, lower-cased, occurs in the LUN id.
    bool matchesThisEsa(const std::wstring& text);
    // The common form of the LUN id.
    std::wstring getESAIDCommon();
    // The text before its last "&"; without one, before its last "_";
    // without either, the whole text.
    static std::wstring getESAIDCommon(const std::wstring& lunID);

    // Logs the target out through the initiator control, naming this LUN's
    // device path; code 1 when the initiator refuses (or is not there).
    TWXError iSCSILogout(const std::wstring& target, bool flag);

    // What the LUN reaches outside itself: the context it was given, else
    // its device's; without either, every interface is absent.
    void SetContext(const DeviceContext* context) { mContext = context; }
    const DeviceContext& context() const;

    ESADevice* getDevice() const { return mDevice; }
    const std::wstring& getDevicePath() const { return mDevicePath; }
    // The enumeration's key for the LUN: registry path, "/", ESA id, "/",
    // BSD name.
    const std::wstring& getRegistryKey() const { return mRegistryKey; }
    uint64_t getHostUsedCapacity() const { return mHostUsedCapacity; }

protected:
    // The lower-case path of the driver service.
    std::wstring mDevicePath;
    // Last known bytes used by the host's file system on the LUN.
    uint64_t mHostUsedCapacity = 0;
    ESADevice* mDevice = nullptr;
    // Filled by the kind's first getLUNID.
    std::wstring mLUNID;
    std::wstring mRegistryKey;

private:
    const DeviceContext* mContext = nullptr;
};
