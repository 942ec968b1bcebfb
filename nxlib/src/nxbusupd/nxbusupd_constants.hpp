#pragma once
// The values of the interface-box updates that the box's loaders and the kff format fix but that
// are ours to choose here: the QL2 image with its version, the QL2 loader's version check byte,
// the QL3 bootloader's access pattern and autobaud string, and the scrambling of kff lines.
// They live in this one header so that the updaters, the simulated loaders and the test-side
// kff writer agree on them by construction.
#include <array>
#include <cstddef>
#include <cstdint>

// ---- QL2 box ---------------------------------------------------------------------------------

// The firmware version the gateway requires of a QL2 (version number mod 1000); the image below
// is that version.
inline constexpr uint8_t QL2_FW_IMAGE_VERSION = 136;
inline constexpr size_t QL2_FW_IMAGE_SIZE = 8056;

// The loader accepts its 5-byte version answer when the 8-bit sum of bytes 2 to 4 is this.
inline constexpr uint8_t QL2_LOADER_CHECK_BYTE = 0x9C;

namespace nxbusupd_detail {
// The maker's image is not part of this source tree. The loader takes any 8,056 bytes in 76-byte
// chunks without looking at them, so the program carries a fixed stand-in of that size: an
// xorshift sequence, reproducible and free of long runs of one value.
constexpr std::array<uint8_t, QL2_FW_IMAGE_SIZE> ql2StandInImage() {
    std::array<uint8_t, QL2_FW_IMAGE_SIZE> image{};
    uint32_t x = 0x1130136u;
    for (auto& byte : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x >> 11);
    }
    return image;
}
} // namespace nxbusupd_detail

inline constexpr std::array<uint8_t, QL2_FW_IMAGE_SIZE> ql2FirmwareImage =
    nxbusupd_detail::ql2StandInImage();

// ---- QL3 box ---------------------------------------------------------------------------------

// The firmware version the gateway requires of a QL3, and the kff file that carries it, looked up
// beside the program.
inline constexpr uint32_t QL3_FW_VERSION = 202;
inline constexpr char QL3_FW_FILE_NAME[] = "1170202.kff";

// Sent raw at 2400 baud, over and over, until a bootloader without a working application answers
// with its version frame. No 0x00 in it: to the bootloader a 0x00 always starts a frame.
inline constexpr std::array<uint8_t, 16> QL3_ACCESS_PATTERN = {
    0x1B, 0x51, 0x4C, 0x33, 0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0, 0x42, 0x4F, 0x4F, 0x54,
};

// Sent raw after the bootloader was told to change its rate: it measures the new rate on it.
inline constexpr std::array<uint8_t, 8> QL3_AUTOBAUD = {'U', 'U', 'U', 'U', 'U', 'U', 'U', 'U'};

// ---- kff file --------------------------------------------------------------------------------

// Scrambled kff lines hold each byte XOR a mask that runs on with the byte's position in the line
// from this constant; the same step scrambles and de-scrambles.
inline constexpr uint8_t KFF_SCRAMBLE_CONSTANT = 0xA7;

constexpr uint8_t kffScrambleMask(size_t position) {
    return static_cast<uint8_t>(KFF_SCRAMBLE_CONSTANT + position * 0x3B);
}

// ---- Device kinds of a kff part ("ConnectInfo" after its connect-mode letter) ----------------

// The maker's other two bus products that a kff file can be for; neither is updated here.
inline constexpr char NXBUS_UPD_RELAY_TEXT[] = "NxRelay";
inline constexpr char NXBUS_UPD_PANEL_TEXT[] = "NxPanel";
