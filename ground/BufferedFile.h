// An output file that collects what is written in memory and hands it to the
// kernel in large writes: when the buffer fills, when flush() is called (the
// station does so on a timer and at exit) and when it is closed. One write()
// per megabyte instead of one per record is what lets the recorder keep up
// with the downlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/fmt/fmt.h>

namespace ground {

class BufferedFile {
public:
    static constexpr std::size_t FLUSH_AT = 1 << 20;

    BufferedFile() = default;
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Creates or truncates path; false with *error otherwise.
    bool open(const std::string& path, std::string* error);
    bool is_open() const { return fd >= 0; }

    void write(const void* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // Formats straight into the buffer, with no string in between.
    template <typename... Args>
    void print(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
        if (buffer.size() >= FLUSH_AT) flush();
    }

    // Hands everything buffered to the kernel. False, with the reason kept
    // in failure(), when a write failed; what could not be written is dropped.
    bool flush();
    void close();
    // Bytes written so far, buffered ones included.
    uint64_t position() const { return written + buffer.size(); }
    // The first write error, empty while none happened.
    const std::string& failure() const { return first_failure; }

private:
    int fd = -1;
    std::string path;
    fmt::memory_buffer buffer;
    uint64_t written = 0;
    std::string first_failure;
};

}  // namespace ground
