#pragma once
// The output front ends of sfu: everything the program shows goes to standard output through
// the current OutputOps table, the console form for a person or the XML form for a program that
// drives sfu. The log passes through the same table (console lines, or XML message elements).
#include <cstdarg>
#include <cstdint>
#include <string>

struct NxStr;

namespace nxdirect {

// The found devices as the device-list operation takes them: one node per device, texts
// borrowed from the finder's records.
struct DeviceSummary {
    const char* port = nullptr;
    const char* serial = nullptr;
    const char* version = nullptr;
    const char* description = nullptr;
    uint16_t productId = 0;
    uint16_t mode = 0;     // top two bits of the version word
    uint16_t bootKind = 0; // bits 13..12 of a bootloader's version word
    DeviceSummary* next = nullptr;
};

// The eight operations of a front end; any may be absent.
struct OutputOps {
    void (*start)();
    void (*end)();
    void (*message)(const char* format, va_list args);
    void (*warning)(const char* format, va_list args);
    void (*error)(const char* format, va_list args);
    void (*logLine)(NxStr* line, const char* module, const char* level, const char* format,
                    va_list args);
    void (*progress)(unsigned level, const char* format, va_list args); // format may be null
    void (*deviceList)(const DeviceSummary* list);
};

extern const OutputOps consoleOutput;
extern const OutputOps xmlOutput;

// The program's version text, shown in the XML root and the version line.
inline constexpr const char* kSfuVersion = "1.0.13";

void outputSelect(const OutputOps* table);
const OutputOps* outputCurrent();
void outputStart();
void outputEnd();
void outputMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputLogLine(NxStr* line, const char* module, const char* level, const char* format,
                   va_list args) __attribute__((format(printf, 4, 0)));
void outputProgress(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void outputProgressLevel(unsigned level);
void outputDeviceList(const DeviceSummary* list);

// Installs the front end's line former and the process lock in the log (after pltLockInit).
void outputInstallLog();

// XML text: '"', '&', '<' and '>' as entities, control bytes other than TAB, CR and LF and
// bytes that are not valid UTF-8 as U+FFFD, so whatever a device sends the document stays
// well-formed.
std::string xmlEscape(const std::string& text);
// " name=\"<escaped text>\"" on standard output; nothing for a null or empty format.
void xmlAttribute(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace nxdirect
