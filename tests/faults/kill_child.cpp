// The real program, set going by itself: it connects to the simulated bench named in the
// environment, logs to FAULTS_LOG_PATH and sweeps until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "operator.h"
#include "platform/ui/qt/ui_testing.h"
#include "state/shared_state.h"

namespace {

int number_from(const char* variable) {
    const char* text = std::getenv(variable);
    return text ? std::atoi(text) : 0;
}

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        sb::test::Bench bench;
        bench.volt_port = number_from("FAULTS_VOLT_PORT");
        bench.amp_port = number_from("FAULTS_AMP_PORT");
        sb::test::connect_to(bench, number_from("FAULTS_COM_PORT"));
        const char* log_path = std::getenv("FAULTS_LOG_PATH");
        if (instrV == 0 || !log_path) {
            std::fprintf(stderr, "kill child: no bench\n");
            std::_Exit(2);
        }
        sb::test::choose_log_file(log_path);
        if (fw <= 0) {
            std::fprintf(stderr, "kill child: no log file\n");
            std::_Exit(3);
        }
        sb::test::start_sweep(25, 0, 1000, false); // never ends by itself
    });
    return true;
}();

} // namespace
