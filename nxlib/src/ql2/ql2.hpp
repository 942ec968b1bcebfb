#pragma once
// Interface commands and the serial binding of the QL2 frame handler.
//
// The box's own commands begin with 0xFF and a command letter; so do its answers, which is how a
// reply handler recognises them. Requests to a bus device travel as Monx frames: 0xFF, a letter
// that rotates X -> Y -> Z with every Monx frame built (so a late answer to the previous request
// is told apart), a request code and its arguments; the device is selected first with 'A' when
// another one was selected last. Raw NX.Bus frames go onto the bus unchanged with their own
// checksum. Every command takes a message from the pool; when the pool is empty nothing is sent
// and its done callback never runs.
#include "ql2/frame_handler.hpp"

#include <cstddef>
#include <cstdint>

struct NxSerialPort;
struct NxVariant;

// Parameters of the 'S' command.
struct Ql2PanelState {
    uint8_t mode;          // 1 to 4
    uint16_t currentLimit; // amperes x 10, 0xFFFF for none
    uint8_t flags;         // 0x10: no state, the box is told no mode
    uint8_t option;        // 5 after ql2Init
};

inline constexpr uint8_t QL2_STATE_NO_STATE = 0x10;
// Sent with the no-state flag in the first 'S' of a discovery.
inline constexpr uint8_t QL2_STATE_FLAG_40 = 0x40;
inline constexpr uint8_t QL2_NO_ADDRESS = 0x57;

struct Ql2 {
    uint32_t version; // from the last 'V' answer asked into this field
    Ql2PanelState state;
    Ql2Fh fh;
    uint8_t requestedAddress; // last sent with 'A'
    uint8_t address;          // last confirmed by the box ('A' or 'V' answer)
    uint8_t monxLetter;       // of the next Monx frame
};
extern Ql2 ql2;

// The record filled by the 'L' answer. LED bits from bit 0: mains, absorption, bulk, float,
// inverter, overload, low battery, temperature.
struct Ql2Leds {
    uint8_t ledOn;
    uint8_t ledBlink;
    uint8_t alarmBits;
    uint8_t error; // low 5 bits of byte 6
    uint8_t reserved[8];
    uint8_t config; // high 3 bits of byte 6; bit 7: the bus is initialising
    uint8_t extra;  // byte 8, only when the answer has it
};

// Bit of Ql2Leds::config: the box is still setting up the bus; its other answers mean nothing yet.
inline constexpr uint8_t QL2_LED_CONFIG_BUS_INIT = 0x80;

// Product identifiers of the box. Its version number ('V') is the identifier plus the firmware
// version: 1131136 is a QL2 with firmware 136.
inline constexpr uint32_t QL2_PRODUCT_A = 1130000;
inline constexpr uint32_t QL2_PRODUCT_B = 1131000;
inline constexpr uint32_t QL3_PRODUCT = 1170000;
constexpr uint32_t ql2ProductOf(uint32_t version) {
    return version - version % 1000;
}
constexpr uint32_t ql2FirmwareOf(uint32_t version) {
    return version % 1000;
}
constexpr bool ql2IsQl2Product(uint32_t product) {
    return product == QL2_PRODUCT_A || product == QL2_PRODUCT_B;
}

// 'D' answer: frame bytes 3..7 into record bytes 0, 2, 3, 4, 5.
struct Ql2Settings {
    uint8_t bytes[6];
};

struct Ql2BootVersion {
    uint16_t words[3];
};

struct Ql3BootVersion {
    uint16_t words[3];
};

struct Ql3BootInfo {
    uint32_t id2;
    uint16_t id1;
    uint16_t id0;
    uint8_t noFirmware;
    uint8_t countdown; // timeouts left before the bootloader is taken to have no firmware
};

// Setup and serial binding.
void ql2Init();
int ql2SerialOpen(const char* path);
// Uses a port that the program opened itself (a port of another kind, such as a tunnel port,
// or a test's fake); the binding installs its receive sink on it but does not own it.
void ql2SerialUsePort(NxSerialPort* port);
NxSerialPort* ql2SerialPort();
void ql2SerialInit();
void ql2SerialClose();
void ql2SerialWrite(const uint8_t* bytes, size_t count);
void ql2SerialPutc(uint8_t byte);
void ql2SerialSetBaudByType(int type);
// Received bytes go to the frame handler unless a firmware update routes them elsewhere.
using Ql2RxSink = void (*)(const uint8_t* bytes, size_t count);
void ql2SerialSetRxSink(Ql2RxSink sink); // nullptr: back to the frame handler
void ql2SerialBreakOn(int arg);
void ql2SerialBreakOff();
void ql2SerialDeviceId(NxVariant* out);
// Every received byte to ql2FhRxByte.
void ql2SerialRx(const uint8_t* bytes, size_t count);

