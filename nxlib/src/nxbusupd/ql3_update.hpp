#pragma once
// Firmware update of a QL3 interface box through its bootloader, from the "Main" part of a kff
// file.
//
// The box is brought into its bootloader from its running application (identifier request and
// start-reprogram command over the QL2 framing), or, when it has no working application, with
// the bootloader's access pattern. Then the bootloader is checked (version frame, bootblock
// type and function version), the key material of the box and the file is set up, the line is
// switched to 115200 baud, the box's EEPROM and calibration map are read, the calibration values
// that must survive are merged into the file's EEPROM image, the EEPROM and code lines are
// written, and the new application is started.
//
// Bootloader frames, both directions: 0x00, a length byte 0x80 | n, n payload bytes and a
// checksum that makes the 8-bit sum of payload and checksum 0; every 0x00 among payload and
// checksum goes on the wire as 0x00 0x80, so that a 0x00 always starts a frame. The first
// payload byte of an answer is its code.
#include "nxbusupd/kff_file.hpp"

#include <cstddef>
#include <cstdint>

enum Ql3UpdateResult : uint8_t {
    QL3_UPD_OK = 0,
    QL3_UPD_NO_VERSION = 1,  // no version answer
    QL3_UPD_BAD_VERSION = 2, // wrong code, bootblock too old or of another type
    QL3_UPD_RESPONSE = 3,    // checksum or response error
    QL3_UPD_CALIBRATION = 4, // the box's calibration data is larger than expected
    QL3_UPD_TIMEOUT = 5,     // an answer did not come in time
    QL3_UPD_FILE = 6,        // the file's content does not fit (no nonce, EEPROM lines)
    QL3_UPD_NO_ACCESS = 7,   // no access to the bootloader
};

// Called once at the end with the result (a Ql3UpdateResult).
using Ql3UpdateDone = void (*)(int result);

inline constexpr size_t QL3_EEPROM_SIZE = 256;
inline constexpr size_t QL3_CAL_MAP_SIZE = 32;

// mode 0: the box waits in its bootloader; 1: it runs its application.
void ql3FirmwareUpdate(int mode, KffLines* lines, int part, Ql3UpdateDone done);
int ql3FirmwareUpdateBusy();
void ql3FirmwareUpdateTick();
void ql3FirmwareUpdateState(int event);
// The unescaping receiver: the port's sink while the bootloader has the line.
void ql3FirmwareUpdateRxByte(uint8_t byte);
void ql3FirmwareUpdateRx(const uint8_t* bytes, size_t count);
// Received bytes of the port to the unescaping receiver (1) or back to the frame handler (0).
void ql2SerialRouteQl3Update(int on);

// The merge of the box's calibration values into the file's EEPROM image, alone: `lines` are
// the part's four EEPROM lines (6-byte head, 64 data bytes); the keep-mask is the calibration
// line's bytes after its first (`full`: only the addresses 226 to 235). false when the file's
// calibration map is larger than the box's.
bool ql3MergeEeprom(uint8_t* const eepromLines[4], const KffLine& calibration, bool full,
                    const uint8_t* deviceEeprom, const uint8_t* deviceMap, size_t deviceMapSize);
