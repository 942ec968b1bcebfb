#pragma once
// Access to one NX.Bus device: the Monx requests that read and write its settings and RAM
// variables and read its version, state, serial number and scale information; the info frames
// that read its bus configuration or reset it; the arithmetic that turns raw 16-bit values
// into engineering values with the device's scale information and back; and the cache files
// that keep the scale information of a device version.
//
// Every request takes the device and a done callback and returns false when it could not be
// queued (no transmit message free, or the value to write is refused); its done callback then
// never runs. Where a request completes without sending anything it says so.
#include "ql2/frame_handler.hpp"

#include <cstddef>
#include <cstdint>

struct NxVariant;

// The first fields of a device, filled by the target-version request.
struct NxbusTargetVersion {
    uint32_t versionNumber; // product identifier x 1000 + firmware version
    uint8_t capabilities;   // bit 0: answers long Monx frames
    uint8_t remainderLength;
    uint8_t remainder[15];
};

inline constexpr uint8_t NXBUS_CAP_LONG_FRAMES = 0x01;
inline constexpr int NXBUS_MAX_ASSISTANTS = 28;
inline constexpr int NXBUS_RAMVAR_SLOTS = 255; // ids 0..254: variables 0..19, assistants 0x80..

struct NxbusDevice : NxbusTargetVersion {
    uint32_t uniqueNumber;
    uint8_t type;
    uint8_t shortAddress;
    uint16_t values[NXBUS_RAMVAR_SLOTS]; // raw RAM-variable values by id
    uint16_t settings[71];               // raw setting values
    // Pending work of the action layer; bit n in byte n / 8 at bit n % 8. The setting maps
    // have room for busconf's 254 settings.
    uint8_t ramVarsToRead[3];
    uint8_t assistantVarsToWrite[16];
    uint8_t assistantVarsToRead[16];
    uint8_t settingsToWrite[32];
    uint8_t settingsToRead[32];
    uint8_t actions[3];
    uint8_t writeAck;    // a long write's answer asked for a reset
    uint8_t writeStatus; // status of the last long write or password answer
    uint8_t config[9];   // NX.Bus configuration bytes; the last is the short address
    uint16_t assistantIds[NXBUS_MAX_ASSISTANTS];
    uint8_t assistantCount;
    uint8_t assistantsKnown;
    NxbusDevice* next;
};

// Scale information of one setting; also the 12-byte record of the ".set" cache file.
struct NxbusSettingInfo {
    int16_t scale = 0; // 0: the device does not have the setting
    int16_t offset = 0;
    uint16_t def = 0;
    uint16_t minimum = 0;
    uint16_t maximum = 0;
    uint8_t access = 0; // long-frame devices only
    uint8_t reserved = 0;
};

// Scale information of one RAM variable; also the 4-byte record of the ".ram" cache file.
struct NxbusRamInfo {
    int16_t scale = 0;  // 0: not supported
    int16_t offset = 0; // -0x8000: a one-bit variable
};

inline constexpr int16_t NXBUS_OFFSET_BIT = -0x8000;

// The device-state answer: the main state, and while charging the charge phase.
enum NxbusMainState : uint8_t {
    NXBUS_STATE_DOWN = 0,
    NXBUS_STATE_STARTUP = 1,
    NXBUS_STATE_OFF = 2,
    NXBUS_STATE_SLAVE = 3,
    NXBUS_STATE_INVERT_FULL = 4,
    NXBUS_STATE_INVERT_HALF = 5,
    NXBUS_STATE_INVERT_SEARCH = 6, // inverting, waiting for a load
    NXBUS_STATE_POWER_ASSIST = 7,
    NXBUS_STATE_BYPASS = 8,
    NXBUS_STATE_CHARGE = 9,
    NXBUS_STATE_UNKNOWN = 10,
};
enum NxbusSubState : uint8_t {
    NXBUS_SUBSTATE_INIT = 0,
    NXBUS_SUBSTATE_BULK = 1,
    NXBUS_SUBSTATE_ABSORPTION = 2,
    NXBUS_SUBSTATE_FLOAT = 3,
    NXBUS_SUBSTATE_STORAGE = 4,
    NXBUS_SUBSTATE_REPEATED_ABSORPTION = 5,
    NXBUS_SUBSTATE_FORCED_ABSORPTION = 6,
    NXBUS_SUBSTATE_EQUALISE = 7,
    NXBUS_SUBSTATE_BULK_STOPPED = 8,
    NXBUS_SUBSTATE_UNKNOWN = 9,
};

