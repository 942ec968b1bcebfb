// Scenario lines: a record name and key=value fields per line, applied to a System.
#include "sim/ql2/ql2_sim.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace ql2sim {

// Turns scenario text into changes on a System. applyScenario cuts a line into a record name and a
// map of key=value fields, finds the name in kRecords and hands the fields, wrapped in a Line, to
// the Parser method of that row. The method moves the fields it knows out of the Line into the
// System, and whatever is left over makes the line fail. Lines apply in order and write straight
// to the System, so after an error the changes of earlier lines, and of fields taken before the
// bad one, stay. A single Parser serves the whole text because ram, setting and unsupported lines
// depend on the last device line.
const char* const kScenarioHelp =
    R"(Scenario lines (one record per line, '#' starts a comment; numbers decimal or 0x hex,
byte lists comma-separated):
  box type=ql2|ql3 version=N firmware=N address=N init-leds=N settings=b,b,b,b,b
      selftest=b,b                  (firmware: the box's version with this firmware part)
  device addr=N [empty=1] unique=N version=N product=N firmware=N long=0|1 type=N
         config=9 bytes
         remainder=bytes state=N substate=N state-supported=0|1 kwh=10 bytes
         kwh-supported=0|1 serial-supported=0|1 passwords=0|1 nll-supported=0|1
      selects the device at addr, or adds one (default RAM variables and settings unless
      empty=1); the ram, setting and unsupported lines below apply to it
  ram id=N value=N scale=N offset=N
  setting index=N value=N scale=N offset=N default=N min=N max=N access=N reset=0|1
  unsupported ram=N | setting=N
  dc voltage=N current1=N current2=N period=N
  phases count=1..3
  phase n=0..2 factor1=N factor2=N mains-voltage=N mains-current=N mains-period=N
        inverter-voltage=N inverter-current=N
  acin config=N min=N max=N limit=N
  leds on=N blink=N alarm=N error=N config=N extra=N
  aux rqt=N bms=N                      (0: absent)
  status interval=ms payload=bytes bytes=b,b bus=0|1
  timing wire=0|1 old-parts=N rx-timeout=ms
)";

namespace {

// The fields of one line, consumed as they are read: a taken field is erased, so done() can report
// the rest as unknown. The first failure sticks and turns later num and bytes calls into no-ops,
// which lets record methods read field after field and check once at the end.
class Line {
  public:
    Line(std::map<std::string, std::string> fields, std::string* error)
        : fields_(std::move(fields)), error_(error) {}

    bool failed() const { return failed_; }

    // An absent key leaves `out` as it was, so a scenario line changes just what it names. The
    // bounds are checked on the long long before the cast and must therefore fit T: with 0 to 255
    // for a uint8_t, 256 is an error and does not wrap to 0.
    template <typename T> void num(const char* key, T& out, long long lo, long long hi) {
        auto it = fields_.find(key);
        if (it == fields_.end() || failed_)
            return;
        long long v = 0;
        if (!parseNumber(it->second, v) || v < lo || v > hi)
            return fail(std::string("bad value for ") + key + ": '" + it->second + "'");
        out = static_cast<T>(v);
        fields_.erase(it);
    }

    // Goes through an int so that num's range check refuses anything but 0 and 1. The int starts
    // from the present value, which is what gets written back when the key is absent or bad.
    void flag(const char* key, bool& out) {
        int v = out ? 1 : 0;
        num(key, v, 0, 1);
        out = v != 0;
    }

    // A list of bytes; exactly `exact` of them unless `exact` is 0 (then up to `maxCount`).
    void bytes(const char* key, Bytes& out, size_t exact, size_t maxCount) {
        auto it = fields_.find(key);
        if (it == fields_.end() || failed_)
            return;
        // Collected apart from `out`, which is replaced once the whole list has passed. An empty
        // value gives an empty list, while the gap in "1,,2" is an empty item, which parseNumber
        // refuses.
        Bytes list;
        std::stringstream ss(it->second);
        std::string item;
        while (std::getline(ss, item, ',')) {
            long long v = 0;
            if (!parseNumber(item, v) || v < 0 || v > 255)
                return fail(std::string("bad byte in ") + key + ": '" + item + "'");
            list.push_back(static_cast<uint8_t>(v));
        }
        if ((exact && list.size() != exact) || list.size() > maxCount)
            return fail(std::string("wrong number of bytes in ") + key);
        out = std::move(list);
        fields_.erase(it);
    }

    template <size_t N> void array(const char* key, std::array<uint8_t, N>& out) {
        // Starts from the present bytes, so the copy back changes nothing when the key is absent
        // or its list is bad.
        Bytes b(out.begin(), out.end());
        bytes(key, b, N, N);
        std::copy(b.begin(), b.end(), out.begin());
    }

