// Writing the run's SQLite archive: schema, prepared inserts, batched commits.
#include "Archive.h"

#include <sqlite3.h>

#include "PackedSamples.h"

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
CREATE TABLE IF NOT EXISTS parts (
  part INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS part_parameters (
  part INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL, unit TEXT NOT NULL,
  PRIMARY KEY (part, position));
CREATE INDEX IF NOT EXISTS part_parameters_by_name ON part_parameters (name);
CREATE TABLE IF NOT EXISTS part_samples (
  run INTEGER NOT NULL, t REAL NOT NULL, part INTEGER NOT NULL, samples BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS part_samples_by_part ON part_samples (part, t);
CREATE INDEX IF NOT EXISTS part_samples_by_time ON part_samples (t);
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

// The length goes to SQLite explicitly, so the view needs no terminating zero. With the default
// SQLITE_TRANSIENT SQLite copies the bytes at once; a caller that passes SQLITE_STATIC must keep
// them unchanged until the statement has stepped.
void bind_text(sqlite3_stmt* statement, int column, std::string_view text,
               sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), lifetime);
}

// For columns that allow NULL: an empty text means the value is absent, and a query can find it
// with IS NULL.
void bind_text_or_null(sqlite3_stmt* statement, int column, std::string_view text,
                       sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    if (text.empty()) {
        sqlite3_bind_null(statement, column);
    } else {
        bind_text(statement, column, text, lifetime);
    }
}

// The value is widened to SQLite's 64-bit integer. An absent value becomes NULL, which keeps it
// apart from a real 0.
template <typename T>
void bind_optional(sqlite3_stmt* statement, int column, const std::optional<T>& value) {
    if (value) {
        sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(*value));
    } else {
        sqlite3_bind_null(statement, column);
    }
}

// SQLite binds NULL when the data pointer is null, which an empty vector's may be, and
// housekeeping.bytes is NOT NULL; hence the pointer to a literal when there are no bytes.
void bind_blob(sqlite3_stmt* statement, int column, const std::vector<uint8_t>& bytes,
               sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    // A zero-length blob, not NULL, for an empty reply.
    sqlite3_bind_blob(statement, column, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                      static_cast<int>(bytes.size()), lifetime);
}

// "INSERT OR FAIL INTO table VALUES (?, ...), ..." for rows rows of columns
// columns. OR FAIL: a statement of several rows that may abort half-way has
// SQLite keep a journal of its own of every page it touches (gigabytes a
// minute at this rate); our rows meet the constraints, and a failure still
// fails the statement, counted and said as for any row.
std::string insert_rows(const char* table, int columns, int rows) {
    // Plain question marks are numbered from left to right starting at 1, and the bind functions
    // count on it. For 4 columns and 2 rows the text ends in "VALUES (?, ?, ?, ?), (?, ?, ?, ?)",
    // so the second row's first value is parameter 5.
    std::string row = "(?";
    for (int column = 1; column < columns; ++column) row += ", ?";
    row += ")";
    std::string sql = std::string("INSERT OR FAIL INTO ") + table + " VALUES " + row;
    for (int i = 1; i < rows; ++i) sql += ", " + row;
    return sql;
}

// These must equal the column counts of the two tables in SCHEMA and the number of values
// bind_packet() and bind_part_samples() bind. They are also the distance between two rows'
// parameters in an INSERT of several rows.
constexpr int PACKET_COLUMNS = 9;
constexpr int PART_SAMPLES_COLUMNS = 4;

