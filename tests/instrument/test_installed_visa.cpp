// The installed-VISA transport loading a fake vendor library that the suite builds (a whole one
// and one without viClear), its SOCKET sessions reaching the simulated voltmeter for real.
#include "platform/visa/installed_visa.h"
#include "platform/visa/session.h"
#include "sim/meters.h"
#include "sim_meters_fixture.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace sb::visa;

namespace {

// Each test gets running simulated meters from the base fixture. The library setting is read from
// an environment variable, which belongs to the whole process, so this class also has to take it
// away again after each test.
class InstalledVisa : public sb::test::SimMetersTest {
  protected:
    // 2.5 V is the value the MEAS:VOLT:DC? query is expected to bring back through the fake
    // library.
    void SetUp() override {
        bench_.output_volts = 2.5;
        start_meters({});
    }
    // Hides nothing of the base clean-up, which runs first. Without the unset that follows, a
    // later test in the same process would still see the library chosen here.
    void TearDown() override {
        SimMetersTest::TearDown();
        ::unsetenv("SOURCEBENCH_VISA");
    }
    // The last argument lets the new value replace an existing one, so a setting inherited from
    // the shell that runs the tests does not win. Call it before viOpen.
    static void use(const char* setting) { ::setenv("SOURCEBENCH_VISA", setting, 1); }
    // The port is asked of the running voltmeter, so the string is right only after SetUp has
    // started the meters.
    std::string voltmeter() const {
        return "TCPIP::127.0.0.1::" + std::to_string(meters_.volt_port()) + "::SOCKET";
    }
    // Hides the base class's read of the same name and fixes the count at 256 bytes. Pass status
    // to see how the read ended; it may be left out.
    static std::string read(ViSession vi, ViStatus* status = nullptr) {
        return SimMetersTest::read(vi, 256, status);
    }
    // What the fake library itself was asked, through its own extra functions.
    template <typename Function> static Function fake(const char* name) {
        // RTLD_NOLOAD gives a handle only if the library is already in the process. The counters
        // read through it are therefore those of the copy the transport uses, and a null handle
        // means the transport has not loaded it.
        void* handle = ::dlopen(FAKE_VISA_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr) << "the fake library is not loaded";
        auto function = handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
        // A successful dlopen adds a reference even with RTLD_NOLOAD, so it is given back here.
        if (handle)
            ::dlclose(handle);
        // The pointer outlives the handle it came from. It can be called only while something
        // else, here the transport, keeps the library loaded.
        return function;
    }
};

TEST_F(InstalledVisa, NamedLibraryCarriesTheSessionToTheMeter) {
    use(FAKE_VISA_LIBRARY);
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(rm_, voltmeter().c_str(), 0, 0, &vi), VI_SUCCESS);
    // Set through our own call and read back further down from the fake library, which shows that
    // the attribute was passed on.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
    EXPECT_EQ(viPrintf(vi, "%s\n", "*IDN?"), VI_SUCCESS);
    ViStatus status = 0;
    EXPECT_NE(read(vi, &status).find("voltmeter"), std::string::npos);
    // The line feed ends the answer: the transport enabled the library's termination character.
    EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(viPrintf(vi, "MEAS:VOLT:DC? %s,%s\n", "10", "0.001"), VI_SUCCESS);
    // The simulated output is 2.5 V, so anything from 2.499 to 2.501 passes.
    EXPECT_NEAR(std::stod(read(vi)), 2.5, 1e-3);
    const auto last_timeout = fake<std::uint64_t (*)()>("fake_visa_last_timeout");
    ASSERT_NE(last_timeout, nullptr);
    EXPECT_EQ(last_timeout(), 5000u);

