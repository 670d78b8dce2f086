// What an operator does at the real program's panels, for tests that run inside its event
// loop: start a simulated bench, type, click, switch, answer dialogs; and the simulator's
// record of what crossed the wire.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"

namespace sb::test {

constexpr std::chrono::seconds kSweepLimit{60};

struct Bench {
    std::unique_ptr<SimProcess> sim;
    int volt_port = 0;
    int amp_port = 0;
    std::string pty;
};

// Starts a simulator and names its board port SOURCEBENCH_COM<com_port>.
Bench start_bench(int com_port, std::vector<std::string> extra = {});

// ---- Operator actions on the main panel ----

void click(int control);
void type_into(int control, const std::string& text);
void set_switch(int control, bool on);
bool enabled(int control);
std::string text_of(int control);
int int_of(int control);
double double_of(int control);
void connect_to(const Bench& bench, int com_port);
void start_sweep(int start, int step, int final_value, bool auto_step);
bool sweep_ended();
// Answers the log button's file dialog with this path.
void choose_log_file(const std::string& path);

// The next message box, once it has been read and dismissed.
struct MessageSeen {
    bool shown = false;
    std::string title;
    std::string text;
};
// Arms a watcher that reads and dismisses the next message box; file dialogs are left alone.
std::shared_ptr<MessageSeen> dismiss_next_message();

std::size_t chart_points(int chart);

// ---- The simulator's record ----

struct Exchange {
    std::string who;
    std::string direction;
    std::string payload;
};

// The query every Open sends each meter, as the record spells it.
inline constexpr const char* kIdentityQuery = "*IDN?\\n";
// Everything, session openings ("open") and the identity exchanges that follow them included.
std::vector<Exchange> all_exchanges(const SimProcess& sim);
// The record less the session openings and the identity query and answer after each: what the
// operator and the measurement cycle exchanged.
std::vector<Exchange> exchanges(const SimProcess& sim);
std::vector<std::string> payloads(const std::vector<Exchange>& all, const std::string& who,
                                  const std::string& direction);
std::string frame_hex(std::int32_t value);
// A meter's recorded answer as the program keeps it: less its last byte ("\n" is escaped).
std::string reading_of(std::string answer);

// ---- Files ----

std::vector<std::string> file_lines(const std::string& path);
std::string temp_path(const std::string& prefix, const char* name);

// Largest pause between the ticks of a 20 ms timer on the main thread: how long the operator
// interface could not react. Paused around actions that block the main thread by design.
class TickGaps {
  public:
    TickGaps();
    void pause();
    void resume();
    // The largest gap so far, the one running now included.
    long long worst_ms() const;

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    long long last_ = 0;
    long long worst_ = 0;
    bool paused_ = false;
};

// Runs GoogleTest inside the program's event loop once it starts, then quits the program
// through its Quit button; the process fails when a test failed. `cleanup` runs at exit.
// Call it from a driver's static initialiser, before main runs.
void run_tests_inside_program(void (*cleanup)() = nullptr);

} // namespace sb::test
