// Reading a recorded run and sending its datagrams again.
#include "Replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

namespace ground {

namespace {

namespace fs = std::filesystem;

// Loads the times, offsets and lengths of a recorded run's datagrams and sends their bytes again
// over UDP. load_recording picks the directory or the SQLite loader by what the source path is,
// and either one fills the capture path and the datagram list. replay then seeks in the capture
// for each datagram, so a mismatch between list and capture shows only while sending. Errors go
// through a helper that stores the text if wanted and returns false, so that callers can report
// and return in one expression.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Reads only the index; a missing datagrams.bin comes to light in replay. One invalid line fails
// the whole load, with the datagrams before it already in the recording. Lines for bad datagrams
// have the same three fields, so those are loaded too.
bool load_directory(const std::string& dir, Recording& recording, std::string* error) {
    recording.capture = (fs::path(dir) / "datagrams.bin").string();
    std::ifstream lines(fs::path(dir) / "packets.jsonl");
    if (!lines) return fail(error, "no packets.jsonl in " + dir + " (a directory `ground listen --out` wrote)");
    std::string line;
    std::size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty()) continue;
        // With exceptions turned off, broken JSON gives a discarded value, which the is_object
        // test below rejects.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        // The offset and length must be unsigned integers, so -1 and 4.0 are refused, while the
        // time may be any number.
        if (!record.is_object() || !record.contains("t") || !record["t"].is_number() ||
            !record.contains("offset") || !record["offset"].is_number_unsigned() || !record.contains("length") ||
            !record["length"].is_number_unsigned()) {
            return fail(error, fmt::format("packets.jsonl line {}: not a datagram record", number));
        }
        recording.datagrams.push_back(
            {record["t"].get<double>(), record["offset"].get<uint64_t>(), record["length"].get<uint32_t>()});
    }
    return true;
}