    bool has(const char* key) const { return fields_.count(key) != 0; }

    // A field the record cannot go without: `why` when it is missing.
    template <typename T>
    bool required(const char* key, T& out, long long lo, long long hi, const char* why) {
        // The presence test has to come first: num treats a missing key as nothing to do and would
        // let the record go on with the caller's initial value.
        if (!has(key)) {
            fail(why);
            return false;
        }
        num(key, out, lo, hi);
        return !failed_;
    }

    // Every field must have been taken.
    bool done() {
        // The map is sorted, so with several unknown fields the alphabetically first one is named.
        if (!failed_ && !fields_.empty())
            fail("unknown field '" + fields_.begin()->first + "'");
        return !failed_;
    }

    void fail(const std::string& why) {
        // Keeps the first reason, since later failures may just follow from it. The reason is
        // dropped when there is no error string, but the line still counts as failed.
        if (!failed_ && error_)
            *error_ = why;
        failed_ = true;
    }

  private:
    static bool parseNumber(const std::string& s, long long& v) {
        if (s.empty())
            return false;
        // strtoll reports overflow through errno and does not clear it on success, so an old value
        // would look like a failure. Base 0 takes the prefix into account: 0x1F is 31 and 010 is
        // octal 8. Text left after the number, as in "12V", is refused by the check on `end`.
        errno = 0;
        char* end = nullptr;
        v = std::strtoll(s.c_str(), &end, 0);
        return errno == 0 && end && *end == '\0';
    }

    std::map<std::string, std::string> fields_;
    std::string* error_;
    bool failed_ = false;
};

// Holds what outlasts a line: the System being changed and the device selected last. A record
// method returns false once its Line has failed, with the reason already stored there.
struct Parser {
    System& sys;
    // An index, not a pointer, because adding a device can move the elements of sys.devices. It is
    // -1 until the first device line.
    int current = -1; // index of the device that ram/setting lines apply to

    bool box(Line& l) {
        l.num("version", sys.boxVersion, 0, 0xFFFFFFFFLL);
        // Must follow version=, since the firmware part is taken from the version as it now
        // stands. A version of 1234136 splits into 1234 and 136, and firmware=140 replaces the
        // 136; without firmware= the same two parts are joined again.
        unsigned firmware = sys.boxVersion % 1000;
        l.num("firmware", firmware, 0, 999);
        sys.boxVersion = deviceVersion(sys.boxVersion / 1000, firmware);
        l.num("address", sys.boxAddress, 0, 255);
        l.num("init-leds", sys.initLedAnswers, 0, 1000000);
        l.array("settings", sys.boxSettings);
        l.array("selftest", sys.selfTest);
        return l.done();
    }

    bool device(Line& l) {
        uint8_t addr = 0;
        if (!l.required("addr", addr, 0, 255, "device needs addr="))
            return false;
        // Matters just when the address is new; for a device that exists the field is accepted and
        // its RAM variables and settings stay.
        bool empty = false;
        l.flag("empty", empty);
        Device* d = sys.device(addr);
        if (!d) {
            if (sys.devices.size() >= 32) {
                l.fail("at most 32 devices");
                return false;
            }
            Device nd = defaultDevice(addr);
            if (empty) {
                nd.ram.clear();
                nd.settings.clear();
            }
            sys.devices.push_back(std::move(nd));
            // Taken after the push_back, which may have moved the vector's elements. The new
            // device stays in the system even if a later field of this line is bad.
            d = &sys.devices.back();
        }
        // Set before the other fields are read; the position in the vector is the pointer's
        // distance from the first element.
        current = static_cast<int>(d - sys.devices.data());
        l.num("unique", d->uniqueNumber, 0, 0xFFFFFFFFLL);
        l.num("version", d->versionNumber, 0, 0xFFFFFFFFLL);
        unsigned product = d->versionNumber / 1000, firmware = d->versionNumber % 1000;
        // 4294966 is the largest product that fits 32 bits with any firmware part: 4294966999 is
        // below the limit of 4294967295, 4294967999 is above it. As in box(), version= is read
        // first and product= and firmware= then replace its parts.
        l.num("product", product, 0, 4294966);
        l.num("firmware", firmware, 0, 999);
        d->versionNumber = deviceVersion(product, firmware);
        l.flag("long", d->longFrames);
        l.num("type", d->type, 0, 255);
        l.array("config", d->config);
        // The ninth config byte is the device's short address, as in defaultDevice, so a different
        // ninth byte in config= is overwritten.
        d->config[8] = d->shortAddress;
        l.bytes("remainder", d->versionRemainder, 0, 13);
        l.num("state", d->state, 0, 255);
        l.num("substate", d->subState, 0, 255);
        l.flag("state-supported", d->stateSupported);
        l.array("kwh", d->kwh);
        l.flag("kwh-supported", d->kwhSupported);
        l.flag("serial-supported", d->serialSupported);
        l.flag("passwords", d->passwordsAccepted);
        l.flag("nll-supported", d->extra.nll.supported);
        return l.done();
    }

