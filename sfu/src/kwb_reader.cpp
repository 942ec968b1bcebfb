#include "kwb_reader.hpp"

#include "hex_msg.hpp"
#include "kwb_serial.hpp"

#include "plt/nx_log.hpp"

#include <cctype>

namespace nxdirect {

namespace {

constexpr const char* kModule = "reader";
constexpr const char* kAccepted[] = {"PROD", "SER#", "VER#", "KWB", "PID", "FW"};

} // namespace

KwbValue::KwbValue(std::string value_, int id_, OtherFn other_, std::string label_,
                   UpdateFn update_)
    : value(std::move(value_)), label(std::move(label_)), id(id_), update(std::move(update_)),
      other(std::move(other_)) {}

bool KwbValue::labelEquals(const std::string& name) const {
    if (name.size() != label.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) !=
            std::toupper(static_cast<unsigned char>(label[i]))) {
            return false;
        }
    }
    return true;
}

size_t KwbDictionary::count() const {
    std::lock_guard lock(mutex);
    return entries.size();
}

void kwbDictInit(KwbDictionary& dictionary) {
    std::lock_guard lock(dictionary.mutex);
    dictionary.entries.clear();
}

void kwbDictClear(KwbDictionary& dictionary) {
    kwbDictInit(dictionary);
}

bool kwbDictFindByLabel(const KwbDictionary& dictionary, const std::string& name, KwbValue& out) {
    std::lock_guard lock(dictionary.mutex);
    for (const KwbValue& entry : dictionary.entries) {
        if (entry.labelEquals(name)) {
            out = entry;
            return true;
        }
    }
    return false;
}

bool kwbDictFindById(const KwbDictionary& dictionary, int number, KwbValue& out) {
    std::lock_guard lock(dictionary.mutex);
    for (const KwbValue& entry : dictionary.entries) {
        if (entry.idEquals(number)) {
            out = entry;
            return true;
        }
    }
    return false;
}

KwbGetParser::KwbGetParser(KwbSerial& link, KwbDictionary& dictionary)
    : link_(link), dictionary_(dictionary), guard_(std::make_shared<Guard>()) {
    auto guard = guard_;
    nxLogInfo(kModule, "parser: establish hex protocol connection");
    hexConnection_ = link_.hexRx.connect([this, guard](const HexMsg& msg) {
        std::lock_guard lock(guard->mutex);
        if (guard->alive) {
            onHexMsg(msg);
        }
    });
    nxLogInfo(kModule, "parser: establish text protocol connection");
    textConnection_ =
        link_.textField.connect([this, guard](const std::string& label, const std::string& value) {
            std::lock_guard lock(guard->mutex);
            if (guard->alive) {
                onTextField(label, value);
            }
        });
}

KwbGetParser::~KwbGetParser() {
    if (hexConnection_.connected()) {
        nxLogInfo(kModule, "parser: disconnect hex protocol connection");
        hexConnection_.disconnect();
    }
    if (textConnection_.connected()) {
        nxLogInfo(kModule, "parser: disconnect text protocol connection");
        textConnection_.disconnect();
    }
    std::lock_guard lock(guard_->mutex);
    guard_->alive = false;
}

void KwbGetParser::onTextField(const std::string& label, const std::string& value) {
    KwbValue found;
    if (!kwbDictFindByLabel(dictionary_, label, found)) {
        const KwbValue probe("", 0, nullptr, label, nullptr);
        bool accepted = false;
        for (const char* name : kAccepted) {
            accepted = accepted || probe.labelEquals(name);
        }
        if (!accepted) {
            return;
        }
        nxLogInfo(kModule, "parser: dictionary add (%s)", label.c_str());
        std::lock_guard lock(dictionary_.mutex);
        dictionary_.entries.emplace_back(value, 0, nullptr, label, nullptr);
        return;
    }
    // The first value of a label stays; an entry with an update function may still report.
    if (found.update && found.update(found, value)) {
        valueChanged(found);
    }
}

void KwbGetParser::onHexMsg(const HexMsg& msg) {
    HexMsg copy(msg);
    unsigned command = 0, word = 0, extra = 0;
    copy.readU8(command);
    const bool haveCommand = !copy.fail();
    copy.readU16(word).readU8(extra);
    const bool complete = !copy.fail();
    if ((complete || (haveCommand && command == 5)) && dictionary_.count() == 0) {
        onTextField("PID", "????");
    }
}

} // namespace nxdirect
