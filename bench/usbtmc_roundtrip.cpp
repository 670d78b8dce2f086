// Query/answer pairs per second through our USBTMC session and the real libusb, against the
// simulated meter as a USB device in a umockdev testbed. Every URB crosses umockdev's socket to
// its worker thread, so the figure is that emulation's, not a host controller's.
//   sb_bench_usbtmc --count N --query TEXT
// prints "queries_per_second <value>". It starts itself again with umockdev preloaded.
#include <unistd.h>

#include <umockdev.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/visa/session.h"
#include "sim/usb/mock_usbtmc_device.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmupQueries = 200;
constexpr std::uint64_t kMeterTimeoutMs = 5000;
constexpr std::size_t kReadCount = 256;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sb_bench_usbtmc: %s\n", what);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (!umockdev_preloaded()) {
        setenv("LD_PRELOAD", SOURCEBENCH_UMOCKDEV_PRELOAD, 1);
        execv("/proc/self/exe", argv);
        fail("cannot start again with umockdev preloaded");
    }
    int count = 5000;
    std::string query = "*IDN?";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0)
            count = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--query") == 0)
            query = argv[i + 1];
    }

    UMockdevTestbed* testbed = umockdev_testbed_new();
    sim::BenchState bench;
    bench.output_volts = 1.0;
    double rate = 0;
    {
        MockUsbtmcDevice device(testbed, {}, bench);
        ViSession rm = VI_NULL;
        ViSession meter = VI_NULL;
        if (viOpenDefaultRM(&rm) < 0 ||
            viOpen(rm, device.resource().c_str(), 0, 0, &meter) != VI_SUCCESS)
            fail(viOpenFailureText());
        viSetAttribute(meter, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
        char answer[kReadCount];
        const auto one_query = [&] {
            viPrintf(meter, "%s\n", query.c_str());
            ViUInt32 got = 0;
            if (viRead(meter, answer, kReadCount, &got) < 0 || got == 0)
                fail("no answer");
        };
        for (int i = 0; i < kWarmupQueries; ++i)
            one_query();
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i)
            one_query();
        const std::chrono::duration<double> took = Clock::now() - start;
        rate = count / took.count();
        viClose(meter);
        viClose(rm);
    }
    g_object_unref(testbed);
    std::printf("queries_per_second %.1f\n", rate);
    return 0;
}
