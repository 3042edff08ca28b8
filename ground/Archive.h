// The run's SQLite archive: every datagram, frame and housekeeping value the
// ground station records, in three tables an operator can query after the
// pass (`ground query`). Each `ground listen --archive FILE` adds one run to
// the file, so one archive may hold several passes.
//
//   runs          run, started, ended, capture (path of that run's datagrams.bin)
//   packets       run, t, system, type, packet_index, packet_count, length, offset, kind
//   frames        run, t, system, type, counter, status, problem, size, packets, packet_count, path, path_offset
//   housekeeping  run, t, system, type, timestamp, part, position, bytes, problem
//   status        run, t, system, type, sequence, timestamp, uptime_s, cycles, links_down, report
//   events        run, t, system, type, sequence, timestamp, severity, text
//   commands      run, t, system, type, sequence, command_code, command_number, stage, result, reply_length, reply
//
// The last three hold the payload's reports on itself: status one row per
// STATUS (links_down the names of the links down, report all its fields as
// JSON), events one per EVENT (system the one it concerns), commands one
// per verification stage of a ground command (system the command's, result
// the stage as the operator reads it, reply the bytes that came down); each
// indexed on t, as the display reads them back by time range.
//   parts         part, name ("<system>.<part>" of the dictionary, or a parameter's own identifier)
//   part_parameters  part, position, name, unit (the parameters a part's samples hold, in order)
//   part_samples  run, t, part, samples (one row per decoded reply part: its values packed as
//                 PackedSamples.h lays them out; indexed on (part, t) and on t)
//   alarms        run, t, alarm, subject, state, raised, cleared, value, unit, acknowledged
//                 (one row per change of an alarm; indexed on t and on subject)
//
// Readers see the samples a row each (run, t, name, raw, engineering, state)
// through the view `parameters` that open_archive_reading sets up. The file's
// PRAGMA user_version is its layout, LAYOUT; one of another layout (an
// unmarked one with tables is layout 1, a row per sample) is refused for
// writing, so that no archive holds two layouts.
//
// t is wall seconds since 1970; housekeeping holds one row per named reply
// part (part NULL and the whole reply in bytes when the reply could not be
// cut into its parts). Writing keeps up with a fast downlink: WAL journal,
// prepared statements (packets and part samples MULTI_ROWS rows to an INSERT),
// and rows batched into one transaction that is
// committed every BATCH_ROWS rows, when the oldest uncommitted row is
// BATCH_SECONDS old (commit_if_due, from the station's timer), and at close.
//
// With start_writer() the rows are written on a thread of the archive's own:
// the add_ calls then only copy the row into a queue, so a fast downlink's
// hundred thousand rows a second never hold up the station's receiving. The
// writer commits on its own time (commit_if_due and commit do nothing from
// outside), reports failures through on_error from its thread, and close()
// writes what is queued before it ends the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "RecordHooks.h"
#include "Telemetry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ground {

class Archive {
public:
    static constexpr int LAYOUT = 2;
    static constexpr uint64_t BATCH_ROWS = 100000;
    static constexpr double BATCH_SECONDS = 0.5;
    // Rows the writer's queue may hold before further ones are dropped.
    static constexpr std::size_t MAX_QUEUED_ROWS = 2000000;

    // Told once per change from working to failing, with what failed (from
    // the writer's thread once start_writer() was called).
    std::function<void(const std::string&)> on_error;
    // Written by whoever writes the rows: read them after close().
    uint64_t rows_written = 0;  // committed
    uint64_t rows_failed = 0;

    explicit Archive(std::string path);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Opens or creates the file, sets up the tables and starts a run whose
    // capture is capture_path. False with *error otherwise (an archive of
    // another layout among them).
    bool open(const std::string& capture_path, double started, std::string* error);
    // From here on rows are written on the archive's own thread (after open).
    void start_writer();
    void add_packet(const PacketEvent& packet);
    void add_frame(const FrameEvent& frame);
    void add_housekeeping(const HousekeepingEvent& housekeeping);
    void add_report(const ReportEvent& report);
    // Commits when the oldest uncommitted row has waited BATCH_SECONDS.
    void commit_if_due();
    // Commits what is pending.
    void commit();
    // Commits, records the run's end and closes the file.
    void close(double ended);
    // One row for a decoded reply part's count samples (in the part's order).
    void add_part(const Dictionary& dictionary, const PartDefinition& part, const ParameterSample* samples,
                  std::size_t count);
    // A sample of a parameter outside any part: a row of its own.
    void add_parameter(const ParameterSample& sample, const Parameter& parameter);
    // One row per change; t the time of the change.
    void add_alarm(const Alarm& alarm, double t);
    // Hooks that feed this archive.
    RecordHooks hooks();
    // Takes telemetry's samples and alarm changes.
    void subscribe(Telemetry& telemetry);

