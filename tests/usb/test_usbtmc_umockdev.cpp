// USBTMC end to end: our VISA sessions through the real libusb against a scripted device in a
// umockdev testbed, the simulator's meter model at its other end; and the USB resources that go
// to an installed VISA library (a fake one) when libusb cannot reach the instrument.
#include "platform/visa/resource_string.h"
#include "platform/visa/session.h"
#include "platform/visa/usbtmc.h"
#include "sim/meters.h"
#include "sim/usb/mock_usbtmc_device.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace sb::visa;

namespace {

using namespace std::chrono_literals;

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Why exit_code_as_nobody cannot run here, or nullptr when it can.
const char* why_no_check_as_nobody() {
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer stops a forked child of a threaded process that starts threads, "
           "and libusb does";
#else
    return geteuid() != 0 ? "needs root to become another user for the check" : nullptr;
#endif
}

class UsbtmcOverUmockdev : public testing::Test {
  protected:
    void SetUp() override {
        if (!umockdev_preloaded()) {
            if (running_in_ci())
                FAIL() << "LD_PRELOAD lacks libumockdev-preload (package umockdev)";
            GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0, which ctest sets";
        }
        // umockdev's thread reads the environment; adding a variable while it runs can move
        // the array under it, so the settings the cases change exist before it starts (empty
        // is the default) and are only ever overwritten.
        ::setenv("SOURCEBENCH_VISA", "", 0);
        ::setenv("SOURCEBENCH_VISA_PATHS", "", 0);
        testbed_ = umockdev_testbed_new();
        ASSERT_EQ(viOpenDefaultRM(&manager_), VI_SUCCESS);
    }

    void TearDown() override {
        if (manager_ != VI_NULL)
            viClose(manager_);
        devices_.clear();
        if (testbed_)
            g_object_unref(testbed_);
    }

    // An unprivileged user without the udev rule: the first device's node is made root's
    // alone, and child_main runs in a forked child as nobody. Its exit code (10: root could
    // not be dropped), or -1 when it did not exit.
    int exit_code_as_nobody(const std::function<int()>& child_main) {
        gchar* root_dir = umockdev_testbed_get_root_dir(testbed_);
        const std::string root = root_dir;
        g_free(root_dir);
        // The other user runs libusb's udev monitor, which umockdev keeps inside the testbed.
        // umockdev's own channel for the node's ioctls stays open to the other user.
        if (chown(root.c_str(), 65534, 65534) != 0 ||
            chmod((root + "/dev/bus/usb/001/002").c_str(), 0600) != 0 ||
            chmod((root + "/ioctl/dev/bus/usb/001/002").c_str(), 0777) != 0) {
            ADD_FAILURE() << "the testbed could not be handed to nobody";
            return -1;
        }
        // A child forked from this many-threaded process can inherit a lock another thread
        // held at the fork (the sanitizers' allocator, GLib's) and wait on it for ever; that
        // child is killed and the check forked again.
        for (int attempt = 0; attempt < kForkAttempts; ++attempt) {
            const pid_t child = fork();
            if (child < 0)
                return -1;
            if (child == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(10);
                _exit(child_main());
            }
            if (const std::optional<int> code = exit_code_within(child, kChildLimit))
                return *code;
            std::fprintf(stderr, "the child as nobody hung after the fork; forking again\n");
        }
        return -1;
    }

    static constexpr int kForkAttempts = 3;
    static constexpr std::chrono::seconds kChildLimit{15};

