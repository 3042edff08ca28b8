// Output files written in large blocks.
#include "BufferedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ground {

BufferedFile::~BufferedFile() { close(); }

bool BufferedFile::open(const std::string& file_path, std::string* error) {
    close();
    path = file_path;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    buffer.reserve(FLUSH_AT + 4096);
    written = 0;
    first_failure.clear();
    return true;
}

void BufferedFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    buffer.append(bytes, bytes + size);
    if (buffer.size() >= FLUSH_AT) flush();
}

bool BufferedFile::flush() {
    if (fd < 0) {
        buffer.clear();
        return first_failure.empty();
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;  // a signal arrived: write the rest
        if (n <= 0) {
            if (first_failure.empty()) first_failure = "cannot write " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Bytes that could not be written are counted as if they were, so that
    // the offsets the records name stay those of a complete file.
    written += buffer.size();
    buffer.clear();
    return ok;
}

void BufferedFile::close() {
    if (fd < 0) return;
    flush();
    ::close(fd);
    fd = -1;
}

}  // namespace ground
