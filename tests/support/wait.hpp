#pragma once
// The one way tests wait: poll a condition until it holds or the deadline passes. Never a bare
// sleep as synchronisation.

#include <chrono>
#include <thread>

namespace nxtest {

template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace nxtest
