#pragma once
// The reader of a firmware image file for one download: the header block,
// then the image in blocks. The file starts with its header (bytes 0-3 the
// header length n, big-endian, counting those four bytes; bytes 4-7 the header
// version; the image length at offset 280 for versions 0 and 1, at 44 for the
// later ones); the image follows from byte n to the end of the file.
#include <cstdint>
#include <memory>

#include "TransportManager/dll/protocol/scsi.h"
#include "shared/util.h"

class ESASCSISession;
class TWFile;

class Firmware {
public:
    static constexpr uint32_t kMaxHeaderLength = 1048576;
    // The header request carries 4 bytes more than the header in a 16-bit
    // transfer length, so no longer header can reach a unit.
    static constexpr uint32_t kMaxSendableHeaderLength = 0xFFFF - 4;
    static constexpr uint32_t kVersionOffset = 4;
    static constexpr uint32_t kImageLengthOffset = 44;
    static constexpr uint32_t kImageLengthOffsetV0 = 280;

    // The file is open for reading and stays the caller's. The session, when
    // there is one, gives the requests their minimum size.
    Firmware(TWFile& file, ESASCSISession* session = nullptr);
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // Every file is taken: the unit judges the image.
    bool checkValid();
    bool isValid() const { return mValid; }

    // The header request (operation 70, first bit): the big-endian sum of the
    // header and image lengths, then the header block as read. None when the
    // header cannot be read or is not one a unit can take.
    std::unique_ptr<SCSIRequest> getHeader(uint8_t transactionId);
    // The next block (operation 70), with the last bit when the file ends
    // with it; when the file cannot be read, an abort request. None once the
    // last one was handed out.
    std::unique_ptr<SCSIRequest> getBlock(uint8_t transactionId, bool& last, uint16_t blockSize);
    // Reads up to the buffer's size; the count (0 for no buffer, an empty one
    // or a failed read).
    uint32_t getNextBlock(Buffer* buffer);

    // File bytes read so far (the header included).
    uint64_t getBytesConsumed() const { return mBytesConsumed; }
    uint64_t getFileSize() const;

private:
    // Reads until count bytes or the end of the file; 0 or the error number.
    int readFully(uint8_t* destination, uint32_t count, uint32_t& got);
    uint32_t minimumSize() const;

    TWFile& mFile;
    ESASCSISession* mSession;
    Buffer mBlock;
    bool mValid = false;
    uint64_t mBytesConsumed = 0;
};
