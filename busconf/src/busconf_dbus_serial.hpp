#pragma once
// busconf's serial ports: a local terminal device, or, for a name "dbus://<service>/<path>", the
// interface box of a running gateway borrowed through its tunnel item. The bytes of such a port
// travel as remote-device tunnel messages in the value of that D-Bus item; the QL2 layer above
// does not know the difference. Until the gateway answers the open request with "opened" the
// port sends nothing, so a refused tunnel shows as a silent box.
#include <cstddef>
#include <string>

struct NxSerialPort;

inline constexpr const char* DBUS_SERIAL_PREFIX = "dbus://";
inline constexpr size_t DBUS_SERIAL_PART_MAX = 99; // service name and item path

// Opens the port of that name for the QL2 binding at 2400 baud; non-zero when it is open.
int busconfSerialOpen(const char* path);
// Closes it (a tunnel port sends its close request).
void busconfSerialClose();

// "dbus://<service>/<path>" into its parts: the service up to the first "/" and the item path
// behind it, each 1 to 99 characters, the path without blanks.
bool dbusSerialSplit(const char* name, std::string* service, std::string* path);
// Fills the port's operations and opens the tunnel through the item; 1 when the open request
// went out.
int dbusSerialOpenClient(NxSerialPort* port);
