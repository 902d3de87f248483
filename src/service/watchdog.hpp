#pragma once
// Ends the process when nobody has called the API for a while and no activation runs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "service/guards.hpp"

namespace zs::service {

inline constexpr std::chrono::seconds kIdleLimit{180};
inline constexpr std::chrono::seconds kWatchdogPeriod{15};

// The rule of one check: strictly more than the idle limit and nothing running.
bool idleExpired(std::chrono::steady_clock::duration sinceLastActivity, bool anyJobRunning);

// Checks every period (kWatchdogPeriod in the program); when idleExpired holds, calls
// onIdle once and stops checking. A check that throws (memory ran out) counts as not
// idle, and the next period checks again. Its task starts with start() and is stopped
// and joined by stop() or the destructor.
class Watchdog {
   public:
    Watchdog(const Activity& activity, std::function<bool()> anyRunning, std::function<void()> onIdle,
             std::chrono::milliseconds period = kWatchdogPeriod)
        : activity_(activity),
          anyRunning_(std::move(anyRunning)),
          onIdle_(std::move(onIdle)),
          period_(period) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void start();
    void stop();

   private:
    void loop(std::stop_token stop);

    const Activity& activity_;
    std::function<bool()> anyRunning_;
    std::function<void()> onIdle_;
    const std::chrono::milliseconds period_;
    std::mutex wakeMu_;  // only for the period's wait; guards nothing
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace zs::service
