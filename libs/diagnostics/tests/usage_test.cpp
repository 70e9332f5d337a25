#include "diagnostics/usage.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// CPU seconds that a sample says were used over its interval.
double cpu_seconds(const diagnostics::UsageSample& s) {
    return s.cpu_percent / 100.0 * std::chrono::duration<double>(s.interval).count();
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(ProcessUsage, MeasuresCpuOverTheInterval) {
    diagnostics::ProcessUsage usage;

    std::this_thread::sleep_for(60ms);
    const auto idle = usage.sample();
    EXPECT_GE(idle.interval, 60ms);
    EXPECT_LT(cpu_seconds(idle), 0.02);

    // Burn 80 ms of CPU, however long a loaded machine takes to give it.
    const double start = thread_cpu_seconds();
    volatile double sink = 0.0;
    while (thread_cpu_seconds() - start < 0.08) sink = sink + 1.0;
    const auto busy = usage.sample();
    EXPECT_GE(busy.interval, 80ms);
    EXPECT_NEAR(cpu_seconds(busy), 0.08, 0.02);
    EXPECT_EQ(busy.cpu_count, static_cast<std::uint64_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

// User plus system CPU seconds of the whole process as the kernel shows it
// to tools such as top (fields 14 and 15 of /proc/self/stat).
double stat_cpu_seconds() {
    std::ifstream in("/proc/self/stat");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::istringstream rest(text.substr(text.rfind(')') + 2));  // the name may hold spaces
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // The text after the name starts at field 3.
    const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(ProcessUsage, CountsEveryThreadAsTheProcessOwnAccountingDoes) {
    diagnostics::ProcessUsage usage;
    const double before = stat_cpu_seconds();
    const auto burn = [] {
        const double start = thread_cpu_seconds();
        volatile double sink = 0.0;
        while (thread_cpu_seconds() - start < 0.15) sink = sink + 1.0;
    };
    std::thread first(burn), second(burn);
    first.join();
    second.join();
    const auto busy = usage.sample();
    const double own = stat_cpu_seconds() - before;
    // Percent of one core, summed over threads: never divided by the cores.
    EXPECT_NEAR(cpu_seconds(busy), 0.3, 0.05);
    // The process's own figure moves in clock ticks.
    EXPECT_NEAR(cpu_seconds(busy), own, 0.05);
}

TEST(ProcessUsage, ReportsResidentAndPeakSizesInBytes) {
    diagnostics::ProcessUsage usage;
    const auto before = usage.sample();
    ASSERT_TRUE(before.memory_ok);
    ASSERT_TRUE(before.rusage_ok);

    constexpr std::size_t kSize = 64u << 20;
    auto block = std::make_unique<char[]>(kSize);
    std::memset(block.get(), 1, kSize);
    const auto after = usage.sample();
    EXPECT_GE(after.resident_bytes, before.resident_bytes + kSize - (4u << 20));
    EXPECT_GE(after.max_rss, after.resident_bytes - (4u << 20));
    EXPECT_LT(after.max_rss, after.resident_bytes * 4);
    EXPECT_EQ(block[kSize - 1], 1);
}

}  // namespace
