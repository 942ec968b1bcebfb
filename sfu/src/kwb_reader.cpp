/*
 * Collects what identifies a device from the fields and frames that a link reports through its
 * signals. A text field goes to onTextField, which looks its label up and appends it if it is new
 * and accepted; a HEX frame matters just while the dictionary is empty. Each dictionary function
 * locks for its own call, so the lookup and the append are two separate steps, and labels stay
 * unique as long as one thread delivers the fields.
 */
#include "kwb_reader.hpp"

#include "kwb_serial.hpp"
#include "plt/nx_log.hpp"

#include <cctype>

namespace nxdirect {

namespace {

constexpr const char* kMod = "reader";

// The labels that identify a device; all other fields (values, the closing Checksum) are not
// kept.
constexpr const char* kAccepted[] = {"PROD", "SER#", "VER#", "KWB", "PID", "FW"};

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is defined only for unsigned char values and EOF, so a negative char must be
        // converted first.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool accepted(const std::string& label) {
    for (const char* name : kAccepted) {
        if (sameText(label, name)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Marks the id as set, so that even id 0 can be found; a default-built value matches no id.
KwbValue::KwbValue(std::string value, int id, SecondFn second, std::string label, UpdateFn update)
    : value_(std::move(value)), label_(std::move(label)), id_(id), idSet_(true),
      update_(std::move(update)), second_(std::move(second)) {}

bool KwbValue::labelEquals(const std::string& name) const {
    return sameText(label_, name);
}

void kwbDictInit(KwbDictionary& dictionary) {
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    dictionary.entries.clear();
}

void kwbDictClear(KwbDictionary& dictionary) {
    kwbDictInit(dictionary);
}

size_t kwbDictCount(const KwbDictionary& dictionary) {
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    return dictionary.entries.size();
}

void kwbDictAppend(KwbDictionary& dictionary, const KwbValue& entry) {
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    dictionary.entries.push_back(entry);
}

bool kwbDictFindByLabel(const KwbDictionary& dictionary, const std::string& name, KwbValue& out) {
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    for (const KwbValue& v : dictionary.entries) {
        if (v.labelEquals(name)) {
            // Copied under the lock, so the result stays usable when a later append moves the
            // entries. Without a match out is left as it was.
            out = v;
            return true;
        }
    }
    return false;
}

bool kwbDictFindById(const KwbDictionary& dictionary, int number, KwbValue& out) {
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    for (const KwbValue& v : dictionary.entries) {
        if (v.idEquals(number)) {
            out = v;
            return true;
        }
    }
    return false;
}

KwbGetParser::KwbGetParser(KwbSerial& link, KwbDictionary& dictionary)
    : link_(link), dictionary_(dictionary) {
    nxLogInfo(kMod, "parser: establish hex protocol connection");
    // The slots may run on the I/O thread as soon as they are connected; the dictionary reference
    // is already set by the initialiser list.
    hexConn_ = link_.hexRx.connect([this](const HexMsg& msg) { onHexMsg(msg); });
    nxLogInfo(kMod, "parser: establish text protocol connection");
    textConn_ = link_.textField.connect(
        [this](const std::string& label, const std::string& value) { onTextField(label, value); });
}

// The slots hold this object's address and a plain connection does not end by itself, so both must
// be cut here.
KwbGetParser::~KwbGetParser() {
    if (hexConn_.connected()) {
        nxLogInfo(kMod, "parser: disconnect hex protocol connection");
        hexConn_.disconnect();
    }
    if (textConn_.connected()) {
        nxLogInfo(kMod, "parser: disconnect text protocol connection");
        textConn_.disconnect();
    }
}

void KwbGetParser::onTextField(const std::string& label, const std::string& value) {
    KwbValue stored;
    if (!kwbDictFindByLabel(dictionary_, label, stored)) {
        if (accepted(label)) {
            nxLogInfo(kMod, "parser: dictionary add (%s)", label.c_str());
            // Entries made here have id 0 and no update function, so a repeated label changes
            // nothing.
            kwbDictAppend(dictionary_, KwbValue(value, 0, nullptr, label, nullptr));
        }
        return;
    }
    // The stored entry keeps the first value heard; an update function may report a change.
    KwbValue copy = stored;
    // The function works on the copy: listeners of valueChanged see its changes, the dictionary
    // does not.
    if (stored.update() && stored.update()(copy, value)) {
        valueChanged(copy);
    }
}

void KwbGetParser::onHexMsg(const HexMsg& msg) {
    // Reading moves the position, which the const frame does not allow; the copy also starts at
    // the first byte.
    HexMsg frame(msg);
    uint8_t command = 0;
    uint16_t value = 0;
    uint8_t more = 0;
    frame.readU8(command);
    const bool commandRead = frame.good();
    // Needs four bytes, checksum included. A bare confirmation such as 01 54 has two and leaves no
    // entry, whereas command 5 is enough by itself.
    const bool complete = frame.readU16(value).readU8(more).good();
    if ((complete || (commandRead && command == 5)) && kwbDictCount(dictionary_) == 0) {
        // Stored like a real field, so a PID heard later does not replace it.
        onTextField("PID", "????");
    }
}

} // namespace nxdirect
