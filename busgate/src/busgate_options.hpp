#pragma once
// busgate's own command-line options, help, version and argument check (the platform hooks
// taskOptions, taskOption, taskUsage, taskArguments and the version text).
#include <cstdint>

inline constexpr int32_t BUSGATE_QL2 = 2;
inline constexpr int32_t BUSGATE_QL3 = 3;
inline constexpr const char* BUSGATE_VERSION = "2.47";

struct BusgateOptions {
    int32_t interfaceType; // -t: BUSGATE_QL2 (default) or BUSGATE_QL3
    uint8_t withSignals;   // -w: setpoints read back are published with change signals
};
extern BusgateOptions busgateOptions;

const char* taskVersion();
// Back to the values of a fresh start (for tests that parse several command lines).
void busgateOptionsReset();