// The message in flight (there must be one) and the record its reply handler fills.
Ql2Msg* ql2InFlight();
template <typename T> T* ql2InFlightCtx() {
    return static_cast<T*>(ql2InFlight()->ctx);
}
// Gives a built message its reply handler, done callback, record and parameters and queues it;
// none (an empty pool) passes through.
Ql2Msg* ql2QueueRequest(Ql2Msg* msg, Ql2ReplyHandler handler, Ql2DoneCb done, void* ctx,
                        uint16_t param1 = 0, uint16_t param2 = 0);
// An info-frame request 0xFF 'F' n with its arguments, not yet queued.
Ql2Msg* reqInfoFrameMsg(uint8_t n, const uint8_t* args, uint8_t count);

// QL2 commands.
Ql2Msg* ql2SetAddress(uint8_t address, Ql2DoneCb done);
Ql2Msg* ql2StateFrame(const Ql2PanelState* state);
Ql2Msg* ql2SetState(const Ql2PanelState* state, Ql2DoneCb done);
Ql2Msg* ql2GetLeds(Ql2Leds* record, Ql2DoneCb done);
Ql2Msg* ql2GetVersion(uint32_t* version, Ql2DoneCb done);
Ql2Msg* ql2GetSettings(Ql2Settings* record, Ql2DoneCb done);
Ql2Msg* ql2Reset(Ql2DoneCb done);
Ql2Msg* ql2GetBootloaderVersion(Ql2BootVersion* record, Ql2DoneCb done);
Ql2Msg* ql2SendCmd(uint8_t letter);

// Device selection and Monx frames.
// Returns false when an 'A' frame was needed but could not be queued.
bool ql2SetAddressIfChanged(uint8_t address);
Ql2Msg* ql2MonxAlloc(uint8_t address, uint8_t code);
Ql2Msg* ql2MonxAllocU16(uint8_t address, uint8_t code, uint16_t value);
bool ql2IsXYZMinLength(const Ql2RxMsg* frame, uint8_t code, uint8_t minLength);
bool ql2IsMonxReply4(const Ql2RxMsg* frame, uint8_t code);
bool ql2IsMonxReply3(const Ql2RxMsg* frame, uint8_t code);
// A follow-up Monx request to the box's confirmed address that takes over the done callback,
// record, parameters and remaining retries of the message in flight.
Ql2Msg* ql2MonxHandOver(uint8_t code, Ql2ReplyHandler handler);

// QL3 commands.
Ql2Msg* ql3SelfTest(Ql2DoneCb done);
Ql2Msg* ql3SetPanelDetectStandby(Ql2DoneCb done, int panelDetect, int standby);
Ql2Msg* ql3GetBootloaderVersion(Ql3BootVersion* record, Ql2DoneCb done);
Ql2Msg* ql3GetIds(Ql3BootInfo* record, Ql2DoneCb done, uint8_t count);
Ql2Msg* ql3StartReprogram();

// Raw NX.Bus frames.
uint8_t nxbusFrChecksum(const uint8_t* payload, uint8_t n);
void nxbusFrPutU32(uint8_t* buffer, uint32_t value);
int nxbusFrSentHandler(int event, Ql2RxMsg* frame);
Ql2Msg* nxbusFrIdentRequest(Ql2ReplyHandler handler);
Ql2Msg* nxbusFrSetIdentBehaviour(uint32_t deviceId, int on, Ql2ReplyHandler handler);
Ql2Msg* nxbusFrBlockBusActivity(Ql2DoneCb done, uint8_t n);
Ql2Msg* nxbusFrSendSoc(Ql2DoneCb done, uint32_t soc);
Ql2Msg* nxbusFrSendBatteryCurrent(Ql2DoneCb done, int32_t current);
// Builds a raw frame (payload and its checksum) in a fresh message; none when the pool is empty.
Ql2Msg* nxbusFrAlloc(const uint8_t* payload, uint8_t n);
