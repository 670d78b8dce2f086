#include "platform/visa/asrl.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

SerialTransport::SerialTransport(int port) : port_(port) {}

std::string SerialTransport::device_path(int port) {
    const std::string name = "SOURCEBENCH_COM" + std::to_string(port);
    if (const char* path = std::getenv(name.c_str()); path && *path)
        return path;
    return "/dev/ttyS" + std::to_string(port - 1);
}

ViStatus SerialTransport::connect(std::chrono::milliseconds) {
    // Opening a tty does not block with O_NONBLOCK, so the open time-out has nothing to bound.
    const int fd = ::open(device_path(port_).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return VI_ERROR_RSRC_NFOUND;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return VI_ERROR_RSRC_NFOUND;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1: with O_NONBLOCK an empty queue reads as EAGAIN, not as end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return VI_ERROR_IO;
    }
    ::tcflush(fd, TCIOFLUSH);
    adopt(fd);
    return VI_SUCCESS;
}

long SerialTransport::raw_write(const char* data, std::size_t size) {
    return ::write(fd(), data, size);
}