    // The raw value and its scale information, as RAM variables and settings carry them.
    template <typename V> static void scaled(Line& l, V& v) {
        // The raw value is entered as an unsigned 16-bit word even when its scale makes it signed:
        // -125 is written as 0xFF83 or 65411, which is 65536 - 125.
        l.num("value", v.value, 0, 0xFFFF);
        l.num("scale", v.scale, -0x8000, 0x7FFF);
        l.num("offset", v.offset, -0x8000, 0x7FFF);
    }

    // Takes the RAM variable or setting the field names out of the device's map.
    template <typename M> static void drop(Line& l, const char* key, M& map) {
        // -1 marks a field that was missing or bad, since 0 is a valid id. Erasing an id the
        // device does not have changes nothing.
        int id = -1;
        l.num(key, id, 0, 255);
        if (id >= 0)
            map.erase(static_cast<uint8_t>(id));
    }

    Device* currentDevice(Line& l) {
        if (current < 0) {
            l.fail("no device line before this one");
            return nullptr;
        }
        return &sys.devices[static_cast<size_t>(current)];
    }

    bool ram(Line& l) {
        Device* d = currentDevice(l);
        uint8_t id = 0;
        if (!d || !l.required("id", id, 0, 255, "ram needs a device and id="))
            return false;
        // Indexing adds the variable when the device lacks it, so a ram line can also bring back
        // one that an unsupported line removed.
        scaled(l, d->ram[id]);
        return l.done();
    }

    bool setting(Line& l) {
        Device* d = currentDevice(l);
        uint8_t index = 0;
        if (!d || !l.required("index", index, 0, 255, "setting needs a device and index="))
            return false;
        Setting& s = d->settings[index];
        scaled(l, s);
        l.num("default", s.def, 0, 0xFFFF);
        l.num("min", s.min, 0, 0xFFFF);
        l.num("max", s.max, 0, 0xFFFF);
        l.num("access", s.access, 0, 255);
        l.flag("reset", s.resetOnWrite);
        return l.done();
    }

    bool unsupported(Line& l) {
        Device* d = currentDevice(l);
        if (!d)
            return false;
        // Takes one key per line: with both present, ram= is handled and done() then reports
        // setting as unknown.
        if (l.has("ram")) {
            drop(l, "ram", d->ram);
        } else if (l.has("setting")) {
            drop(l, "setting", d->settings);
        } else {
            l.fail("unsupported needs ram= or setting=");
        }
        return l.done();
    }

    bool dc(Line& l) {
        l.num("voltage", sys.dc.voltage, 0, 0xFFFF);
        l.num("current1", sys.dc.current1, 0, 0xFFFFFF);
        l.num("current2", sys.dc.current2, 0, 0xFFFFFF);
        l.num("period", sys.dc.period, 0, 255);
        return l.done();
    }

    bool phases(Line& l) {
        l.num("count", sys.phaseCount, 1, 3);
        return l.done();
    }

    bool phase(Line& l) {
        // The range of n is also the bound of the index into sys.phases, so the two must change
        // together.
        unsigned n = 0;
        if (!l.required("n", n, 0, 2, "phase needs n="))
            return false;
        Phase& p = sys.phases[n];
        l.num("factor1", p.factor1, 0, 255);
        l.num("factor2", p.factor2, 0, 255);
        l.num("mains-voltage", p.mainsVoltage, 0, 0xFFFF);
        l.num("mains-current", p.mainsCurrent, 0, 0xFFFF);
        l.num("mains-period", p.mainsPeriod, 0, 255);
        l.num("inverter-voltage", p.inverterVoltage, 0, 0xFFFF);
        l.num("inverter-current", p.inverterCurrent, 0, 0xFFFF);
        return l.done();
    }

    bool acin(Line& l) {
        l.num("config", sys.acIn.config, 0, 255);
        l.num("min", sys.acIn.minLimit, 0, 0xFFFF);
        l.num("max", sys.acIn.maxLimit, 0, 0xFFFF);
        l.num("limit", sys.acIn.limit, 0, 0xFFFF);
        return l.done();
    }

