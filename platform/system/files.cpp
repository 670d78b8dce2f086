// Log files: POSIX descriptors behind small positive handles.
#include "platform/system/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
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
// file, a FIFO or a character device (a terminal, /dev/null, /dev/full).
int open_log_descriptor(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return -1;
    struct stat file_status {};
    const bool loggable = ::fstat(fd, &file_status) == 0 &&
                          (S_ISREG(file_status.st_mode) || S_ISFIFO(file_status.st_mode) ||
                           S_ISCHR(file_status.st_mode));
    const int flags = loggable ? ::fcntl(fd, F_GETFL) : -1;
    // Writes block again, so a slow reader gets each line whole.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = loggable ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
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
        std::lock_guard lock(mutex_);
        const int handle = next_handle_++;
        files_[handle] = fd;
        return finish(handle, 0);
    }

    // The write happens under the lock, so a close on the other thread can never let the
    // descriptor be reused for another file in the middle of it.
    long write_all(int handle, const char* data, long count) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(handle);
        if (it == files_.end())
            return finish(-1L, EBADF);
        if (count < 0)
            return finish(-1L, EINVAL);
        const int fd = it->second;
        struct stat before {};
        const bool sized = ::fstat(fd, &before) == 0;
        long written = 0;
        while (written < count) {
            const ssize_t n =
                ::write(fd, data + written, static_cast<std::size_t>(count - written));
            if (n > 0) {
                written += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            const int error = n < 0 ? errno : EIO;
            // A fragment would join the next line; devices and pipes cannot be cut back.
            if (written > 0 && sized && S_ISREG(before.st_mode)) {
                [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
            }
            return finish(-1L, error);
        }
        return finish(written, 0);
    }

    int close(int handle) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(handle);
        if (it == files_.end())
            return finish(-1, EBADF);
        const int result = ::close(it->second);
        const int error = result == 0 ? 0 : errno;
        files_.erase(it);
        return finish(result == 0 ? 0 : -1, error);
    }

  private:
    std::mutex mutex_; //!< Protects files_, next_handle_ and every write
    std::map<int, int> files_;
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
