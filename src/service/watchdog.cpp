#include "service/watchdog.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "service/guards.hpp"

namespace zs::service {
namespace {
std::mutex probeMu;
std::function<bool()> runningProbe;
}  // namespace

bool idleExpired(std::chrono::steady_clock::duration since, bool anyJobRunning) {
    return since > kIdleLimit && !anyJobRunning;
}

void setJobsRunningProbe(std::function<bool()> probe) {
    std::lock_guard lk(probeMu);
    runningProbe = std::move(probe);
}

void startWatchdog() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(kWatchdogPeriod);
            // The activity lock is released before the registry is looked at.
            auto since = std::chrono::steady_clock::now() - lastActivity();
            std::function<bool()> probe;
            {
                std::lock_guard lk(probeMu);
                probe = runningProbe;
            }
            bool running = probe ? probe() : false;
            if (idleExpired(since, running)) std::_Exit(0);
        }
    }).detach();
}

}  // namespace zs::service
