#include "busconf_task_kit.hpp"

#include "busconf/src/busconf_service.hpp"
#include "busconf/src/busconf_task.hpp"

#include "plt/plt.hpp"
#include "ql2/frame_handler.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "types/nx_item.hpp"

#include <cstdio>

namespace bctest {

namespace {

bool reopenFails = false;
std::vector<int> seenStates;

struct ExitCalled {
    int code;
};

[[noreturn]] void exitHook(int code) {
    throw ExitCalled{code};
}

// The reset sequence closes the port and opens it again by its name.
int reopen(const char*) {
    if (reopenFails)
        return 0;
    ql2test::ProgramTest::bindPort();
    return 1;
}

NxItem* stateItem() {
    return nxItemByPath(busconfServiceRoot(), "State");
}

void noteState(NxItem* state) {
    if (state == nullptr || !nxVariantIsValid(&state->value))
        return;
    const int v = state->value.value.Sn32;
    if (seenStates.empty() || seenStates.back() != v)
        seenStates.push_back(v);
}

// Once per process: the working folder, the bus, the command line and the hooks of the run.
void prepareProcess() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // The cache files and the settings file live in the working folder.
    std::filesystem::current_path(ql2test::ProgramTest::folder());
    ql2test::ProgramTest::busAddress();
    static char arg0[] = "busconf", arg1[] = "-s", arg2[] = "/dev/ttyBC0";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    pltParseCommandLine(3, argv);
    busconfPortOpen = reopen;
    busconfExitHook = exitHook;
}

} // namespace

void giveCode(ql2sim::Device& device, unsigned blocks, uint8_t salt) {
    device.extra.nll.supported = true;
    device.extra.nll.blocks.resize(blocks);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned i = 0; i < 64; ++i)
            device.extra.nll.blocks[b][i] = uint8_t(b + i + salt);
}

void BusconfTaskTest::SetUp() {
    // Before the kit's set-up: parsing the command line sets the log level.
    prepareProcess();
    ProgramTest::SetUp();
    reopenFails = false;
}

const std::vector<int>& BusconfTaskTest::states() const {
    return seenStates;
}

void BusconfTaskTest::failReopen(bool fail) {
    reopenFails = fail;
}

void BusconfTaskTest::guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const ExitCalled& e) {
        exitCode_ = e.code;
    }
}

void BusconfTaskTest::start(const ql2sim::System& system, uint8_t mode, const std::string& name) {
    box().system = system;
    restart(mode, name);
}

void BusconfTaskTest::restart(uint8_t mode, const std::string& name) {
    exitCode_ = kNoExit;
    seenStates.clear();
    box().answers.clear();
    bindPort();
    taskResetState();
    nxbusStackReset(0, 0);
    task.mode = mode;
    std::snprintf(task.name, sizeof task.name, "%s", name.c_str());
    guarded([] {
        taskInit();
        // Every later change of State is seen as it happens (instead of being signalled: no
        // client listens here).
        NxItem* state = stateItem();
        noteState(state);
        nxItemSetChangedCallback(state, nullptr);
        nxItemSetChangedCallback(state, noteState);
        deliver();
    });
}

void BusconfTaskTest::tick() {
    guarded([this] { ProgramTest::tick(); });
}

bool BusconfTaskTest::tickUntil(const std::function<bool()>& condition, int limit) {
    for (int i = 0; i < limit && exitCode_ == kNoExit; ++i) {
        if (condition())
            return true;
        tick();
    }
    return condition();
}

int BusconfTaskTest::runToExit(int limit) {
    for (int i = 0; i < limit && exitCode_ == kNoExit; ++i)
        tick();
    return exitCode_;
}

void BusconfTaskTest::rebindPort() {
    exitCode_ = kNoExit;
    // The exit left the frame handler in the middle of its step.
    ql2FhReset();
    bindPort();
}

} // namespace bctest
