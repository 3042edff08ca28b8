// An output file that collects what is written in memory and hands it on in
// large blocks: when the buffer fills, when flush() is called (the station
// does so on a timer and at exit) and when it is closed. One write() per
// megabyte instead of one per record is what lets the recorder keep up with
// the downlink.
//
// With a WriteQueue the blocks are written by the queue's own thread, so a
// slow or throttled disk never stalls the receiving loop; the queue holds
// at most its byte bound, beyond which flush() waits for room (the socket's
// receive buffer then takes up the slack). Without one, flush() writes itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/fmt/fmt.h>

namespace ground {

class BufferedFile;

// One writing thread for any number of files; blocks of one file are
// written in the order they were handed over.
class WriteQueue {
public:
    static constexpr std::size_t DEFAULT_BOUND = 256u << 20;

    explicit WriteQueue(std::size_t bound_bytes = DEFAULT_BOUND);
    // Writes what is queued, then ends the thread.
    ~WriteQueue();
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Returns once everything handed over so far is written.
    void wait_idle();

private:
    friend class BufferedFile;
    struct Job {
        BufferedFile* file;
        std::vector<char> bytes;
    };

    std::size_t bound;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable room_or_idle;
    std::deque<Job> jobs;
    std::vector<std::vector<char>> spares;  // written blocks, kept for reuse
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool ending = false;
    std::thread worker;

    void submit(BufferedFile* file, std::vector<char>& bytes);
    void run();
};

class BufferedFile {
public:
    static constexpr std::size_t FLUSH_AT = 1 << 20;

    BufferedFile() = default;
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Creates or truncates path; false with *error otherwise. Blocks go
    // through queue when one is given (it must outlive the file).
    bool open(const std::string& path, std::string* error, WriteQueue* queue = nullptr);
    bool is_open() const { return fd >= 0; }

    void write(const void* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // Formats straight into the buffer, with no string in between.
    template <typename... Args>
    void print(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
        if (buffer.size() >= FLUSH_AT) flush();
    }

    // Hands everything buffered on (to the kernel, or to the queue).
    void flush();
    // Flushes, waits for the queue to have written it, and closes.
    void close();
    // Bytes written so far, buffered ones included.
    uint64_t position() const { return handed + buffer.size(); }
    // The first write error, empty while none happened; what could not be
    // written is dropped.
    std::string failure() const;

private:
    friend class WriteQueue;
    int fd = -1;
    std::string path;
    std::vector<char> buffer;
    uint64_t handed = 0;
    WriteQueue* queue = nullptr;
    mutable std::mutex failure_mutex;
    std::string first_failure;

    // Writes bytes to the file (on the queue's thread when there is one).
    void write_out(const std::vector<char>& bytes);
};

}  // namespace ground
