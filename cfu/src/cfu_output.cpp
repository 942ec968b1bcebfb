/*
 * Writes the program's messages, progress, device list and log to stdout, either as console text
 * or as XML. The public functions go through `current`, a table of function pointers that
 * outputSelect replaces, and a slot left null drops its output. Log lines take a second path: once
 * outputInstallLog has run, logFormatter lets the current table build the line and logSink writes
 * it. The device list is built from the same device and unit records in both formats, with fields
 * left empty or out where the device has not supplied them.
 */
#include "cfu_output.hpp"

#include "cfu_migration.hpp"
#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt_lock.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Adds the group 1 columns to the console table; the XML list does not look at it.
int outputShowAcl = 0;
// Adds the group 2 columns on the console, and the model, revision and firmware attributes in XML.
int outputShowInfo = 0;

namespace {

// Read without a null check throughout, so it must always point to a table that outlives its use.
// The console is in force until outputSelect is called.
const OutputOps* current = &outputConsoleOps;

// Cuts the result to 1023 characters. It uses up args, so a caller cannot format from the same
// list again.
std::string vformat(const char* format, va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

// ---- Console ----------------------------------------------------------------------------------

void consoleText(const char* text) {
    std::printf("%s\r\n", text);
    std::fflush(stdout);
}

// The carriage return without a line feed leaves the cursor on the line, so the next output
// overwrites the percentage.
void consoleProgress(int percentage) {
    std::printf("%d%%\r", percentage);
    std::fflush(stdout);
}

void consoleLogLine(NxStr* line, const char* module, const char* level, const char* format,
                    va_list args) {
    NxTime now = 0;
    nxTimeElapsed(&now);
    // The elapsed time is in microseconds and is shown as seconds and milliseconds: 12345678
    // becomes "012.345". The seconds start again at 0 after 999.
    nxStrAppendPrintf(line, "%03d.%03d ", static_cast<int>(now / 1000000 % 1000),
                      static_cast<int>(now / 1000 % 1000));
    nxStrAppendPrintf(line, "%s.%s: ", level, module);
    nxStrAppendVprintf(line, format, args);
    nxStrAppendChar(line, '\n');
}

// The length of name, with its trailing spaces, is also the width of the column, so widening a
// column means adding spaces there.
struct Column {
    const char* name;
    int group; // 0 always, 1 with -a, 2 with -I
};

// The order has to match the values array in consoleUnitLine, which is paired with this one by
// index. A column added here needs a value at the same place there.
constexpr Column kColumns[] = {
    {"NAD  ", 0},     {"man ", 0},
    {"number ", 1},   {"ecu#", 1},
    {"func#", 1},     {"func", 1},
    {"r ", 1},        {"class", 1},
    {"class#", 1},    {"group", 1},
    {"sca", 1},       {"min      ", 1},
    {"model    ", 2}, {"firmware ", 2},
    {"revision ", 2}, {"serial              ", 0},
    {"boot   ", 0},   {"bmode", 0},
    {"cfu", 0},       {"cfu#", 0},
    {"id   ", 0},     {"description                      ", 0},
    {"version  ", 0},
};

bool shown(const Column& c) {
    return c.group == 0 || (c.group == 1 && outputShowAcl) || (c.group == 2 && outputShowInfo);
}

// Pads or cuts the value to the width of the heading, so "0x23" under "NAD  " becomes "| 0x23 ".
// Control characters go first, because they would count towards the width without filling it.
void cell(std::string& line, const Column& c, const std::string& value) {
    if (!shown(c))
        return;
    char clean[64];
    outputConsoleClean(clean, sizeof clean, value.c_str());
    std::string v = clean;
    const size_t width = std::strlen(c.name);
    v.resize(width, ' ');
    line += "| " + v;
}

std::string num(unsigned v) {
    return std::to_string(v);
}

std::string hexId(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

std::string ver(uint32_t v) {
    char b[32];
    outputVersion(b, sizeof b, v);
    return b;
}

// A null u stands for a device without units: its own fields are printed and the unit's cells stay
// blank, which keeps the columns aligned.
void consoleUnitLine(const NxCanDevice* d, const NxDevCfu* u) {
    char nad[8];
    std::snprintf(nad, sizeof nad, "0x%02X", d->nad);
    const auto& h = d->name.high.fields;
    const auto& l = d->name.low.fields;
    const bool boot = d->udfFlags & NXCAN_UDF_BOOT;
    const bool info = d->infoFlags & 1;
    std::string line;
    // Values are made for hidden columns too, so that the indexes match kColumns; cell then leaves
    // out what is not shown.
    const std::string values[] = {
        nad,
        num(l.manufacturer),
        num(l.identity),
        num(h.ecuInstance),
        num(h.functionInstance),
        num(h.function),
        num(h.reserved),
        num(h.vehicleSystem),
        num(h.systemInstance),
        num(h.industryGroup),
        num(h.sca),
        u != nullptr && (u->valid & NXCAN_CFU_MIN) ? ver(u->minVersion) : "",
        info ? d->modelId : "",
        info ? d->softwareVersion : "",
        info ? d->modelVersion : "",
        d->serialCode,
        boot ? ver(d->bootVersion) : "",
        boot ? ((d->bootMode & 1) ? "+" : "-") : "",
        u != nullptr && (u->valid & NXCAN_CFU_PRODUCT) ? ((u->unitFlags & 1) ? "+" : "-") : "",
        u != nullptr ? num(u->instance) : "",
        u != nullptr && (u->valid & NXCAN_CFU_PRODUCT) && u->productId != 0xFFFF
            ? hexId(u->productId)
            : "",
        u != nullptr && (u->valid & NXCAN_CFU_PRODUCT) && nxProductName(u->productId) != nullptr
            ? nxProductName(u->productId)
            : "",
        u != nullptr && (u->valid & NXCAN_CFU_APP) && u->appVersion != 0xFFFFFF ? ver(u->appVersion)
                                                                                : "",
    };
    for (size_t i = 0; i < std::size(kColumns); ++i)
        cell(line, kColumns[i], values[i]);
    std::printf("%s|\r\n", line.c_str());
}

void consoleDeviceList(NxCanDevice* first) {
    if (first == nullptr) {
        std::printf("\r\nNo devices were found.\r\n"
                    "Make sure the devices are switched on, and at least one NX.Can terminator "
                    "is in the network.\r\n");
        std::fflush(stdout);
        return;
    }
    std::string header;
    // Uses the same test as cell, so heading and rows always have the same columns.
    for (const Column& c : kColumns)
        if (shown(c))
            header += std::string("| ") + c.name;
    std::printf("%s|\r\n", header.c_str());
    // A device with several units takes one line for each, with the device's own fields repeated.
    for (NxCanDevice* d = first; d != nullptr; d = d->next) {
        if (d->units == nullptr)
            consoleUnitLine(d, nullptr);
        for (const NxDevCfu* u = d->units; u != nullptr; u = u->next)
            consoleUnitLine(d, u);
    }
    std::printf("\r\nTo update the first device in the above list, use the following command:\r\n"
                "\r\ncfu -n 0x%02X -f new_firmware.cfu\r\n\r\n"
                "For other devices, change the address, as found in the first column (NAD).\r\n"
                "The name of the firmware file depends on the product.\r\n"
                "E.g. korrini_control_v1.10.cfu for updating a Korrin-i Control to version "
                "1.10.\r\n",
                first->nad);
    std::fflush(stdout);
}

// ---- XML --------------------------------------------------------------------------------------

void xmlEndAtExit() {
    std::printf("</cfurun>\n");
    std::fflush(stdout);
}

void xmlStart() {
    NxStr v{};
    nxStrInit(&v, 16, 16);
    // The same version as CFU_OWN_VERSION in cfu_file.hpp, here as text; the two have to be
    // changed together.
    outputXmlEscape(&v, "2.0.3");
    std::printf("\n<cfurun version=\"%s\">\n", nxStrData(&v));
    nxStrFree(&v);
    std::fflush(stdout);
    std::atexit(xmlEndAtExit);
}

void xmlEnd() {
    xmlEndAtExit();
}

// The text is escaped as a whole after formatting, so a "<" or "&" in a device's name or a path
// cannot end the element early. The type is printed as it is and has to be plain text.
void xmlTyped(const char* type, const char* text) {
    NxStr v{};
    nxStrInit(&v, 64, 64);
    outputXmlEscape(&v, text);
    std::printf("<message type=\"%s\">%s</message>\n", type, nxStrData(&v));
    nxStrFree(&v);
    std::fflush(stdout);
}

void xmlMessage(const char* text) {
    xmlTyped("normal", text);
}
void xmlError(const char* text) {
    xmlTyped("error", text);
}
void xmlWarning(const char* text) {
    xmlTyped("warning", text);
}

void xmlProgress(int percentage) {
    std::printf("<progress level=\"%u\"/>\n", static_cast<unsigned>(percentage));
    std::fflush(stdout);
}

// Appends to the line of the logger and prints nothing itself. Levels other than ERR and WRN
// become "debug".
void xmlLogLine(NxStr* line, const char* module, const char* level, const char* format,
                va_list args) {
    const char* type = std::strcmp(level, "ERR") == 0   ? "error"
                       : std::strcmp(level, "WRN") == 0 ? "warning"
                                                        : "debug";
    NxTime now = 0;
    nxTimeElapsed(&now);
    // Milliseconds within the current 1000-second period: wraps from 999999 to 0.
    const int stamp = static_cast<int>(now / 1000 % 1000000);
    nxStrAppendPrintf(line, "<message type=\"%s\" module=\"", type);
    outputXmlEscape(line, module);
    nxStrAppendPrintf(line, "\" timestamp=\"%d\">", stamp);
    // Escaping needs the finished text, so it is formatted into a buffer first and is cut to 1023
    // characters, unlike on the console, where it is appended to the line directly.
    const std::string text = vformat(format, args);
    outputXmlEscape(line, text.c_str());
    nxStrAppend(line, "</message>\n");
}

void xmlAttr(NxStr* s, const char* name, const char* value) {
    nxStrAppendPrintf(s, " %s=\"", name);
    outputXmlEscape(s, value);
    nxStrAppendChar(s, '"');
}

// Leaves the <device> element open so that the caller can nest the next unit in it. Only a device
// without units is closed here.
void xmlUnit(NxStr* s, const NxCanDevice* d, const NxDevCfu* u) {
    char b[64];
    nxStrAppend(s, "<device");
    std::snprintf(b, sizeof b, "0x%02X", d->nad);
    xmlAttr(s, "nad", b);
    xmlAttr(s, "man", num(d->name.low.fields.manufacturer).c_str());
    if (outputShowInfo) {
        xmlAttr(s, "model", d->modelId);
        xmlAttr(s, "revision", d->modelVersion);
        xmlAttr(s, "firmware", d->softwareVersion);
    }
    xmlAttr(s, "serial", d->serialCode);
    if (d->udfFlags & NXCAN_UDF_BOOT) {
        xmlAttr(s, "boot", ver(d->bootVersion).c_str());
        xmlAttr(s, "mode", (d->bootMode & 1) ? "boot" : "app");
    }
    if (u != nullptr && (u->valid & NXCAN_CFU_PRODUCT)) {
        xmlAttr(s, "updatable", (u->unitFlags & 1) ? "True" : "False");
        xmlAttr(s, "id", hexId(u->productId).c_str());
        // A product id without a known name gets no description attribute at all.
        if (const char* name = nxProductName(u->productId))
            xmlAttr(s, "description", name);
    } else {
        // Without a product id the model text has to serve as the description.
        xmlAttr(s, "description", d->modelId);
        if (d->units == nullptr) {
            xmlAttr(s, "settingsMigration", "False");
            nxStrAppend(s, ">\n</device>\n");
            return;
        }
    }
    // 0xFFFFFF counts as no version, so the attribute is left out, as the console leaves its cell
    // blank.
    if (u != nullptr && (u->valid & NXCAN_CFU_APP) && u->appVersion != 0xFFFFFF)
        xmlAttr(s, "version", ver(u->appVersion).c_str());
    xmlAttr(s, "settingsMigration",
            u != nullptr && cfuMigrationPossible(d, u->instance) ? "True" : "False");
    nxStrAppend(s, ">\n");
}

void xmlDeviceList(NxCanDevice* first) {
    NxStr s{};
    nxStrInit(&s, 1024, 1024);
    nxStrAppend(&s, "<discovered>\n");
    for (const NxCanDevice* d = first; d != nullptr; d = d->next) {
        // The first unit alone decides whether one of the maker's devices is listed; devices of
        // other makers skip this test.
        const NxDevCfu* u0 = d->units;
        // The maker's own devices are listed once they said what they are.
        if (d->name.low.fields.manufacturer == NXCAN_MANUFACTURER_CODE &&
            (u0 == nullptr || !(u0->valid & NXCAN_CFU_PRODUCT) || u0->productId == 0 ||
             u0->productId == 0xFFFF))
            continue;
        // Each further unit is nested inside the element of the one before. Three units give three
        // opening tags in a row, and the loop below then writes three closing ones.
        int open = 0;
        if (u0 == nullptr) {
            xmlUnit(&s, d, nullptr);
            continue;
        }
        for (const NxDevCfu* u = u0; u != nullptr; u = u->next) {
            xmlUnit(&s, d, u);
            ++open;
        }
        while (open-- > 0)
            nxStrAppend(&s, "</device>\n");
    }
    nxStrAppend(&s, "</discovered>\n");
    std::fputs(nxStrData(&s), stdout);
    std::fflush(stdout);
    nxStrFree(&s);
}

// Hands the slot finished text, not a format, so a percent sign that came in through an argument
// is not interpreted again.
void vdispatch(void (*slot)(const char*), const char* format, va_list args) {
    if (slot == nullptr)
        return;
    slot(vformat(format, args).c_str());
}

// Looks up the table for each line, so a later outputSelect changes the log's format without
// installing it again.
void logFormatter(NxStr* line, const char* module, const char* level, const char* format,
                  va_list args) {
    if (current->logLine != nullptr)
        current->logLine(line, module, level, format, args);
}

void logSink(const char* text, size_t len) {
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
}

// Has static storage because outputInstallLog passes on its address.
const NxLogLockOps kLogLock = {
    .lock = pltLock, .unlock = pltUnlock, .dumpHook = pltBacklogDumpHook};

} // namespace

// The console has nothing to open or close, hence the null slots. Errors and warnings look like
// plain messages here, so their wording has to show what they are.
const OutputOps outputConsoleOps = {
    .start = nullptr,
    .end = nullptr,
    .message = consoleText,
    .error = consoleText,
    .warning = consoleText,
    .progress = consoleProgress,
    .deviceList = consoleDeviceList,
    .logLine = consoleLogLine,
};

const OutputOps outputXmlOps = {
    .start = xmlStart,
    .end = xmlEnd,
    .message = xmlMessage,
    .error = xmlError,
    .warning = xmlWarning,
    .progress = xmlProgress,
    .deviceList = xmlDeviceList,
    .logLine = xmlLogLine,
};

// Writes the opening of the new format at once, so it has to come before any output that belongs
// inside it. The table selected before gets no end call here.
void outputSelect(const OutputOps* ops) {
    current = ops;
    outputStart();
}

const OutputOps* outputCurrent() {
    return current;
}

void outputStart() {
    if (current->start != nullptr)
        current->start();
}

void outputEnd() {
    if (current->end != nullptr)
        current->end();
}

void outputMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vdispatch(current->message, format, args);
    va_end(args);
}

void outputError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vdispatch(current->error, format, args);
    va_end(args);
}

void outputWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vdispatch(current->warning, format, args);
    va_end(args);
}

void outputProgress(int percentage) {
    if (current->progress != nullptr)
        current->progress(percentage);
}

void outputDeviceList(NxCanDevice* first) {
    if (current->deviceList != nullptr)
        current->deviceList(first);
}

void outputInstallLog() {
    nxLogSetFormatter(logFormatter);
    nxLogSetSink(logSink);
    nxLogSetLockOps(&kLogLock);
}

void outputXmlEscape(NxStr* out, const char* text) {
    // A device's texts are its own: control characters would break the element.
    nxStrAppendXmlEscaped(out, text, true);
}

// The size must be at least 1, since the terminator is always written. With size 4, "ab", a line
// feed and "cd" give "abc": dropped characters take no room.
void outputConsoleClean(char* out, size_t size, const char* text) {
    size_t n = 0;
    for (const char* p = text; *p != '\0' && n + 1 < size; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F)
            out[n++] = *p;
    out[n] = '\0';
}

// The digits are read as hexadecimal, the way versions are stored: 0x020110 gives "2.01.10". With
// the top byte at 0 only two parts are printed, so 0x0110 gives "1.10" while its normalised form
// 0x011000 gives "1.10.00".
void outputVersion(char* out, size_t size, uint32_t version) {
    if (version & 0xFF0000)
        std::snprintf(out, size, "%x.%02x.%02x", (version >> 16) & 0xFF, (version >> 8) & 0xFF,
                      version & 0xFF);
    else
        std::snprintf(out, size, "%x.%02x", (version >> 8) & 0xFF, version & 0xFF);
}