struct NxbusDeviceState {
    uint8_t state;    // NxbusMainState
    uint8_t subState; // NxbusSubState
};

struct NxbusSerialNumber {
    uint32_t part1;
    uint32_t part2;
    uint16_t part3;
    uint8_t part4;
};

// 18 bytes: [0] valid, [1] the flag word's setting id, [2..9] low answer, [10..17] high answer.
struct NxbusExtraFlagAccess {
    uint8_t bytes[18];
};

// Monx request codes.
enum NxbusMonxCode : uint8_t {
    NXBUS_MONX_TARGET_VERSION = 0x05,
    NXBUS_MONX_VERSION_HIGH = 0x06,
    NXBUS_MONX_DEVICE_STATE = 0x0E,
    NXBUS_MONX_KWH = 0x0F,
    NXBUS_MONX_READ_RAMVAR = '0',
    NXBUS_MONX_READ_SETTING = '1',
    NXBUS_MONX_WRITE_RAMVAR = '2',
    NXBUS_MONX_WRITE_SETTING = '3',
    NXBUS_MONX_WRITE_DATA = '4',
    NXBUS_MONX_SETTING_INFO = '5',
    NXBUS_MONX_RAM_INFO = '6',
    NXBUS_MONX_WRITE_BY_ID = '7',
    NXBUS_MONX_POWER_SNAPSHOT = '8',
    NXBUS_MONX_PASSWORDS = ':',
    NXBUS_MONX_SERIAL_NUMBER = ';',
    NXBUS_MONX_EXTRA_FLAG_ACCESS = '<',
};

// Monx answer codes.
enum NxbusMonxAnswer : uint8_t {
    NXBUS_ANS_NOT_SUPPORTED = 0x80,
    NXBUS_ANS_TARGET_VERSION = 0x82,
    NXBUS_ANS_VERSION_HIGH = 0x83,
    NXBUS_ANS_RAMVAR = 0x85,
    NXBUS_ANS_SETTING = 0x86,
    NXBUS_ANS_RAMVAR_WRITTEN = 0x87,
    NXBUS_ANS_SETTING_WRITTEN = 0x88,
    NXBUS_ANS_SETTING_SCALE = 0x89,
    NXBUS_ANS_SETTING_OFFSET = 0x8A,
    NXBUS_ANS_SETTING_DEFAULT = 0x8B,
    NXBUS_ANS_SETTING_MIN = 0x8C,
    NXBUS_ANS_SETTING_MAX = 0x8D,
    NXBUS_ANS_RAM_SCALE = 0x8E,
    NXBUS_ANS_RAM_OFFSET = 0x8F,
    NXBUS_ANS_RAMVAR_UNSUPPORTED = 0x90,
    NXBUS_ANS_SETTING_UNSUPPORTED = 0x91,
    NXBUS_ANS_DEVICE_STATE = 0x94,
    NXBUS_ANS_KWH = 0x98,
    NXBUS_ANS_POWER_SNAPSHOT = 0x99,
    NXBUS_ANS_WRITE_STATUS = 0x9B,
    NXBUS_ANS_PASSWORDS_OK = 0x9C,
    NXBUS_ANS_SERIAL_NUMBER = 0x9D,
    NXBUS_ANS_FLAG_ACCESS_LOW = 0x9E,
    NXBUS_ANS_FLAG_ACCESS_HIGH = 0x9F,
};

// ---- Requests --------------------------------------------------------------------------------
bool nxbusGetTargetVersion(NxbusDevice* device, Ql2DoneCb done, NxbusTargetVersion* record);
bool nxbusGetRamInfo(NxbusDevice* device, uint16_t id, Ql2DoneCb done, NxbusRamInfo* info);
bool nxbusGetSettingInfo(NxbusDevice* device, uint16_t index, Ql2DoneCb done,
                         NxbusSettingInfo* info);
bool nxbusGetSetting(NxbusDevice* device, uint16_t index, Ql2DoneCb done, uint16_t* value);
bool nxbusGetRamVar(NxbusDevice* device, uint16_t id, Ql2DoneCb done, uint16_t* value);
// Refused (false, nothing sent) when nxbusSettingValueValid fails.
bool nxbusSetSetting(NxbusDevice* device, uint16_t index, Ql2DoneCb done, uint16_t raw);
bool nxbusSetRamVar(NxbusDevice* device, uint16_t id, Ql2DoneCb done, uint16_t raw);
bool nxbusGetDeviceState(NxbusDevice* device, Ql2DoneCb done, NxbusDeviceState* record);
// States 1 (force equalize), 2 (absorption), 3 (float); any other completes at once (true).
bool nxbusSetDeviceState(NxbusDevice* device, Ql2DoneCb done, uint8_t state,
                         NxbusDeviceState* record);
