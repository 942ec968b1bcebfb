/*
 * Probes a serial port, works out which device answers there, and keeps one record per accepted
 * device for the later actions. checkPort runs probe, which opens the port, can first listen for
 * text blocks, then lets identify combine those blocks with hex register reads while a SerialLock
 * is held. The port is closed again before the record joins devices_, so reset and update reopen
 * it by its stored name. Listing, reset and update work only on that list, so checkPort has to
 * come first; on an empty list they just report that no devices were found.
 */
#include "device_finder.hpp"

#include "hex_msg.hpp"
#include "hex_proto.hpp"
#include "kwb_reader.hpp"
#include "kwb_serial.hpp"
#include "output.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

using namespace std::chrono_literals;

namespace nxdirect {

namespace {

constexpr const char* kModule = "devicefinder";
constexpr const char* kNoResponse = "No response received (check connection / power supply)";
constexpr const char* kNoPing = "No NX.Direct ping reply (incorrect serial port?)";

// Changes only the bytes a to z, without using the locale, so bytes above 0x7F in a device's text
// pass through untouched.
std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

bool isBatteryMonitorId(uint16_t id) {
    return id >= 0x0200 && id <= 0x02FF;
}
// 0x0300 is a single id outside the block; both ends of 0xA040 to 0xA07F belong to it.
bool isSolarChargerId(uint16_t id) {
    return id == 0x0300 || (id >= 0xA040 && id <= 0xA07F);
}

// The model designations of the battery-monitor line without their "KWB-" prefix.
struct BatteryModel {
    const char* name;
    uint16_t productId;
};
// identify compares the whole name, so the order of entries does not matter and "700" cannot match
// "700H". A name that is not listed leaves the record's product id at 0xFFFF.
constexpr BatteryModel kBatteryModels[] = {
    {.name = "600S", .productId = 0x0200},  {.name = "602S", .productId = 0x0201},
    {.name = "600HS", .productId = 0x0202}, {.name = "700H", .productId = 0x0205},
    {.name = "700", .productId = 0x0203},   {.name = "702", .productId = 0x0204},
};

// Reads a text register; a failed read or any exception leaves the text as it was.
template <class Take> bool readTextRegister(HexProto& proto, uint16_t reg, Take take) {
    try {
        HexMsg reply;
        if (proto.getRegister(reg, reply) != 0) {
            return false;
        }
        // The callback runs inside the try block, so an exception from it also counts as a failed
        // read and the caller moves on to its next register.
        take(reply.payloadText());
        return true;
    } catch (...) {
        return false;
    }
}

// A port that will not close after its step ends nothing else: the step's result stands and the
// record is closed for good (the link is gone either way).
void closeAfterStep(DeviceRecord& record) {
    try {
        record.close();
    } catch (const std::exception& e) {
        nxLogError(kModule, "port close: %s", e.what());
    }
}

// An empty list is ordinary output when listing, but an error for reset and update, which also
// return 26.
void noDevicesFound(bool asErrors) {
    if (asErrors) {
        outputError("No devices were found.");
        outputError("Make sure the devices are switched on and connected properly.");
    } else {
        outputMessage("No devices were found.");
        outputMessage("Make sure the devices are switched on and connected properly.");
    }
}

} // namespace

// White space is stripped once, before the filler is cut. "AB \r\n" becomes "AB" and "AB\xFF\xFF"
// becomes "AB", while blanks standing in front of the first 0xFF stay.
std::string cleanDeviceText(const std::string& text) {
    std::string out = text;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' ||
                            out.back() == '\n' || out.back() == '\v' || out.back() == '\f')) {
        out.pop_back();
    }
    const size_t filler = out.find('\xFF');
    if (filler != std::string::npos) {
        out.erase(filler);
    }
    return out;
}

