/*
 * Checks offsets from GMT in seconds, positive to the east: for a given moment in a chosen zone,
 * and for the machine, where the first value must stay for later calls. Each zone is set through
 * ScopedTZ, so none leaks into the next case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "qz_timezone.h"

#include "qz_scoped_tz.h"

namespace {

constexpr std::time_t kJanuary2025 = 1736942400;  // 2025-01-15 12:00:00 UTC
constexpr std::time_t kJuly2025 = 1752580800;     // 2025-07-15 12:00:00 UTC

TEST(TimeZone, OffsetFollowsZoneAndDaylightSaving) {
    struct Case {
        char const* tz;
        std::time_t when;
        long offset;
    };
    // POSIX zone strings count hours west of GMT, so CET-1 gives 3600 and EST5 gives -18000.
    Case const cases[] = {
        {"UTC0", kJanuary2025, 0},
        {"UTC0", kJuly2025, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary2025, 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly2025, 7200},
        {"EST5EDT,M3.2.0,M11.1.0", kJanuary2025, -5 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", kJuly2025, -4 * 3600},
        {"<+0530>-5:30", kJuly2025, 5 * 3600 + 1800},
    };
    for (Case const& c : cases) {
        ScopedTZ tz(c.tz);
        EXPECT_EQ(qz_platform::GMTOffsetAt(c.when), c.offset) << c.tz << " at " << c.when;
    }
}

TEST(TimeZone, MachineOffsetIsComputedOnceAndAgreesAcrossThreads) {
    long first = 0;
    {
        // The zone is set before the threads start and outlives them, since changing the
        // environment while another thread reads it is a data race.
        ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
        std::vector<long> seen(8, 12345);
        std::vector<std::thread> threads;
        for (auto& slot : seen) {
            threads.emplace_back([&slot] { slot = qz_platform::MachineGMTOffset(); });
        }
        for (auto& t : threads) {
            t.join();
        }
        first = seen[0];
        for (long v : seen) {
            EXPECT_EQ(v, first);
        }
        // Standard or summer time may apply, depending on the day of the run.
        EXPECT_TRUE(first == 3600 || first == 7200) << first;
    }
    // The zone now has offset 0, yet the value from the first calls must come back.
    ScopedTZ other("UTC0");
    EXPECT_EQ(qz_platform::MachineGMTOffset(), first);
}

}  // namespace
