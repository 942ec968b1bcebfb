#pragma once
// The update sequencer: brings one NX.Direct device from its firmware to the image of a
// firmware file through the device's bootloader, carrying the settings across (read from the
// old application, written into the new one). The file decides the path: content 1 or 2 the
// nonce path, no content the legacy path.
#include "firmware_file.hpp"
#include "sfu_errors.hpp"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace nxdirect {

class HexProto;
class KwbSerial;

enum class UpdateState : int {
    NotUpdating = 0,
    LocatingDevice = 1,
    EnteringBootmode = 2,
    ChangingBaudrate = 3,
    ErasingDevice = 4,
    Programming = 5,
    RestoringBaudrate = 6,
    StartingNewFirmware = 7,
    VerifyingNewVersion = 8,
    UpdateSuccessful = 9,
    UpdateFailed = 10,
};
const char* updateStateText(UpdateState state);

constexpr uint32_t kNoPercentage = 0xFFFFFFFF;

// The version word: kind in bits 15..14 (0 bootloader, 1 application, 2 tester, 3 release
// candidate), the number below.
const char* versionKind(uint16_t word);
unsigned versionNumber(uint16_t word);
std::string versionNumberText(uint16_t word); // "%X.%02X"
std::string versionText(uint16_t word);       // kind, " v", number
std::string productNameOf(uint16_t productId);

// The exception of the legacy path: tag_what and tag_exit_code.
struct update_error : virtual boost::exception, virtual std::exception {
    const char* what() const noexcept override;
};

class Updater : public boost::signals2::signal<void(UpdateState, uint32_t)> {
  public:
    Updater(KwbSerial* link, bool verify, bool loader, bool checkDevice, bool reset, bool noRestart,
            bool ignoreErrors);

    // The whole update of one device; the exit code (0 success).
    int update(const FirmwareTree& tree, uint16_t& version, int deviceKind,
               const std::string& description);
    int updateDevice(const FirmwareTree& tree, uint16_t& version, int deviceKind);
    int updateLegacy(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                     const std::string& description);
    int ping(uint16_t& version);
    int getDeviceId(uint16_t& productId);
    int resetToFactoryDefaults();

    void setState(UpdateState state, uint32_t percentage = kNoPercentage);
    void forwardState(UpdateState state, uint32_t percentage);

    UpdateState state() const { return state_; }
    uint32_t baud = 0; // 0: program at 19200

  private:
    struct PathStyle;
    static const PathStyle kNoncePath;
    static const PathStyle kLegacyPath;

    int productCheck(const FirmwareTree& tree, const std::string& description);
    std::string imageProductName(const FirmwareTree& tree);
    int updateDeviceSequence(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                             const BlockList& blocks, int imageId);
    int updateLegacySequence(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                             const std::string& description, const BlockList& blocks, int imageId,
                             const FirmwareTree* loaderTree);
    // The steps both device sequences share; a failure raises update_error with its code.
    void enterBootloader(HexProto& proto, uint16_t& version, const PathStyle& path);
    void changeBaud(HexProto& proto, uint16_t version, int deviceKind, const PathStyle& path);
    void restoreBaud(HexProto& proto, int deviceKind, const PathStyle& path);
    // Baud change, erase, programming, back to 19200, restart and verification.
    int programAndRestart(HexProto& proto, uint16_t& version, int deviceKind,
                          const BlockList& blocks, int imageId, const PathStyle& path);
    void program(const BlockList& blocks);
    // 0 success, 1 not responding, 2 wrong version.
    int restartAndVerify(uint16_t& version, int imageId, bool legacy);

    KwbSerial* link_;
    UpdateState state_ = UpdateState::NotUpdating;
    bool verify_;
    bool loader_;
    bool checkDevice_;
    bool reset_;
    bool noRestart_;
    bool ignoreErrors_;
};

} // namespace nxdirect
