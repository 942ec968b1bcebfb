/*
 * Runs a libevent loop on its own thread and lets other threads execute functions there. run posts
 * a one-shot event and blocks until the callback reports back through a Task on the caller's
 * stack; stop uses the same way in to end the loop, then joins and frees.
 */
#include "tests/support/loop_thread.hpp"

#include <event2/event.h>
#include <event2/thread.h>

#include <cstdio>
#include <cstdlib>

namespace nxtest {

namespace {

struct Task {
    const std::function<void()>* fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

void runTask(evutil_socket_t, short, void* arg) {
    auto* task = static_cast<Task*>(arg);
    (*task->fn)();
    // Notifying under the lock keeps the waiter from returning and destroying the Task before
    // notify_one is finished.
    std::lock_guard<std::mutex> lock(task->mutex);
    task->done = true;
    task->cv.notify_one();
}

void idle(evutil_socket_t, short, void*) {}

} // namespace

LoopThread::LoopThread() {
    // Other threads add events to this base: it needs its lock and its notification pipe.
    evthread_use_pthreads();
    base_ = event_base_new();
    if (base_ == nullptr) {
        std::fputs("LoopThread: no event base\n", stderr);
        std::abort();
    }
    // Without a pending event the loop would return at once.
    keepAlive_ = event_new(base_, -1, EV_PERSIST, idle, nullptr);
    timeval hour = {3600, 0};
    event_add(keepAlive_, &hour);
    thread_ = std::thread([this] { event_base_dispatch(base_); });
}

LoopThread::~LoopThread() {
    stop();
}

void LoopThread::run(const std::function<void()>& fn) {
    // On the loop thread itself, waiting for the posted event would block the loop that has to run
    // it.
    if (std::this_thread::get_id() == thread_.get_id()) {
        fn();
        return;
    }
    Task task;
    task.fn = &fn;
    timeval now = {0, 0};
    event_base_once(base_, -1, EV_TIMEOUT, runTask, &task, &now);
    std::unique_lock<std::mutex> lock(task.mutex);
    task.cv.wait(lock, [&] { return task.done; });
}

void LoopThread::stop() {
    // Makes a second call, such as the destructor's after an explicit stop, do nothing.
    if (!thread_.joinable())
        return;
    run([this] { event_base_loopbreak(base_); });
    // The loop must have left the base before the event and the base are freed.
    thread_.join();
    event_free(keepAlive_);
    event_base_free(base_);
    keepAlive_ = nullptr;
    base_ = nullptr;
}

} // namespace nxtest
