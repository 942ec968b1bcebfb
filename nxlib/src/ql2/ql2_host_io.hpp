#pragma once
// The host's GPIO lines of the interface box through sysfs: the box's reset line (gpio76) and
// the bus's standby line (gpio74), which the stack forces to "on" while it takes panel control.
// Each is written with the single character '1' or '0'. Nothing is touched unless the program
// was started with --use-hw-io-lines. A line that cannot be opened or written ends the program
// with exit code 1 and a message on standard output: the box cannot be run without them.
//
// The sysfs folder is a setting (default "/sys/class/gpio"), so that a test points it at a
// folder of its own and reads back what was written.

inline constexpr const char* PLT_HOST_IO_DEFAULT_ROOT = "/sys/class/gpio";

// Folder that holds gpio76/value and gpio74/value; none puts the default back.
void pltHostIoSetRoot(const char* root);
const char* pltHostIoRoot();
// 1 or 0 overrides the --use-hw-io-lines option; -1 (the default) follows it.
void pltHostIoSetEnabled(int enabled);
bool pltHostIoEnabled();

void pltHostIoInit();
// 1 holds the box in reset ("turn ql3 off"), 0 releases it.
void pltHostIoQl3Reset(int on);
// 1 forces the bus on (refused while a BMS or RQT is known), 0 releases it. Writing the level
// written last does nothing.
void pltHostIoBusPower(int on);
// Closes both lines and forgets the last level (a program ends; a test starts over).
void pltHostIoClose();