    bool leds(Line& l) {
        l.num("on", sys.leds.on, 0, 255);
        l.num("blink", sys.leds.blink, 0, 255);
        l.num("alarm", sys.leds.alarm, 0, 255);
        l.num("error", sys.leds.error, 0, 31);
        l.num("config", sys.leds.config, 0, 255);
        l.num("extra", sys.leds.extra, 0, 255);
        return l.done();
    }

    bool aux(Line& l) {
        l.num("rqt", sys.rqtId, 0, 0xFFFFFFFFLL);
        l.num("bms", sys.bmsId, 0, 0xFFFFFFFFLL);
        return l.done();
    }

    bool status(Line& l) {
        l.num("interval", sys.statusIntervalMs, 0, 3600000);
        l.bytes("payload", sys.statusPayload, 0, 18);
        l.array("bytes", sys.statusBytes);
        l.flag("bus", sys.busAnswersWithStatus);
        return l.done();
    }

    bool timing(Line& l) {
        l.flag("wire", sys.wireTiming);
        l.num("old-parts", sys.oldPartsPerFrame, 1, 5);
        l.num("rx-timeout", sys.rxTimeoutMs, 1, 60000);
        return l.done();
    }
};

// Ties a record name to the Parser method that applies it. A new record needs its method and a row
// in kRecords, or its name is reported as unknown.
struct Record {
    const char* name;
    bool (Parser::*apply)(Line&);
};

constexpr Record kRecords[] = {
    {.name = "acin", .apply = &Parser::acin},
    {.name = "aux", .apply = &Parser::aux},
    {.name = "box", .apply = &Parser::box},
    {.name = "dc", .apply = &Parser::dc},
    {.name = "device", .apply = &Parser::device},
    {.name = "leds", .apply = &Parser::leds},
    {.name = "phase", .apply = &Parser::phase},
    {.name = "phases", .apply = &Parser::phases},
    {.name = "ram", .apply = &Parser::ram},
    {.name = "setting", .apply = &Parser::setting},
    {.name = "status", .apply = &Parser::status},
    {.name = "timing", .apply = &Parser::timing},
    {.name = "unsupported", .apply = &Parser::unsupported},
};

} // namespace

bool applyScenario(const std::string& text, System& system, std::string* error) {
    Parser parser{.sys = system};
    std::stringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // The comment is cut off before the words are split, so a value cannot contain '#'.
        // Without one, find returns npos and substr keeps the whole line.
        const std::string content = raw.substr(0, raw.find('#'));
        std::stringstream words(content);
        std::string name, word;
        if (!(words >> name))
            continue;
        std::map<std::string, std::string> fields;
        std::string why;
        while (words >> word) {
            const size_t eq = word.find('=');
            // Splits at the first '=', so the value may contain more of them or be empty, but the
            // key may not be empty. A key given twice keeps its last value.
            if (eq == std::string::npos || eq == 0) {
                why = "expected key=value, got '" + word + "'";
                break;
            }
            fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        // The type is a word, which Line has no reader for, so it is taken out here before box()
        // sees the fields.
        if (why.empty() && name == "box" && fields.count("type")) {
            const std::string t = fields["type"];
            fields.erase("type");
            if (t == "ql2" || t == "ql3") {
                system.box = t == "ql3" ? BoxType::Ql3 : BoxType::Ql2;
                // A new type brings its own default version unless the line gives one. This
                // happens before box() runs, so a firmware= on the same line changes the new
                // type's version, not the previous one's.
                if (!fields.count("version"))
                    system.boxVersion = t == "ql3" ? kQl3ProductId + 202 : kQl2ProductId + 136;
            } else {
                why = "box type must be ql2 or ql3";
            }
        }
        bool ok = why.empty();
        if (ok) {
            const Record* rec = nullptr;
            for (const Record& r : kRecords)
                if (name == r.name)
                    rec = &r;
            if (!rec) {
                why = "unknown record '" + name + "'";
                ok = false;
            } else {
                // The Line writes its reason into `why`, which is still empty here; the line
                // number is put in front of it below.
                Line line(std::move(fields), &why);
                ok = (parser.*(rec->apply))(line);
            }
        }
        if (!ok) {
            if (error)
                *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    return true;
}

bool loadScenario(const std::string& path, System& system, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "cannot open '" + path + "'";
        return false;
    }
    std::stringstream ss;
    // Reads the file whole and leaves the parsing to applyScenario, whose errors carry the line
    // number but not the path. An empty file is a valid scenario that changes nothing.
    ss << in.rdbuf();
    return applyScenario(ss.str(), system, error);
}

} // namespace ql2sim