    const std::string path;

private:
    struct PacketRow {
        PacketEvent event;
        std::string system, type, kind;
    };
    struct FrameRow {
        FrameEvent event;
        std::string system, type, status, problem, path;
    };
    struct HousekeepingRow {
        double t;
        std::string system, type;
        HousekeepingRecord record;
        uint8_t system_code;
    };
    struct ReportRow {
        double t;
        std::string system;
        ReportRecord record;
    };
    // A part's samples, or one lone parameter's; first indexes the queue's samples.
    struct PartRow {
        double t;
        const Dictionary* dictionary;
        const PartDefinition* part;
        const Parameter* lone;
        std::size_t first;
        std::size_t count;
    };
    struct AlarmRow {
        Alarm alarm;
        double t;
    };
    using Row = std::variant<FrameRow, HousekeepingRow, ReportRow, AlarmRow>;
    // The two kinds that come by the ten thousand a second (a row per
    // datagram, a row per reply part, its samples in one vector for all)
    // have queues of their own, of small rows; the rest share one. Rows of
    // one table keep their order. A sample counts as a row towards the bound.
    struct Queue {
        std::vector<PacketRow> packets;
        std::vector<PartRow> parts;
        std::vector<ParameterSample> samples;
        std::vector<Row> others;
        std::size_t size() const { return packets.size() + samples.size() + others.size(); }
        bool empty() const { return size() == 0; }
        void swap(Queue& other) {
            packets.swap(other.packets);
            parts.swap(other.parts);
            samples.swap(other.samples);
            others.swap(other.others);
        }
        void clear() {
            packets.clear();
            parts.clear();
            samples.clear();
            others.clear();
        }
    };

    std::thread writer;
    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    Queue queue;
    bool writer_stop = false;
    uint64_t dropped_queued = 0;  // since the writer last looked
    bool overflow_said = false;

    void run_writer();
    // Writes what is queued and ends the writer's thread.
    void stop_writer();
    void write(Row& row);
    // Whether a row may still be queued (under queue_mutex); counts and says
    // the drop otherwise.
    bool room_queued();
    template <typename Rows, typename R>
    void enqueue(Rows Queue::*rows, R row);
    void write_packet(const PacketEvent& packet);
    void write_frame(const FrameEvent& frame);
    void write_housekeeping(const HousekeepingEvent& housekeeping);
    void write_report(const ReportEvent& report);
    void add_part_row(PartRow row, const ParameterSample* samples);
    void write_part(const PartRow& row, const ParameterSample* samples);
    // The archive's number for a part, added to parts and part_parameters
    // the first time; nothing (said and counted) when SQLite fails.
    std::optional<int64_t> part_id(const Dictionary& dictionary, const PartDefinition& part);
    std::optional<int64_t> part_id(const Parameter& parameter);
    std::optional<int64_t> find_or_add_part(const std::string& name, const std::vector<const Parameter*>& parameters);
    // By the PartDefinition or lone Parameter's address: (its name, its number).
    std::map<const void*, std::pair<std::string, int64_t>> part_ids;
    void write_alarm(const Alarm& alarm, double t);
    void commit_when_due();
    void commit_now();

    // Rows of the two high-rate tables gathered for one INSERT of
    // MULTI_ROWS rows: one statement step per row costs more than the
    // row's own B-tree work. Written before every commit.
    static constexpr int MULTI_ROWS = 64;
    std::vector<PacketRow> packets_gathered;
    struct GatheredPart {
        double t;
        int64_t part;
        std::size_t offset, size;  // in gathered_samples
    };
    std::vector<GatheredPart> parts_gathered;
    std::vector<uint8_t> gathered_samples;
    void write_gathered();

    sqlite3* db = nullptr;
    sqlite3_stmt* insert_packets = nullptr;     // MULTI_ROWS rows
    sqlite3_stmt* insert_part_samples = nullptr;  // MULTI_ROWS rows
    sqlite3_stmt* insert_packet = nullptr;
    sqlite3_stmt* insert_frame = nullptr;
    sqlite3_stmt* insert_housekeeping = nullptr;
    sqlite3_stmt* insert_status = nullptr;
    sqlite3_stmt* insert_event = nullptr;
    sqlite3_stmt* insert_command = nullptr;
    sqlite3_stmt* insert_part_sample = nullptr;
    sqlite3_stmt* find_parts = nullptr;
    sqlite3_stmt* find_part_parameters = nullptr;
    sqlite3_stmt* insert_part = nullptr;
    sqlite3_stmt* insert_part_parameter = nullptr;
    sqlite3_stmt* insert_alarm = nullptr;
    int64_t run = 0;
    uint64_t pending = 0;
    bool in_transaction = false;
    bool failing = false;
    std::chrono::steady_clock::time_point oldest_pending;

    bool exec(const char* sql, std::string* error = nullptr);
    void begin_row();
    void end_row(sqlite3_stmt* statement);
    // Steps a statement of rows rows and counts them.
    void step_rows(sqlite3_stmt* statement, uint64_t rows);
    void commit_if_full();
    void bind_packet(sqlite3_stmt* statement, int base, const PacketRow& row);
    void bind_part_samples(sqlite3_stmt* statement, int base, const GatheredPart& row);
    void gather(PacketRow row);
    void gather_part(double t, int64_t part, const ParameterSample* samples, std::size_t count);
    void report(const std::string& what, uint64_t rows = 1);
    void finalize();
};

// Opens the archive at path for reading on a connection of the caller's own
// (close it with sqlite3_close), with the view `parameters` of its samples:
// the station's writer holds its open transaction, and WAL lets a reader see
// what was committed. Nothing, with *error, when the file cannot be opened
// or is of a layout newer than LAYOUT.
sqlite3* open_archive_reading(const std::string& path, std::string* error, int busy_ms = 1000);

}  // namespace ground
