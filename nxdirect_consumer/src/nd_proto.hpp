#pragma once
// Constants of the NX.Direct wire protocol that every host of it shares (the gateway's link,
// the firmware updater and the device simulator).
#include <cstddef>
#include <cstdint>

// The maker's guard word of the enter-boot command: the application hands over to its
// bootloader only when the request carries it five times.
inline constexpr uint16_t ND_HEX_BOOT_GUARD = 0x5AA5;
inline constexpr size_t ND_HEX_BOOT_GUARD_REPEATS = 5;
