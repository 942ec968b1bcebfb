#pragma once
// The program: main's control flow, its one exit routine and the version numbers.
namespace nxdirect {

// The whole run of sfu on its command line; never returns (every way out is programExit).
[[noreturn]] void sfuMain(int argc, char** argv);
// Closes the device links, logs the run time, closes the output and exits with `code`.
[[noreturn]] void programExit(int code);
// The number of a version text ("1.0.13" is 0x010013), or -1 when it is malformed.
int parseVersion(const char* text);

} // namespace nxdirect
