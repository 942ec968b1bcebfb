/*
 * Turns what the program reports into either console text or an XML document on stdout. The public
 * output functions forward to a table of function pointers held in one shared pointer, and do
 * nothing while no table is selected or the slot is null. A table therefore has to be selected
 * before the first report, and the start and end calls must bracket the rest, because in XML they
 * open and close the root element. Log lines take another path: they are appended to a string the
 * caller passes in, and nothing is printed here.
 */
#include "output.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_str.hpp"
#include "plt/nx_time.hpp"

#include <cstdio>
#include <string>

namespace nxdirect {

namespace {

// Not owned, and read afresh on each call, so a new selection takes effect with the next report.
const OutputOps* current = nullptr;

// Formats in up to two passes. Each pass consumes its own copy of args, so the caller's list is
// still unread when the second pass needs it. A formatting error gives an empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return std::string();
    }
    // n leaves out the terminator: 255 characters still fit the 256-byte buffer, while 256 need
    // the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        return std::string(small, static_cast<size_t>(n));
    }
    // The extra byte takes the terminator that vsnprintf writes; the resize below drops it again.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(n));
    return text;
}

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Progress and messages are read by people and by driving programs as they happen.
void flush() {
    std::fflush(stdout);
}

// The program clock within its 1000-second window, in microseconds.
NxTime clockInWindow() {
    NxTime rest = 0;
    nxTimeNowSplit1000s(&rest);
    return rest;
}

// ---- console ----

void consoleStart() {
    put("NX.Direct Updater\n");
    flush();
}

void consoleEnd() {
    put("\n");
    flush();
}

// Serves messages, warnings and errors alike, so the console text itself carries no severity.
void consoleText(const char* format, va_list args) {
    put(vformat(format, args) + "\r\n");
    flush();
}

void consoleLogLine(NxStr* line, const char* module, const char* level, const char* format,
                    va_list args) {
    const NxTime rest = clockInWindow();
    // Seconds and milliseconds within the window: 12345678 microseconds become "012.345 ".
    nxStrAppendPrintf(line, "%03d.%03d ", static_cast<int>(rest / 1000000),
                      static_cast<int>((rest / 1000) % 1000));
    nxStrAppendPrintf(line, "%s.%s: ", level, module);
    nxStrAppendVprintf(line, format, args);
    nxStrAppendChar(line, '\n');
}

// The closing carriage return puts the cursor back at the line start, so a bare "40%" is
// overwritten by the next report. With a message, a newline comes first and the line stays on
// screen.
void consoleProgress(unsigned level, const char* format, va_list args) {
    std::string text = std::to_string(static_cast<int>(level)) + "%";
    if (format != nullptr) {
        text += " - " + vformat(format, args) + "\n";
    }
    text += "\r";
    put(text);
    flush();
}

// bootKind matters only in mode 0; the other modes ignore it.
const char* consoleMode(uint16_t mode, uint16_t bootKind) {
    switch (mode) {
    case 0:
        return bootKind == 1 ? "KEY" : bootKind == 2 ? "VOID" : "BOOT";
    case 1:
        return "APP";
    case 2:
        return "TEST";
    case 3:
        return "R/C";
    default:
        return "?";
    }
}

// Builds one table cell without its right border, which the next cell or the closing bar supplies.
// A null text gives a blank cell; "id" at width 4 becomes "| id" and three spaces.
std::string cell(const char* text, int width) {
    const std::string t = text != nullptr ? text : "";
    // Longer texts are not cut; the row just grows.
    std::string out = "| " + t;
    // Also guards the unsigned subtraction, which would wrap to a huge count for a text longer
    // than width.
    if (static_cast<int>(t.size()) < width) {
        out.append(static_cast<size_t>(width) - t.size(), ' ');
    }
    return out + " ";
}

// Prints nothing for an empty list; the command hint further down reads the first device and
// relies on this early return.
void consoleDeviceList(const DeviceSummary* list) {
    if (list == nullptr) {
        return;
    }
    std::string out = "\n";
    out += cell("port", 5) + cell("serial", 28) + cell("mode", 4) + cell("id", 4) +
           cell("description", 32) + cell("version", 8) + "|\n";
    for (const DeviceSummary* d = list; d != nullptr; d = d->next) {
        char id[16];
        std::snprintf(id, sizeof id, "%X", d->productId);
        out += cell(d->port, 5) + cell(d->serial, 28) + cell(consoleMode(d->mode, d->bootKind), 4) +
               cell(id, 4) + cell(d->description, 32) + cell(d->version, 8) + "|\n";
    }
    out += "\n";
    out += "To update the first device in the above list, use the following command:\n";
    out += "\n";
    out +=
        "sfu -s " + std::string(list->port != nullptr ? list->port : "") + " -f new_firmware.sfu\n";
    out += "\n";
    out += "For other devices, change the address, as found in the first column (port).\n";
    out += "The name of the firmware file depends on the product.\n";
    out += "E.g. kwb700.kwb for updating a KWB-700.\n";
    put(out);
    flush();
}

