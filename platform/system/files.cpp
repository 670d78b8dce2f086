// Log files: POSIX descriptors behind small positive handles. Writes never block: a full FIFO
// or terminal is waited for in poll(2) together with a wake-up that a close sets off, so a
// close never waits for a writer held by a reader that stopped reading.
#include "platform/system/files.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

thread_local int last_error = 0;

// Records the outcome for GetFmtIOError and passes the result on.
template <typename Result> Result finish(Result result, int error) {
    last_error = error;
    return result;
}

// Without O_NONBLOCK a FIFO that nobody reads would hold the caller in open(2) for ever; with
// it such a FIFO fails with ENXIO. Only what can take a stream of lines is a log: a regular
// file, a FIFO or a character device (a terminal, /dev/null, /dev/full). The descriptor stays
// non-blocking: writes wait in poll(2), where a close can wake them.
int open_log_descriptor(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return -1;
    struct stat file_status {};
    const bool loggable = ::fstat(fd, &file_status) == 0 &&
                          (S_ISREG(file_status.st_mode) || S_ISFIFO(file_status.st_mode) ||
                           S_ISCHR(file_status.st_mode));
    if (!loggable) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// One open log. The last owner closes the descriptor: a close that finds a write under way
// leaves it to that writer, so the number is never reused while a write may still use it.
class LogFile {
  public:
    LogFile(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    ~LogFile() {
        if (fd_ >= 0)
            ::close(fd_);
        ::close(wake_fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    long write_all(const char* data, long count);
    // Never waits for a writer: wakes it instead. 0, or the error of close(2).
    int close();

  private:
    std::mutex write_mutex_; //!< Serialises writes; guards fd_ and closed_
    int fd_;
    const int wake_fd_; // eventfd, readable once the file was closed
    bool closed_ = false;
};

long LogFile::write_all(const char* data, long count) {
    std::lock_guard lock(write_mutex_);
    if (closed_)
        return finish(-1L, EBADF);
    struct stat before {};
    const bool sized = ::fstat(fd_, &before) == 0;
    long written = 0;
    int error = 0;
    while (written < count) {
        const ssize_t n = ::write(fd_, data + written, static_cast<std::size_t>(count - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            if (r < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if (fds[1].revents & POLLIN) {
                error = ECANCELED; // closed under the writer: this write is given up
                break;
            }
            continue; // writable, or an error that the next write(2) names
        }
        error = n < 0 ? errno : EIO;
        break;
    }
    if (error == 0)
        return finish(written, 0);
    // A fragment would join the next line; devices and pipes cannot be cut back.
    if (written > 0 && sized && S_ISREG(before.st_mode)) {
        [[maybe_unused]] const int cut = ::ftruncate(fd_, before.st_size);
    }
    return finish(-1L, error);
}

int LogFile::close() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(wake_fd_, &one, sizeof one);
    std::unique_lock lock(write_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return 0; // the writer wakes, gives up its write and closes the descriptor last
    closed_ = true;
    const int result = ::close(fd_);
    const int error = result == 0 ? 0 : errno;
    fd_ = -1;
    return error;
}

class FileTable {
  public:
    static FileTable& instance() {
        static auto* table = new FileTable; // the worker may write while the process exits
        return *table;
    }

    int open_append(const char* path) {
        const int fd = open_log_descriptor(path);
        if (fd < 0)
            return finish(-1, errno);
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            const int error = errno;
            ::close(fd);
            return finish(-1, error);
        }
        auto file = std::make_shared<LogFile>(fd, wake_fd);
        std::lock_guard lock(mutex_);
        const int handle = next_handle_++;
        files_[handle] = std::move(file);
        return finish(handle, 0);
    }

    long write_all(int handle, const char* data, long count) {
        if (count < 0)
            return finish(-1L, EINVAL);
        const std::shared_ptr<LogFile> file = find(handle);
        if (!file)
            return finish(-1L, EBADF);
        return file->write_all(data, count);
    }

    int close(int handle) {
        std::shared_ptr<LogFile> file;
        {
            std::lock_guard lock(mutex_);
            auto it = files_.find(handle);
            if (it == files_.end())
                return finish(-1, EBADF);
            file = std::move(it->second);
            files_.erase(it);
        }
        const int error = file->close();
        return finish(error == 0 ? 0 : -1, error);
    }

  private:
    std::shared_ptr<LogFile> find(int handle) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(handle);
        return it == files_.end() ? nullptr : it->second;
    }

    std::mutex mutex_; //!< Protects files_ and next_handle_; never held across I/O
    std::map<int, std::shared_ptr<LogFile>> files_;
    int next_handle_ = 1;
};

} // namespace

int CVI_OpenFile(const char* path, int readWriteMode, int action, int fileType) {
    // Only what the log needs: write-only, append, text (LF is the line end here).
    if (!path || !*path || readWriteMode != FILE_WRITE_ONLY || action != FILE_APPEND ||
        fileType != FILE_ASCII)
        return finish(-1, EINVAL);
    return FileTable::instance().open_append(path);
}

long CVI_WriteFile(int handle, const char* buffer, long count) {
    return FileTable::instance().write_all(handle, buffer, count);
}

int CVI_CloseFile(int handle) {
    return FileTable::instance().close(handle);
}

int GetFmtIOError() {
    return last_error;
}

const char* GetFmtIOErrorString(int error) {
    return error == 0 ? "no error" : std::strerror(error);
}
