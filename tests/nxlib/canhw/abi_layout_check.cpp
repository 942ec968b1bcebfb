// Compiled for a 32-bit ARM target (not run): the records shared with the driver plug-ins keep
// the offsets plug-ins built for the controller bind to, checked by the headers' static_asserts.
#include "canhw/canhw.hpp"

static_assert(UINTPTR_MAX == 0xFFFFFFFFu, "this check must be compiled for a 32-bit target");
static_assert(sizeof(NxCanhwInterface) == 160, "interface record, padded to 8");
