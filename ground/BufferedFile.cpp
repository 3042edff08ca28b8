// Output files written in large blocks, on a writing thread of their own when given one.
#include "BufferedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ground {

namespace {

// Enough for every file of a run to hand a block over at once (a flush on
// the timer does): a block taken fresh costs a page fault per 4 KiB written.
constexpr std::size_t SPARES_KEPT = 32;

}  // namespace

WriteQueue::WriteQueue(std::size_t bound_bytes) : bound(bound_bytes), worker([this] { run(); }) {}

WriteQueue::~WriteQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    work_ready.notify_all();
    worker.join();
}

void WriteQueue::submit(BufferedFile* file, std::vector<char>& bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    // Back-pressure: a disk that cannot keep up makes the caller wait
    // rather than letting the queue grow without bound.
    room_or_idle.wait(lock, [this] { return queued_bytes < bound; });
    queued_bytes += bytes.size();
    jobs.push_back({file, std::move(bytes)});
    bytes.clear();
    if (!spares.empty()) {
        bytes = std::move(spares.back());
        spares.pop_back();
    }
    work_ready.notify_one();
}

void WriteQueue::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex);
    room_or_idle.wait(lock, [this] { return jobs.empty() && !writing; });
}

void WriteQueue::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        work_ready.wait(lock, [this] { return ending || !jobs.empty(); });
        if (jobs.empty()) return;  // ending, and everything written
        Job job = std::move(jobs.front());
        jobs.pop_front();
        writing = true;
        lock.unlock();
        job.file->write_out(job.bytes);
        lock.lock();
        writing = false;
        queued_bytes -= job.bytes.size();
        job.bytes.clear();
        if (spares.size() < SPARES_KEPT) spares.push_back(std::move(job.bytes));
        room_or_idle.notify_all();
    }
}

BufferedFile::~BufferedFile() { close(); }

bool BufferedFile::open(const std::string& file_path, std::string* error, WriteQueue* write_queue) {
    close();
    path = file_path;
    queue = write_queue;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    buffer.reserve(FLUSH_AT + 4096);
    handed = 0;
    std::lock_guard<std::mutex> lock(failure_mutex);
    first_failure.clear();
    return true;
}

void BufferedFile::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    buffer.insert(buffer.end(), bytes, bytes + size);
    if (buffer.size() >= FLUSH_AT) flush();
}

void BufferedFile::flush() {
    if (buffer.empty()) return;
    // Offsets the records name stay those of a complete file even when a
    // block is lost to a write error.
    handed += buffer.size();
    if (fd < 0) {
        buffer.clear();
    } else if (queue) {
        queue->submit(this, buffer);
        if (buffer.capacity() < FLUSH_AT) buffer.reserve(FLUSH_AT + 4096);
    } else {
        write_out(buffer);
        buffer.clear();
    }
}

void BufferedFile::write_out(const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;  // a signal arrived: write the rest
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (first_failure.empty()) first_failure = "cannot write " + path + ": " + std::strerror(errno);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string BufferedFile::failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex);
    return first_failure;
}

void BufferedFile::close() {
    if (fd < 0) return;
    flush();
    if (queue) queue->wait_idle();
    ::close(fd);
    fd = -1;
}

}  // namespace ground