// Both ends are trimmed first; otherwise a trailing separator would be the last one found and the
// result would be empty. "700, HQ123\r\n" is trimmed to "700, HQ123" and gives "HQ123". Text made
// only of separators gives an empty string.
std::string lastToken(const std::string& text) {
    const char* separators = ", \t\r\n";
    const size_t first = text.find_first_not_of(separators);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(separators);
    const std::string trimmed = text.substr(first, last - first + 1);
    const size_t cut = trimmed.find_last_of(separators);
    return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

void onUpdateProgress(UpdateState state, uint32_t value) {
    // kNoPercentage marks a plain change of state, printed as text. Other values are progress
    // levels, of which only the low byte is shown, so 256 prints as 0.
    if (value == kNoPercentage) {
        outputMessage("%s", updateStateText(state));
    } else {
        outputProgressLevel(value % 256);
    }
}

DeviceRecord::DeviceRecord(std::string port) : portName(std::move(port)) {}

DeviceRecord::~DeviceRecord() {
    // A destructor is noexcept by default, so an exception from close() that got out of here would
    // terminate the program.
    try {
        close();
    } catch (...) {
    }
}

bool DeviceRecord::open() {
    // Each attempt builds a new link and dump, so nothing of a failed attempt is carried over. The
    // pause also follows the last attempt, so a port that cannot be opened costs at least 2.5 s.
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            link = std::make_unique<KwbSerial>(portName);
            dump = std::make_unique<KwbSerialDump>(*link, std::cout);
            link->open();
            // dumpFlag outlives close(), so a record that is reopened for a reset or update goes
            // on dumping without a new setDump call.
            if (dumpFlag) {
                dump->connect();
            }
            return true;
        } catch (const std::exception& e) {
            nxLogInfo(kModule, "port open: exception (%s)", e.what());
        } catch (...) {
            nxLogInfo(kModule, "port open: exception");
        }
        // The dump was built on a reference to the link and has to go before it. Errors from
        // closing the half-opened link are swallowed so that the next attempt still runs.
        dump.reset();
        if (link) {
            try {
                link->close();
            } catch (...) {
            }
            link.reset();
        }
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + 500ms);
    }
    return false;
}

void DeviceRecord::close() {
    // Ownership moves to a local first: if closing throws, the unwinding frees the link and the
    // record already holds null. A second call finds no link and does nothing.
    if (link) {
        // Whatever happens, the record is closed afterwards.
        std::unique_ptr<KwbSerial> closing = std::move(link);
        dump.reset();
        closing->close();
    }
    dump.reset();
}

void DeviceRecord::setDump(bool on) {
    if (dump) {
        if (on) {
            dump->connect();
        } else {
            dump->disconnect();
        }
    }
    // Kept even when no dump exists yet, because open() reads it to decide whether to connect.
    dumpFlag = on;
}

// The mode words are padded to four characters to keep the column straight. The widths in the
// format are minimums, so longer text pushes the later columns right, and snprintf cuts the row at
// 511 characters. Product id 0x0203 prints as " 203".
std::string DeviceRecord::tableRow() const {
    const char* modeText = "?   ";
    switch (mode) {
    case 0:
        // bootKind has a meaning only in mode 0; identify leaves it at 0 for the other modes.
        modeText = bootKind == 1 ? "KEY " : bootKind == 2 ? "VOID" : "BOOT";
        break;
    case 1:
        modeText = "APP ";
        break;
    case 2:
        modeText = "TEST";
        break;
    case 3:
        modeText = "R/C ";
        break;
    default:
        break;
    }
    char row[512];
    std::snprintf(row, sizeof row, "| %5s | %23s | %s | %4X | %32s | %8s |", portName.c_str(),
                  serialNumber.c_str(), modeText, productId, description.c_str(),
                  versionText.c_str());
    return row;
}

