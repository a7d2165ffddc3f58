#pragma once
// What NAS devices ask of the share manager: every status document that a NAS
// unit pushes passes through it on its way to the clients (it adds the
// console user's NAS login and the unit's share rows, and follows the unit's
// configuration), and a device that ends its polling lets go of its unit
// there. The share manager lives above the device library, so it implements
// this interface and installs itself with Set, removing itself
// (Set(nullptr)) before it goes. Until then, and in tests that do not install
// one, Get answers null and the device passes its documents through as the
// unit sent them.
#include <string>

class ESANASDevice;

class NASShareManagerServices {
public:
    virtual ~NASShareManagerServices() = default;

    // Writes into out the document that the clients get for the unit's
    // status document (UTF-8 XML); false when there is none to send.
    virtual bool ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out) = 0;
    // The device stops polling: its unit leaves share management.
    virtual void ReleaseNASDevice(ESANASDevice* device) = 0;

    static NASShareManagerServices* Get();
    // Installs the process-wide instance (null removes it); answers the
    // previous one.
    static NASShareManagerServices* Set(NASShareManagerServices* services);

    // What a device does without a share manager: out is the document
    // itself, and there is always one to send.
    static bool PassThrough(const std::string& xml, std::wstring& out);
};