// The layout of an archive: PRAGMA user_version, 0 for an empty file; one
// with tables but no version is of the first layout (a row per sample).
// Nothing, with *error, when the file cannot be read.
std::optional<int> layout_of(sqlite3* db, std::string* error) {
    // Stays null if the prepare fails; sqlite3_finalize() accepts that, so one exit serves both
    // outcomes.
    sqlite3_stmt* statement = nullptr;
    std::optional<int> layout;
    if (sqlite3_prepare_v2(db, "SELECT (SELECT user_version FROM pragma_user_version), "
                               "(SELECT count(*) FROM sqlite_schema)", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        // Both numbers come from a single row: column 0 is the stored version, column 1 the count
        // of schema entries.
        const int version = sqlite3_column_int(statement, 0);
        // Version 0 with 5 schema entries gives layout 1, version 0 with none gives 0 (a new
        // file), and any other version is returned as it is.
        layout = version == 0 && sqlite3_column_int(statement, 1) > 0 ? 1 : version;
    } else if (error) {
        *error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    return layout;
}

}  // namespace

Archive::Archive(std::string path) : path(std::move(path)) {}

// The writer has to end first, because it uses the connection that is committed and closed here.
// Unlike close(), this does not fill in the run's end time, so runs.ended stays NULL for an
// archive that is destroyed without close().
Archive::~Archive() {
    stop_writer();
    if (db) commit_now();
    finalize();
}

// Runs SQL that returns no rows. With an error pointer the message goes to the caller, as open()
// wants it; without one it goes through report(), as for BEGIN, COMMIT and ROLLBACK. The text is
// copied before SQLite's own buffer is freed.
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

// The order matters: the layout is checked before anything is written, the tables are created
// before the statements that name them are prepared, and the run's row comes last because its
// number goes into the rows that follow. On failure finalize() leaves db null, which turns the
// write functions into no-ops.
bool Archive::open(const std::string& capture_path, double started, std::string* error) {
    // No locking inside SQLite: one thread at a time uses the connection (the
    // caller's, then the writer's from start_writer() to its end).
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It carries the message
        // and still has to be closed; it is null when there was no memory for it.
        if (error) *error = "cannot open the archive " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        finalize();
        return false;
    }
    // Another process reading the archive may hold a lock for a moment.
    sqlite3_busy_timeout(db, 2000);
    // Most of these INSERTs name no columns, so the numbered parameters follow the column order in
    // SCHEMA. A column added or moved there must be changed here and in the matching write
    // function too.
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&insert_packet, "INSERT INTO packets VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&insert_frame, "INSERT INTO frames VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
        {&insert_housekeeping, "INSERT INTO housekeeping VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&insert_status, "INSERT INTO status VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
        {&insert_event, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&insert_command, "INSERT INTO commands VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
        {&insert_part_sample, "INSERT INTO part_samples VALUES (?1, ?2, ?3, ?4)"},
        {&find_parts, "SELECT part FROM parts WHERE name = ?1 ORDER BY part"},
        {&find_part_parameters, "SELECT name, unit FROM part_parameters WHERE part = ?1 ORDER BY position"},
        {&insert_part, "INSERT INTO parts (name) VALUES (?1)"},
        {&insert_part_parameter, "INSERT INTO part_parameters VALUES (?1, ?2, ?3, ?4)"},
        {&insert_alarm, "INSERT INTO alarms VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
    };
    // Rows of one layout are never added to an archive of another.
    std::string problem;
    // Asked before SETTINGS and SCHEMA run, since those would already change a file that is about
    // to be refused.
    const std::optional<int> layout = layout_of(db, &problem);
    // Layout 0 is a file without tables and is accepted along with the current layout; an
    // unreadable layout is refused like a foreign one.
    if (!layout || (*layout != 0 && *layout != LAYOUT)) {
        if (error) {
            *error = !layout ? "cannot open the archive " + path + ": " + problem
                             : "the archive " + path + " is of layout " + std::to_string(*layout) +
                                   "; this ground station writes layout " + std::to_string(LAYOUT) +
                                   ": archive to another file (ground query still reads this one)";
        }
        finalize();
        return false;
    }
    // The chain stops at the first failure, so *error keeps the message of the step that failed.
    // Writing the version again to an archive of the same layout changes nothing.
    bool ready = exec(SETTINGS, error) && exec(SCHEMA, error) &&
                 exec(("PRAGMA user_version=" + std::to_string(LAYOUT)).c_str(), error);
    // Once ready is false the remaining statements are skipped and stay unprepared, and the first
    // message is kept. The persistent flag tells SQLite that these statements will be held and
    // reused for a long time.
    for (const auto& [statement, sql] : statements) {
        if (ready && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
            if (error) *error = path + ": " + sqlite3_errmsg(db);
            ready = false;
        }
    }
    // The larger of the two has 9 times MULTI_ROWS parameters. Raising MULTI_ROWS past SQLite's
    // limit on parameters per statement makes the prepare below fail, and then the archive does
    // not open.
    const std::string packets_sql = insert_rows("packets", PACKET_COLUMNS, MULTI_ROWS);
    const std::string part_samples_sql = insert_rows("part_samples", PART_SAMPLES_COLUMNS, MULTI_ROWS);
    for (const auto& [statement, sql] :
         {std::pair{&insert_packets, &packets_sql}, {&insert_part_samples, &part_samples_sql}}) {
        if (ready && sqlite3_prepare_v3(db, sql->c_str(), -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK) {
            if (error) *error = path + ": " + sqlite3_errmsg(db);
            ready = false;
        }
    }
    // Needed once per open, so it is prepared and finalized here and is not among the members that
    // finalize() releases.
    sqlite3_stmt* insert_run = nullptr;
    // The run column is left out, so SQLite assigns the number. No transaction is open yet, so the
    // row is committed by itself and a reader sees the run at once, with ended still NULL.
    if (ready && sqlite3_prepare_v2(db, "INSERT INTO runs (started, capture) VALUES (?1, ?2)", -1, &insert_run,
                                    nullptr) == SQLITE_OK) {
        sqlite3_bind_double(insert_run, 1, started);
        bind_text(insert_run, 2, capture_path);
        ready = sqlite3_step(insert_run) == SQLITE_DONE;
        if (!ready && error) *error = path + ": " + sqlite3_errmsg(db);
        // This number goes into the first column of the rows written from now on.
        run = sqlite3_last_insert_rowid(db);
    } else if (ready) {
        if (error) *error = path + ": " + sqlite3_errmsg(db);
        ready = false;
    }
    sqlite3_finalize(insert_run);
    if (!ready) finalize();
    return ready;
}

// Can be called repeatedly and on a half-opened archive, since finalizing a null statement does
// nothing. A new prepared member must be added to this list.
void Archive::finalize() {
    for (sqlite3_stmt** statement :
         {&insert_packets, &insert_part_samples, &insert_packet, &insert_frame, &insert_housekeeping, &insert_status,
          &insert_event, &insert_command, &insert_part_sample, &find_parts, &find_part_parameters, &insert_part,
          &insert_part_parameter, &insert_alarm}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    // sqlite3_close() refuses a connection that still has unfinalized statements, so it has to
    // come after the loop.
    if (db) sqlite3_close(db);
    db = nullptr;
}

// The rows are counted at every call, but the message is passed on just for the first failure
// until a commit succeeds. Three failing rows in one batch add 3 to rows_failed and produce one
// call of on_error, which runs on the writer's thread while there is one.
void Archive::report(const std::string& what, uint64_t rows) {
    rows_failed += rows;
    if (failing) return;
    failing = true;
    if (on_error) on_error("archive " + path + ": " + what);
}

// The transaction starts with the first row, even one that is merely gathered, so commit_now()
// finds a transaction open and writes the gathered rows into it. oldest_pending dates that first
// row, and commit_when_due() measures from it.
void Archive::begin_row() {
    if (!in_transaction) {
        in_transaction = exec("BEGIN");
        oldest_pending = std::chrono::steady_clock::now();
    }
}

// rows is the number of rows the statement inserts at once, so the counts are in rows and not in
// statements. Rows counted in pending are not yet in rows_written; commit_now() moves them there
// once the COMMIT has worked.
void Archive::step_rows(sqlite3_stmt* statement, uint64_t rows) {
    if (sqlite3_step(statement) == SQLITE_DONE) {
        pending += rows;
    } else {
        report(sqlite3_errmsg(db), rows);
    }
    sqlite3_reset(statement);
    // A reset alone keeps the old bindings. Clearing them makes columns that the next row leaves
    // unbound NULL, such as path_offset or cleared, and drops pointers bound with SQLITE_STATIC,
    // whose bytes may go away after the step.
    sqlite3_clear_bindings(statement);
}

void Archive::end_row(sqlite3_stmt* statement) {
    step_rows(statement, 1);
    commit_if_full();
}

// Gathered rows are not in pending until their INSERT has stepped, so they are added here: 300
// pending, 10 packets and 5 parts count as 315. Otherwise a batch could run past BATCH_ROWS by the
// rows still waiting.
void Archive::commit_if_full() {
    if (pending + packets_gathered.size() + parts_gathered.size() >= BATCH_ROWS) commit_now();
}

// From the row's own strings: a moved row's views may point into the
// strings it was moved from. The gathered rows outlive the statement's
// step, so their text is not copied (three copies a datagram otherwise).
void Archive::bind_packet(sqlite3_stmt* statement, int base, const PacketRow& row) {
    const PacketEvent& packet = row.event;
    // base is the number of parameters taken by the rows before this one. Row 2 of a multi-row
    // INSERT, counting from 0, has base 18 and fills parameters 19 to 27; the one-row statement
    // uses base 0.
    sqlite3_bind_int64(statement, base + 1, run);
    sqlite3_bind_double(statement, base + 2, packet.t);
    bind_text_or_null(statement, base + 3, row.system, SQLITE_STATIC);
    bind_text_or_null(statement, base + 4, row.type, SQLITE_STATIC);
    bind_optional(statement, base + 5, packet.index);
    bind_optional(statement, base + 6, packet.count);
    sqlite3_bind_int64(statement, base + 7, packet.length);
    sqlite3_bind_int64(statement, base + 8, static_cast<sqlite3_int64>(packet.offset));
    bind_text(statement, base + 9, row.kind, SQLITE_STATIC);
}

// To be called when no more samples will be packed before the step: growing gathered_samples can
// move its bytes. For that reason a gathered part holds an offset, and the pointer is formed here
// at the last moment.
void Archive::bind_part_samples(sqlite3_stmt* statement, int base, const GatheredPart& row) {
    sqlite3_bind_int64(statement, base + 1, run);
    sqlite3_bind_double(statement, base + 2, row.t);
    sqlite3_bind_int64(statement, base + 3, row.part);
    // The bytes stay where they are until the statement has stepped.
    sqlite3_bind_blob(statement, base + 4, gathered_samples.data() + row.offset, static_cast<int>(row.size),
                      SQLITE_STATIC);
}

// Takes the row by value and keeps it until MULTI_ROWS have come together, then writes them with
// one statement. A smaller remainder waits for write_gathered(), which commit_now() calls.
void Archive::gather(PacketRow row) {
    if (!db) return;
    begin_row();
    packets_gathered.push_back(std::move(row));
    // Rows arrive one at a time and the vector is emptied on reaching the limit, so it cannot step
    // past it and equality is enough.
    if (packets_gathered.size() == MULTI_ROWS) {
        for (int i = 0; i < MULTI_ROWS; ++i) bind_packet(insert_packets, i * PACKET_COLUMNS, packets_gathered[i]);
        step_rows(insert_packets, MULTI_ROWS);
        packets_gathered.clear();
    }
    commit_if_full();
}

// Packs the samples at once into a buffer shared by the gathered parts, so the caller's samples
// are not needed after this returns. The part's own entry is just its time, number, offset and
// size.
void Archive::gather_part(double t, int64_t part, const ParameterSample* samples, std::size_t count) {
    if (!db) return;
    begin_row();
    const std::size_t offset = gathered_samples.size();
    pack_samples(samples, count, gathered_samples);
    // The size is what pack_samples() appended. If the buffer held 500 bytes before and holds 620
    // now, the entry gets offset 500 and size 120.
    parts_gathered.push_back({t, part, offset, gathered_samples.size() - offset});
    if (parts_gathered.size() == MULTI_ROWS) {
        for (int i = 0; i < MULTI_ROWS; ++i) {
            bind_part_samples(insert_part_samples, i * PART_SAMPLES_COLUMNS, parts_gathered[i]);
        }
        step_rows(insert_part_samples, MULTI_ROWS);
        // Both are emptied together, since the offsets mean nothing without the buffer they index.
        parts_gathered.clear();
        gathered_samples.clear();
    }
    commit_if_full();
}

// Rows short of a whole INSERT, one by one.
void Archive::write_gathered() {
    // Runs inside the transaction that begin_row() opened, before its COMMIT. The multi-row
    // statements cannot be used for a remainder: their unbound rows would be NULL in NOT NULL
    // columns.
    for (const PacketRow& row : packets_gathered) {
        bind_packet(insert_packet, 0, row);
        step_rows(insert_packet, 1);
    }
    packets_gathered.clear();
    for (const GatheredPart& row : parts_gathered) {
        bind_part_samples(insert_part_sample, 0, row);
        step_rows(insert_part_sample, 1);
    }
    parts_gathered.clear();
    gathered_samples.clear();
}

// The event's views are copied into strings because the row is kept until a later INSERT, when the
// caller's text may be gone.
void Archive::write_packet(const PacketEvent& packet) {
    gather(PacketRow{packet, std::string(packet.system), std::string(packet.type), std::string(packet.kind)});
}

// Written straight away with a statement of its own, not gathered like packets and parts, so the
// caller's views need to last just for this call.
void Archive::write_frame(const FrameEvent& frame) {
    if (!db) return;
    // Stepped before the frame's text goes: none is copied.
    begin_row();
    sqlite3_bind_int64(insert_frame, 1, run);
    sqlite3_bind_double(insert_frame, 2, frame.t);
    bind_text(insert_frame, 3, frame.system, SQLITE_STATIC);
    bind_text(insert_frame, 4, frame.type, SQLITE_STATIC);
    bind_optional(insert_frame, 5, frame.counter);
    bind_text(insert_frame, 6, frame.status, SQLITE_STATIC);
    bind_text(insert_frame, 7, frame.problem, SQLITE_STATIC);
    sqlite3_bind_int64(insert_frame, 8, static_cast<sqlite3_int64>(frame.size));
    sqlite3_bind_int64(insert_frame, 9, frame.packets);
    sqlite3_bind_int64(insert_frame, 10, frame.count);
    bind_text_or_null(insert_frame, 11, frame.path, SQLITE_STATIC);
    // Left unbound when there is no path, so path_offset is NULL together with path and is not a
    // misleading 0.
    if (!frame.path.empty()) sqlite3_bind_int64(insert_frame, 12, static_cast<sqlite3_int64>(frame.offset));
    end_row(insert_frame);
}

// Writes one row per part, or a single row with the whole reply when the record has no parts. Two
// parts give rows with positions 0 and 1 that share time, timestamp and problem; the single row
// has NULL for part and position.
void Archive::write_housekeeping(const HousekeepingEvent& housekeeping) {
    if (!db) return;
    const HousekeepingRecord& record = housekeeping.record;
    // The row is stepped before its values go: none is copied.
    auto add_row = [&](const std::string* part, int position, const std::vector<uint8_t>& bytes) {
        // Asked again for each row, because end_row() may have committed a full batch after the
        // part before. One record's rows can therefore fall into two commits.
        begin_row();
        sqlite3_bind_int64(insert_housekeeping, 1, run);
        sqlite3_bind_double(insert_housekeeping, 2, housekeeping.t);
        bind_text(insert_housekeeping, 3, housekeeping.system, SQLITE_STATIC);
        bind_text(insert_housekeeping, 4, housekeeping.type, SQLITE_STATIC);
        bind_optional(insert_housekeeping, 5, record.timestamp);
        if (part) {
            bind_text(insert_housekeeping, 6, *part, SQLITE_STATIC);
            sqlite3_bind_int(insert_housekeeping, 7, position);
        }
        bind_blob(insert_housekeeping, 8, bytes, SQLITE_STATIC);
        bind_text_or_null(insert_housekeeping, 9, record.problem, SQLITE_STATIC);
        end_row(insert_housekeeping);
    };
    if (record.parts.empty()) {
        add_row(nullptr, 0, record.reply);
        return;
    }
    int position = 0;
    for (const auto& [name, bytes] : record.parts) add_row(&name, position++, bytes);
}

// Text is bound with the copying default here, unlike in the other event writers, because several
// values are temporary strings that end before the statement steps.
void Archive::write_report(const ReportEvent& report) {
    if (!db) return;
    const ReportRecord& record = report.record;
    // A status is preferred over an event, and a command's verification is what remains. The next
    // line turns away a record that has none of the three before the statement is used.
    sqlite3_stmt* statement = record.status ? insert_status : record.event ? insert_event : insert_command;
    if (!record.status && !record.event && !record.verify) return;
    begin_row();
    // The first five columns are the same in the status, events and commands tables, so one piece
    // of code binds them for whichever statement was chosen.
    sqlite3_bind_int64(statement, 1, run);
    sqlite3_bind_double(statement, 2, report.t);
    bind_text(statement, 3, report.system);
    bind_text(statement, 4, record.kind);
    sqlite3_bind_int64(statement, 5, record.sequence.value_or(0));
    if (record.status) {
        const telemetry::Status& status = *record.status;
        // The names of the links that are not up, separated by single spaces. With all links up it
        // is an empty text and not NULL, as links_down is NOT NULL.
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
        // An event whose fields hold no "text" is stored with an empty one.
        bind_text(statement, 8, record.fields.value("text", ""));
    } else {
        const telemetry::Verify& verify = *record.verify;
        sqlite3_bind_int(statement, 6, verify.command_code);
        sqlite3_bind_int(statement, 7, verify.command_number);
        bind_text(statement, 8, verify_stage_name(static_cast<uint8_t>(verify.stage)));
        bind_text(statement, 9, verify_text(verify));
        // Other stages leave the two reply columns unbound and so NULL. A completed command with
        // an empty reply gets a zero-length blob, which keeps the two cases apart.
        if (verify.stage == VERIFY_STAGE::COMPLETED) {
            sqlite3_bind_int64(statement, 10, verify.reply_length);
            bind_blob(statement, 11, verify.reply_excerpt);
        }
    }
    end_row(statement);
}

// The row names either a dictionary part or a lone parameter, and both end in a part number from
// the parts table. samples must point to the row's first sample; queued rows have that pointer
// worked out in run_writer().
void Archive::write_part(const PartRow& row, const ParameterSample* samples) {
    if (!db) return;
    // Opened before the part is looked up, since a new part is inserted by the lookup and belongs
    // in the same transaction as its samples.
    begin_row();
    const std::optional<int64_t> part = row.part ? part_id(*row.dictionary, *row.part) : part_id(*row.lone);
    // Without a number the samples cannot be stored; find_or_add_part() has already reported why.
    if (!part) return;
    gather_part(row.t, *part, samples, row.count);
}

// The cache is keyed by the definition's address alone, so the dictionary must stay in place while
// the archive uses it. On a miss the part is looked up as system, a dot and name, for example
// "cdte1.hk" for part "hk" of system "cdte1". A failed lookup is not cached and is tried again
// with the next samples.
std::optional<int64_t> Archive::part_id(const Dictionary& dictionary, const PartDefinition& part) {
    const auto known = part_ids.find(&part);
    if (known != part_ids.end()) return known->second.second;
    std::vector<const Parameter*> parameters;
    for (uint32_t index : part.parameters) parameters.push_back(&dictionary.parameters[index]);
    const std::optional<int64_t> id = find_or_add_part(part.system + "." + part.name, parameters);
    if (id) part_ids[&part] = {part.name, *id};
    return id;
}

std::optional<int64_t> Archive::part_id(const Parameter& parameter) {
    // A parameter of its own (no dictionary part) is a part of one; its
    // address alone may be another's by now.
    const auto known = part_ids.find(&parameter);
    // The stored id has to match as well. If another parameter now lives at this address, the
    // search below finds its own part and the cache entry is overwritten.
    if (known != part_ids.end() && known->second.first == parameter.id) return known->second.second;
    const std::optional<int64_t> id = find_or_add_part(parameter.id, {&parameter});
    if (id) part_ids[&parameter] = {parameter.id, *id};
    return id;
}

// A part of that name whose parameters (names and units, in order) are
// these, added when no run wrote one before: a dictionary changed between
// runs gives the part a new number, and the old rows keep their names.
std::optional<int64_t> Archive::find_or_add_part(const std::string& name,
                                                 const std::vector<const Parameter*>& parameters) {
    // The message is read before the resets, while it still belongs to the failed call. Both
    // searches are reset so that the next lookup can bind them again.
    const auto failed = [&]() -> std::optional<int64_t> {
        report(sqlite3_errmsg(db));
        sqlite3_reset(find_parts);
        sqlite3_reset(find_part_parameters);
        return std::nullopt;
    };
    bind_text(find_parts, 1, name);
    int step = SQLITE_ROW;
    // Several parts may share a name, each with its own parameter list. They come in order of
    // their number, so the oldest one that matches is used.
    while ((step = sqlite3_step(find_parts)) == SQLITE_ROW) {
        const int64_t candidate = sqlite3_column_int64(find_parts, 0);
        sqlite3_bind_int64(find_part_parameters, 1, candidate);
        std::size_t position = 0;
        bool same = true;
        while (same && (step = sqlite3_step(find_part_parameters)) == SQLITE_ROW) {
            // The view points into SQLite's own memory and holds until the next step or reset, so
            // it is compared at once and not kept.
            const auto text = [&](int column) {
                const unsigned char* value = sqlite3_column_text(find_part_parameters, column);
                return std::string_view(value ? reinterpret_cast<const char*>(value) : "");
            };
            // The bound is tested first: a stored part with more parameters than wanted ends the
            // comparison here instead of reading past the vector.
            same = position < parameters.size() && text(0) == parameters[position]->id &&
                   text(1) == parameters[position]->unit;
            ++position;
        }
        // If same is still true, the loop ended because there was no further row, which is either
        // the regular end or an error. If it is false, the last step returned a row and there is
        // nothing to report.
        if (same && step != SQLITE_DONE) return failed();
        // A statement that has been stepped must be reset before the next candidate can be bound
        // to it.
        sqlite3_reset(find_part_parameters);
        // Catches a stored part that has fewer parameters. Stored a, b against wanted a, b, c
        // matches row by row but stops at position 2, not 3, so it is another part.
        if (same && position == parameters.size()) {
            sqlite3_reset(find_parts);
            return candidate;
        }
    }
    // step now holds the result of find_parts again, because the outer loop's condition assigns it
    // last.
    if (step != SQLITE_DONE) return failed();
    sqlite3_reset(find_parts);
    bind_text(insert_part, 1, name);
    step = sqlite3_step(insert_part);
    sqlite3_reset(insert_part);
    if (step != SQLITE_DONE) return failed();
    // Read before the parameters are inserted, since each of those inserts changes SQLite's last
    // row number.
    const int64_t part = sqlite3_last_insert_rowid(db);
    for (std::size_t position = 0; position < parameters.size(); ++position) {
        sqlite3_bind_int64(insert_part_parameter, 1, part);
        // The order is part of what makes a part the same: the search above compares the
        // parameters sorted by this position.
        sqlite3_bind_int64(insert_part_parameter, 2, static_cast<sqlite3_int64>(position));
        bind_text(insert_part_parameter, 3, parameters[position]->id);
        bind_text(insert_part_parameter, 4, parameters[position]->unit);
        step = sqlite3_step(insert_part_parameter);
        sqlite3_reset(insert_part_parameter);
        if (step != SQLITE_DONE) return failed();
    }
    return part;
}

// Adds a row at every call and updates none, so the successive states of an alarm are rows with
// the same alarm number and different times.
void Archive::write_alarm(const Alarm& alarm, double t) {
    if (!db) return;
    begin_row();
    sqlite3_bind_int64(insert_alarm, 1, run);
    sqlite3_bind_double(insert_alarm, 2, t);
    sqlite3_bind_int64(insert_alarm, 3, static_cast<sqlite3_int64>(alarm.id));
    bind_text(insert_alarm, 4, alarm.subject);
    // The length -1 has SQLite look for the terminating zero, and the text is not copied, so
    // state_name() must return a terminated string that lasts until the step.
    sqlite3_bind_text(insert_alarm, 5, state_name(alarm.state), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert_alarm, 6, alarm.raised);
    if (alarm.cleared) sqlite3_bind_double(insert_alarm, 7, *alarm.cleared);
    // An alarm in state los is stored with a NULL value, so that a query does not take its number
    // for a measurement.
    if (alarm.state != AlarmState::los) sqlite3_bind_double(insert_alarm, 8, alarm.value);
    bind_text_or_null(insert_alarm, 9, alarm.unit);
    sqlite3_bind_int(insert_alarm, 10, alarm.acknowledged ? 1 : 0);
    end_row(insert_alarm);
}

// The callbacks keep this archive's address and the dictionary's, so both must outlive the
// telemetry's calls. Without a dictionary, just the alarms are archived.
void Archive::subscribe(Telemetry& telemetry) {
    if (const Dictionary* dictionary = telemetry.dictionary) {
        telemetry.on_part.push_back(
            [this, dictionary](const PartDefinition& part, const ParameterSample* samples, std::size_t count) {
                add_part(*dictionary, part, samples, count);
            });
    }
    telemetry.on_alarm.push_back([this](const Alarm& alarm) { add_alarm(alarm, alarm.changed); });
}

// While no writer runs, the add functions write on the caller's thread; otherwise they queue a
// copy. The writer member is tested without a lock, so these calls must not overlap with
// start_writer() or stop_writer().
void Archive::add_packet(const PacketEvent& packet) {
    if (!writer.joinable()) return write_packet(packet);
    enqueue(&Queue::packets,
            PacketRow{packet, std::string(packet.system), std::string(packet.type), std::string(packet.kind)});
}

// The copied event's views still point at the caller's text. The strings stored beside it are the
// lasting copies, and write() points the views at them before use.
void Archive::add_frame(const FrameEvent& frame) {
    if (!writer.joinable()) return write_frame(frame);
    enqueue(&Queue::others, Row{FrameRow{frame, std::string(frame.system), std::string(frame.type),
                                         std::string(frame.status), std::string(frame.problem),
                                         std::string(frame.path)}});
}

void Archive::add_housekeeping(const HousekeepingEvent& housekeeping) {
    if (!writer.joinable()) return write_housekeeping(housekeeping);
    // Only what the table keeps: the whole reply only when it has no parts.
    const HousekeepingRecord& record = housekeeping.record;
    HousekeepingRecord kept;
    kept.timestamp = record.timestamp;
    kept.parts = record.parts;
    if (record.parts.empty()) kept.reply = record.reply;
    kept.problem = record.problem;
    enqueue(&Queue::others, Row{HousekeepingRow{housekeeping.t, std::string(housekeeping.system),
                                                std::string(housekeeping.type), std::move(kept),
                                                housekeeping.system_code}});
}

void Archive::add_report(const ReportEvent& report) {
    if (!writer.joinable()) return write_report(report);
    enqueue(&Queue::others, Row{ReportRow{report.t, std::string(report.system), report.record}});
}

// The whole group is stored under the time of its first sample. A count of 0 has no first sample;
// it gets time 0 and add_part_row() drops it.
void Archive::add_part(const Dictionary& dictionary, const PartDefinition& part, const ParameterSample* samples,
                       std::size_t count) {
    add_part_row({count ? samples[0].t : 0, &dictionary, &part, nullptr, 0, count}, samples);
}

// Just the parameter's address goes into the queue, so the parameter must live until the writer
// has handled the row.
void Archive::add_parameter(const ParameterSample& sample, const Parameter& parameter) {
    add_part_row({sample.t, nullptr, nullptr, &parameter, 0, 1}, &sample);
}

void Archive::add_part_row(PartRow row, const ParameterSample* samples) {
    if (row.count == 0) return;
    if (!writer.joinable()) return write_part(row, samples);
    // enqueue() is not used because the part and its samples must go in under one lock; the writer
    // could otherwise take a part without its samples.
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!room_queued()) return;
    // An index and not a pointer, as the vector moves its contents when it grows. With 40 samples
    // queued, a part of 3 gets first 40 and owns samples 40 to 42.
    row.first = queue.samples.size();
    queue.parts.push_back(row);
    queue.samples.insert(queue.samples.end(), samples, samples + row.count);
}

void Archive::add_alarm(const Alarm& alarm, double t) {
    if (!writer.joinable()) return write_alarm(alarm, t);
    enqueue(&Queue::others, Row{AlarmRow{alarm, t}});
}

// The caller must hold queue_mutex. on_error is called with it held, so that callback must not add
// rows to this archive: it would wait for a lock its own thread has.
bool Archive::room_queued() {
    // A writer that cannot keep up must not take the station's memory:
    // past the bound rows are dropped and counted, and said once.
    if (queue.size() < MAX_QUEUED_ROWS) return true;
    // Counted separately from rows_failed, which the writer's thread updates; run_writer() adds
    // this number to it after each batch.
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
        // The caller built the row, with its string copies, before this call, so the lock covers
        // no more than the check and a move into the chosen vector.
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

// Call it after a successful open(); without a connection it does nothing. From here until
// stop_writer() returns, the connection and the gathered rows belong to the writer's thread.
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
            // Ends after 5 ms or as soon as a stop is asked for, and the pass goes on either way.
            // A pass with nothing queued still reaches commit_when_due(), so the last rows of a
            // burst are committed without new ones arriving.
            queue_ready.wait_for(lock, WAKE, [this] { return writer_stop; });
            // Takes the queued rows in one step, so callers are not held up while SQLite works.
            batch.swap(queue);
            stop = writer_stop;
        }
        // Packets go first, then parts, then the rest. Order is kept within each of these groups
        // but not between them, so rows of different tables are to be related by their times.
        for (PacketRow& row : batch.packets) gather(std::move(row));
        // first is an index into the samples queued with this same batch, which is why parts and
        // samples must be swapped and cleared together.
        for (const PartRow& row : batch.parts) write_part(row, batch.samples.data() + row.first);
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
            // Rows may have been queued while this batch was being written. The loop then makes
            // another pass and leaves once it finds the queue empty.
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (queue.empty()) break;
        }
    }
}

