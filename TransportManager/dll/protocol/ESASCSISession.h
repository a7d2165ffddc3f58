#pragma once
// The session of a unit reached by SCSI: direct-attached units over the
// pass-through, eSATA units over ATA sectors and multi-port arrays over the
// management link. It owns the transport, learns the unit's protocol version
// when it starts, reads and writes the subpages of vendor mode page 0x3A
// through the page records, sends every device command as a system operation
// (vendor CDB EA 10), carries the long transfers (diagnostics files from the
// unit, firmware images to it), reads the extended LUN lists and turns the
// parsed pages into the update record that clients receive.
//
// The session's lock guards its transaction counter only. Transfers that take
// several requests (diagnostics, catalog, command pass-through, firmware) are
// kept apart by the device's command lock, not here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/ESAUpdate.h"
#include "TransportManager/dll/protocol/ESALUNInfoEx.h"
#include "TransportManager/dll/protocol/ESASession.h"
#include "TransportManager/dll/protocol/esaprotocol.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/esaprotocolhardware.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "TransportManager/dll/protocol/esaprotocoloptions.h"
#include "TransportManager/dll/protocol/scsi.h"
#include "shared/UThread.h"

class Buffer;
class NetSocket;
class TWFile;

namespace platform {
class AtaSectorChannel;
class ScsiPassThrough;
}  // namespace platform

namespace ESAProtocol {

// The payload of the partition-and-format operation (544 bytes): the LUN, 1
// and 0 as big-endian 32-bit numbers, the volume name in a 128-byte field, and
// zeros.
struct ESAPartitionFormatInfo {
    static constexpr size_t kSize = 544;
    static constexpr size_t kNameOffset = 12;
    static constexpr size_t kNameBytes = 128;

    uint8_t mBytes[kSize] = {};

    // Fills the whole payload; the name is cut to 127 bytes.
    void fill(uint32_t lun, const std::string& volumeName);
};

}  // namespace ESAProtocol

// What one client record is made of: the pages a poll read, the unit's
// names, which LUN list the rows come from and the host's used capacity. A
// poll reads its pages straight into one of these.
struct ESAUpdateSources {
    // The largest LUN count that the second LUN page is read with.
    explicit ESAUpdateSources(uint8_t maximumLUNCount) : mLUNs2(maximumLUNCount) {}

    std::wstring mSerial;
    std::wstring mESAID;
    ESAProtocol::ESAStatusInfo mStatus;
    ESAProtocol::ESASystemSettings mSettings;
    ESAProtocol::ESAFirmwareInfo mFirmware;
    ESAProtocol::ESAOptions mOptions;
    ESAProtocol::ESAOptions2 mOptions2;
    ESAProtocol::ESACapacityInfoPT mCapacity;
    ESAProtocol::ESASlotInfo mSlots;
    ESAProtocol::ESASlotInfo2 mSlots2;
    ESAProtocol::ESALUNInfo mLUNs;
    ESAProtocol::ESALUNInfo2 mLUNs2;
    std::vector<TM::LUNInfoEx> mLUNsEx;
    std::vector<TM::LUNInfoEx2> mLUNsEx2;
    // The rows come from the extended list, else from the second extended
    // list, else from the LUN page the firmware features name.
    bool mUseExtendedList = false;
    bool mUseSecondList = false;
    uint64_t mHostUsedCapacity = 0;
};

class ESASCSISession : public ESASession {
public:
    // System operation codes (byte 3 of EA 10).
    enum SystemOperation : uint8_t {
        kOpFormat = 0x02,
        kOpRestart = 0x03,
        kOpDiagnostics = 0x04,
        kOpCrash = 0x05,
        kOpIdentify = 0x06,
        kOpLockedDiagnostics = 0x07,
        kOpCapacityLEDs = 0x08,
        kOpFlashConfig = 0x09,
        kOpCommand = 0x0A,
        kOpUsedCapacity = 0x0B,
        kOpStandby = 0x0D,
        kOpResizeLUNs = 0x0F,
        kOpPartitionFormat = 0x10,
        kOpCreateLUN = 0x12,
        kOpDeleteLUN = 0x13,
        kOpReadHostBuffer = 0x15,
        kOpWriteHostBuffer = 0x16,
        kOpPowerOff = 0x17,
        kOpSetDimLevel = 0x18,
        kOpNextUniqueLUNID = 0x20,
        kOpGetDimLevel = 0x21,
        kOpFirmware = 0x70,
        kOpFirmwareStatus = 0x71,
        kOpRevertFirmware = 0x80,
        kOpLUNInfoEx = 0x81,
        kOpLUNInfoEx2 = 0x83,
        kOpLUNInitiatorInfo = 0x84,
    };

