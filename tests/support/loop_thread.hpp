#pragma once
// A libevent loop on a thread of its own, for unit tests of code that lives on the loop (the
// D-Bus export, the client side) while the test itself talks to it from the main thread:
//
//   nxtest::LoopThread loop;
//   loop.run([&] { nxDbusSetEventBase(loop.base()); dbus = nxDbusConnect(addr); });
//   ... blocking client calls from the test ...
//   loop.run([&] { nxItemSetLocal(item, &v); });   // every touch of loop state goes through run
// The loop is stopped and joined when the object goes.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct event;
struct event_base;

namespace nxtest {

class LoopThread {
  public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    event_base* base() const { return base_; }
    // Runs fn on the loop thread and returns when it has run.
    void run(const std::function<void()>& fn);
    void stop();

  private:
    event_base* base_ = nullptr;
    event* keepAlive_ = nullptr;
    std::thread thread_;
};

} // namespace nxtest
