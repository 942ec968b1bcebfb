#pragma once
// Turning a CAN interface name (such as "kvaser:1") into parts of D-Bus names.
#include <string>

// A bus-name element: every character outside [A-Za-z0-9] becomes '_' ("socketcan:can0" gives
// socketcan_can0), at most `maxLength` characters of the name are used; an element must not
// start with a digit or be empty, so such a name gets a leading '_'.
std::string resuBusNameElement(const std::string& name, size_t maxLength);
// An object-path element in camel case: characters outside [A-Za-z0-9] are dropped and the
// character after them, and the first one, upper-cased ("kvaser:1" gives Kvaser1); an empty
// result is "_".
std::string resuCamelCase(const std::string& name);