    // The child's exit code (-1 when it did not exit or could not be waited for), or nothing
    // (and the child killed) when it did not end in time.
    static std::optional<int> exit_code_within(pid_t child, std::chrono::seconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(child, &status, WNOHANG);
            if (ended == child)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (ended < 0 && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() >= give_up) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    MockUsbtmcDevice& add(MockUsbtmcConfig config = {}) {
        devices_.push_back(std::make_unique<MockUsbtmcDevice>(testbed_, config, bench_));
        return *devices_.back();
    }

    ViSession open(const std::string& resource) {
        ViSession session = VI_NULL;
        EXPECT_EQ(viOpen(manager_, resource.c_str(), 0, 0, &session), VI_SUCCESS)
            << resource << ": " << viOpenFailureText();
        return session;
    }

    static ViStatus query(ViSession session, std::string_view command, std::string& answer) {
        answer.clear();
        const ViStatus written = viWriteAll(session, command);
        if (written < 0)
            return written;
        char buffer[256];
        ViUInt32 got = 0;
        const ViStatus status = viRead(session, buffer, sizeof buffer, &got);
        answer.assign(buffer, got);
        return status;
    }

    sim::BenchState bench_; // outlives the devices' meter models
    UMockdevTestbed* testbed_ = nullptr;
    ViSession manager_ = VI_NULL;
    std::vector<std::unique_ptr<MockUsbtmcDevice>> devices_;
};

TEST_F(UsbtmcOverUmockdev, QueriesTheMeterAndGivesTheInterfaceBackAtClose) {
    auto& device = add();
    bench_.output_volts = 1.25;
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    EXPECT_FALSE(device.kernel_driver_bound()) << "detached for the session";
    EXPECT_TRUE(device.claimed());

    std::string answer;
    EXPECT_EQ(query(session, "*IDN?\n", answer), VI_SUCCESS);
    EXPECT_EQ(answer, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
    EXPECT_EQ(query(session, "MEAS:VOLT:DC? 10,0.001\n", answer), VI_SUCCESS);
    EXPECT_NEAR(std::stod(answer), 1.25, 0.01) << answer;

    EXPECT_EQ(viClose(session), VI_SUCCESS);
    EXPECT_FALSE(device.claimed());
    EXPECT_TRUE(device.kernel_driver_bound()) << "re-attached at close";
    EXPECT_TRUE(device.class_requests().empty());
}

TEST_F(UsbtmcOverUmockdev, SmallPacketsCarryALongAnswerAndTheRestOfAFullBuffer) {
    MockUsbtmcConfig config;
    config.max_packet = 64;
    auto& device = add(config);
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    std::string answer;
    const std::string five = "MEAS:VOLT? 10,0.001;:MEAS:VOLT? 10,0.001;:MEAS:VOLT? 10,0.001;"
                             ":MEAS:VOLT? 10,0.001;:MEAS:VOLT? 10,0.001\n";
    ASSERT_EQ(query(session, five, answer), VI_SUCCESS);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), ';'), 4) << answer;

