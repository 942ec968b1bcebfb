// A driver plug-in for the loader's tests, built under several names: with NXCANHW_TEST_NAME it
// registers a driver of that name with one interface; without, it exports no nxCanhwRegister.
#include "canhw/canhw.hpp"

#include <cstdio>

#ifdef NXCANHW_TEST_NAME
namespace {

const NxCanhwHost* host = nullptr;
NxCanhwInterface itf{};

int testName(NxCanhwInterface*, char* buffer, size_t size) {
    return std::snprintf(buffer, size, "%s:0", NXCANHW_TEST_NAME);
}

void testEnumerate();
NxCanhwDriver driver = {nullptr, testEnumerate, nullptr, NXCANHW_TEST_NAME};

void testEnumerate() {
    driver.interfaces = nullptr;
    itf = NxCanhwInterface{};
    itf.name = testName;
    itf.flags = NXCANHW_IF_VIRTUAL;
    host->initInterface(&driver, &itf);
}

} // namespace

extern "C" __attribute__((visibility("default"))) NxCanhwDriver*
nxCanhwRegister(const NxCanhwHost* table) {
    host = table;
    return table->version == NXCANHW_HOST_VERSION ? &driver : nullptr;
}
#else
extern "C" __attribute__((visibility("default"))) int nxCanhwSomethingElse() {
    return 0;
}
#endif
