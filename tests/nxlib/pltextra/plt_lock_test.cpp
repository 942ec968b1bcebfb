#include "plt/plt_lock.hpp"

#include "plt/nx_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(PltLock, HeldFromInitUntilInitDoneAndRecursive) {
    EXPECT_EQ(pltLockHeld(), 0);
    pltLockInit();
    EXPECT_EQ(pltLockHeld(), 1);
    pltLock(); // recursive: the holder may take it again (and log while holding it)
    nxLogError("test", "logged while holding the lock");
    pltUnlock();
    EXPECT_EQ(pltLockHeld(), 1);

    std::atomic<int> seenHeld{-1};
    std::thread other([&] {
        pltLock();
        seenHeld = pltLockHeld();
        pltUnlock();
    });
    // The other thread can only get the lock once initialisation is done.
    EXPECT_EQ(seenHeld.load(), -1);
    pltInitDone();
    other.join();
    EXPECT_EQ(seenHeld.load(), 1);
    EXPECT_EQ(pltLockHeld(), 0);
    nxLogReset();
}

TEST(PltLock, DeliveryUnderTheLockWakesAWaiter) {
    pltLockInit();
    pltInitDone();
    pltLockIf(0);
    EXPECT_EQ(pltLockHeld(), 0) << "mode 0 takes no lock";
    for (int i = 0; i < 3; ++i) {
        pltLockIf(1);
        EXPECT_EQ(pltLockHeld(), 1);
        pltUnlockAndSignalIf(1);
    }
    EXPECT_EQ(pltLockHeld(), 0);
    pltWaitSignal(); // one wake-up is pending, so this returns at once

    // A waiter is woken by the next delivery.
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        pltWaitSignal();
        woken = true;
    });
    pltLockIf(2);
    pltUnlockAndSignalIf(2);
    waiter.join();
    EXPECT_TRUE(woken.load());
    nxLogReset();
}

} // namespace