    // Thunderbolt units take no data phase shorter than this.
    static constexpr uint32_t kThunderboltMinimumRequestSize = 64;
    static constexpr uint16_t kDiagnosticsChunk = 32768;
    static constexpr uint16_t kCatalogChunk = 2048;
    // The extra byte that asks for the catalog instead of a file.
    static constexpr uint8_t kCatalogIndex = 255;
    static constexpr uint16_t kCommandReplyChunk = 2048;
    static constexpr uint16_t kHostBufferSize = 32768;
    static constexpr uint16_t kFirmwareBlockSize = 32768;
    static constexpr uint16_t kATAFirmwareBlockSize = 1024;
    static constexpr uint16_t kLUNListBuffer = 1024;
    static constexpr uint16_t kLUNListBufferManagementLink = 31744;
    static constexpr uint16_t kLUNInitiatorBuffer = 31744;
    static constexpr unsigned kLockedDiagsRetrySeconds = 300;
    // A unit that keeps a diagnostics or command reply going past these gets
    // cut off: nothing it has to say is this large.
    static constexpr uint64_t kMaxDiagnosticsBytes = 1ull << 30;
    static constexpr uint64_t kMaxCommandReplyBytes = 16ull << 20;

    // Waits the given number of seconds between the two tries of the locked
    // diagnostics.
    using RetryWait = std::function<void(unsigned seconds)>;

    // Over the host's SCSI pass-through (USB, FireWire, Thunderbolt, iSCSI).
    // A path that contains "thunderbolt" makes a Thunderbolt session.
    ESASCSISession(const std::wstring& devicePath, std::unique_ptr<platform::ScsiPassThrough> passThrough);
    // Over ATA sectors (eSATA).
    ESASCSISession(const std::wstring& devicePath, std::unique_ptr<platform::AtaSectorChannel> channel);
    // Over the management link of a multi-port array; takes the connected
    // socket. The limit applies to every send and receive.
    explicit ESASCSISession(std::unique_ptr<NetSocket> socket, int timeoutSeconds = 30);
    // Over a transport built elsewhere; its kind decides how the session works.
    ESASCSISession(const std::wstring& devicePath, std::unique_ptr<SCSISession> transport);
    ~ESASCSISession() override;
    ESASCSISession(const ESASCSISession&) = delete;
    ESASCSISession& operator=(const ESASCSISession&) = delete;

