#pragma once
// cfu: lists the devices on the CAN bus, or updates the firmware of one processor of one
// device, chosen by its network address, carrying its settings across the update.
#include <cstdint>

struct NxCanDevice;
struct CfuBlock;

enum CfuMode : uint8_t {
    CFU_MODE_LIST = 0,
    CFU_MODE_FILE = 1, // update from a file, or a tunnel
    CFU_MODE_UDF = 2,  // only enable the update mode
    CFU_MODE_END = 3,  // only end the update mode
};

enum CfuFlow : uint8_t {
    CFU_FLOW_FIND = 0,
    CFU_FLOW_SELECT = 1,
    CFU_FLOW_READ_SETTINGS = 2,
    CFU_FLOW_PANIC = 3,
    CFU_FLOW_UPDATING = 4,
    CFU_FLOW_WAIT_RESTART = 5,
    CFU_FLOW_WRITE_SETTINGS = 6,
};

struct CfuOptions {
    uint16_t listDelay = 40;
    CfuMode mode = CFU_MODE_LIST;
    uint8_t panic = 0;
    const char* file = nullptr;
    uint8_t nad = 0xFF;
    uint8_t instance = 0;
    int packetSize = 255;
    uint8_t tunnel = 0;
    uint16_t startDelay = 20;
    uint8_t noExit = 0;
    uint8_t noInfo = 0;
    uint8_t keepGoing = 0;
    uint16_t searchCount = 100;
    uint8_t priority = 7;
    uint16_t slowDown = 0;
};

// Exit codes beyond those of the update flow.
inline constexpr int CFU_EXIT_ADDRESS_LOST = 3;  // the node lost its network address
inline constexpr int CFU_EXIT_NO_RESTART = 4;    // the device did not come back
inline constexpr int CFU_EXIT_NOT_REPORTING = 5; // the device never gave its versions

// Ticks a device has to report its update registers, and to come back after the update.
inline constexpr uint16_t CFU_SELECT_TICKS = 200;
inline constexpr uint16_t CFU_RESTART_TICKS = 600; // 30 s: flashing and a reboot take seconds
inline constexpr uint16_t CFU_REQUEST_AGAIN_TICKS = 20;
// Ticks the update-end message may wait for a free transmit slot.
inline constexpr uint16_t CFU_END_TICKS = 100;

struct CfuApp {
    CfuFlow flowState = CFU_FLOW_FIND;
    uint8_t endSent = 0;
    NxCanDevice* device = nullptr;
    CfuBlock* block = nullptr;
    int lastProgress = -1;
    uint16_t waitCount = 0; // the bound of the select, restart and end waits
    uint8_t readyShown = 0;
};

extern CfuOptions cfuOptions;
extern CfuApp cfuApp;