    ASSERT_EQ(viWriteAll(session, "*IDN?\n"), VI_SUCCESS);
    char part[10];
    ViUInt32 got = 0;
    EXPECT_EQ(viRead(session, part, sizeof part, &got), VI_SUCCESS_MAX_CNT);
    std::string whole(part, got);
    char rest[256];
    EXPECT_EQ(viRead(session, rest, sizeof rest, &got), VI_SUCCESS);
    whole.append(rest, got);
    EXPECT_EQ(whole, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
}

struct QuirkCase {
    const char* name;
    std::uint16_t vendor;
    std::uint16_t product;
    void (*misbehave)(MockUsbtmcConfig&);
};

void PrintTo(const QuirkCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbtmcQuirkDevices : public UsbtmcOverUmockdev,
                           public testing::WithParamInterface<QuirkCase> {};

// Each device breaks the framing its own way; the quirk table row for its ids mends it.
TEST_P(UsbtmcQuirkDevices, AnswerArrivesWhole) {
    MockUsbtmcConfig config;
    config.vendor = GetParam().vendor;
    config.product = GetParam().product;
    GetParam().misbehave(config);
    auto& device = add(config);
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    std::string answer;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(query(session, "*IDN?;:MEAS:VOLT? 10,0.001;:MEAS:VOLT? 10,0.001\n", answer),
                  VI_SUCCESS);
        EXPECT_EQ(answer.rfind("SourceBench,SB-DMM65 voltmeter,SIM0001,1.0;", 0), 0u) << answer;
        EXPECT_EQ(std::count(answer.begin(), answer.end(), ';'), 2) << answer;
        EXPECT_EQ(answer.back(), '\n');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbtmcQuirkDevices,
    testing::Values(QuirkCase{"header_in_first_packet_only", 0x1ab1, 0x0588,
                              [](MockUsbtmcConfig& c) { c.header_in_first_packet_only = true; }},
                    QuirkCase{"transfer_size_zero", 0xf4ec, 0xee38,
                              [](MockUsbtmcConfig& c) { c.transfer_size_zero = true; }},
                    QuirkCase{"stale_tag", 0x1ab1, 0x044d,
                              [](MockUsbtmcConfig& c) { c.reply_with_stale_tag = true; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbtmcOverUmockdev, StalledBulkInIsAnErrorAndItsHaltIsCleared) {
    auto& device = add();
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    device.stall_next_bulk_in();
    std::string answer;
    EXPECT_EQ(query(session, "*IDN?\n", answer), VI_ERROR_IO);
    const auto halts = device.halts_cleared();
    EXPECT_NE(std::find(halts.begin(), halts.end(), 0x81), halts.end());
    EXPECT_EQ(query(session, "*IDN?\n", answer), VI_SUCCESS);
    EXPECT_EQ(answer, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
}

TEST_F(UsbtmcOverUmockdev, UnansweredRequestTimesOutAndIsAborted) {
    MockUsbtmcConfig config;
    config.meter.faults.no_answer = true;
    auto& device = add(config);
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    ASSERT_EQ(viSetAttribute(session, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(query(session, "MEAS:VOLT:DC? 10,0.001\n", answer), VI_ERROR_TMO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(device.class_requests(), (std::vector<std::uint8_t>{3, 4}))
        << "INITIATE_ABORT_BULK_IN, then CHECK_ABORT_BULK_IN_STATUS";
}

// An answer that comes after its read gave up, longer than any read asks for, ahead of the
// answer to the next query: it is dropped in pieces and the next query gets its own answer.
TEST_F(UsbtmcOverUmockdev, LateLongAnswerIsDroppedAndTheNextQueryGetsItsOwn) {
    int address = 2;
    for (const std::size_t packet : {64, 512}) {
        SCOPED_TRACE(packet);
        MockUsbtmcConfig config;
        config.address = address++;
        config.max_packet = packet;
        config.late_answer_size = 4096;
        config.serial = "SB00LATE" + std::to_string(packet);
        auto& device = add(config);
        const ViSession session = open(device.resource());
        ASSERT_NE(session, VI_NULL);
        ASSERT_EQ(viSetAttribute(session, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
        std::string answer;
        EXPECT_EQ(query(session, "*IDN?\n", answer), VI_ERROR_TMO);
        EXPECT_EQ(answer, "");
        ASSERT_EQ(viSetAttribute(session, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
        EXPECT_EQ(query(session, "*IDN?\n", answer), VI_SUCCESS);
        EXPECT_EQ(answer, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
        EXPECT_EQ(query(session, "*IDN?\n", answer), VI_SUCCESS);
        EXPECT_EQ(answer, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
        EXPECT_EQ(viClose(session), VI_SUCCESS);
    }
}

// libusb reads a time-out of 0 as "wait for ever"; VISA's 0 means one immediate try.
TEST_F(UsbtmcOverUmockdev, ZeroTimeOutGivesUpAtOnceInsteadOfWaitingForEver) {
    MockUsbtmcConfig config;
    config.meter.faults.no_answer = true;
    auto& device = add(config);
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    ASSERT_EQ(viWriteAll(session, "MEAS:VOLT:DC?\n"), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(session, VI_ATTR_TMO_VALUE, 0), VI_SUCCESS);
    auto reader = std::async(std::launch::async, [session] {
        char buffer[64];
        ViUInt32 got = 0;
        return viRead(session, buffer, sizeof buffer, &got);
    });
    const bool ended = reader.wait_for(5s) == std::future_status::ready;
    if (!ended)
        viClose(session); // wakes the read, so that the test can end
    ASSERT_TRUE(ended) << "the read was still waiting";
    EXPECT_EQ(reader.get(), VI_ERROR_TMO);
}

TEST_F(UsbtmcOverUmockdev, DeviceClearAfterATimeOutLetsTheNextQueryThrough) {
    MockUsbtmcConfig config;
    config.meter.faults.no_answer = true;
    auto& device = add(config);
    auto address = parse_resource_string(device.resource());
    ASSERT_TRUE(address);
    UsbtmcTransport transport(*address);
    ASSERT_EQ(transport.connect(1s), VI_SUCCESS) << transport.failure_text();
    std::size_t written = 0;
    ASSERT_EQ(transport.write("*IDN?\n", 1s, written), VI_SUCCESS);
    char buffer[64];
    std::size_t got = 0;
    EXPECT_EQ(transport.read(buffer, sizeof buffer, 200ms, got), VI_ERROR_TMO);
    EXPECT_EQ(transport.device_clear(), VI_SUCCESS);
    const auto requests = device.class_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], 5) << "INITIATE_CLEAR";
    EXPECT_EQ(requests.back(), 6) << "CHECK_CLEAR_STATUS";
    const auto halts = device.halts_cleared();
    ASSERT_FALSE(halts.empty());
    EXPECT_EQ(halts.back(), 0x02) << "bulk-out halt cleared after the clear";
    transport.close();
}

TEST_F(UsbtmcOverUmockdev, CloseWakesABlockedReadAndReattachesTheDriver) {
    MockUsbtmcConfig config;
    config.meter.faults.no_answer = true;
    auto& device = add(config);
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    ASSERT_EQ(viSetAttribute(session, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
    ASSERT_EQ(viWriteAll(session, "MEAS:VOLT:DC?\n"), VI_SUCCESS);
    auto reader = std::async(std::launch::async, [session] {
        char buffer[64];
        ViUInt32 got = 0;
        return viRead(session, buffer, sizeof buffer, &got);
    });
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout) << "the read waits";
    EXPECT_EQ(viClose(session), VI_SUCCESS);
    ASSERT_EQ(reader.wait_for(3s), std::future_status::ready) << "close woke the read";
    EXPECT_LT(reader.get(), 0);
    EXPECT_TRUE(device.kernel_driver_bound());
}

TEST_F(UsbtmcOverUmockdev, UnplugEndsABlockedReadAsALostConnection) {
    MockUsbtmcConfig config;
    config.meter.faults.no_answer = true;
    auto& device = add(config);
    const ViSession session = open(device.resource());
    ASSERT_NE(session, VI_NULL);
    ASSERT_EQ(viSetAttribute(session, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
    ASSERT_EQ(viWriteAll(session, "MEAS:VOLT:DC?\n"), VI_SUCCESS);
    auto reader = std::async(std::launch::async, [session] {
        char buffer[64];
        ViUInt32 got = 0;
        return viRead(session, buffer, sizeof buffer, &got);
    });
    std::this_thread::sleep_for(200ms);
    device.unplug();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viWriteAll(session, "*IDN?\n"), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viClose(session), VI_SUCCESS);
}

TEST_F(UsbtmcOverUmockdev, SerialNumberPicksOneOfTwoAndIsNeededForTwo) {
    MockUsbtmcConfig volts;
    volts.serial = "SBV1";
    MockUsbtmcConfig amps;
    amps.serial = "SBA2";
    amps.address = 3;
    amps.meter.kind = sim::MeterKind::Ammeter;
    add(volts);
    auto& ammeter = add(amps);

    ViSession session = VI_NULL;
    EXPECT_EQ(viOpen(manager_, "USB0::0x0957::0x0607::INSTR", 0, 0, &session),
              VI_ERROR_RSRC_NFOUND);
    EXPECT_NE(std::string(viOpenFailureText()).find("add the serial number"), std::string::npos)
        << viOpenFailureText();

    session = open(ammeter.resource());
    ASSERT_NE(session, VI_NULL);
    std::string answer;
    EXPECT_EQ(query(session, "*IDN?\n", answer), VI_SUCCESS);
    EXPECT_EQ(answer, "SourceBench,SB-DMM65 ammeter,SIM0002,1.0\n");
    EXPECT_EQ(std::string(viOpenFailureText()), "");
}

TEST_F(UsbtmcOverUmockdev, SerialMayBeLeftOutForTheOnlyDevice) {
    add();
    const ViSession session = open("USB::2391::1543::INSTR");
    ASSERT_NE(session, VI_NULL);
    std::string answer;
    EXPECT_EQ(query(session, "*IDN?\n", answer), VI_SUCCESS);
}

TEST_F(UsbtmcOverUmockdev, AbsentDeviceIsNotFoundWithItsIdsInTheText) {
    add();
    ViSession session = VI_NULL;
    EXPECT_EQ(viOpen(manager_, "USB0::0x1234::0x5678::X::INSTR", 0, 0, &session),
              VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(std::string(viOpenFailureText()),
              "No USBTMC instrument 1234:5678 with serial number X is connected.");
    EXPECT_EQ(viOpen(manager_, "USB0::0x0957::0x0607::OTHER::INSTR", 0, 0, &session),
              VI_ERROR_RSRC_NFOUND);
}

// An unprivileged user without the udev rule: the device node is root's alone.
TEST_F(UsbtmcOverUmockdev, NoPermissionSaysHowToGrantIt) {
    if (const char* why = why_no_check_as_nobody())
        GTEST_SKIP() << why;
    auto& device = add();
    const std::string resource = device.resource();
    const int code = exit_code_as_nobody([&] {
        ViSession manager = VI_NULL;
        ViSession session = VI_NULL;
        viOpenDefaultRM(&manager);
        const ViStatus status = viOpen(manager, resource.c_str(), 0, 0, &session);
        const std::string text = viOpenFailureText();
        std::fprintf(stderr, "%s\n", text.c_str());
        if (status != VI_ERROR_RSRC_BUSY)
            return 11;
        return text.find("No permission to open the USB instrument 0957:0607") == 0 &&
                       text.find("60-sourcebench-usbtmc.rules") != std::string::npos
                   ? 0
                   : 12;
    });
    EXPECT_EQ(code, 0) << "10: could not drop root, 11: wrong status, 12: text";
}

// ---- Handing a USB instrument to an installed VISA library ----

constexpr const char* kElsewhere = "USB0::0x1234::0x5678::FAKE1::INSTR";

// Under auto a USB instrument that libusb cannot reach goes to an installed library: the fake
// one the suite builds, which reaches the simulated voltmeter over a socket for the resources
// a case routes to it.
class UsbHandOn : public UsbtmcOverUmockdev {
  protected:
    void SetUp() override {
        UsbtmcOverUmockdev::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sim::MeterSetup setup;
        setup.volt_port = 0;
        setup.amp_port = 0;
        ASSERT_TRUE(meters_.start(setup, bench_, recorder_));
        fake_ = ::dlopen(FAKE_VISA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fake_, nullptr) << ::dlerror();
        route_ =
            reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(fake_, "fake_visa_route"));
        opens_ = reinterpret_cast<int (*)(const char*)>(::dlsym(fake_, "fake_visa_opens"));
        ASSERT_NE(route_, nullptr);
        ASSERT_NE(opens_, nullptr);
        ::setenv("SOURCEBENCH_VISA_PATHS", FAKE_VISA_LIBRARY, 1);
    }
    void TearDown() override {
        ::setenv("SOURCEBENCH_VISA", "", 1);
        ::setenv("SOURCEBENCH_VISA_PATHS", "", 1);
        meters_.stop();
        if (fake_)
            ::dlclose(fake_);
        UsbtmcOverUmockdev::TearDown();
    }
    // From now on the fake library reaches the simulated voltmeter by this name.
    void route_to_voltmeter(const std::string& resource) {
        route_(resource.c_str(),
               ("TCPIP::127.0.0.1::" + std::to_string(meters_.volt_port()) + "::SOCKET").c_str());
    }
    int library_opens(const std::string& resource) const { return opens_(resource.c_str()); }

    sim::Recorder recorder_{""};
    sim::MeterBench meters_;
    void* fake_ = nullptr;
    void (*route_)(const char*, const char*) = nullptr;
    int (*opens_)(const char*) = nullptr;
};

struct HandOnCase {
    const char* name;
    const char* setting;
    int devices; // connected 0957:0607 devices, with serial numbers SB000001, SB000002
    const char* resource;
    ViStatus status;
    bool handed_on;
    const char* failure; // what viOpenFailureText starts with when the open fails
};

void PrintTo(const HandOnCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbHandOnTable : public UsbHandOn, public testing::WithParamInterface<HandOnCase> {};

// Every resource is routed, so a resource handed on by mistake would open through the fake.
TEST_P(UsbHandOnTable, OnlyWhatLibusbCannotReachGoesToTheLibrary) {
    const HandOnCase& c = GetParam();
    ::setenv("SOURCEBENCH_VISA", c.setting, 1);
    for (int i = 0; i < c.devices; ++i) {
        MockUsbtmcConfig config;
        config.serial = "SB00000" + std::to_string(i + 1);
        config.address = 2 + i;
        add(config);
    }
    route_to_voltmeter(c.resource);
    const int opens_before = library_opens(c.resource);
    ViSession session = VI_NULL;
    EXPECT_EQ(viOpen(manager_, c.resource, 0, 0, &session), c.status) << viOpenFailureText();
    EXPECT_EQ(library_opens(c.resource) - opens_before, c.handed_on ? 1 : 0);
    if (c.status < 0) {
        EXPECT_EQ(session, VI_NULL);
        EXPECT_EQ(std::string(viOpenFailureText()).rfind(c.failure, 0), 0u) << viOpenFailureText();
        return;
    }
    std::string answer;
    // The library ends an answer at its termination character; USBTMC at the message end.
    EXPECT_EQ(query(session, "*IDN?\n", answer), c.handed_on ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS);
    EXPECT_EQ(answer, "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0\n");
    EXPECT_EQ(viClose(session), VI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbHandOnTable,
    testing::Values(
        HandOnCase{"other_ids_only", "auto", 1, kElsewhere, VI_SUCCESS, true, ""},
        HandOnCase{"no_device_at_all", "", 0, kElsewhere, VI_SUCCESS, true, ""},
        HandOnCase{"raw_form", "auto", 1, "USB0::0x1234::0x5678::FAKE1::RAW", VI_SUCCESS, true, ""},
        HandOnCase{"builtin_keeps_it", "builtin", 1, kElsewhere, VI_ERROR_RSRC_NFOUND, false,
                   "No USBTMC instrument 1234:5678 with serial number FAKE1 is connected."},
        HandOnCase{"libusb_reaches_it", "auto", 1, "USB0::0x0957::0x0607::SB000001::INSTR",
                   VI_SUCCESS, false, ""},
        // Two matches want a serial number: our text says so, the library is not asked.
        HandOnCase{"ambiguous_ids", "auto", 2, "USB0::0x0957::0x0607::INSTR", VI_ERROR_RSRC_NFOUND,
                   false, "2 USBTMC instruments 0957:0607"},
        HandOnCase{"bad_vendor_id", "auto", 0, "USB0::0xZZZZ::0x5678::FAKE1::INSTR",
                   VI_ERROR_INV_RSRC_NAME, false, ""},
        HandOnCase{"id_too_large", "auto", 0, "USB0::0x12345::0x5678::FAKE1::INSTR",
                   VI_ERROR_INV_RSRC_NAME, false, ""},
        HandOnCase{"no_product_id", "auto", 0, "USB0::0x1234::INSTR", VI_ERROR_INV_RSRC_NAME, false,
                   ""},
        HandOnCase{"interface_too_large", "auto", 0, "USB0::0x1234::0x5678::FAKE1::300::INSTR",
                   VI_ERROR_INV_RSRC_NAME, false, ""},
        HandOnCase{"raw_without_serial", "auto", 0, "USB0::0x1234::0x5678::RAW",
                   VI_ERROR_INV_RSRC_NAME, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// When the library cannot help either, the operator reads why libusb could not: that names the
// instrument and says what to do. The library's side of it goes to stderr, and may follow.
TEST_F(UsbHandOn, WhenTheLibraryFailsTooLibusbsReasonStands) {
    ::setenv("SOURCEBENCH_VISA", "auto", 1);
    add();
    struct Library {
        const char* paths;
        const char* on_stderr;
    };
    const Library libraries[] = {
        {"/nonexistent/libvisa.so", "/nonexistent/libvisa.so"},
        {FAKE_VISA_LIBRARY, "through the installed VISA library either"}, // not routed
    };
    const int opens_before = library_opens(kElsewhere);
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.paths);
        ::setenv("SOURCEBENCH_VISA_PATHS", library.paths, 1);
        ViSession session = 7;
        testing::internal::CaptureStderr();
        const ViStatus status = viOpen(manager_, kElsewhere, 0, 0, &session);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND);
        EXPECT_EQ(session, VI_NULL);
        // libusb's reason comes first; the library's refusal may follow it.
        EXPECT_EQ(
            std::string(viOpenFailureText())
                .rfind("No USBTMC instrument 1234:5678 with serial number FAKE1 is connected.", 0),
            0u)
            << viOpenFailureText();
        EXPECT_NE(said.find(library.on_stderr), std::string::npos) << said;
    }
    EXPECT_EQ(library_opens(kElsewhere) - opens_before, 1) << "the fake was asked once";
}

// No permission for libusb: the library may still reach the instrument (its own driver, or
// rights of its own), so auto hands it on.
TEST_F(UsbHandOn, NoPermissionForLibusbHandsTheInstrumentOn) {
    if (const char* why = why_no_check_as_nobody())
        GTEST_SKIP() << why;
    ::setenv("SOURCEBENCH_VISA", "auto", 1);
    auto& device = add();
    const std::string resource = device.resource();
    route_to_voltmeter(resource);
    const int opens_before = library_opens(resource);
    const int code = exit_code_as_nobody([&] {
        ViSession manager = VI_NULL;
        ViSession session = VI_NULL;
        viOpenDefaultRM(&manager);
        if (viOpen(manager, resource.c_str(), 0, 0, &session) != VI_SUCCESS)
            return 11;
        std::string answer;
        if (query(session, "*IDN?\n", answer) < 0 || answer.find("voltmeter") == std::string::npos)
            return 12;
        return library_opens(resource) - opens_before == 1 ? 0 : 13;
    });
    EXPECT_EQ(code, 0) << "10: could not drop root, 11: not opened, 12: no answer, 13: the "
                          "library was not asked";
    EXPECT_EQ(library_opens(resource), opens_before) << "only the child asked";
}

} // namespace