// ---- XML ----

std::string attribute(const char* name, const std::string& value) {
    // An empty value drops the whole attribute, so optional data simply goes missing from the
    // element.
    if (value.empty()) {
        return std::string();
    }
    return std::string(" ") + name + "=\"" + xmlEscape(value) + "\"";
}

void xmlStart() {
    put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    put("<sfurun version=\"" + xmlEscape(kSfuVersion) + "\">\n");
    flush();
}

void xmlEnd() {
    put("</sfurun>\n");
    flush();
}

// type goes out unescaped and must be a plain literal. The message is escaped after formatting, so
// markup characters that come in through the arguments are covered too.
void xmlText(const char* type, const char* format, va_list args) {
    put(std::string("<message type=\"") + type + "\">" + xmlEscape(vformat(format, args)) +
        "</message>\n");
    flush();
}

void xmlMessage(const char* format, va_list args) {
    xmlText("normal", format, args);
}
void xmlWarning(const char* format, va_list args) {
    xmlText("warning", format, args);
}
void xmlError(const char* format, va_list args) {
    xmlText("error", format, args);
}

void xmlLogLine(NxStr* line, const char* module, const char* level, const char* format,
                va_list args) {
    // The copy makes the comparisons below compare characters instead of pointers; level must not
    // be null.
    const std::string levelText = level;
    // Levels other than ERR and WRN all become "debug".
    const char* type = levelText == "ERR" ? "error" : levelText == "WRN" ? "warning" : "debug";
    std::string out = "<message" + attribute("type", type);
    out += " module=\"" + xmlEscape(module) + "\"";
    // Milliseconds within the 1000-second window, so the value starts again from 0 after 999999.
    out += " timestamp=\"" + std::to_string(static_cast<int>(clockInWindow() / 1000)) + "\"";
    out += ">" + xmlEscape(vformat(format, args)) + "</message>\n";
    // Passing a C string loses nothing, because xmlEscape has replaced any NUL byte.
    nxStrAppend(line, out.c_str());
}

void xmlProgress(unsigned level, const char* format, va_list args) {
    std::string out = "<progress" + attribute("level", std::to_string(level));
    if (format != nullptr) {
        out += attribute("message", vformat(format, args));
    }
    put(out + "/>\n");
    flush();
}

const char* xmlMode(uint16_t mode, uint16_t bootKind) {
    switch (mode) {
    case 0:
        return bootKind == 1 ? "key" : bootKind == 2 ? "void" : "boot";
    case 1:
        return "app";
    case 2:
        return "tester";
    case 3:
        return "rc";
    default:
        return "unknown";
    }
}

// Maps null to empty, which attribute() then leaves out.
std::string text(const char* t) {
    return t != nullptr ? std::string(t) : std::string();
}

// Unlike the console list, a null list still produces an empty "discovered" element, so a reader
// can tell that no device was found.
void xmlDeviceList(const DeviceSummary* list) {
    std::string out = "<discovered>\n";
    for (const DeviceSummary* d = list; d != nullptr; d = d->next) {
        char id[16];
        std::snprintf(id, sizeof id, "%X", d->productId);
        // updatable is the same for each device, whereas settingsMigration is "False" just for
        // those in mode 0.
        out += "<device" + attribute("port", text(d->port)) + attribute("serial", text(d->serial)) +
               attribute("mode", xmlMode(d->mode, d->bootKind)) +
               attribute("description", text(d->description)) + attribute("id", id) +
               attribute("version", text(d->version)) + attribute("updatable", "True") +
               attribute("settingsMigration", d->mode == 0 ? "False" : "True") + "></device>\n";
    }
    out += "</discovered>\n";
    put(out);
    flush();
}

// Adapter for the log's formatter hook. It goes through the dispatcher, so a line takes the format
// of the table selected when it is logged, not when the hook was installed.
void formatLogLine(NxStr* line, const char* module, const char* levelText, const char* format,
                   va_list args) {
    outputLogLine(line, module, levelText, format, args);
}

