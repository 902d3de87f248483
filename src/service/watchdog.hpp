#pragma once
// Ends the process when nobody has called the API for a while and no activation runs.
#include <chrono>
#include <functional>

namespace zs::service {

inline constexpr std::chrono::seconds kIdleLimit{180};
inline constexpr std::chrono::seconds kWatchdogPeriod{15};

// The rule of one check: strictly more than the idle limit and nothing running.
bool idleExpired(std::chrono::steady_clock::duration sinceLastActivity, bool anyJobRunning);

// Set by the provisioning wiring; until then no job ever runs.
void setJobsRunningProbe(std::function<bool()> probe);

// Starts the background check; it never returns once the process should end.
void startWatchdog();

}  // namespace zs::service