bool load_archive(const ReplayOptions& options, Recording& recording, std::string* error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(options.source.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails; it carries the message and must
        // still be closed. The text is copied first because it belongs to the handle.
        const std::string text = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(error, "cannot open " + options.source + ": " + text);
    }
    // Waits up to two seconds for a lock held by another connection before a query gives up.
    sqlite3_busy_timeout(db, 2000);
    bool ok = true;
    std::string problem;
    sqlite3_stmt* run = nullptr;
    // An unbound ?1 is NULL, which makes the condition true for each row, so the highest run
    // number is taken. With 7 bound, only run 7 matches.
    const char* run_sql = "SELECT run, capture FROM runs WHERE ?1 IS NULL OR run = ?1 ORDER BY run DESC LIMIT 1";
    int64_t run_id = 0;
    if (sqlite3_prepare_v2(db, run_sql, -1, &run, nullptr) != SQLITE_OK) {
        ok = false;
        problem = options.source + " is not a ground archive: " + sqlite3_errmsg(db);
    } else {
        if (options.run) sqlite3_bind_int64(run, 1, *options.run);
        if (sqlite3_step(run) == SQLITE_ROW) {
            run_id = sqlite3_column_int64(run, 0);
            const unsigned char* capture = sqlite3_column_text(run, 1);
            // The text belongs to the statement, so it is copied before the finalize below. A NULL
            // column becomes an empty path.
            recording.capture = capture ? reinterpret_cast<const char*>(capture) : "";
        } else {
            ok = false;
            problem = options.run ? fmt::format("{} holds no run {}", options.source, *options.run)
                                  : options.source + " holds no run";
        }
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(run);
    sqlite3_stmt* packets = nullptr;
    if (ok && sqlite3_prepare_v2(db, "SELECT t, offset, length FROM packets WHERE run = ?1 ORDER BY rowid", -1,
                                 &packets, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(packets, 1, run_id);
        while (sqlite3_step(packets) == SQLITE_ROW) {
            const sqlite3_int64 offset = sqlite3_column_int64(packets, 1);
            const sqlite3_int64 length = sqlite3_column_int64(packets, 2);
            // Checked while still signed and 64 bits wide, because the casts below would turn -1
            // into a huge offset and cut a length above 32 bits.
            if (offset < 0 || length < 0 || length > 0xFFFFFFFF) {
                ok = false;
                problem = options.source + ": a packet row with a negative offset or length";
                break;
            }
            recording.datagrams.push_back({sqlite3_column_double(packets, 0), static_cast<uint64_t>(offset),
                                           static_cast<uint32_t>(length)});
        }
    } else if (ok) {
        ok = false;
        problem = options.source + " is not a ground archive: " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(packets);
    sqlite3_close(db);
    return ok || fail(error, problem);
}

}  // namespace

bool load_recording(const ReplayOptions& options, Recording& recording, std::string* error) {
    std::error_code code;
    // The error_code forms return false for a path that cannot be examined instead of throwing, so
    // it ends in the message below.
    if (fs::is_directory(options.source, code)) return load_directory(options.source, recording, error);
    if (fs::is_regular_file(options.source, code)) return load_archive(options, recording, error);
    return fail(error, "no recording at " + options.source + " (a --out directory or an archive)");
}

// Stops at the first datagram that cannot be read or sent. *sent then holds the number sent before
// it, but is left untouched when the capture, address or socket fails at the start.
bool replay(const ReplayOptions& options, const Recording& recording, uint64_t* sent, std::string* error) {
    std::ifstream capture(recording.capture, std::ios::binary);
    if (!capture) return fail(error, "cannot read the capture " + recording.capture);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.address.c_str(), &to.sin_addr) != 1) {
        return fail(error, "not an IPv4 address: " + options.address);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error, std::string("cannot open a UDP socket: ") + std::strerror(errno));
    std::vector<uint8_t> bytes(65536);
    std::optional<double> first;
    const auto started = std::chrono::steady_clock::now();
    uint64_t count = 0;
    bool ok = true;
    for (const RecordedDatagram& datagram : recording.datagrams) {
        // The window includes from and excludes until: with 10 and 20, a datagram at 10.0 is sent
        // and one at 20.0 is not, so adjoining windows share none.
        if ((options.from && datagram.t < *options.from) || (options.until && datagram.t >= *options.until)) continue;
        uint8_t prefix[4];
        capture.seekg(static_cast<std::streamoff>(datagram.offset));
        capture.read(reinterpret_cast<char*>(prefix), 4);
        const uint32_t stored = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
                                prefix[3];
        // The stored length must match the index, which catches a wrong offset or another run's
        // capture. The size test keeps the read below within the buffer.
        if (!capture || stored != datagram.length || datagram.length > bytes.size()) {
            ok = fail(error, fmt::format("{}: no datagram of {} bytes at offset {}", recording.capture,
                                         datagram.length, datagram.offset));
            break;
        }
        capture.read(reinterpret_cast<char*>(bytes.data()), datagram.length);
        if (!capture) {
            ok = fail(error, fmt::format("{}: cut short at offset {}", recording.capture, datagram.offset));
            break;
        }
        // Time counts from the first datagram inside the window, so a late from causes no long
        // wait at the start.
        if (!first) first = datagram.t;
        if (options.speed > 0) {
            // Spaced as recorded, against the start, so that waits do not add up.
            const double after = std::max(0.0, (datagram.t - *first) / options.speed);
            std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(after)));
        }
        ssize_t n;
        do {
            n = ::sendto(fd, bytes.data(), datagram.length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            // A full socket buffer at full speed: wait for room, never drop.
            if (n < 0 && errno == ENOBUFS) std::this_thread::sleep_for(std::chrono::microseconds(100));
        } while (n < 0 && (errno == EINTR || errno == ENOBUFS));
        if (n < 0) {
            ok = fail(error, std::string("send failed: ") + std::strerror(errno));
            break;
        }
        ++count;
    }
    ::close(fd);
    if (sent) *sent = count;
    return ok;
}

}  // namespace ground
