#include "service/watchdog.hpp"

namespace zs::service {

bool idleExpired(std::chrono::steady_clock::duration since, bool anyJobRunning) {
    return since > kIdleLimit && !anyJobRunning;
}

void Watchdog::start() {
    thread_ = std::jthread([this](std::stop_token stop) {
        // No exception may leave the task: it would end the process.
        try {
            loop(std::move(stop));
        } catch (...) {
        }
    });
}

void Watchdog::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void Watchdog::loop(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lk(wakeMu_);
            if (wake_.wait_for(lk, stop, period_, [] { return false; }) || stop.stop_requested()) return;
        }
        try {
            // The activity lock is released before the registry is looked at.
            auto since = std::chrono::steady_clock::now() - activity_.last();
            if (idleExpired(since, anyRunning_())) {
                onIdle_();
                return;
            }
        } catch (...) {
            // Not idle this time; the next period checks again.
        }
    }
}

}  // namespace zs::service
