#include "platform/visa/asrl.h"

#include <unistd.h>

#include "platform/system/tty.h"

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
        return VI_ERROR_RSRC_BUSY;
    case sb::system::TtyStatus::OpenFailed:
    case sb::system::TtyStatus::BadSettings:
        break;
    }
    return VI_ERROR_RSRC_NFOUND;
}

long AsrlTransport::raw_write(const char* data, std::size_t size) {
    return ::write(fd(), data, size);
}