    const auto clears = fake<int (*)()>("fake_visa_clears");
    ASSERT_NE(clears, nullptr);
    // The count lives in the library and may include clears from earlier tests, so only its growth
    // by one is checked.
    const int before = clears();
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(clears(), before + 1);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(InstalledVisa, LibraryStatusReachesTheCaller) {
    use(FAKE_VISA_LIBRARY);
    // Starts as a non-null number, so that finding VI_NULL afterwards proves the failed open wrote
    // it.
    ViSession vi = 7;
    // The fake knows SOCKET resources only.
    EXPECT_EQ(viOpen(rm_, "GPIB0::22::INSTR", 0, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    // A call on the null session between the open and the check. The text of the failed open has
    // to outlast it; the call's own status does not matter here.
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200);
    // Started from the menu there is no terminal: the refusal is in the open's text too.
    EXPECT_NE(std::string(viOpenFailureText()).find("installed VISA library refused GPIB0::22"),
              std::string::npos)
        << viOpenFailureText();
}

// A named path that cannot be loaded has to give the library error, not a resource error, although
// the resource itself is a good one. The path must show up in the text, both through viOpen and
// from the loader directly.
TEST_F(InstalledVisa, MissingLibraryIsNotFoundAndNamed) {
    use("/nonexistent/libvisa.so");
    ViSession vi = 7;
    EXPECT_EQ(viOpen(rm_, voltmeter().c_str(), 0, 0, &vi), VI_ERROR_LIBRARY_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    EXPECT_NE(std::string(viOpenFailureText()).find("/nonexistent/libvisa.so"), std::string::npos)
        << viOpenFailureText();
    // The loader is also called without a session, because its error string is what shows which
    // candidate failed.
    const auto load = load_visa_library({"/nonexistent/libvisa.so"});
    EXPECT_EQ(load.library, nullptr);
    EXPECT_NE(load.error.find("/nonexistent/libvisa.so"), std::string::npos) << load.error;
}

// A library that loads but lacks one needed function counts as no library at all: viOpen returns
// the same status as for a missing file. Only the loader's text tells the two cases apart.
TEST_F(InstalledVisa, LibraryWithoutAFunctionIsRefused) {
    use(FAKE_VISA_WITHOUT_CLEAR_LIBRARY);
    ViSession vi = 7;
    EXPECT_EQ(viOpen(rm_, voltmeter().c_str(), 0, 0, &vi), VI_ERROR_LIBRARY_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    const auto load = load_visa_library({FAKE_VISA_WITHOUT_CLEAR_LIBRARY});
    EXPECT_EQ(load.library, nullptr);
    EXPECT_NE(load.error.find("has no viClear"), std::string::npos) << load.error;
}

TEST(InstalledVisaSearch, GoesOnPastUnusableLibraries) {
    // The candidates are tried in the order given. The first does not exist, the second lacks
    // viClear, and the third is whole.
    const auto load = load_visa_library(
        {"/nonexistent/libvisa.so", FAKE_VISA_WITHOUT_CLEAR_LIBRARY, FAKE_VISA_LIBRARY});
    EXPECT_NE(load.library, nullptr) << load.error;
    // The failures of the first two candidates are not reported once a later one loads.
    EXPECT_EQ(load.error, "");
}

TEST(InstalledVisaSearch, AutoWithoutALibrarySaysWhichPathsItTried) {
    // A real library at one of these paths could be loaded by auto and change the results, so the
    // test is skipped on such a machine.
    for (const auto& path : usual_visa_library_paths()) {
        if (std::filesystem::exists(path))
            GTEST_SKIP() << "this machine has a VISA library at " << path;
    }
    ::setenv("SOURCEBENCH_VISA", "auto", 1);
    // This test does not use the fixture, so it opens its own resource manager and sets and unsets
    // the variable itself.
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ViSession vi = 7;
    EXPECT_EQ(viOpen(rm, "GPIB0::22::INSTR", 0, 0, &vi), VI_ERROR_LIBRARY_NFOUND);
    EXPECT_EQ(vi, VI_NULL);
    ::setenv("SOURCEBENCH_VISA", "builtin", 1);
    // The same resource on the same resource manager now fails differently. The setting is thus
    // looked at when a session is opened, not when the manager is. Under builtin no library is
    // sought, and a GPIB name is simply invalid.
    EXPECT_EQ(viOpen(rm, "GPIB0::22::INSTR", 0, 0, &vi), VI_ERROR_INV_RSRC_NAME);
    ::unsetenv("SOURCEBENCH_VISA");
    viClose(rm);
    // With nothing loaded, the error has to list each path that was tried, not just the last.
    const auto load = load_visa_library(usual_visa_library_paths());
    for (const auto& path : usual_visa_library_paths())
        EXPECT_NE(load.error.find(path), std::string::npos) << path;
}

// One line of the table: a setting, a resource, and whether the resource should go to the
// installed library under that setting.
struct HandOverCase {
    const char* setting;
    const char* resource;
    bool handed_over;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const HandOverCase& c, std::ostream* out) {
    *out << '"' << c.setting << "\" \"" << c.resource << '"';
}

class HandOver : public testing::TestWithParam<HandOverCase> {};

// Checks the choice alone, with no session opened. An empty result means the resource is left to
// the built-in transports, which may serve or refuse it.
TEST_P(HandOver, OnlyWhatTheBuiltInTransportsCannotServe) {
    const auto& c = GetParam();
    const auto address = installed_visa_address(c.resource, visa_library_setting(c.setting));
    EXPECT_EQ(address.has_value(), c.handed_over) << c.setting << " " << c.resource;
    if (address) {
        EXPECT_EQ(address->kind, TransportKind::InstalledVisa);
        // The text is passed on as written: gpib::5::instr must come out in lower case, not
        // normalised.
        EXPECT_EQ(address->resource, c.resource);
    }
}

// The empty setting hands over GPIB just as auto does. An empty resource is not handed over even
// to a named library, which otherwise gets text as loose as "anything".
INSTANTIATE_TEST_SUITE_P(
    Settings, HandOver,
    testing::Values(HandOverCase{"", "GPIB0::22::INSTR", true},
                    HandOverCase{"auto", "gpib::5::instr", true},
                    HandOverCase{"auto", "GPIB-VXI0::9::INSTR", true},
                    HandOverCase{"auto", "VXI0::1::INSTR", true},
                    HandOverCase{"auto", "PXI0::3-18::INSTR", true},
                    // USB INSTR goes to the library only when libusb cannot open it.
                    HandOverCase{"auto", "USB0::0x0957::0x0607::MY1234::INSTR", true},
                    HandOverCase{"auto", "usb::2391::1543::instr", true},
                    HandOverCase{"auto", "USB0::0x0957::0x0607::MY1234::0::RAW", true},
                    HandOverCase{"auto", "USB0::0x0957::0x0607::MY1234::raw", true},
                    // A malformed USB resource stays ours to refuse.
                    HandOverCase{"auto", "USB0::0xZZZZ::0x0607::MY1234::INSTR", false},
                    HandOverCase{"auto", "USB0::0x0957::INSTR", false},
                    HandOverCase{"auto", "USB0::0x0957::0x0607::RAW", false},
                    HandOverCase{"auto", "USB0::0x0957::0x0607::MY:1234::RAW", false},
                    HandOverCase{"auto", "USBX::0x0957::0x0607::MY1234::INSTR", false},
                    HandOverCase{"builtin", "USB0::0x0957::0x0607::MY1234::INSTR", false},
                    // Interfaces with a built-in transport keep their refusals.
                    HandOverCase{"auto", "TCPIP::host::0::SOCKET", false},
                    HandOverCase{"auto", "ASRLCOM1::INSTR", false},
                    HandOverCase{"auto", "garbage", false}, HandOverCase{"auto", "", false},
                    HandOverCase{"auto", "GPIB0", false},
                    HandOverCase{"auto", "GPIBX::22::INSTR", false},
                    // Board numbers as on every interface: 0 to 999.
                    HandOverCase{"auto", "GPIB999::22::INSTR", true},
                    HandOverCase{"auto", "GPIB1000::22::INSTR", false},
                    HandOverCase{"builtin", "GPIB0::22::INSTR", false},
                    // A named library is given everything.
                    HandOverCase{"/opt/lib/libvisa.so", "TCPIP::host::5025::SOCKET", true},
                    HandOverCase{"/opt/lib/libvisa.so", "anything", true},
                    HandOverCase{"/opt/lib/libvisa.so", "", false}));

} // namespace
