#pragma once
// busconf's progress service "com.rizovovodivaz.busconf": State (the progress number, invalid
// until the first one), Command, and the management items.
#include <cstdint>

inline constexpr const char* BUSCONF_SERVICE = "com.rizovovodivaz.busconf";

// Creates the service on the default connection and requests its name; false without a
// connection.
bool busconfServiceCreate();
void busconfServiceSetState(int32_t state);
void busconfServicePoll();
struct NxItem;
// The service's root item (its items by path below it).
NxItem* busconfServiceRoot();
