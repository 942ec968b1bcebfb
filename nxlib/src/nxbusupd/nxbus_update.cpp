/*
 * Chooses an updater from the "ConnectInfo" value of the main part and forwards busy and tick
 * calls to it through a small function table. Without a table, busy answers 0 and a tick does
 * nothing. One global pointer links the QL3 completion, which carries no context, to its update,
 * so that object must live until the completion.
 */
#include "nxbusupd/nxbus_update.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql3_update.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

#include <cstring>

namespace {

constexpr const char* kLog = "nbsfu";
constexpr char kMainPart[] = "Main";
// Enough for the mode letter and the longest kind text, "OldFashioned", 13 characters together.
constexpr size_t kConnectInfoMax = 14;

struct KindText {
    const char* text;
    NxbusUpdateKind kind;
};
constexpr KindText kKinds[] = {
    {.text = "QL2", .kind = NXBUS_UPD_KIND_QL2},
    {.text = "QL3", .kind = NXBUS_UPD_KIND_QL3},
    {.text = NXBUS_UPD_RELAY_TEXT, .kind = NXBUS_UPD_KIND_RELAY},
    {.text = NXBUS_UPD_PANEL_TEXT, .kind = NXBUS_UPD_KIND_PANEL},
    {.text = "OldFashioned", .kind = NXBUS_UPD_KIND_OLD_FASHIONED},
};

const NxbusUpdateOps ql3Ops = {.busy = ql3FirmwareUpdateBusy, .tick = ql3FirmwareUpdateTick};

// The update whose QL3 updater runs, for its completion.
NxbusUpdate* running;

// Dropping the pointer makes a second completion harmless to the stored result.
void ql3Done(int result) {
    nxLogInfo(kLog, "Update Done. Result = %d", result);
    if (running) {
        running->result = result;
        running = nullptr;
    }
}

} // namespace

int nxbusUpdateStart(NxbusUpdate* update) {
    update->ops = nullptr;
    update->result = 0;
    update->part = kffFindPart(update->lines, kMainPart);
    if (update->part < 0) {
        nxLogError(kLog, "Code part %s not found", kMainPart);
        return 0;
    }
    char info[kConnectInfoMax + 1];
    const int length = kffPartParam(update->lines, update->part, info, sizeof info, "ConnectInfo");
    update->connectMode = 0;
    update->deviceKind = NXBUS_UPD_KIND_NONE;
    if (length > 0) {
        // "aQL3" gives mode 1 and the kind QL3. A lone "a" leaves an empty kind text, which
        // matches no entry.
        update->connectMode = info[0] == 'a' ? 1 : info[0] == 'p' ? 2 : 0;
        for (const KindText& k : kKinds)
            if (strcmp(info + 1, k.text) == 0)
                update->deviceKind = k.kind;
    }
    switch (update->deviceKind) {
    case NXBUS_UPD_KIND_NONE:
    case NXBUS_UPD_KIND_RELAY:
        return 1;
    case NXBUS_UPD_KIND_QL2:
        pltScheduleUpdate();
        return 1;
    case NXBUS_UPD_KIND_QL3:
        nxLogInfo(kLog, "Start QL3 firmware update");
        update->ops = &ql3Ops;
        // Set before the updater starts, so that a completion arriving during that call still
        // finds its update.
        running = update;
        pltScheduleUpdate();
        ql3FirmwareUpdate(1, update->lines, update->part, ql3Done);
        return 1;
    default:
        nxLogError(kLog, "Nxbus device update failed, device type %d not supported",
                   update->deviceKind);
        return 0;
    }
}

int nxbusUpdateBusy(NxbusUpdate* update) {
    return update->ops ? update->ops->busy() : 0;
}

void nxbusUpdateTick(NxbusUpdate* update) {
    if (update->ops)
        update->ops->tick();
}