// The length of the valid UTF-8 sequence at `p` (XML characters only), or 0.
size_t utf8Length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n = 0;
    uint32_t cp = 0;
    // Lead bytes C0 and C1 are refused because they could only encode values below 0x80 in two
    // bytes; a stray continuation byte or anything above F4 also ends in 0.
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must precede the loop, which would otherwise read past the end of a text cut off inside a
    // sequence.
    if (left < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone can't rule these out: E0 80 80 decodes to 0, ED A0 80 to the surrogate
    // 0xD800 and F4 90 80 80 to 0x110000.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const bool nonChar = cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF;
    return overlong || surrogate || nonChar ? 0 : n;
}

} // namespace

const OutputOps consoleOutput = {
    .start = consoleStart,
    .end = consoleEnd,
    .message = consoleText,
    .warning = consoleText,
    .error = consoleText,
    .logLine = consoleLogLine,
    .progress = consoleProgress,
    .deviceList = consoleDeviceList,
};

const OutputOps xmlOutput = {
    .start = xmlStart,
    .end = xmlEnd,
    .message = xmlMessage,
    .warning = xmlWarning,
    .error = xmlError,
    .logLine = xmlLogLine,
    .progress = xmlProgress,
    .deviceList = xmlDeviceList,
};

// Keeps the pointer, so the table must outlive its use. Null silences all reports; start is not
// called here.
void outputSelect(const OutputOps* table) {
    current = table;
}

const OutputOps* outputCurrent() {
    return current;
}

void outputStart() {
    if (current != nullptr && current->start != nullptr) {
        current->start();
    }
}

void outputEnd() {
    if (current != nullptr && current->end != nullptr) {
        current->end();
    }
}

namespace {

using TextOp = void (*)(const char* format, va_list args);

// The member pointer picks the slot, so the three text reports share one null check. The callers
// keep ownership of args and end it themselves.
void dispatchText(TextOp OutputOps::*slot, const char* format, va_list args) {
    if (current != nullptr && current->*slot != nullptr) {
        (current->*slot)(format, args);
    }
}

} // namespace

void outputMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    dispatchText(&OutputOps::message, format, args);
    va_end(args);
}

void outputWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    dispatchText(&OutputOps::warning, format, args);
    va_end(args);
}

void outputError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    dispatchText(&OutputOps::error, format, args);
    va_end(args);
}

void outputLogLine(NxStr* line, const char* module, const char* level, const char* format,
                   va_list args) {
    if (current != nullptr && current->logLine != nullptr) {
        current->logLine(line, module, level, format, args);
    }
}

void outputProgress(unsigned level, const char* format, ...) {
    if (current != nullptr && current->progress != nullptr) {
        va_list args;
        va_start(args, format);
        current->progress(level, format, args);
        va_end(args);
    }
}

void outputProgressLevel(unsigned level) {
    if (current != nullptr && current->progress != nullptr) {
        // An empty list to fill the parameter. The null format tells the progress function not to
        // read it, a rule that any new table must keep.
        va_list none{};
        current->progress(level, nullptr, none);
    }
}

void outputDeviceList(const DeviceSummary* list) {
    if (current != nullptr && current->deviceList != nullptr) {
        current->deviceList(list);
    }
}

void outputInstallLog() {
    nxLogSetFormatter(formatLogLine);
}

// Makes text fit for element content and for double-quoted attributes; apostrophes pass unchanged,
// so single-quoted attributes must not be used.
std::string xmlEscape(const std::string& text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = p[i];
        switch (c) {
        case '"':
            out += "&quot;";
            ++i;
            continue;
        case '&':
            out += "&amp;";
            ++i;
            continue;
        case '<':
            out += "&lt;";
            ++i;
            continue;
        case '>':
            out += "&gt;";
            ++i;
            continue;
        default:
            break;
        }
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') {
            out += kReplacement; // not even as a character reference are these XML
            ++i;
            continue;
        }
        const size_t n = utf8Length(p + i, text.size() - i);
        if (n == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one: C3 followed by
            // "B" gives a replacement character and then "B".
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

// Writes straight to stdout whatever table is selected, without a flush, so the caller must have a
// tag open. Only a null or empty format is skipped; "%s" with an empty argument still writes an
// empty attribute, unlike attribute().
void xmlAttribute(const char* name, const char* format, ...) {
    if (format == nullptr || format[0] == '\0') {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string value = vformat(format, args);
    va_end(args);
    put(std::string(" ") + name + "=\"" + xmlEscape(value) + "\"");
}

} // namespace nxdirect
