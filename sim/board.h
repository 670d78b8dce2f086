// The simulated source board: the MCU end of the serial link on a pseudo-terminal. Set-point
// frames set its DAC and output; a measurement request is answered with "A<adc> D<dac>\n".
// Bad frames are reported, not acted on. Faults (drops, garbage, overlong lines, a flood of
// short lines, the pty going away and coming back) come from SimOptions.
#pragma once

#include "sim/bench_state.h"
#include "sim/options.h"
#include "sim/recorder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

constexpr std::int32_t kMeasurementRequest = 131072;
constexpr std::size_t kFrameSize = 10;

// True when the ten bytes are a well-formed command frame; value receives its value.
bool decode_frame(std::string_view bytes, std::int32_t& value);

class SourceBoard {
  public:
    using LineSink = std::function<void(const std::string&)>;

    // announce gets the SOURCEBENCH_COM<n>=<path> lines, complain the bad-frame reports.
    SourceBoard(const SimOptions& options, BenchState& bench, Recorder& recorder, LineSink announce,
                LineSink complain);
    ~SourceBoard();
    SourceBoard(const SourceBoard&) = delete;
    SourceBoard& operator=(const SourceBoard&) = delete;

    // Opens the pty and starts answering; false (with a message in error) when no pty can be
    // had.
    bool start(std::string& error);
    void stop();

    std::string device_path() const;
    std::uint64_t good_frames() const { return good_frames_; }
    std::uint64_t bad_frames() const { return bad_frames_; }
    std::uint64_t requests() const { return requests_; }

  private:
    struct Reply {
        std::chrono::steady_clock::time_point due;
        std::string line;
    };

    bool open_pty(std::string& error);
    void close_pty();
    // Points options_.link_path at target, or removes it when target is empty.
    void update_link(const std::string& target);
    void run();
    void take_bytes(std::string_view bytes);
    void handle_frame(std::int32_t value, std::string_view bytes);
    void reject(std::size_t count, const char* why);
    std::string answer_line(std::uint64_t request);
    void send_line(const std::string& line);
    void flood_some();
    bool at_flood_line_end() const;

    const SimOptions options_;
    BenchState& bench_;
    Recorder& recorder_;
    LineSink announce_;
    LineSink complain_;

    mutable std::mutex path_mutex_; //!< Guards path_
    std::string path_;
    // Used by the board thread alone once it runs.
    int master_fd_ = -1;
    int slave_fd_ = -1; // held so the master never sees a hang-up between program opens
    int stop_fd_ = -1;  // eventfd, readable once stop() was called
    std::string pending_;
    std::chrono::steady_clock::time_point pending_since_;
    std::deque<Reply> replies_;
    bool close_when_sent_ = false;
    bool closing_ = false;
    std::chrono::steady_clock::time_point close_at_;
    std::chrono::steady_clock::time_point reopen_at_;
    bool closed_ = false;
    bool flooding_ = false;
    std::chrono::steady_clock::time_point flood_until_;
    std::size_t flood_offset_ = 0; // into the flood's block: lines are never cut between writes
    std::mt19937 random_;
    std::thread thread_;

    std::atomic<std::uint64_t> good_frames_{0};
    std::atomic<std::uint64_t> bad_frames_{0};
    std::atomic<std::uint64_t> requests_{0};
};

} // namespace sim
