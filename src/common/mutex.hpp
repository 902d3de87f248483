#pragma once
// A standard mutex and its scoped lock, annotated so that Clang can check every access
// to the data a mutex guards (see thread_annotations.hpp).
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/thread_annotations.hpp"

namespace zs {

class CAPABILITY("mutex") Mutex {
   public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    // For a condition variable; the caller holds the lock through a MutexLock.
    std::mutex& native() { return m_; }

   private:
    std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
   public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on cv with this lock; the capability is held again when it returns.
    template <class Pred>
    void wait(std::condition_variable& cv, Pred pred) {
        cv.wait(lock_, pred);
    }
    template <class TimePoint, class Pred>
    bool waitUntil(std::condition_variable& cv, const TimePoint& until, Pred pred) {
        return cv.wait_until(lock_, until, pred);
    }
    // Waits until pred holds or stop is requested; answers pred.
    template <class Pred>
    bool wait(std::condition_variable_any& cv, const std::stop_token& stop, Pred pred) {
        return cv.wait(lock_, stop, pred);
    }

   private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace zs