DeviceFinder::~DeviceFinder() noexcept(false) {
    // Only the first exception is kept. It is thrown again after the loop, so one failing port
    // does not stop the others from being closed.
    std::exception_ptr failure;
    for (auto& record : devices_) {
        try {
            record->close();
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    devices_.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

int DeviceFinder::checkPort(const std::string& port, bool quiet) {
    nxLogInfo(kModule, "checking port %s", port.c_str());
    if (auto record = probe(port, quiet)) {
        devices_.push_back(std::move(record));
    }
    // This is the size of the whole list, not the result of this call: after one device was found,
    // checking a silent port still returns 1.
    return static_cast<int>(devices_.size());
}

DeviceRecord* DeviceFinder::enumerate(bool) {
    std::fputs("no enumeration method implemented for this build\n", stdout);
    std::fflush(stdout);
    return nullptr;
}

void DeviceFinder::list() {
    if (devices_.empty()) {
        noDevicesFound(false);
        return;
    }
    // Sized before the loop because the entries point at each other; growing the vector later
    // would leave those pointers dangling.
    std::vector<DeviceSummary> nodes(devices_.size());
    for (size_t i = 0; i < devices_.size(); ++i) {
        const DeviceRecord& r = *devices_[i];
        // The text pointers borrow from the records, so the chain is good only while the records
        // stay unchanged. With two records, entry 0 points at entry 1, which is filled in the next
        // round, and entry 1 ends the chain with null.
        nodes[i] = DeviceSummary{.port = r.portName.c_str(),
                                 .serial = r.serialNumber.c_str(),
                                 .version = r.versionText.c_str(),
                                 .description = r.description.c_str(),
                                 .productId = r.productId,
                                 .mode = r.mode,
                                 .bootKind = r.bootKind,
                                 .next = i + 1 < devices_.size() ? &nodes[i + 1] : nullptr};
    }
    outputDeviceList(nodes.data());
}

void DeviceFinder::enableDump() {
    for (auto& record : devices_) {
        if (record->dump) {
            record->dump->connect();
        }
        record->dumpFlag = true;
    }
    // Covers records made later: probe reads this flag, while the loop above handles those already
    // in the list.
    dump_ = true;
}

std::unique_ptr<DeviceRecord> DeviceFinder::probe(const std::string& port, bool quiet) {
    auto record = std::make_unique<DeviceRecord>(port);
    if (!record->open()) {
        nxLogWarning(kModule, "Unable to open serial port (%s)", port.c_str());
        return nullptr;
    }
    if (dump_) {
        record->setDump(true);
    }
    KwbDictionary dictionary;
    kwbDictInit(dictionary);
    // Without quiet there is no listening phase: the dictionary stays empty, the port counts as
    // heard, and identify relies on the hex protocol alone.
    bool heard = true;
    if (quiet) {
        {
            // The inner block ends the parser before identify starts its own exchange on the same
            // link.
            KwbGetParser parser(*record->link, dictionary);
            const std::time_t start = std::time(nullptr);
            std::time_t limit = 5;
            for (;;) {
                std::this_thread::sleep_until(std::chrono::steady_clock::now() + 500ms);
                // Blocks that arrive damaged mean something talks here: listen longer.
                if (record->link->textErrors() != 0) {
                    limit = 10;
                }
                // Three entries end the wait at the next half-second check. Otherwise it runs to
                // the limit of 5 s, or 10 s once a text error was seen, measured in whole seconds.
                if (kwbDictCount(dictionary) > 2 || std::time(nullptr) >= start + limit) {
                    break;
                }
            }
            nxLogInfo(kModule, "dictionary entries=%d", static_cast<int>(kwbDictCount(dictionary)));
        }
        // One or two entries at the time limit are enough to go on; only complete silence skips
        // the port.
        if (kwbDictCount(dictionary) == 0) {
            nxLogInfo(kModule, "nothing heard, skipping port");
            heard = false;
        }
    }
    if (heard) {
        // Held for the whole identification and released at the end of this block, before the port
        // is closed.
        SerialLock lock(*record->link);
        identify(*record, dictionary);
    }
    kwbDictClear(dictionary);
    closeAfterStep(*record);
    // A kind of None, meaning nothing was heard or the ping failed, and Unsupported both drop the
    // record, so neither reaches devices_.
    switch (record->kind) {
    case DeviceKind::HexOnly:
    case DeviceKind::Other:
    case DeviceKind::BatteryMonitor:
    case DeviceKind::SolarCharger:
        return record;
    default:
        return nullptr;
    }
}

void DeviceFinder::identify(DeviceRecord& record, const KwbDictionary& dictionary) {
    HexProto proto(*record.link);
    // Still None on the early returns below, which makes probe discard the record.
    record.kind = DeviceKind::None;
    uint16_t version = 0;
    try {
        if (!proto.ping(version, 25, 100ms)) {
            return;
        }
    } catch (...) {
        outputError("No NX.Direct ping reply.");
        return;
    }
    // The top two bits of the ping's version word are the mode, and in mode 0 the next two are the
    // boot kind. 0x4150 gives mode 1, shown as APP; 0x2000 gives mode 0 with boot kind 2, shown as
    // VOID.
    record.mode = version >> 14;
    if (record.mode == 0) {
        record.bootKind = (version >> 12) & 0x3;
    }

    // A device that answers the ping but not the product-id request is identified as far as it
    // goes, like one whose model registers do not answer.
    auto askProductId = [&]() {
        try {
            uint16_t id = 0xFFFF;
            if (proto.getDeviceId(id)) {
                record.productId = id;
            }
        } catch (...) {
        }
    };

    KwbValue value;
    if (kwbDictFindByLabel(dictionary, "KWB", value)) {
        // The label alone settles the kind. With a name missing from the table, the id stays
        // 0xFFFF and the battery registers are still read further down.
        record.kind = DeviceKind::BatteryMonitor;
        for (const BatteryModel& model : kBatteryModels) {
            if (value.value() == model.name) {
                record.productId = model.productId;
                break;
            }
        }
    }
    if (kwbDictFindByLabel(dictionary, "PID", value)) {
        // The text gives no usable id, so the device is asked directly. HexOnly replaces a kind
        // set by the KWB label, but an id from a known range changes it again below.
        if (value.value().compare(0, 4, "????") == 0) {
            askProductId();
            record.kind = DeviceKind::HexOnly;
        } else {
            // Replaces an id taken from the model table. Base 16 accepts the text with or without
            // its prefix, so "0x203" and "203" both give 0x0203; text without hex digits gives 0.
            record.productId =
                static_cast<uint16_t>(std::strtoul(value.value().c_str(), nullptr, 16));
        }
    } else if (kwbDictFindByLabel(dictionary, "PROD", value)) {
        // PROD is looked at only when there is no PID. Its text becomes the model name, which
        // stays if no model register is read successfully.
        if (value.value().compare(0, 4, "MPPT") == 0) {
            record.kind = DeviceKind::SolarCharger;
            askProductId();
        } else {
            record.kind = DeviceKind::Unsupported;
        }
        record.modelName = value.value();
    } else if (record.kind == DeviceKind::None) {
        // No label named the device, as happens when probe did not listen, so the id has to come
        // from the hex protocol.
        askProductId();
    }

    auto takeModel = [&](const std::string& text) {
        record.modelName = cleanDeviceText(text);
        nxLogInfo(kModule, "internal model name=\"%s\"", record.modelName.c_str());
    };
    auto batteryModel = [&]() {
        // The registers are tried in order and the first that answers ends the chain. If none
        // does, the model name keeps its earlier value.
        if (!readTextRegister(proto, 0x0032, takeModel) &&
            !readTextRegister(proto, 0x010B, takeModel)) {
            readTextRegister(proto, 0xEED8, takeModel);
        }
    };
    // A product id from a known range outranks the kind chosen so far, so these two tests come
    // first: a HexOnly device with id 0x0203 becomes a BatteryMonitor.
    if (isBatteryMonitorId(record.productId)) {
        nxLogInfo(kModule, "found KWB (PID=0x%04X)", record.productId);
        record.kind = DeviceKind::BatteryMonitor;
        batteryModel();
    } else if (isSolarChargerId(record.productId)) {
        nxLogInfo(kModule, "found MPPT (PID=0x%04X)", record.productId);
        record.kind = DeviceKind::SolarCharger;
        readTextRegister(proto, 0x010B, takeModel);
    } else if (record.kind == DeviceKind::BatteryMonitor) {
        batteryModel();
    } else if (record.kind == DeviceKind::None) {
        nxLogInfo(kModule, "found DEVICE (PID=0x%04X)", record.productId);
        // The ping was answered, so a device that fits no range is kept as Other; left at None,
        // probe would drop it.
        record.kind = DeviceKind::Other;
        readTextRegister(proto, 0x010B, takeModel);
    } else if (record.kind == DeviceKind::HexOnly) {
        readTextRegister(proto, 0x010B, takeModel);
    }

    if (kwbDictFindByLabel(dictionary, "FW", value)) {
        record.versionText = value.value();
        // The text has no point of its own: "308" becomes "3.08". Texts of one or two characters
        // stay as they are.
        if (record.versionText.size() > 2) {
            record.versionText.insert(record.versionText.size() - 2, ".");
        }
    } else if (kwbDictFindByLabel(dictionary, "VER#", value)) {
        record.versionText = value.value();
    } else {
        // The ping's version word is the last resort, when neither text label was received.
        record.versionText = versionNumberText(version);
    }

    auto logSerial = [&]() {
        nxLogInfo(kModule, "internal serial number=\"%s\"", record.serialNumber.c_str());
    };
    if (kwbDictFindByLabel(dictionary, "SER#", value)) {
        record.serialNumber = upperAscii(cleanDeviceText(value.value()));
    } else if (record.kind == DeviceKind::BatteryMonitor) {
        auto take = [&](const std::string& text) {
            // The register text can hold several pieces, and only the last is taken as the serial
            // number; the other kinds use the whole cleaned text.
            record.serialNumber = upperAscii(lastToken(text));
            logSerial();
        };
        if (!readTextRegister(proto, 0x0031, take) && !readTextRegister(proto, 0x010A, take)) {
            readTextRegister(proto, 0xEED7, take);
        }
    } else if (record.kind != DeviceKind::Unsupported) {
        readTextRegister(proto, 0x010A, [&](const std::string& text) {
            record.serialNumber = upperAscii(cleanDeviceText(text));
            logSerial();
        });
    }

    // The description falls back from the product table to the device's own model name, then to
    // "unknown", so it is not left blank for lack of a table entry. updateAll later hands it to
    // the updater.
    const char* name = nxProductName(record.productId);
    if (name) {
        record.description = name;
    } else if (!record.modelName.empty()) {
        record.description = record.modelName;
    } else {
        record.description = "unknown";
    }
}

int DeviceFinder::resetAll() {
    if (devices_.empty()) {
        noDevicesFound(true);
        return 26;
    }
    // The last failure decides the code: a 26 from one record can become 95 through a later one,
    // but a success does not set it back to 0.
    int result = 0;
    for (auto& record : devices_) {
        outputMessage("Resetting device on %s", record->portName.c_str());
        if (!record->open()) {
            outputError("Unable to open serial port (%s)", record->portName.c_str());
            // The device was not reset: that must not end as a success.
            result = 26;
            continue;
        }
        try {
            // Declared inside the try block so that the lock is released, also after an exception,
            // before closeAfterStep frees the link.
            SerialLock lock(*record->link);
            HexProto proto(*record->link);
            uint16_t version = 0;
            if (!proto.ping(version, 10, 1000ms)) {
                outputError("%s", kNoPing);
                return 26;
            }
            const unsigned mode = version >> 14;
            // Only modes 1 and 3 accept the reset; a version word such as 0x4150 passes, while a
            // device in boot mode is refused with 95.
            if (mode != 1 && mode != 3) {
                outputError("Application required to reset to factory defaults... Skipping");
                return 95;
            }
            outputMessage("Reset settings to factory defaults");
            if (!proto.setRegister(0x0004, 0)) {
                outputError("Resetting settings to factory defaults failed");
                result = 95;
            }
        } catch (const no_response&) {
            outputError("%s", kNoResponse);
            return 26;
        } catch (const std::exception& e) {
            // Unlike a missing response, which ends the whole run, other exceptions mark this
            // record as failed and the loop goes on.
            nxLogError(kModule, "reset: %s", e.what());
            result = 26;
        } catch (...) {
            result = 26;
        }
        closeAfterStep(*record);
    }
    return result;
}

int DeviceFinder::updateAll(const FirmwareTree& file, bool verify, bool loader, bool checkDevice,
                            int baud, bool reset, bool ignoreErrors) {
    if (devices_.empty()) {
        noDevicesFound(true);
        return 26;
    }
    int result = 0;
    // Kept apart from result, which each update overwrites; otherwise a later success would hide a
    // port that did not open.
    int notOpened = 0;
    for (auto& record : devices_) {
        outputMessage("Updating device on %s", record->portName.c_str());
        if (!record->open()) {
            outputError("Unable to open serial port (%s)", record->portName.c_str());
            // Not updated is not a success, whatever the other devices gave.
            notOpened = 26;
            continue;
        }
        {
            // The updater works on a raw pointer to the link. After an update, the inner scope
            // ends the updater before closeAfterStep frees that link.
            Updater updater(record->link.get(), verify, loader, checkDevice, reset, false,
                            ignoreErrors);
            // With baud 0 the rate table is not loaded and the updater keeps its own default rate.
            if (baud != 0) {
                try {
                    firmwareLoadRates(file, *record->link);
                } catch (const std::exception& e) {
                    // A rate entry without attributes: the file is damaged, nothing was sent.
                    nxLogError("firmware", "%s", e.what());
                    closeAfterStep(*record);
                    return -1;
                }
                updater.baud = static_cast<uint32_t>(baud);
            }
            auto connection = updater.connect(&onUpdateProgress);
            uint16_t version = 0;
            const std::string description = record->description;
            // The kind travels as a plain integer, BatteryMonitor as 3 for example, so renumbering
            // DeviceKind changes what the updater receives.
            result = updater.update(file, version, static_cast<int>(record->kind), description);
            connection.disconnect();
        }
        closeAfterStep(*record);
    }
    // A nonzero update result wins; 26 is returned only when the last update gave 0 and some port
    // could not be opened.
    return result != 0 ? result : notOpened;
}

} // namespace nxdirect
