// Reads a small file whole without ever waiting on what stands behind its name: only a regular
// file (symlinks followed) is read; a FIFO, a device, a socket or a directory is refused with
// what it is, before anything could block on it.
#pragma once

#include <cstddef>
#include <string>

namespace sb::system {

struct WholeFile {
    bool ok = false;
    std::string data;
    std::string error; // why not, for a person: "no such file", "a FIFO, not a regular file"
};

WholeFile read_regular_file(const char* path, std::size_t limit);

} // namespace sb::system
