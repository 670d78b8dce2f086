// The simulator's meters run inside the test process, with a resource manager to open them
// through: the fixture the HiSLIP and VXI-11 session tests stand on.
#pragma once

#include "platform/visa/session.h"
#include "sim/meters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace sb::test {

class SimMetersTest : public testing::Test {
  protected:
    // The meters on ports the kernel picks, with whatever else setup asks for.
    void start_meters(sim::MeterSetup setup) {
        setup.volt_port = 0;
        setup.amp_port = 0;
        ASSERT_TRUE(meters_.start(setup, bench_, recorder_));
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    void TearDown() override {
        viClose(rm_);
        meters_.stop();
    }
    // What one viRead of at most count bytes (1024 at the most) took.
    static std::string read(ViSession vi, ViUInt32 count = 256, ViStatus* status = nullptr) {
        char buffer[1024];
        ViUInt32 got = 0;
        const ViStatus result = viRead(vi, buffer, std::min<ViUInt32>(count, sizeof buffer), &got);
        if (status)
            *status = result;
        return std::string(buffer, got);
    }

    sim::BenchState bench_;
    sim::Recorder recorder_{""};
    sim::MeterBench meters_;
    ViSession rm_ = VI_NULL;
};

} // namespace sb::test
