#include "platform/system/whole_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sb::system {

namespace {

const char* what_it_is(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

WholeFile refused(std::string why) {
    WholeFile file;
    file.error = std::move(why);
    return file;
}

WholeFile refused_for(mode_t mode) {
    return refused(std::string(what_it_is(mode)) + ", not a regular file");
}

} // namespace

WholeFile read_regular_file(const char* path, std::size_t limit) {
    // Looked at before opening, so that no device is ever opened; and again on the open
    // descriptor, in case the name was changed between the two.
    struct stat named {};
    if (::stat(path, &named) != 0)
        return refused(std::strerror(errno));
    if (!S_ISREG(named.st_mode))
        return refused_for(named.st_mode);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refused(std::strerror(errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        const int error = errno;
        ::close(fd);
        return S_ISREG(opened.st_mode) ? refused(std::strerror(error))
                                       : refused_for(opened.st_mode);
    }
    if (opened.st_size < 0 || static_cast<std::size_t>(opened.st_size) > limit) {
        ::close(fd);
        return refused("larger than " + std::to_string(limit) + " bytes");
    }
    WholeFile file;
    file.data.resize(static_cast<std::size_t>(opened.st_size));
    std::size_t have = 0;
    // A file that grows while it is read is read to its size at the open, plus what fits.
    while (true) {
        if (have == file.data.size()) {
            if (file.data.size() >= limit)
                break;
            file.data.resize(std::min(limit, file.data.size() + 4096));
        }
        const ssize_t got = ::read(fd, file.data.data() + have, file.data.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return refused(std::strerror(error));
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    file.data.resize(have);
    file.ok = true;
    return file;
}

} // namespace sb::system
