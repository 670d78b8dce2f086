// A line-per-event record of everything that crossed the simulated bench's wires, so tests
// can check what the program sent and what it was answered.
// Line form: "<who> <rx|tx> <payload>", payload with \r, \n, \\ and non-printables escaped;
// events carry no payload: open (a socket session), clear (a HiSLIP device clear), drop, fatal.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sim {

class Recorder {
  public:
    // Empty path: record nothing.
    explicit Recorder(const std::string& path);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void record(std::string_view who, std::string_view direction, std::string_view payload);

    static std::string escape(std::string_view bytes);

  private:
    std::mutex mutex_; //!< Protects file_ and keeps lines whole
    std::FILE* file_ = nullptr;
};

} // namespace sim
