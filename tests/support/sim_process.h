// Runs the simulated bench as a child process for a test, and reads what it says it opened.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sb::test {

class SimProcess {
  public:
    static constexpr std::chrono::seconds kStartTimeout{10};

    // Starts the simulator with these arguments; --record goes to a fresh file.
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The value of the first "KEY=VALUE" or "KEY VALUE..." stdout line whose key matches,
    // waiting for it up to the limit.
    std::optional<std::string>
    wait_for_line_starting(const std::string& prefix,
                           std::chrono::milliseconds limit = kStartTimeout) const;
    std::vector<std::string> output() const;
    // The meters' resource strings as the simulator printed them (empty when it did not).
    std::string voltmeter() const;
    std::string ammeter() const;
    // The HiSLIP resource string of hislip<device> (0 the voltmeter, 1 the ammeter), as the
    // simulator printed its server's port; empty when it did not.
    std::string hislip_meter(int device) const;
    // The ports they listen on, read from those strings (0 when the simulator named none).
    int voltmeter_port() const;
    int ammeter_port() const;
    // Every line of the exchange record so far.
    std::vector<std::string> record() const;
    const std::string& record_path() const { return record_path_; }
    bool running() const;
    void stop();

  private:
    int pid_ = -1;
    int stdout_fd_ = -1;
    std::string record_path_;
    std::thread reader_;
    mutable std::mutex mutex_; //!< Protects lines_
    std::vector<std::string> lines_;
};

// A port on 127.0.0.1 that refuses connections for as long as this object lives: bound, so no
// other test can take it, and never listening.
class ClosedLoopbackPort {
  public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace sb::test
