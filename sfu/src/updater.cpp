/*
 * Updates the firmware of one device over a serial link and carries its settings across. update()
 * reads the settings while the application runs, picks the nonce or the legacy sequence by the
 * file's content number, and writes the settings back afterwards. Both sequences bring the device
 * into its bootloader and meet in programAndRestart. Inside them a failed step raises an
 * update_error with a text and an exit code, which updateDevice and updateLegacy turn into a
 * return value. The version word, passed by reference, is refreshed as the device changes from
 * application to bootloader and back.
 */
#include "updater.hpp"

#include "hex_msg.hpp"
#include "hex_proto.hpp"
#include "kwb_serial.hpp"
#include "output.hpp"
#include "vreg.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

using namespace std::chrono_literals;

namespace nxdirect {

namespace {

constexpr const char* kModule = "updater";
constexpr const char* kNoResponse = "No response received (check connection / power supply)";
constexpr const char* kNoPing = "No NX.Direct ping reply (incorrect serial port?)";
constexpr const char* kLoaderFile = "boot.new.sfu";
constexpr uint32_t kBaseBaud = 19200;

// The top two bits of a version word: 0 is a bootloader, 1 an application, 2 a tester and 3 a
// release candidate. 0x4123 >> 14 is 1, an application.
unsigned kindOf(uint16_t word) {
    return word >> 14;
}
// A release candidate counts as a running application, a tester does not.
bool applicationRuns(uint16_t word) {
    return kindOf(word) == 1 || kindOf(word) == 3;
}

// The tag stores the pointer, not the characters, so `what` must outlive the throw; string
// literals do.
[[noreturn]] void raise(const char* what, int code) {
    throw update_error() << tag_what(what) << tag_exit_code(code);
}

} // namespace

// What tells the two device sequences apart in the steps they share: the legacy path speaks of
// its battery monitors ("KWB") and pings less.
struct Updater::PathStyle {
    bool legacy;
    const char* eraseFailed;        // 92
    const char* restoreUnsupported; // 93
    const char* restoreFailed;      // 93
    const char* notResponding;      // 93
};

// The texts of updateDeviceSequence; kLegacyPath serves updateLegacySequence. The steps they share
// also branch on `legacy`, so a change there has to be thought through for both.
const Updater::PathStyle Updater::kNoncePath = {
    .legacy = false,
    .eraseFailed = "Device could not be erased",
    .restoreUnsupported = "Baud rate not supported, see -h for valid values",
    .restoreFailed = "Baud rate could not be changed",
    .notResponding = "Device not responding after update",
};

const Updater::PathStyle Updater::kLegacyPath = {
    .legacy = true,
    .eraseFailed = "KWB could not be erased",
    .restoreUnsupported = "Baud rate not supported, see -h for valid values..",
    .restoreFailed = "baudrate could not be changed",
    .notResponding = "KWB not responding after update",
};

const char* updateStateText(UpdateState state) {
    switch (state) {
    case UpdateState::NotUpdating:
        return "Not updating";
    case UpdateState::LocatingDevice:
        return "Locating device";
    case UpdateState::EnteringBootmode:
        return "Entering bootmode";
    case UpdateState::ChangingBaudrate:
        return "Changing baudrate";
    case UpdateState::ErasingDevice:
        return "Erasing device";
    case UpdateState::Programming:
        return "Programming";
    case UpdateState::RestoringBaudrate:
        return "Restoring baudrate";
    case UpdateState::StartingNewFirmware:
        return "Starting new firmware";
    case UpdateState::VerifyingNewVersion:
        return "Verifying new version";
    case UpdateState::UpdateSuccessful:
        return "Update successful";
    case UpdateState::UpdateFailed:
        return "Update failed";
    }
    return "Unknown";
}

// The top four bits are tried first because a bootloader (kind 0) uses bits 13..12 for its own
// variety: 0x1005 is a keyloader. Values from 0x4000 up fall through to the two-bit kind.
const char* versionKind(uint16_t word) {
    switch (word >> 12) {
    case 0x0:
    case 0x3:
        return "bootloader";
    case 0x1:
        return "keyloader";
    case 0x2:
        return "universal bootloader";
    default:
        break;
    }
    switch (kindOf(word)) {
    case 1:
        return "application";
    case 2:
        return "tester";
    default:
        return "release candidate";
    }
}

// The part of the word that is compared and shown. A bootloader loses its variety bits as well,
// and a release candidate keeps its kind bits, so 0x4123 gives 0x0123 but 0xC123 stays 0xC123 and
// never equals the application's number.
unsigned versionNumber(uint16_t word) {
    switch (kindOf(word)) {
    case 0:
        return word & 0x0FFF;
    case 3:
        return word;
    default:
        return word & 0x3FFF;
    }
}

// Both halves print in hexadecimal, the lower one with two digits: 0x4205 becomes "2.05".
std::string versionNumberText(uint16_t word) {
    const unsigned number = versionNumber(word);
    char text[16];
    std::snprintf(text, sizeof text, "%X.%02X", (number >> 8) & 0xFF, number & 0xFF);
    return text;
}

std::string versionText(uint16_t word) {
    return std::string(versionKind(word)) + " v" + versionNumberText(word);
}

std::string productNameOf(uint16_t productId) {
    const char* name = nxProductName(productId);
    return name ? name : "unknown";
}

const char* update_error::what() const noexcept {
    if (const auto* text = boost::get_error_info<tag_what>(*this)) {
        return *text;
    }
    return "update_error";
}

Updater::Updater(KwbSerial* link, bool verify, bool loader, bool checkDevice, bool reset,
                 bool noRestart, bool ignoreErrors)
    : link_(link), verify_(verify), loader_(loader), checkDevice_(checkDevice), reset_(reset),
      noRestart_(noRestart), ignoreErrors_(ignoreErrors) {}

// Records the state and tells the connected slots. forwardState only tells them, so the states of
// a nested updater pass through without overwriting state_.
void Updater::setState(UpdateState state, uint32_t percentage) {
    state_ = state;
    (*this)(state, percentage);
}

void Updater::forwardState(UpdateState state, uint32_t percentage) {
    (*this)(state, percentage);
}

// Returns 0 with `version` filled in, or 26 for each kind of failure. The catch-all prints
// nothing, so a 26 need not come with a message.
int Updater::ping(uint16_t& version) {
    try {
        SerialLock lock(*link_);
        HexProto proto(*link_);
        if (!proto.ping(version, 10, 1000ms)) {
            outputError("%s", kNoPing);
            return 26;
        }
        return 0;
    } catch (const no_response&) {
        outputError("%s", kNoResponse);
    } catch (...) {
    }
    return 26;
}

// The ping of Updater::ping, then the device's own request, both under one lock.
int Updater::getDeviceId(uint16_t& productId) {
    try {
        // ping() takes the same lock again while this one is held, so SerialLock has to allow
        // nesting within a thread.
        SerialLock lock(*link_);
        uint16_t version = 0;
        if (const int rc = ping(version); rc != 0) {
            return rc;
        }
        if (!HexProto(*link_).getDeviceId(productId)) {
            outputError("No NX.Direct device id reply (incorrect serial port?)");
            return 26;
        }
        return 0;
    } catch (const no_response&) {
        outputError("%s", kNoResponse);
    } catch (...) {
    }
    return 26;
}

int Updater::resetToFactoryDefaults() {
    try {
        SerialLock lock(*link_);
        uint16_t version = 0;
        if (const int rc = ping(version); rc != 0) {
            return rc;
        }
        // The reset is a register write that is tried only with an application or release
        // candidate running; otherwise the result is 95. A device that does not answer gives 26
        // instead.
        if (!applicationRuns(version)) {
            outputError("Application required to reset to factory defaults... Skipping");
            return 95;
        }
        outputMessage("Resetting settings to factory defaults");
        // A refused reset leaves the old settings in place: that is no success.
        if (!HexProto(*link_).setRegister(0x0004, 0)) {
            outputError("Resetting settings to factory defaults failed");
            return 95;
        }
        return 0;
    } catch (const no_response&) {
        outputError("%s", kNoResponse);
        return 26;
    } catch (...) {
        return 95;
    }
}

std::string Updater::imageProductName(const FirmwareTree& tree) {
    std::string name = "unknown";
    const std::string modelId = firmwareModelId(tree);
    // A model id with ':' or ',' is not a single number, and strtoul would silently use just its
    // first part, so such files are named by their description. Base 0 accepts both "0x0211" and
    // "529".
    if (modelId.find_first_of(":,") == std::string::npos) {
        name = productNameOf(static_cast<uint16_t>(std::strtoul(modelId.c_str(), nullptr, 0)));
    }
    if (name == "unknown") {
        name = firmwareModelDescription(tree);
    }
    return name;
}

int Updater::productCheck(const FirmwareTree& tree, const std::string& description) {
    uint16_t productId = 0xFFFF;
    if (const int rc = getDeviceId(productId); rc != 0) {
        return rc;
    }
    // 0xFFFF is the value of a device without a product id. It is refused here with 91, while the
    // legacy sequence only warns and goes on.
    if (productId == 0xFFFF) {
        outputError("Unknown product found");
        return 91;
    }
    outputMessage("Found %s (%X)", description.c_str(), productId);
    if (productIdsMatch(productId, firmwareModelId(tree))) {
        return 0;
    }
    const std::string name = imageProductName(tree);
    outputError("Firmware file is for %s", name.c_str());
    outputError("Firmware not for this device. Aborting.");
    return 90;
}

void Updater::program(const BlockList& blocks) {
    HexProto proto(*link_);
    setState(UpdateState::Programming);
    uint32_t previous = kNoPercentage;
    const size_t n = blocks.size();
    for (size_t i = 1; i <= n; ++i) {
        // The added 0.5 rounds to the nearest percent: with 3 blocks the steps are 33, 67 and 100.
        // The slots are called only when the number changes, and before the block is sent, so 100
        // appears while the last block is still to be acknowledged. An empty list skips the loop
        // and its division.
        const float share = static_cast<float>(i) * 100.0f / static_cast<float>(n) + 0.5f;
        const auto percentage = static_cast<uint32_t>(share);
        if (percentage != previous) {
            setState(UpdateState::Programming, percentage);
            previous = percentage;
        }
        if (!proto.program(blocks[i - 1])) {
            raise("Programming failed", 31);
        }
    }
}

// Restarts the device up to five times and returns 0 when the wanted version answers, 1 when none
// of the tries settled it and 2 when a different version came up. `version` is changed only on a
// verified success.
int Updater::restartAndVerify(uint16_t& version, int imageId, bool legacy) {
    HexProto proto(*link_);
    const uint16_t before = version;
    // Both sides are reduced by versionNumber, so the image id 0x4123 is compared as 0x0123.
    const unsigned wanted = versionNumber(static_cast<uint16_t>(imageId));
    int tries = 5;
    for (;;) {
        --tries;
        setState(UpdateState::StartingNewFirmware);
        proto.restart();
        if (!verify_) {
            if (tries != 0) {
                // With verification off no reply is read, so nothing tells whether a restart
                // arrived; the command is simply sent five times and the result is 0.
                continue;
            }
            return 0;
        }
        setState(UpdateState::VerifyingNewVersion);
        uint16_t answer = 0;
        bool answered = false;
        try {
            answered = proto.ping(answer, 10, 100ms);
        } catch (const no_response&) {
            // Silence is not yet a failure, as the device may still be starting; the next round
            // restarts it and asks again.
            answered = false;
        }
        if (answered) {
            outputMessage(legacy ? "Found: %s" : "Found %s", versionText(answer).c_str());
            if (versionNumber(answer) == wanted) {
                version = answer;
                return 0;
            }
            // The word from before the restart means the new firmware has not started, which is
            // worth another try. With 0x0120 before and 0x0123 wanted, an answer of 0x0120 loops,
            // while 0x4122 ends at once with 2.
            if (answer != before) {
                return 2;
            }
        }
        if (tries == 0) {
            return 1;
        }
    }
}

// Runs the nonce sequence and turns what it throws into an exit code. no_response also derives
// from std::exception, so its handler has to stand before the general one. Failures without a code
// give -1.
int Updater::updateDevice(const FirmwareTree& tree, uint16_t& version, int deviceKind) {
    try {
        // Everything the sequence needs from the file is read and decoded before the first
        // command that changes the device: a damaged file must not leave it erased.
        const int imageId = firmwareId(tree);
        BlockList blocks;
        firmwareAppBlocks(tree, blocks);
        (void)firmwareNonce(tree);
        return updateDeviceSequence(tree, version, deviceKind, blocks, imageId);
    } catch (const no_response&) {
        outputError("%s", kNoResponse);
        return 26;
    } catch (const update_error& e) {
        // The nonce path shows its failures to the user.
        outputError("%s", e.what());
        const int* code = boost::get_error_info<tag_exit_code>(e);
        return code ? *code : -1;
    } catch (const std::exception& e) {
        nxLogError(kModule, "%s", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

// Leaves `version` holding the bootloader's word for the steps that follow. When the second ping
// returns false, the legacy path stops with 26 and the nonce path goes on with the word it has.
void Updater::enterBootloader(HexProto& proto, uint16_t& version, const PathStyle& path) {
    outputMessage("Found %s", versionText(version).c_str());
    setState(UpdateState::EnteringBootmode);
    if (!proto.enterBoot(version, 10, 5, 200ms)) {
        raise("Entering boot mode failed", 32);
    }
    // The enter-boot reply may still carry the application's word; the steps that follow
    // (baud change, loader, verification) need the bootloader's.
    if (!proto.ping(version, 10, 1000ms) && path.legacy) {
        raise(kNoPing, 26);
    }
}

void Updater::changeBaud(HexProto& proto, uint16_t version, int deviceKind, const PathStyle& path) {
    if (baud == 0) {
        return;
    }
    // A bootloader numbered 0x100 (1.00) or lower stays at its present speed: 0x0100 is skipped,
    // 0x0101 goes on. The update itself continues either way.
    if (kindOf(version) != 3 && versionNumber(version) <= 0x100) {
        constexpr const char* kOldLoader =
            "Bootloader does not support baud rate change (-b ignored).";
        if (path.legacy) {
            outputMessage("%s", kOldLoader);
        } else {
            outputWarning("%s", kOldLoader);
        }
        return;
    }
    setState(UpdateState::ChangingBaudrate);
    RateSetting rate{};
    // A rate that cannot be set for this kind of device costs only speed, so it is a warning. A
    // change the device refuses raises below, since the two ends may no longer agree.
    if (!link_->baudDivisor(baud, deviceKind, rate)) {
        outputWarning("Baud rate not supported, see -h for valid values");
        return;
    }
    if (!proto.changeBaudrate(rate)) {
        raise("baudrate could not be changed", 26);
    }
    if (!path.legacy) {
        uint16_t ignored = 0;
        proto.ping(ignored, 10, 1000ms);
    }
}

void Updater::restoreBaud(HexProto& proto, int deviceKind, const PathStyle& path) {
    // The link's actual speed decides, not the requested one, so a change that changeBaud skipped
    // needs no undoing here.
    if (link_->getBaudrate() == kBaseBaud) {
        return;
    }
    setState(UpdateState::RestoringBaudrate);
    RateSetting rate{};
    // The same lookup only warns in changeBaud, where the update can go on at the present speed.
    // Here the image is already written and the link would stay at the wrong speed, so it raises
    // 93.
    if (!link_->baudDivisor(kBaseBaud, deviceKind, rate)) {
        raise(path.restoreUnsupported, 93);
    }
    if (!proto.changeBaudrate(rate)) {
        raise(path.restoreFailed, 93);
    }
    // What the device sent while both ends switched is noise at the new speed.
    HexMsg drained;
    link_->waitFor(nullptr, 0, drained, KwbClock::now() + 30ms);
    if (!path.legacy) {
        uint16_t ignored = 0;
        proto.ping(ignored, 10, 1000ms);
    }
}

// The common tail of both sequences, entered with the device in its bootloader. The speed changes
// before the erase and goes back before the restart, while the bootloader that was switched can
// still take the command. From the erase until the last block the device has no complete image, so
// a failure in between leaves it without an application.
int Updater::programAndRestart(HexProto& proto, uint16_t& version, int deviceKind,
                               const BlockList& blocks, int imageId, const PathStyle& path) {
    changeBaud(proto, version, deviceKind, path);
    setState(UpdateState::ErasingDevice);
    if (!proto.erase(0)) {
        raise(path.eraseFailed, 92);
    }
    program(blocks);
    restoreBaud(proto, deviceKind, path);
    // Without a restart the method ends here, so no UpdateSuccessful state is sent.
    if (noRestart_) {
        return 0;
    }
    switch (restartAndVerify(version, imageId, path.legacy)) {
    case 1:
        raise(path.notResponding, 93);
    case 2:
        raise("Firmware version is not as expected", 96);
    default:
        break;
    }
    setState(UpdateState::UpdateSuccessful);
    // Written directly and not through setState: the slots see UpdateSuccessful as the last state,
    // while state_ is already idle again.
    state_ = UpdateState::NotUpdating;
    return 0;
}

int Updater::updateDeviceSequence(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                                  const BlockList& blocks, int imageId) {
    SerialLock lock(*link_);
    HexProto proto(*link_);
    if (!proto.ping(version, 10, 1000ms)) {
        raise(kNoPing, 26);
    }
    // A device outside its bootloader is sent there first. One already in a bootloader must be of
    // the plain variety: words from 0x1000 to 0x3FFF have variety bits set and are refused with
    // 32.
    if (kindOf(version) != 0) {
        enterBootloader(proto, version, kNoncePath);
    } else if (version >= 0x1000) {
        raise("Application bootloader required", 32);
    }
    outputMessage("Found %s", versionText(version).c_str());

    // Byte 0 is a lead byte and the other 40 take up to 80 hexadecimal digits, two to a byte. "A5"
    // sets nonce[1] to 0xA0 with its first digit and to 0xA5 with its second. Reading stops at the
    // first character outside 0-9 and A-F, and the bytes not reached stay 0.
    std::vector<uint8_t> nonce(41, 0);
    const std::string nonceText = firmwareNonce(tree);
    for (size_t digit = 0; digit < nonceText.size() && digit < 80; ++digit) {
        const char c = nonceText[digit];
        int value;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            break;
        }
        nonce[1 + digit / 2] |= static_cast<uint8_t>(digit % 2 == 0 ? value << 4 : value);
    }
    if (firmwareContent(tree) == 2) {
        static const bool seeded = (std::srand(static_cast<unsigned>(std::time(nullptr))), true);
        (void)seeded;
        uint8_t lead = 0;
        // Zero is drawn again, because 0 is what the lead byte holds for the other content values.
        while (lead == 0) {
            lead = static_cast<uint8_t>(std::rand() & 0xFF);
        }
        nonce[0] = lead;
    }

    // A bootloader that hands out random values is a key loader; the image is not for it.
    uint8_t random[40] = {};
    int randomCount = 0;
    // The order matters: setNonce is sent only after the device has given no random value.
    if (proto.getRandomValue(random, sizeof random, randomCount) || !proto.setNonce(nonce)) {
        raise("Bootloader required", 32);
    }
    return programAndRestart(proto, version, deviceKind, blocks, imageId, kNoncePath);
}

int Updater::updateLegacy(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                          const std::string& description) {
    // The image and its blocks are checked before the device is touched.
    const int imageId = firmwareId(tree);
    BlockList blocks;
    firmwareLegacyBlocks(tree, blocks);
    // So is the loader's file, before the device leaves its application (a file that cannot
    // be read ends the program with 29).
    FirmwareTree loaderTree;
    bool haveLoader = false;
    // The loader is replaced only ahead of an application, tester or release candidate image; a
    // file that is itself a bootloader needs no other one first.
    if (loader_ && kindOf(static_cast<uint16_t>(imageId)) != 0) {
        firmwareRead(kLoaderFile, loaderTree);
        if (kindOf(static_cast<uint16_t>(firmwareId(loaderTree))) != 0) {
            nxLogError(kModule, "boot.new.sfu is not a bootloader file");
            return 29;
        }
        BlockList loaderBlocks;
        // The decoded blocks are dropped. The call is here so that a damaged loader file throws
        // before the device is touched; the nested updater decodes them again.
        firmwareLegacyBlocks(loaderTree, loaderBlocks);
        haveLoader = true;
    }

    // Declared outside the try block, so the link is still locked while the handler sends its
    // restart.
    SerialLock lock(*link_);
    try {
        return updateLegacySequence(tree, version, deviceKind, description, blocks, imageId,
                                    haveLoader ? &loaderTree : nullptr);
    } catch (...) {
        // A device left in its bootloader by a failed step is sent back to whatever runs.
        try {
            HexProto(*link_).restart();
        } catch (...) {
        }
        try {
            // Once the inner handler is done, the exception being handled is the outer one again,
            // so this rethrows the failed step and not an error of the restart. Exceptions that
            // match none of the handlers below travel on to update().
            throw;
        } catch (const no_response&) {
            nxLogError(kModule, "%s", kNoResponse);
            return 26;
        } catch (const update_error& e) {
            const char* const* what = boost::get_error_info<tag_what>(e);
            const int* code = boost::get_error_info<tag_exit_code>(e);
            if (what || code) {
                if (what) {
                    nxLogError(kModule, "%s", *what);
                }
                return code ? *code : -1;
            }
            return -1;
        } catch (const boost::exception&) {
            return -1;
        }
    }
}

int Updater::updateLegacySequence(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                                  const std::string& description, const BlockList& blocks,
                                  int imageId, const FirmwareTree* loaderTree) {
    HexProto proto(*link_);
    const unsigned imageKind = kindOf(static_cast<uint16_t>(imageId));

    // A non-zero word is a promise that the device already sits in its bootloader, so locating,
    // product check and loader are skipped. Zero means the state is unknown and the device is
    // asked.
    if (version != 0) {
        // A caller that knows the device has it in its bootloader already.
        if (kindOf(version) != 0) {
            raise("not in bootmode while given that it should!?", 32);
        }
        return programAndRestart(proto, version, deviceKind, blocks, imageId, kLegacyPath);
    }
    setState(UpdateState::LocatingDevice);
    if (!proto.ping(version, 10, 1000ms)) {
        raise(kNoPing, 26);
    }
    // Only application and release candidate images are checked against the product; bootloader
    // and tester images pass without a question.
    if (imageKind == 1 || imageKind == 3) {
        uint16_t productId = 0xFFFF;
        if (!proto.getDeviceId(productId)) {
            raise("could not determine KWB type!?", 20);
        }
        outputMessage("Found %s (%X)", description.c_str(), productId);
        // The order of the cases decides: a device without an id or one taken for a tester is
        // accepted before the match is looked at, so a mismatch stops the update only for the
        // remaining devices.
        if (productId == 0xFFFF) {
            outputWarning("No device id set, uploading anyway");
        } else if (productId == 0x0211 || kindOf(version) == 2) {
            outputMessage("Tester, uploading new firmware");
        } else if (checkDevice_ && !productIdsMatch(productId, firmwareModelId(tree))) {
            const std::string name = imageProductName(tree);
            outputError("Firmware for %s", name.c_str());
            raise("Firmware not for this device. Aborting", 90);
        }
    }
    if (kindOf(version) != 0) {
        enterBootloader(proto, version, kLegacyPath);
    }
    outputMessage("Found %s", versionText(version).c_str());

    if (loaderTree) {
        const uint16_t loaderId = static_cast<uint16_t>(firmwareId(*loaderTree));
        // Only a higher number is uploaded: 0x0121 in the file replaces 0x0120 on the device,
        // while an equal or older loader is passed over.
        if (versionNumber(version) < versionNumber(loaderId)) {
            outputMessage("Uploading: %s", versionText(loaderId).c_str());
            // The new bootloader goes on with the same link and lock; its states reach our
            // slots. It is verified after its restart, so the word below is the one the device
            // then answers with.
            Updater sub(link_, true, false, false, false, false, false);
            sub.connect([this](UpdateState s, uint32_t p) { forwardState(s, p); });
            // The non-zero bootloader word makes the nested call go straight to programming, and
            // its loader flag is false, so it cannot nest further.
            sub.updateLegacy(*loaderTree, version, deviceKind, description);
            outputMessage("Found: %s", versionText(version).c_str());
        }
    }
    return programAndRestart(proto, version, deviceKind, blocks, imageId, kLegacyPath);
}

int Updater::update(const FirmwareTree& tree, uint16_t& version, int deviceKind,
                    const std::string& description) {
    try {
        // The word goes into a copy so that a `version` of 0 stays 0. updateLegacySequence would
        // take a non-zero value as a device already in its bootloader and refuse the application's
        // word with 32.
        uint16_t word = version;
        if (word == 0) {
            if (const int rc = ping(word); rc != 0) {
                return rc;
            }
        }
        const bool active = applicationRuns(word);
        if (!active) {
            if (!ignoreErrors_) {
                outputError("Application not active: Settings cannot be migrated!");
                return 100;
            }
            outputWarning("Application not active: Settings are NOT migrated!");
        }
        const int content = firmwareContent(tree);
        // 1 and 2 take the nonce sequence and 255 the legacy one; other values end with 20 before
        // the settings are read or the device is changed.
        if (content != 1 && content != 2 && content != 255) {
            return 20;
        }

        VregList settings;
        auto retrieve = [&]() {
            firmwareLoadSettings(tree, settings);
            SerialLock lock(*link_);
            outputMessage("Retrieving settings");
            const int rc = settings.retrieve(*link_);
            if (rc != 0) {
                // With ignoreErrors_ the failure is reported but 0 is returned, so the update goes
                // on; otherwise it stops while the device is still unchanged.
                if (ignoreErrors_) {
                    outputError("Retrieving settings failed: Ignoring error.");
                    return 0;
                }
                outputError("Retrieving settings failed: Aborting.");
            }
            return rc;
        };
        auto restore = [&]() {
            SerialLock lock(*link_);
            outputMessage("Restoring settings");
            const int rc = settings.restore(*link_);
            if (rc != 0) {
                outputError(ignoreErrors_ ? "Restoring settings failed: Ignoring error."
                                          : "Restoring settings failed: SETTINGS MIGHT BE LOST!!");
            }
            return rc;
        };

        if (content != 255) {
            setState(UpdateState::LocatingDevice);
            if (checkDevice_) {
                if (const int rc = productCheck(tree, description); rc != 0) {
                    return rc;
                }
            }
            // The settings have to be read now, while the application still runs; afterwards the
            // device is in its bootloader and then erased.
            if (active) {
                if (const int rc = retrieve(); rc != 0) {
                    return rc;
                }
            }
            int result = updateDevice(tree, version, deviceKind);
            // The reset is tried even after a failed update, but the first failure is the one
            // returned.
            if (reset_) {
                const int resetResult = resetToFactoryDefaults();
                // An update that went well but whose reset failed did not do what was asked.
                if (result == 0) {
                    result = resetResult;
                }
            }
            if (result != 0) {
                return result;
            }
            // After a reset the old settings are not written back, as that would undo it. Without
            // an active application none were read.
            if (reset_ || !active) {
                return 0;
            }
            return restore();
        }

        if (active) {
            if (const int rc = retrieve(); rc != 0) {
                return rc;
            }
        }
        const int result = updateLegacy(tree, version, deviceKind, description);
        if (result != 0) {
            return result;
        }
        return active ? restore() : 0;
    } catch (const no_response&) {
        outputError("%s", kNoResponse);
        return 26;
    } catch (const std::exception& e) {
        nxLogError(kModule, "%s", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

} // namespace nxdirect
