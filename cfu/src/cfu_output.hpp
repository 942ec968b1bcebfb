#pragma once
// What cfu reports to its user goes through one table of output operations: the console front
// end (default) or the XML front end (-x, for a calling program). The same table gives log
// lines their form, so that in XML mode they become elements too.
#include "plt/nx_str.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct NxCanDevice;

struct OutputOps {
    void (*start)();
    void (*end)();
    void (*message)(const char* text);
    void (*error)(const char* text);
    void (*warning)(const char* text);
    void (*progress)(int percentage);
    void (*deviceList)(NxCanDevice* first);
    void (*logLine)(NxStr* line, const char* module, const char* level, const char* format,
                    va_list args);
};

extern const OutputOps outputConsoleOps;
extern const OutputOps outputXmlOps;

// What the device list shows besides the default columns (-a, -I).
extern int outputShowAcl;
extern int outputShowInfo;

void outputSelect(const OutputOps* ops);
const OutputOps* outputCurrent();
void outputStart();
void outputEnd();
void outputMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputProgress(int percentage);
// The devices linked through next, already sorted; each one's units sorted by instance.
void outputDeviceList(NxCanDevice* first);
// Installs the log formatter, sink and lock of cfu's log writer.
void outputInstallLog();

// Device texts as they go out: XML-escaped, or with control characters left out.
void outputXmlEscape(NxStr* out, const char* text);
void outputConsoleClean(char* out, size_t size, const char* text);
// "%x.%02x.%02x" with a major part, else "%x.%02x".
void outputVersion(char* out, size_t size, uint32_t version);