// For a caller without a writer; the writer's own loop takes care of its commits, and the
// connection must not be touched from here while it runs.
void Archive::commit_if_due() {
    if (!writer.joinable()) commit_when_due();
}

void Archive::commit() {
    if (!writer.joinable()) commit_now();
}

void Archive::commit_when_due() {
    if (!in_transaction) return;
    // Measured from the first row of the transaction, not the latest, so a steady trickle of rows
    // cannot keep putting the commit off.
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - oldest_pending;
    // commit_now, not commit: on the writer's thread commit() does nothing,
    // and the rows would wait for BATCH_ROWS or the close, out of a reader's sight.
    if (waited.count() >= BATCH_SECONDS) commit_now();
}

void Archive::commit_now() {
    if (!db || !in_transaction) return;
    // Has to come before COMMIT, while the transaction is still open, so that the gathered rows
    // belong to it and are counted in pending.
    write_gathered();
    in_transaction = false;
    if (exec("COMMIT")) {
        rows_written += pending;
        // A failure in a later batch is reported afresh, as the archive has shown that it can be
        // written again.
        failing = false;
    } else {
        // The rows of a batch that cannot be committed are lost with it.
        rows_failed += pending;
        // Ends the failed transaction, so that the next row's BEGIN is not refused for being
        // inside one.
        exec("ROLLBACK");
    }
    pending = 0;
}

