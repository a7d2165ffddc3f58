#pragma once
// The records of the vendor mode page 0x3A. Each subpage has one class that
// turns the unit's bytes into fields (parse), its fields into the bytes the
// unit accepts (generate), and knows its subpage code and sizes. A page image
// starts at byte 0 of the command's data buffer: page byte 0x7A (page 0x3A with
// the subpage-format bit), the subpage, a 16-bit page length, then the body.
#include <cstdint>

#include "TMShared/TWXError.h"

namespace ESAProtocol {

// Page code 0x3A with the subpage-format bit 0x40.
inline constexpr uint8_t kESAModePageByte = 0x7A;
inline constexpr uint8_t kESAModePageCode = 0x3A;
// A read allocates the page's maximum size plus this much.
inline constexpr uint16_t kESAModePageReadSlack = 16;

class ESAProtocolVersion;

class ESAModePageData {
public:
    ESAModePageData() = default;
    virtual ~ESAModePageData() = default;

    virtual uint8_t getSubPageType() const = 0;
    // Reads length bytes of page data; 13 when too short, 2 on a wrong header.
    virtual TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) = 0;
    // Writes the page image into a buffer of the given capacity; 13 when it
    // does not fit.
    virtual TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) = 0;
    // The size of the image that generate writes for the current contents.
    virtual uint16_t calculateModePageSize(const ESAProtocolVersion* version) const = 0;
    // The largest image the page can have; a read allocates from it.
    virtual uint16_t getMaximumModePageSize(const ESAProtocolVersion* version) const
    {
        return calculateModePageSize(version);
    }
    // The fields as trace lines at the information level.
    virtual void print() const = 0;

    // Set by the session before a status read; they choose the status page's
    // 20- and 24-byte forms and mean nothing to other pages.
    bool getExtendedForm() const { return mExtendedForm; }
    void setExtendedForm(bool extended) { mExtendedForm = extended; }
    bool getSecondExtendedForm() const { return mSecondExtendedForm; }
    void setSecondExtendedForm(bool extended) { mSecondExtendedForm = extended; }

protected:
    ESAModePageData(const ESAModePageData&) = default;
    ESAModePageData& operator=(const ESAModePageData&) = default;

    bool mExtendedForm = false;
    bool mSecondExtendedForm = false;
};

// The unit's protocol version (subpage 6). A session fills one when it starts
// and hands it to every page operation; 0.0 when the unit does not answer.
class ESAProtocolVersion : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x06;
    static constexpr uint16_t kSize = 6;

    ESAProtocolVersion() = default;
    ESAProtocolVersion(uint8_t major, uint8_t minor) : mMajorVersion(major), mMinorVersion(minor) {}

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint8_t getMajorVersion() const { return mMajorVersion; }
    uint8_t getMinorVersion() const { return mMinorVersion; }
    void setMajorVersion(uint8_t major) { mMajorVersion = major; }
    void setMinorVersion(uint8_t minor) { mMinorVersion = minor; }

    // major.minor is at least the given version.
    bool isAtLeast(uint8_t major, uint8_t minor) const
    {
        return mMajorVersion > major || (mMajorVersion == major && mMinorVersion >= minor);
    }
    // The same for a version a page was handed; none counts as 0.0.
    static bool isAtLeast(const ESAProtocolVersion* version, uint8_t major, uint8_t minor)
    {
        return version ? version->isAtLeast(major, minor) : (major == 0 && minor == 0);
    }

private:
    uint8_t mMajorVersion = 0;
    uint8_t mMinorVersion = 0;
};

// Standard INQUIRY data. No session reads it; it belongs to the page model.
class ESADeviceInquiry : public ESAModePageData {
public:
    static constexpr uint8_t kInquiryOperationCode = 0x12;
    static constexpr uint16_t kSize = 192;

    uint8_t getSubPageType() const override { return kInquiryOperationCode; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    const char* getVendorIdentification() const { return mVendorIdentification; }
    const char* getProductIdentification() const { return mProductIdentification; }
    const char* getProductRevisionLevel() const { return mProductRevisionLevel; }
    const char* getVendorSpecific() const { return mVendorSpecific; }

private:
    char mVendorIdentification[8 + 1] = {};
    char mProductIdentification[16 + 1] = {};
    char mProductRevisionLevel[4 + 1] = {};
    char mVendorSpecific[20 + 1] = {};
};

// The unit serial number page of the vital product data (VPD 0x80).
class ESADeviceSerial : public ESAModePageData {
public:
    static constexpr uint8_t kVPDPageCode = 0x80;
    static constexpr uint16_t kSize = 28;
    // The wide-character form can spell up to 25 characters on a long page.
    static constexpr unsigned kMaxSerialLength = 25;

    uint8_t getSubPageType() const override { return kVPDPageCode; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    const char* getSerialNumber() const { return mSerialNumber; }
    // The session fills it from ATA IDENTIFY data on units without VPD pages;
    // cut to kMaxSerialLength characters.
    void setSerialNumber(const char* serial);

private:
    char mSerialNumber[kMaxSerialLength + 1] = {};
};

// Lower-cases one character, A to Z only; used where device paths and ids are
// compared.
wchar_t toLower(wchar_t c);

}  // namespace ESAProtocol
