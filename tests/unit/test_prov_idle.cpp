// The idle rule of the watchdog, fed with chosen elapsed times and the registry's own
// running-job answer.
#include <gtest/gtest.h>

#include "provisioning/jobs.hpp"
#include "service/watchdog.hpp"

using namespace std::chrono;
using namespace zs::provisioning;
using zs::service::idleExpired;

TEST(ProvIdle, EndsOnlyAfterStrictlyMoreThanTheLimitWithNothingRunning) {
    struct Case {
        steady_clock::duration since;
        bool running;
        bool expired;
    } cases[] = {
        {0s, false, false},
        {179s, false, false},
        {180s, false, false},  // exactly the limit is not
                               // enough
        {180s + 1ns, false, true},
        {195s, false, true},
        {195s, true, false},
        {hours(24), true, false},
        {-5s, false, false},  // a clock reading before the last touch
    };
    for (auto& c : cases)
        EXPECT_EQ(idleExpired(c.since, c.running), c.expired)
            << duration_cast<nanoseconds>(c.since).count() << "ns running=" << c.running;
}

TEST(ProvIdle, SimulatedChecksEndWithinAPeriodAfterTheLastJobEnds) {
    // Walks the watchdog's checks on an injected clock: the last call at t=0, a job that
    // runs until t=400 s. The process must stay through the job and end at the first
    // check after it, and never before 180 s.
    Registry r;
    ASSERT_EQ(r.claim("10.0.0.1"), Claim::Claimed);
    const auto jobEnds = 400s;
    steady_clock::duration endedAt{};
    bool ended = false;
    for (auto t = zs::service::kWatchdogPeriod; t <= 600s && !ended; t += zs::service::kWatchdogPeriod) {
        if (t >= jobEnds) r.setJob("10.0.0.1", jobDone(nullptr, false));
        if (idleExpired(t, r.anyRunning())) {
            ended = true;
            endedAt = t;
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_GE(endedAt, jobEnds);
    EXPECT_LT(endedAt, jobEnds + zs::service::kWatchdogPeriod);

    // Without a job the first check past 180 s ends it: 195 s with a 15 s period.
    Registry idle;
    steady_clock::duration first{};
    for (auto t = zs::service::kWatchdogPeriod; t <= 600s; t += zs::service::kWatchdogPeriod)
        if (idleExpired(t, idle.anyRunning())) {
            first = t;
            break;
        }
    EXPECT_GT(first, 180s);
    EXPECT_LE(first, 195s);
}
