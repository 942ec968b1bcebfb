#include "busconf_service.hpp"

#include "busconf_task.hpp"

#include "plt/plt.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

namespace {

struct {
    NxItem root;
    NxItem* state;
    NxDbus* dbus;
} svc;

} // namespace

bool busconfServiceCreate() {
    if (svc.state)
        return svc.dbus != nullptr; // created by an earlier start of this process
    NxVariant v{};
    svc.state = nxItemCreate(&svc.root, "State", nxVariantInvalidOfTp(&v, NX_SN32));
    nxItemCreate(&svc.root, "Command", nxVariantSn32(&v, 0));
    nxItemCreate(&svc.root, "Mgmt/ProcessName", nxVariantStr(&v, pltProgName()));
    nxItemCreate(&svc.root, "Mgmt/ProcessVersion", nxVariantStr(&v, BUSCONF_VERSION));
    // GetText of a branch (the root, /Mgmt) answers the branch's own text, as busconf always
    // has, rather than a dictionary of its leaves.
    static const NxDbusSettings dbusSettings = {.ownTextForParents = true};
    nxDbusSetSettings(&dbusSettings);
    svc.dbus = nxDbusGetDefault();
    if (svc.dbus == nullptr)
        return false;
    nxDbusItemInit(svc.dbus, &svc.root);
    nxDbusRequestName(svc.dbus, BUSCONF_SERVICE);
    return true;
}

void busconfServiceSetState(int32_t state) {
    if (!svc.state)
        return;
    NxVariant v{};
    nxItemSetLocal(svc.state, nxVariantSn32(&v, state));
}

void busconfServicePoll() {
    if (svc.dbus)
        nxDbusPoll(svc.dbus);
}

NxItem* busconfServiceRoot() {
    return &svc.root;
}