    // ------------------------------------------------------------ ESASession
    bool openSession() override;
    bool closeSession() override;
    TWXError formatESA() override;
    TWXError identifyESA() override;
    TWXError identifyESA(uint32_t interval) override;
    TWXError installFirmware(const std::wstring& esaID, const std::wstring& imagePath, SessionPeers* peers) override;
    TWXError uploadDiagnostics(const std::wstring& targetPath) override;
    TWXError setFlashConfig(uint16_t length, const uint8_t* bytes) override;
    TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) override;
    TWXError setDimLevel(uint16_t level) override;
    TWXError getDimLevel(uint16_t& level) override;
    TWXError getDemoMode(uint32_t& demoValue, uint32_t& scaleFactor) override;
    TWXError setDemoMode(uint32_t value) override;
    TWXError writeHostBuffer(const std::string& text) override;
    TWXError readHostBuffer(std::string& text) override;

    // MODE SENSE(10) of any page (DBD set, current values); on success the
    // length becomes min(length, received) and that many bytes are copied.
    virtual TWXError modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* destination);

    // ------------------------------------------------------------ transport
    void close();
    SCSISession::DRIVE_PROTOCOL_TYPE getType() const { return mType; }
    void setUseSenseData(bool useSenseData);
    bool isThunderbolt() const { return mThunderbolt; }
    // 64 for a Thunderbolt session, else 0.
    uint32_t GetMinSCSIRequestSize() const;
    TWXError execute(SCSIRequest& request);
    // The next transaction id (the counter wraps at 256).
    uint8_t GetNextTransactionID();
    // The version the unit reported when the session started (0.0 when it
    // did not answer).
    const ESAProtocol::ESAProtocolVersion& getESAProtocolVersion() const { return mVersion; }
    // Asks the unit for its protocol version again; a unit that does not
    // answer leaves the version as it was. The session asks once when it
    // starts.
    void detectESAProtocolVersion();

    // Lets a test replace the wait between the two tries of the locked
    // diagnostics; none restores the real one.
    void setRetryWait(RetryWait wait);

    // ------------------------------------------------------------ pages
    // Reads a page into the record: its maximum size + 16 bytes are asked for.
    TWXError getESAModePageObject(ESAProtocol::ESAModePageData& page);
    // Writes the record's page whole with MODE SELECT(10).
    TWXError setESAModePageObject(ESAProtocol::ESAModePageData& page);

    // The flag of each getter is accepted and not used.
    TWXError getConfigurationInfo(ESAProtocol::ESAConfigurationInfo& page, bool flag = false);
    TWXError getCapacityInfo(ESAProtocol::ESACapacityInfo& page, bool flag = false);
    TWXError getCapacityInfoPT(ESAProtocol::ESACapacityInfoPT& page, bool flag = false);
    TWXError getSlotInfo(ESAProtocol::ESASlotInfo& page, bool flag = false);
    TWXError getSlotInfo2(ESAProtocol::ESASlotInfo2& page, bool flag = false);
    TWXError getLUNInfo(ESAProtocol::ESALUNInfo& page, bool flag = false);
    TWXError getLUNInfo2(ESAProtocol::ESALUNInfo2& page, bool flag = false);
    TWXError getSystemSettings(ESAProtocol::ESASystemSettings& page, bool flag = false);
    TWXError setSystemSettings(ESAProtocol::ESASystemSettings& page);
    TWXError getProtocolVersion(ESAProtocol::ESAProtocolVersion& page, bool flag = false);
    TWXError getFirmwareInfo(ESAProtocol::ESAFirmwareInfo& page, bool flag = false);
    // Sets the page's two form flags first, and folds the disk-pack status
    // into the status bits.
    TWXError getStatusInfo(ESAProtocol::ESAStatusInfo& page, bool extendedForm, bool secondExtendedForm,
                           bool flag = false);
    TWXError setCHAP(ESAProtocol::ESASetCHAP& page);
    TWXError setSingleInitiator(ESAProtocol::ESASetSingleInitiator& page);
    TWXError setLUNsUsedCapacity(ESAProtocol::ESASetUsedCapacity& page);
    TWXError setLUNName(ESAProtocol::ESASetLUNName& page);
    TWXError getDiskPackInfo(ESAProtocol::ESADiskPackInfo& page, bool flag = false);
    TWXError getiSCSIAdminInfo(ESAProtocol::ESAiSCSIAdmin& page, bool flag = false);
    TWXError setiSCSIAdminInfo(ESAProtocol::ESAiSCSIAdmin& page);
    TWXError getLUNMappingInfo(ESAProtocol::ESALUNMappingInfo& page, bool flag = false);
    TWXError getOptions(ESAProtocol::ESAOptions& page, bool flag = false);
    TWXError setOptions(ESAProtocol::ESAOptions& page);
    TWXError getOptions2(ESAProtocol::ESAOptions2& page, bool flag = false);
    TWXError setOptions2(ESAProtocol::ESAOptions2& page);
    TWXError getK3300NetworkInfo(ESAProtocol::ESAModePageK3300NetworkInterfaces& page, bool flag = false);
    TWXError setK3300NetworkInfo(ESAProtocol::ESAModePageK3300NetworkInterfaces& page);
    TWXError getSystemInfo(ESAProtocol::ESASystemInfo& page, bool flag = false);
    TWXError getSystemPerformance(ESAProtocol::ESASystemPerformance& page, bool flag = false);
    TWXError getPowerSupply(ESAProtocol::ESAPowerSupply& page, bool flag = false);
    TWXError getFanInfo(ESAProtocol::ESAFanInfo& page, bool flag = false);
    TWXError getControllerCard(ESAProtocol::ESAControllerCard& page, bool flag = false);
    TWXError getExpanderInfo(ESAProtocol::ESAExpanderInfo& page, bool flag = false);
    TWXError getBatteryInfo(ESAProtocol::ESABatteryInfo& page, bool flag = false);
    TWXError getKernelInterfaceInfo(ESAProtocol::ESAGetKernelInterfaceInfo& page, bool flag = false);

    // ------------------------------------------------------------ identity
    // The unit serial: VPD page 0x80, or ATA IDENTIFY data on eSATA units.
    TWXError getDeviceSerial(ESAProtocol::ESADeviceSerial& serial);
    TWXError getVPDInquiryPage(uint8_t page, uint16_t length, std::vector<uint8_t>& data);
    // Up to 512 bytes of ATA IDENTIFY data; Failed when none come back.
    TWXError getATAIdentify(std::vector<uint8_t>& data);

    // ------------------------------------------------------------ operations
    TWXError restartESA();
    TWXError crashESA();
    TWXError powerOffESA();
    TWXError revertFirmware();
    // Two bytes: the low byte of the value, then its high byte. Callers pass
    // the value already in the order the unit reads.
    TWXError setCapacityLEDs(uint16_t value);
    // Twelve bytes: the capacity and the count as the caller passes them
    // (already in network order). Nothing is sent for a capacity of 0.
    TWXError setUsedCapacity(uint64_t usedCapacity, uint32_t partitionCount);
    TWXError resizeLUNS(uint32_t size);
    TWXError partitionFormatESA(const ESAProtocol::ESAPartitionFormatInfo& info);
    TWXError getNextUniqueLUNID(uint16_t& id);
    // Asks the unit to take a drive in (or give it up) with its vendor MODE
    // SENSE form; true with the unit's answer word.
    bool insertRemoveDrive(bool insert, uint8_t slot, uint32_t& answer);

    // ------------------------------------------------------------ senders
    // Plain: one data-out byte of 0, a new id, first and last bits.
    TWXError sendSystemOperation(uint8_t operation);
    // Data-out of the caller's bytes, a new id, first and last bits.
    TWXError sendSystemOperation(uint8_t operation, uint16_t length, const uint8_t* data);
    // A new id, first and last bits. Data-in copies min(received, length)
    // bytes into the buffer (and the count into received, when given); a
    // data-in that receives nothing is Failed.
    TWXError sendSystemOperation(uint8_t operation, uint16_t length, uint8_t* buffer,
                                 SCSIRequest::REQUEST_TYPE direction, uint32_t* received = nullptr);
    // The same with the caller's value in the id byte (and an extra byte).
    TWXError sendSystemOperation(uint8_t operation, uint8_t id, uint16_t length, uint8_t* buffer,
                                 SCSIRequest::REQUEST_TYPE direction, uint32_t* received = nullptr);
    TWXError sendSystemOperation(uint8_t operation, uint8_t id, uint16_t length, uint8_t* buffer,
                                 SCSIRequest::REQUEST_TYPE direction, uint8_t extra, uint32_t* received);
    // Length 0: the plain form. Otherwise data-in and no-data pass as they
    // are, data-out is data-out; any other direction is Failed.
    TWXError execCmd(uint8_t operation, TM::CDBTransferType direction, uint16_t length, uint8_t* buffer);
    // A command the caller built (directions above 2 become no-data). After a
    // data-in, the received bytes (at most length) are copied back and the
    // length becomes their count.
    TWXError sendCDB(const uint8_t* cdb, uint32_t cdbLength, TM::CDBTransferType direction, uint8_t* data,
                     uint32_t& length);

    // ------------------------------------------------------------ diagnostics
    // One diagnostics file of the catalog under the catalog's transaction id,
    // written whole into the path.
    TWXError getDiagnosticsFile(uint8_t fileIndex, uint8_t transactionId, const std::wstring& path);
    // Appends the catalog to the buffer; the transaction id it used, or -1.
    int getDiagnosticsCatalog(Buffer& catalog);
    TWXError doEsaLockedDiags(const std::wstring& path);

    // ------------------------------------------------------------ firmware
    // Sends the open image: the header, the blocks, then asks for the status.
    TWXError downloadSystemOperation(const std::wstring& esaID, TWFile& image, SessionPeers* peers);

    // ------------------------------------------------------------ extended LUN lists
    TWXError getLUNsInfoEx(std::vector<TM::LUNInfoEx>& luns, bool fromFirstLUN);
    TWXError getLUNsInfoEx2(std::vector<TM::LUNInfoEx2>& luns);
    TWXError getLunInitiatorExtraInfo(uint8_t lun, TM::LunExtraInitiatorInfo& info);

    // ------------------------------------------------------------ client records
    // The update record of one poll; nextAvailableID rises to the largest
    // next id that a LUN row names.
    static void constructHSESAUpdate(TM::ESAUpdate& update, uint16_t& nextAvailableID,
                                     const ESAUpdateSources& sources);
    static void constructHSSlotUpdate(TM::SlotUpdate& row, const ESAProtocol::ESASlotInfoStruct& slot,
                                      const std::wstring& esaID);
    static void constructHSSlot2Update(TM::SlotUpdate2& row, const ESAProtocol::ESASlotInfoStruct2& slot,
                                       const std::wstring& esaID);
    static void constructHSLUNUpdate(TM::LUNUpdate& row, const ESAProtocol::ESALUNInfoStruct& lun);
    static void constructHSLUNUpdate(TM::LUNUpdate& row, const ESAProtocol::ESALUNInfo2Struct& lun);
    static void constructHSLUNUpdate(TM::LUNUpdate& row, const TM::LUNInfoEx& lun);
    static void constructHSLUNUpdate(TM::LUNUpdate& row, const TM::LUNInfoEx2& lun);
    static void constructHSLUNInfo(TM::LUNInfo& info, const ESAProtocol::ESALUNInfoStruct& lun,
                                   const std::wstring& esaID);
    static void constructHSLUNInfo2(TM::LUNInfo2& info, const ESAProtocol::ESALUNInfo2Struct& lun,
                                    const std::wstring& esaID);
    static void constructHSLUNInfo3(TM::LUNInfo3& info, const ESAProtocol::ESALUNInfo2Struct& lun);
    static void constructHSLUNInfo4(TM::LUNInfo4& info, const ESAProtocol::ESALUNInfo2Struct& lun);
    // The make of an extended slot row: the manufacturer text with its vendor
    // spelled out in front for disk types 0, 2 and 4.
    static std::string normalizeDiskMake(const std::string& manufacturer, const std::string& serial,
                                         uint8_t diskType);

private:
    // Executes one system operation; data-in copies min(received, length)
    // bytes to in and reports the count.
    TWXError systemOperation(SCSIRequest::REQUEST_TYPE direction, uint8_t operation, uint8_t id, bool abort,
                             bool first, bool last, uint16_t length, const void* dataOut, uint8_t extra,
                             uint32_t minimum, uint8_t* in, uint32_t* received);
    // The chunked transfer of a diagnostics file into an open file.
    TWXError transferDiagnostics(uint8_t operation, uint8_t extra, uint8_t id, TWFile& file, uint16_t chunk);
    void fireFirmwareProgress(const std::wstring& esaID, const std::string& xml, SessionPeers* peers);

    UThread::CriticalSection mLock;
    uint8_t mTransactionID = 0;
    ESAProtocol::ESAProtocolVersion mVersion;
    std::unique_ptr<SCSISession> mTransport;
    bool mThunderbolt = false;
    SCSISession::DRIVE_PROTOCOL_TYPE mType = SCSISession::kSCSIPassThrough;
    RetryWait mRetryWait;
};