// Returns when the queue has been written, though the last rows may still be uncommitted; close()
// and the destructor call commit_now() next for that reason. Afterwards the connection is the
// caller's again and the add functions write directly.
void Archive::stop_writer() {
    if (!writer.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Set under the lock, so the writer cannot test the flag and then begin to wait between
        // this change and the notify.
        writer_stop = true;
    }
    queue_ready.notify_one();
    writer.join();
}

void Archive::close(double ended) {
    stop_writer();
    if (!db) return;
    // Committed first so that the UPDATE below runs outside a transaction and takes effect by
    // itself. Inside an open one it would be undone when the connection closes.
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

// The hooks hold this archive's address, so it must outlive whoever calls them. Parts and alarms
// do not come this way but through subscribe().
RecordHooks Archive::hooks() {
    RecordHooks hooks;
    hooks.packet = [this](const PacketEvent& packet) { add_packet(packet); };
    hooks.frame = [this](const FrameEvent& frame) { add_frame(frame); };
    hooks.housekeeping = [this](const HousekeepingEvent& housekeeping) { add_housekeeping(housekeeping); };
    hooks.report = [this](const ReportEvent& report) { add_report(report); };
    return hooks;
}

// Opens an existing archive without creating or changing the file. The caller owns the returned
// connection and must close it; null means failure, with the reason in *error, which must not be a
// null pointer.
sqlite3* open_archive_reading(const std::string& path, std::string* error, int busy_ms) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = "cannot open the archive: " + std::string(db ? sqlite3_errmsg(db) : "out of memory");
        // Needed after a failed open too, as SQLite may still have allocated the connection;
        // closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_ms);
    std::string problem;
    const std::optional<int> layout = layout_of(db, &problem);
    // Unlike open(), this accepts older layouts and refuses just the newer ones, so earlier
    // archives can still be queried. An unreadable layout skips both branches and ends with the
    // message in problem.
    if (layout && *layout > Archive::LAYOUT) {
        *error = "the archive " + path + " is of layout " + std::to_string(*layout) +
                 ", newer than this ground station's " + std::to_string(Archive::LAYOUT);
    } else if (layout && attach_parameters_view(db, &problem)) {
        return db;
    } else {
        *error = "cannot read the archive " + path + ": " + problem;
    }
    sqlite3_close(db);
    return nullptr;
}

}  // namespace ground