// Only a block of 8 bytes is sent; another length completes at once (true).
bool nxbusSendAccessPasswords(NxbusDevice* device, const uint8_t* block, size_t length,
                              Ql2DoneCb done);
bool nxbusGetExtraFlagAccessInfo(NxbusDevice* device, uint16_t id, Ql2DoneCb done,
                                 NxbusExtraFlagAccess* buffer);
bool nxbusGetSerialNumber(NxbusDevice* device, Ql2DoneCb done, NxbusSerialNumber* record);
bool nxbusGetConfig(NxbusDevice* device, Ql2DoneCb done);
Ql2Msg* nxbusGetConfigMsg(uint8_t shortAddress);
// Frame types of a configuration answer ('F' 7): 2 to 4 and 0x20 to 0x2F.
bool nxbusIsConfigType(uint8_t t);
bool nxbusResetDevice(NxbusDevice* device, Ql2DoneCb done);
bool nxbusResetDevices(Ql2DoneCb done);

// ---- Scaling and support ---------------------------------------------------------------------
bool nxbusLongFrames(const NxbusDevice* device);
// The device's scale records, none without information or beyond the profile's table.
const NxbusSettingInfo* nxbusSettingInfoOf(NxbusDevice* device, uint16_t index);
const NxbusRamInfo* nxbusRamInfoOf(NxbusDevice* device, uint16_t id);
// A scale of 0, or of -0x8000 (whose divisor would be 0), means "not supported".
bool nxbusScaleUsable(int16_t scale);

float ql2ScaleRamFloat(uint16_t raw, NxbusDevice* device, uint16_t id);
int nxbusScaleRamInt(NxbusDevice* device, uint16_t raw, uint16_t id, int gain);
float nxbusSettingScaleFactor(NxbusDevice* device, uint16_t index, int mode);
int32_t nxbusSettingOffset(NxbusDevice* device, uint16_t index, int mode);
float nxbusScaleSetting(uint16_t raw, NxbusDevice* device, uint16_t index, int mode);
// Rounded to the nearest raw value and kept within 0..65535.
uint16_t nxbusUnscaleSetting(NxbusDevice* device, uint16_t index, int mode, float value);
uint16_t nxbusSettingMin(NxbusDevice* device, uint16_t index);
uint16_t nxbusSettingMax(NxbusDevice* device, uint16_t index);
float nxbusSettingMinFloat(NxbusDevice* device, uint16_t index, int mode);
float nxbusSettingMaxFloat(NxbusDevice* device, uint16_t index, int mode);
uint16_t nxbusSettingDefault(NxbusDevice* device, uint16_t index);
bool nxbusSettingValueValid(NxbusDevice* device, uint16_t index, uint16_t raw);
bool nxbusSettingSupported(NxbusDevice* device, uint16_t index);
bool nxbusRamVarSupported(NxbusDevice* device, uint16_t id);
bool nxbusFlagAllowed(NxbusDevice* device, uint16_t flag);
bool nxbusFlagDefault(NxbusDevice* device, uint16_t flag);
// Unscales into device->settings[] when the raw value is within range; false otherwise.
bool nxbusSetSettingFloat(NxbusDevice* device, uint16_t index, float value);
// Flags 7 and 3 also invert bits 3 and 7 of setting 0: the device keeps both forms.
void nxbusSetFlag(NxbusDevice* device, uint16_t flag, bool on);

// The value of a setting, flag or RAM variable of the device as a variant; info items are
// computed from the system model by the bus item tree, so their kind answers invalid here.
void nxbusItemValue(NxbusDevice* device, uint16_t id, NxVariant* variant, int mode);
void nxbusSettingValue(NxbusDevice* device, uint16_t index, NxVariant* variant, int mode);
void nxbusFlagValue(NxbusDevice* device, uint16_t flag, NxVariant* variant);
void nxbusRamVarValue(NxbusDevice* device, uint16_t id, NxVariant* variant);

// ---- Versions --------------------------------------------------------------------------------
uint16_t nxbusVersionDigits(uint32_t v);   // 1234567 -> 0x567
uint16_t nxbusProductIdDigits(uint32_t v); // 1234567 -> 0x1234
bool nxbusFwSupportsBatteryFrames(const NxbusDevice* device);
bool nxbusFwSupportsChargeState(const NxbusDevice* device);
bool nxbusSettingSkipWrite(uint32_t versionNumber, uint16_t index);
