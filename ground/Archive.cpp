// Writing the run's SQLite archive: schema, prepared inserts, batched commits.
#include "Archive.h"

#include <sqlite3.h>

namespace ground {

namespace {

// IF NOT EXISTS throughout: a later run appends to an archive that exists.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  run INTEGER PRIMARY KEY, started REAL NOT NULL, ended REAL, capture TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS packets (
  run INTEGER NOT NULL, t REAL NOT NULL, system TEXT, type TEXT, packet_index INTEGER, packet_count INTEGER,
  length INTEGER NOT NULL, offset INTEGER NOT NULL, kind TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS frames (
  run INTEGER NOT NULL, t REAL NOT NULL, system TEXT NOT NULL, type TEXT NOT NULL, counter INTEGER,
  status TEXT NOT NULL, problem TEXT NOT NULL, size INTEGER NOT NULL, packets INTEGER NOT NULL,
  packet_count INTEGER NOT NULL, path TEXT, path_offset INTEGER);
CREATE TABLE IF NOT EXISTS housekeeping (
  run INTEGER NOT NULL, t REAL NOT NULL, system TEXT NOT NULL, type TEXT NOT NULL, timestamp INTEGER,
  part TEXT, position INTEGER, bytes BLOB NOT NULL, problem TEXT);
CREATE TABLE IF NOT EXISTS status (
  run INTEGER NOT NULL, t REAL NOT NULL, system TEXT NOT NULL, type TEXT NOT NULL, sequence INTEGER NOT NULL,
  timestamp INTEGER NOT NULL, uptime_s INTEGER NOT NULL, cycles INTEGER NOT NULL, links_down TEXT NOT NULL,
  report TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (
  run INTEGER NOT NULL, t REAL NOT NULL, system TEXT NOT NULL, type TEXT NOT NULL, sequence INTEGER NOT NULL,
  timestamp INTEGER NOT NULL, severity INTEGER NOT NULL, text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS commands (
  run INTEGER NOT NULL, t REAL NOT NULL, system TEXT NOT NULL, type TEXT NOT NULL, sequence INTEGER NOT NULL,
  command_code INTEGER NOT NULL, command_number INTEGER NOT NULL, stage TEXT NOT NULL, result TEXT NOT NULL,
  reply_length INTEGER, reply BLOB);
CREATE INDEX IF NOT EXISTS status_by_time ON status (t);
CREATE INDEX IF NOT EXISTS events_by_time ON events (t);
CREATE INDEX IF NOT EXISTS commands_by_time ON commands (t);
CREATE TABLE IF NOT EXISTS parameters (
  run INTEGER NOT NULL, t REAL NOT NULL, name TEXT NOT NULL, raw INTEGER NOT NULL, engineering REAL NOT NULL,
  state TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS parameters_by_time ON parameters (t);
CREATE INDEX IF NOT EXISTS parameters_by_name ON parameters (name, t);
CREATE TABLE IF NOT EXISTS alarms (
  run INTEGER NOT NULL, t REAL NOT NULL, alarm INTEGER NOT NULL, subject TEXT NOT NULL, state TEXT NOT NULL,
  raised REAL NOT NULL, cleared REAL, value REAL, unit TEXT, acknowledged INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS alarms_by_time ON alarms (t);
CREATE INDEX IF NOT EXISTS alarms_by_subject ON alarms (subject, t);
)sql";

// The process ending is what a pass most often ends with, so a commit must
// survive it; NORMAL in WAL mode gives that without a sync per commit (only
// a power loss may cost the last commit). A fast downlink's batch touches
// the last page of every table and a leaf of the name index per parameter
// (some hundreds): the page cache holds them all, so that a batch is not
// spilled half-way, and the log is copied back into the file every 10,000
// pages rather than every 1,000, so that those pages are copied once per
// checkpoint rather than several times.
constexpr const char* SETTINGS =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
    "PRAGMA wal_autocheckpoint=10000;";

void bind_text(sqlite3_stmt* statement, int column, std::string_view text) {
    sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_text_or_null(sqlite3_stmt* statement, int column, std::string_view text) {
    if (text.empty()) {
        sqlite3_bind_null(statement, column);
    } else {
        bind_text(statement, column, text);
    }
}

template <typename T>
void bind_optional(sqlite3_stmt* statement, int column, const std::optional<T>& value) {
    if (value) {
        sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(*value));
    } else {
        sqlite3_bind_null(statement, column);
    }
}

void bind_blob(sqlite3_stmt* statement, int column, const std::vector<uint8_t>& bytes) {
    // A zero-length blob, not NULL, for an empty reply.
    sqlite3_bind_blob(statement, column, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// "INSERT OR FAIL INTO table VALUES (?, ...), ..." for rows rows of columns
// columns. OR FAIL: a statement of several rows that may abort half-way has
// SQLite keep a journal of its own of every page it touches (gigabytes a
// minute at this rate); our rows meet the constraints, and a failure still
// fails the statement, counted and said as for any row.
std::string insert_rows(const char* table, int columns, int rows) {
    std::string row = "(?";
    for (int column = 1; column < columns; ++column) row += ", ?";
    row += ")";
    std::string sql = std::string("INSERT OR FAIL INTO ") + table + " VALUES " + row;
    for (int i = 1; i < rows; ++i) sql += ", " + row;
    return sql;
}

constexpr int PACKET_COLUMNS = 9;
constexpr int PARAMETER_COLUMNS = 6;

}  // namespace

Archive::Archive(std::string path) : path(std::move(path)) {}

Archive::~Archive() {
    stop_writer();
    if (db) commit_now();
    finalize();
}

bool Archive::exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    const std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    if (error) {
        *error = path + ": " + text;
    } else {
        report(text);
    }
    return false;
}

bool Archive::open(const std::string& capture_path, double started, std::string* error) {
    // No locking inside SQLite: one thread at a time uses the connection (the
    // caller's, then the writer's from start_writer() to its end).
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        if (error) *error = "cannot open the archive " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        finalize();
        return false;
    }
    // Another process reading the archive may hold a lock for a moment.
    sqlite3_busy_timeout(db, 2000);
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&insert_packet, "INSERT INTO packets VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&insert_frame, "INSERT INTO frames VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
        {&insert_housekeeping, "INSERT INTO housekeeping VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&insert_status, "INSERT INTO status VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
        {&insert_event, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&insert_command, "INSERT INTO commands VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
        {&insert_parameter, "INSERT INTO parameters VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {&insert_alarm, "INSERT INTO alarms VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
    };
    bool ready = exec(SETTINGS, error) && exec(SCHEMA, error);
    for (const auto& [statement, sql] : statements) {
        if (ready && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
            if (error) *error = path + ": " + sqlite3_errmsg(db);
            ready = false;
        }
    }
    const std::string packets_sql = insert_rows("packets", PACKET_COLUMNS, MULTI_ROWS);
    const std::string parameters_sql = insert_rows("parameters", PARAMETER_COLUMNS, MULTI_ROWS);
    for (const auto& [statement, sql] : {std::pair{&insert_packets, &packets_sql}, {&insert_parameters, &parameters_sql}}) {
        if (ready && sqlite3_prepare_v3(db, sql->c_str(), -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
            if (error) *error = path + ": " + sqlite3_errmsg(db);
            ready = false;
        }
    }
    sqlite3_stmt* insert_run = nullptr;
    if (ready && sqlite3_prepare_v2(db, "INSERT INTO runs (started, capture) VALUES (?1, ?2)", -1, &insert_run,
                                    nullptr) == SQLITE_OK) {
        sqlite3_bind_double(insert_run, 1, started);
        bind_text(insert_run, 2, capture_path);
        ready = sqlite3_step(insert_run) == SQLITE_DONE;
        if (!ready && error) *error = path + ": " + sqlite3_errmsg(db);
        run = sqlite3_last_insert_rowid(db);
    } else if (ready) {
        if (error) *error = path + ": " + sqlite3_errmsg(db);
        ready = false;
    }
    sqlite3_finalize(insert_run);
    if (!ready) finalize();
    return ready;
}

void Archive::finalize() {
    for (sqlite3_stmt** statement :
         {&insert_packets, &insert_parameters, &insert_packet, &insert_frame, &insert_housekeeping, &insert_status,
          &insert_event, &insert_command, &insert_parameter, &insert_alarm}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (db) sqlite3_close(db);
    db = nullptr;
}

void Archive::report(const std::string& what, uint64_t rows) {
    rows_failed += rows;
    if (failing) return;
    failing = true;
    if (on_error) on_error("archive " + path + ": " + what);
}

void Archive::begin_row() {
    if (!in_transaction) {
        in_transaction = exec("BEGIN");
        oldest_pending = std::chrono::steady_clock::now();
    }
}

void Archive::step_rows(sqlite3_stmt* statement, uint64_t rows) {
    if (sqlite3_step(statement) == SQLITE_DONE) {
        pending += rows;
    } else {
        report(sqlite3_errmsg(db), rows);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void Archive::end_row(sqlite3_stmt* statement) {
    step_rows(statement, 1);
    commit_if_full();
}

void Archive::commit_if_full() {
    if (pending + packets_gathered.size() + parameters_gathered.size() >= BATCH_ROWS) commit_now();
}

// From the row's own strings: a moved row's views may point into the
// strings it was moved from.
void Archive::bind_packet(sqlite3_stmt* statement, int base, const PacketRow& row) {
    const PacketEvent& packet = row.event;
    sqlite3_bind_int64(statement, base + 1, run);
    sqlite3_bind_double(statement, base + 2, packet.t);
    bind_text_or_null(statement, base + 3, row.system);
    bind_text_or_null(statement, base + 4, row.type);
    bind_optional(statement, base + 5, packet.index);
    bind_optional(statement, base + 6, packet.count);
    sqlite3_bind_int64(statement, base + 7, packet.length);
    sqlite3_bind_int64(statement, base + 8, static_cast<sqlite3_int64>(packet.offset));
    bind_text(statement, base + 9, row.kind);
}

void Archive::bind_parameter(sqlite3_stmt* statement, int base, const ParameterRow& row) {
    const ParameterSample& sample = row.sample;
    const Parameter& parameter = *row.parameter;
    sqlite3_bind_int64(statement, base + 1, run);
    sqlite3_bind_double(statement, base + 2, sample.t);
    // The identifier outlives the statement's step: no copy.
    sqlite3_bind_text(statement, base + 3, parameter.id.data(), static_cast<int>(parameter.id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(statement, base + 4, sample.raw);
    sqlite3_bind_double(statement, base + 5, sample.engineering);
    sqlite3_bind_text(statement, base + 6, state_name(sample.state), -1, SQLITE_STATIC);
}

void Archive::gather(PacketRow row) {
    if (!db) return;
    begin_row();
    packets_gathered.push_back(std::move(row));
    if (packets_gathered.size() == MULTI_ROWS) {
        for (int i = 0; i < MULTI_ROWS; ++i) bind_packet(insert_packets, i * PACKET_COLUMNS, packets_gathered[i]);
        packets_gathered.clear();
        step_rows(insert_packets, MULTI_ROWS);
    }
    commit_if_full();
}

void Archive::gather(const ParameterRow& row) {
    if (!db) return;
    begin_row();
    parameters_gathered.push_back(row);
    if (parameters_gathered.size() == MULTI_ROWS) {
        for (int i = 0; i < MULTI_ROWS; ++i) {
            bind_parameter(insert_parameters, i * PARAMETER_COLUMNS, parameters_gathered[i]);
        }
        parameters_gathered.clear();
        step_rows(insert_parameters, MULTI_ROWS);
    }
    commit_if_full();
}

// Rows short of a whole INSERT, one by one.
void Archive::write_gathered() {
    for (const PacketRow& row : packets_gathered) {
        bind_packet(insert_packet, 0, row);
        step_rows(insert_packet, 1);
    }
    packets_gathered.clear();
    for (const ParameterRow& row : parameters_gathered) {
        bind_parameter(insert_parameter, 0, row);
        step_rows(insert_parameter, 1);
    }
    parameters_gathered.clear();
}

void Archive::write_packet(const PacketEvent& packet) {
    gather(PacketRow{packet, std::string(packet.system), std::string(packet.type), std::string(packet.kind)});
}

void Archive::write_frame(const FrameEvent& frame) {
    if (!db) return;
    begin_row();
    sqlite3_bind_int64(insert_frame, 1, run);
    sqlite3_bind_double(insert_frame, 2, frame.t);
    bind_text(insert_frame, 3, frame.system);
    bind_text(insert_frame, 4, frame.type);
    bind_optional(insert_frame, 5, frame.counter);
    bind_text(insert_frame, 6, frame.status);
    bind_text(insert_frame, 7, frame.problem);
    sqlite3_bind_int64(insert_frame, 8, static_cast<sqlite3_int64>(frame.size));
    sqlite3_bind_int64(insert_frame, 9, frame.packets);
    sqlite3_bind_int64(insert_frame, 10, frame.count);
    bind_text_or_null(insert_frame, 11, frame.path);
    if (!frame.path.empty()) sqlite3_bind_int64(insert_frame, 12, static_cast<sqlite3_int64>(frame.offset));
    end_row(insert_frame);
}

void Archive::write_housekeeping(const HousekeepingEvent& housekeeping) {
    if (!db) return;
    const HousekeepingRecord& record = housekeeping.record;
    auto add_row = [&](const std::string* part, int position, const std::vector<uint8_t>& bytes) {
        begin_row();
        sqlite3_bind_int64(insert_housekeeping, 1, run);
        sqlite3_bind_double(insert_housekeeping, 2, housekeeping.t);
        bind_text(insert_housekeeping, 3, housekeeping.system);
        bind_text(insert_housekeeping, 4, housekeeping.type);
        bind_optional(insert_housekeeping, 5, record.timestamp);
        if (part) {
            bind_text(insert_housekeeping, 6, *part);
            sqlite3_bind_int(insert_housekeeping, 7, position);
        }
        bind_blob(insert_housekeeping, 8, bytes);
        bind_text_or_null(insert_housekeeping, 9, record.problem);
        end_row(insert_housekeeping);
    };
    if (record.parts.empty()) {
        add_row(nullptr, 0, record.reply);
        return;
    }
    int position = 0;
    for (const auto& [name, bytes] : record.parts) add_row(&name, position++, bytes);
}

void Archive::write_report(const ReportEvent& report) {
    if (!db) return;
    const ReportRecord& record = report.record;
    sqlite3_stmt* statement = record.status ? insert_status : record.event ? insert_event : insert_command;
    if (!record.status && !record.event && !record.verify) return;
    begin_row();
    sqlite3_bind_int64(statement, 1, run);
    sqlite3_bind_double(statement, 2, report.t);
    bind_text(statement, 3, report.system);
    bind_text(statement, 4, record.kind);
    sqlite3_bind_int64(statement, 5, record.sequence.value_or(0));
    if (record.status) {
        const telemetry::Status& status = *record.status;
        std::string down;
        for (const telemetry::StatusLink& link : status.links) {
            if (!link.up) down += (down.empty() ? "" : " ") + link_name(link.id);
        }
        sqlite3_bind_int64(statement, 6, status.time_stamp);
        sqlite3_bind_int64(statement, 7, status.uptime_s);
        sqlite3_bind_int64(statement, 8, status.cycles);
        bind_text(statement, 9, down);
        bind_text(statement, 10, record.fields.dump());
    } else if (record.event) {
        sqlite3_bind_int64(statement, 6, record.event->time_stamp);
        sqlite3_bind_int(statement, 7, record.event->severity);
        bind_text(statement, 8, record.fields.value("text", ""));
    } else {
        const telemetry::Verify& verify = *record.verify;
        sqlite3_bind_int(statement, 6, verify.command_code);
        sqlite3_bind_int(statement, 7, verify.command_number);
        bind_text(statement, 8, verify_stage_name(static_cast<uint8_t>(verify.stage)));
        bind_text(statement, 9, verify_text(verify));
        if (verify.stage == VERIFY_STAGE::COMPLETED) {
            sqlite3_bind_int64(statement, 10, verify.reply_length);
            bind_blob(statement, 11, verify.reply_excerpt);
        }
    }
    end_row(statement);
}

void Archive::write_parameter(const ParameterSample& sample, const Parameter& parameter) {
    gather(ParameterRow{sample, &parameter});
}

void Archive::write_alarm(const Alarm& alarm, double t) {
    if (!db) return;
    begin_row();
    sqlite3_bind_int64(insert_alarm, 1, run);
    sqlite3_bind_double(insert_alarm, 2, t);
    sqlite3_bind_int64(insert_alarm, 3, static_cast<sqlite3_int64>(alarm.id));
    bind_text(insert_alarm, 4, alarm.subject);
    sqlite3_bind_text(insert_alarm, 5, state_name(alarm.state), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert_alarm, 6, alarm.raised);
    if (alarm.cleared) sqlite3_bind_double(insert_alarm, 7, *alarm.cleared);
    if (alarm.state != AlarmState::los) sqlite3_bind_double(insert_alarm, 8, alarm.value);
    bind_text_or_null(insert_alarm, 9, alarm.unit);
    sqlite3_bind_int(insert_alarm, 10, alarm.acknowledged ? 1 : 0);
    end_row(insert_alarm);
}

void Archive::subscribe(Telemetry& telemetry) {
    if (const Dictionary* dictionary = telemetry.dictionary) {
        telemetry.on_sample.push_back([this, dictionary](const ParameterSample& sample) {
            add_parameter(sample, dictionary->parameters[sample.parameter]);
        });
    }
    telemetry.on_alarm.push_back([this](const Alarm& alarm) { add_alarm(alarm, alarm.changed); });
}

void Archive::add_packet(const PacketEvent& packet) {
    if (!writer.joinable()) return write_packet(packet);
    enqueue(&Queue::packets,
            PacketRow{packet, std::string(packet.system), std::string(packet.type), std::string(packet.kind)});
}

void Archive::add_frame(const FrameEvent& frame) {
    if (!writer.joinable()) return write_frame(frame);
    enqueue(&Queue::others, Row{FrameRow{frame, std::string(frame.system), std::string(frame.type),
                                         std::string(frame.status), std::string(frame.problem),
                                         std::string(frame.path)}});
}

void Archive::add_housekeeping(const HousekeepingEvent& housekeeping) {
    if (!writer.joinable()) return write_housekeeping(housekeeping);
    enqueue(&Queue::others, Row{HousekeepingRow{housekeeping.t, std::string(housekeeping.system),
                                                std::string(housekeeping.type), housekeeping.record,
                                                housekeeping.system_code}});
}

void Archive::add_report(const ReportEvent& report) {
    if (!writer.joinable()) return write_report(report);
    enqueue(&Queue::others, Row{ReportRow{report.t, std::string(report.system), report.record}});
}

void Archive::add_parameter(const ParameterSample& sample, const Parameter& parameter) {
    if (!writer.joinable()) return write_parameter(sample, parameter);
    enqueue(&Queue::parameters, ParameterRow{sample, &parameter});
}

void Archive::add_alarm(const Alarm& alarm, double t) {
    if (!writer.joinable()) return write_alarm(alarm, t);
    enqueue(&Queue::others, Row{AlarmRow{alarm, t}});
}

bool Archive::room_queued() {
    // A writer that cannot keep up must not take the station's memory:
    // past the bound rows are dropped and counted, and said once.
    if (queue.size() < MAX_QUEUED_ROWS) return true;
    ++dropped_queued;
    if (!overflow_said && on_error) {
        overflow_said = true;
        on_error("archive " + path + ": the writer fell " + std::to_string(MAX_QUEUED_ROWS) +
                 " rows behind; rows are dropped until it catches up");
    }
    return false;
}

template <typename Rows, typename R>
void Archive::enqueue(Rows Queue::*rows, R row) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (room_queued()) (queue.*rows).push_back(std::move(row));
    }
    // The writer wakes on its own every few milliseconds; a notify per row
    // would cost the receiving thread more than the row.
}

// The views of a copied row point into the row itself, which outlives the write.
void Archive::write(Row& row) {
    if (auto* frame = std::get_if<FrameRow>(&row)) {
        frame->event.system = frame->system;
        frame->event.type = frame->type;
        frame->event.status = frame->status;
        frame->event.problem = frame->problem;
        frame->event.path = frame->path;
        write_frame(frame->event);
    } else if (auto* housekeeping = std::get_if<HousekeepingRow>(&row)) {
        write_housekeeping({housekeeping->t, housekeeping->system, housekeeping->type, housekeeping->record,
                            housekeeping->system_code});
    } else if (auto* report = std::get_if<ReportRow>(&row)) {
        write_report({report->t, report->system, report->record});
    } else if (auto* alarm = std::get_if<AlarmRow>(&row)) {
        write_alarm(alarm->alarm, alarm->t);
    }
}

void Archive::start_writer() {
    if (!db || writer.joinable()) return;
    writer = std::thread([this] { run_writer(); });
}

void Archive::run_writer() {
    constexpr auto WAKE = std::chrono::milliseconds(5);
    Queue batch;
    while (true) {
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            queue_ready.wait_for(lock, WAKE, [this] { return writer_stop; });
            batch.swap(queue);
            stop = writer_stop;
        }
        for (PacketRow& row : batch.packets) gather(std::move(row));
        for (const ParameterRow& row : batch.parameters) gather(row);
        for (Row& row : batch.others) write(row);
        batch.clear();
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            rows_failed += dropped_queued;
            dropped_queued = 0;
            // Caught up: a later fall behind is said again.
            if (queue.empty()) overflow_said = false;
        }
        commit_when_due();
        // Stopped, and what was queued before the stop is written.
        if (stop) {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (queue.empty()) break;
        }
    }
}

void Archive::commit_if_due() {
    if (!writer.joinable()) commit_when_due();
}

void Archive::commit() {
    if (!writer.joinable()) commit_now();
}

void Archive::commit_when_due() {
    if (!in_transaction) return;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - oldest_pending;
    // commit_now, not commit: on the writer's thread commit() does nothing,
    // and the rows would wait for BATCH_ROWS or the close, out of a reader's sight.
    if (waited.count() >= BATCH_SECONDS) commit_now();
}

void Archive::commit_now() {
    if (!db || !in_transaction) return;
    write_gathered();
    in_transaction = false;
    if (exec("COMMIT")) {
        rows_written += pending;
        failing = false;
    } else {
        // The rows of a batch that cannot be committed are lost with it.
        rows_failed += pending;
        exec("ROLLBACK");
    }
    pending = 0;
}

void Archive::stop_writer() {
    if (!writer.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        writer_stop = true;
    }
    queue_ready.notify_one();
    writer.join();
}

void Archive::close(double ended) {
    stop_writer();
    if (!db) return;
    commit_now();
    sqlite3_stmt* end_run = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE runs SET ended = ?1 WHERE run = ?2", -1, &end_run, nullptr) == SQLITE_OK) {
        sqlite3_bind_double(end_run, 1, ended);
        sqlite3_bind_int64(end_run, 2, run);
        if (sqlite3_step(end_run) != SQLITE_DONE) report(sqlite3_errmsg(db));
    }
    sqlite3_finalize(end_run);
    finalize();
}

RecordHooks Archive::hooks() {
    RecordHooks hooks;
    hooks.packet = [this](const PacketEvent& packet) { add_packet(packet); };
    hooks.frame = [this](const FrameEvent& frame) { add_frame(frame); };
    hooks.housekeeping = [this](const HousekeepingEvent& housekeeping) { add_housekeeping(housekeeping); };
    hooks.report = [this](const ReportEvent& report) { add_report(report); };
    return hooks;
}

sqlite3* open_archive_reading(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = "cannot open the archive: " + std::string(db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 1000);
    return db;
}

}  // namespace ground
