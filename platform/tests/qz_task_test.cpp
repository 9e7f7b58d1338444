// Task weights as niceness: 100 is normal, each niceness step is a factor of 1.25 in share.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qz_task.h"

namespace {

struct WeightCase {
    std::uint32_t weight;
    int nice;
};

void PrintTo(WeightCase const& c, std::ostream* out) {
    *out << c.weight;
}

class NiceForWeight : public ::testing::TestWithParam<WeightCase> {};

TEST_P(NiceForWeight, IsTheNearestStepWithinTheKernelsRange) {
    EXPECT_EQ(qz_platform::NiceForWeight(GetParam().weight), GetParam().nice);
}

// The expected values follow -log(weight / 100) / log(1.25), rounded and held to -20..19. Weight
// 316 gives about -5.16, so -5; 10000 gives about -20.6 and is held at -20. Weight 0 has no
// logarithm and takes 19, the smallest share.
INSTANTIATE_TEST_SUITE_P(Platform, NiceForWeight,
                         ::testing::Values(WeightCase{0, 19}, WeightCase{1, 19}, WeightCase{10, 10},
                                           WeightCase{80, 1}, WeightCase{100, 0},
                                           WeightCase{125, -1}, WeightCase{316, -5},
                                           WeightCase{1000, -10}, WeightCase{10000, -20},
                                           WeightCase{34673, -20}),
                         [](auto const& info) { return std::to_string(info.param.weight); });

TEST(Task, IdsAndTheMainThread) {
    EXPECT_TRUE(qz_platform::IsMainTask());
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(qz_platform::CurrentTaskId(), static_cast<long>(getpid()));
    long otherId = 0;
    // Starts as the wrong answer, so the check below fails unless the thread sets it.
    bool otherIsMain = true;
    std::thread([&] {
        otherId = qz_platform::CurrentTaskId();
        otherIsMain = qz_platform::IsMainTask();
    }).join();
    EXPECT_NE(otherId, static_cast<long>(getpid()));
    EXPECT_FALSE(otherIsMain);
}

TEST(Task, AWeightLowersTheThreadsShareAndLeavesOthersAlone) {
    // Linux keeps niceness per thread, so 0 here means the calling thread.
    int const mainNice = getpriority(PRIO_PROCESS, 0);
    int seen = -100;
    // The weight goes to a short-lived thread, since an ordinary user can raise niceness but
    // usually not lower it again.
    std::thread([&] {
        long const self = qz_platform::CurrentTaskId();
        qz_platform::ApplyTaskWeight(self, 10);
        errno = 0;
        seen = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    }).join();
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), mainNice);
}

}  // namespace
