#include "platform/visa/asrl.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/system/tty.h"

namespace sb::visa {

AsrlTransport::AsrlTransport(std::string path) : path_(std::move(path)) {}

AsrlTransport::~AsrlTransport() {
    // Lifts the terminal's lock before the stream closes the descriptor.
    if (fd() >= 0)
        sb::system::close_tty(release());
}

ViStatus AsrlTransport::connect(std::chrono::milliseconds) {
    // Opening a tty does not block with O_NONBLOCK, so the open time-out has nothing to bound.
    int fd = -1;
    switch (sb::system::open_tty(path_, kMeterLine, fd)) {
    case sb::system::TtyStatus::Ok:
        adopt(fd);
        return VI_SUCCESS;
    case sb::system::TtyStatus::Busy:
        failure_ = path_ + ": in use by another program";
        return VI_ERROR_RSRC_BUSY;
    case sb::system::TtyStatus::OpenFailed: {
        const int reason = errno; // open_tty returns straight after the failed open
        failure_ = path_ + ": " + std::strerror(reason);
        if (reason == EACCES || reason == EPERM)
            failure_ += "; add your user to the dialout group and log in again";
        else if (reason == ENOENT || reason == ENODEV || reason == ENXIO)
            failure_ += "; name the meter's device in the resource (ASRL/dev/ttyUSB0::INSTR)";
        break;
    }
    case sb::system::TtyStatus::BadSettings:
        failure_ = path_ + ": not a terminal, or it refuses 9600 baud 8N1";
        break;
    }
    return VI_ERROR_RSRC_NFOUND;
}

long AsrlTransport::raw_write(const char* data, std::size_t size) {
    return ::write(fd(), data, size);
}

} // namespace sb::visa
