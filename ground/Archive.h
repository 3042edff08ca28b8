// The run's SQLite archive: every datagram, frame and housekeeping value the
// ground station records, in three tables an operator can query after the
// pass (`ground query`). Each `ground listen --archive FILE` adds one run to
// the file, so one archive may hold several passes.
//
//   runs          run, started, ended, capture (path of that run's datagrams.bin)
//   packets       run, t, system, type, packet_index, packet_count, length, offset, kind
//   frames        run, t, system, type, counter, status, problem, size, packets, packet_count, path, path_offset
//   housekeeping  run, t, system, type, timestamp, part, position, bytes, problem
//   parameters    run, t, name, raw, engineering, state (with a dictionary; indexed on t and on name)
//   alarms        run, t, alarm, subject, state, raised, cleared, value, unit, acknowledged
//                 (one row per change of an alarm; indexed on t and on subject)
//
// t is wall seconds since 1970; housekeeping holds one row per named reply
// part (part NULL and the whole reply in bytes when the reply could not be
// cut into its parts). Writing keeps up with a fast downlink: WAL journal,
// prepared statements, and rows batched into one transaction that is
// committed every BATCH_ROWS rows, when the oldest uncommitted row is
// BATCH_SECONDS old (commit_if_due, from the station's timer), and at close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "RecordHooks.h"
#include "Telemetry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ground {

class Archive {
public:
    static constexpr uint64_t BATCH_ROWS = 10000;
    static constexpr double BATCH_SECONDS = 0.5;

    // Told once per change from working to failing, with what failed.
    std::function<void(const std::string&)> on_error;
    uint64_t rows_written = 0;  // committed
    uint64_t rows_failed = 0;

    explicit Archive(std::string path);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Opens or creates the file, sets up the tables and starts a run whose
    // capture is capture_path. False with *error otherwise.
    bool open(const std::string& capture_path, double started, std::string* error);
    void add_packet(const PacketEvent& packet);
    void add_frame(const FrameEvent& frame);
    void add_housekeeping(const HousekeepingEvent& housekeeping);
    // Commits when the oldest uncommitted row has waited BATCH_SECONDS.
    void commit_if_due();
    // Commits what is pending.
    void commit();
    // Commits, records the run's end and closes the file.
    void close(double ended);
    void add_parameter(const ParameterSample& sample, const Parameter& parameter);
    // One row per change; t the time of the change.
    void add_alarm(const Alarm& alarm, double t);
    // Hooks that feed this archive.
    RecordHooks hooks();
    // Takes telemetry's samples and alarm changes.
    void subscribe(Telemetry& telemetry);

    const std::string path;

private:
    sqlite3* db = nullptr;
    sqlite3_stmt* insert_packet = nullptr;
    sqlite3_stmt* insert_frame = nullptr;
    sqlite3_stmt* insert_housekeeping = nullptr;
    sqlite3_stmt* insert_parameter = nullptr;
    sqlite3_stmt* insert_alarm = nullptr;
    int64_t run = 0;
    uint64_t pending = 0;
    bool in_transaction = false;
    bool failing = false;
    std::chrono::steady_clock::time_point oldest_pending;

    bool exec(const char* sql, std::string* error = nullptr);
    void begin_row();
    void end_row(sqlite3_stmt* statement);
    void report(const std::string& what);
    void finalize();
};

}  // namespace ground
