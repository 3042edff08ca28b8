// Reading the ground archive: summaries and CSV export.
#include "Query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>

#include <spdlog/fmt/fmt.h>

#include "Archive.h"
#include "Decode.h"

namespace ground {

namespace {

// Every filter is always bound; NULL means "any", so one clause serves all.
constexpr const char* FILTER =
    " (?1 IS NULL OR system = ?1) AND (?2 IS NULL OR type = ?2) AND (?3 IS NULL OR t >= ?3) AND (?4 IS NULL OR t < ?4) ";

// The tables of named values have no system or type column: a system picks
// the names "<system>.*" (parameters) and "<system>/*" (a stream's LOS); a
// type does not apply (?2 is bound, and ignored).
constexpr const char* NAMED_FILTER =
    " (?1 IS NULL OR substr({0}, 1, length(?1) + 1) IN (?1 || '.', ?1 || '/')) AND (?2 IS NULL OR ?2 = ?2) AND"
    " (?3 IS NULL OR t >= ?3) AND (?4 IS NULL OR t < ?4) ";

// The column name fills both {0} places. With column subject and system NAV, length(?1) + 1 is 4,
// so the first four characters of subject must be "NAV." or "NAV/"; a subject "NAVX.a" does not
// pass.
std::string named_filter(const char* column) { return fmt::format(fmt::runtime(NAMED_FILTER), column); }

// The keys are the tables export_csv accepts. Each value serves both as the SELECT list and, with
// its spaces removed, as the CSV header. The order matters: export_csv finds the time columns by
// position, t at 1 and, for alarms, raised at 5 and cleared at 6.
const std::map<std::string, const char*> CSV_COLUMNS = {
    {"packets", "run, t, system, type, packet_index, packet_count, length, offset, kind"},
    {"frames", "run, t, system, type, counter, status, problem, size, packets, packet_count, path, path_offset"},
    {"housekeeping", "run, t, system, type, timestamp, part, position, bytes, problem"},
    {"status", "run, t, system, type, sequence, timestamp, uptime_s, cycles, links_down, report"},
    {"events", "run, t, system, type, sequence, timestamp, severity, text"},
    {"commands",
     "run, t, system, type, sequence, command_code, command_number, stage, result, reply_length, reply"},
    {"parameters", "run, t, name, raw, engineering, state"},
    {"alarms", "run, t, alarm, subject, state, raised, cleared, value, unit, acknowledged"},
};

// Tables whose times are written as ISO 8601 UTC text.
bool iso_times(const std::string& table) { return table == "parameters" || table == "alarms"; }

// Owns one connection and collects the errors met on it. The constructor and the Statements write
// to problem and nothing here clears it, so a caller can run several queries and test it once at
// the end.
class Database {
public:
    sqlite3* db = nullptr;
    std::string problem;

    explicit Database(const std::string& path) {
        db = open_archive_reading(path, &problem, 2000);
        if (!db) return;
        // An archive holds all four tables; anything else is not one.
        sqlite3_stmt* check = nullptr;
        const char* sql = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                          "('runs', 'packets', 'frames', 'housekeeping')";
        // The count comes to 4 only when all the names exist as tables. The && chain stops at the
        // first failure, so the column is read only after a step that gave a row.
        const bool ok = sqlite3_prepare_v2(db, sql, -1, &check, nullptr) == SQLITE_OK &&
                        sqlite3_step(check) == SQLITE_ROW && sqlite3_column_int(check, 0) == 4;
        // A null check means the query could not even be prepared, and then SQLite's own message
        // is added to say why.
        if (!ok) problem = path + " is not a ground archive" + (check ? "" : std::string(": ") + sqlite3_errmsg(db));
        // Finalizing null does nothing, so this also covers the failed prepare.
        sqlite3_finalize(check);
    }
    // sqlite3_close refuses to close while a statement is still open, so the Statements on this
    // connection must be destroyed first. The functions below get this by declaring the Database
    // before them.
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
};

// One prepared query, stepped with row() and finalized on destruction. It keeps a reference to its
// Database and must not outlive it.
class Statement {
public:
    // Stays null when the SQL could not be prepared. row() then returns false at once, so a loop
    // over the rows runs zero times and the reason is in database.problem.
    sqlite3_stmt* statement = nullptr;

    Statement(Database& database, const std::string& sql, const QueryFilter* filter = nullptr) : database(database) {
        if (sqlite3_prepare_v2(database.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            database.problem = sqlite3_errmsg(database.db);
            return;
        }
        // Without a filter the SQL must hold no ?1 to ?4 that matter, as for the list of runs.
        if (!filter) return;
        // An empty or missing filter field is left unbound, which SQLite reads as NULL, the "any"
        // of the FILTER clauses. SQLITE_TRANSIENT makes SQLite take its own copy of the text, so
        // the filter need not live as long as the statement.
        if (!filter->system.empty()) sqlite3_bind_text(statement, 1, filter->system.c_str(), -1, SQLITE_TRANSIENT);
        if (!filter->type.empty()) sqlite3_bind_text(statement, 2, filter->type.c_str(), -1, SQLITE_TRANSIENT);
        if (filter->since) sqlite3_bind_double(statement, 3, *filter->since);
        if (filter->until) sqlite3_bind_double(statement, 4, *filter->until);
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Steps to the next row. An error ends the loop just as the end of the data does, so callers
    // must look at database.problem before they take the result as complete.
    bool row() {
        if (!statement) return false;
        const int result = sqlite3_step(statement);
        if (result != SQLITE_ROW && result != SQLITE_DONE) database.problem = sqlite3_errmsg(database.db);
        return result == SQLITE_ROW;
    }
    // Keeps the type SQLite stored; NULL and blobs become JSON null. Valid only after row()
    // returned true.
    nlohmann::json column(int index) const {
        switch (sqlite3_column_type(statement, index)) {
            case SQLITE_INTEGER: return sqlite3_column_int64(statement, index);
            case SQLITE_FLOAT: return sqlite3_column_double(statement, index);
            case SQLITE_TEXT: return reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            default: return nullptr;
        }
    }
    // NULL comes back as a null pointer, from which a std::string must not be built, so it becomes
    // the empty string.
    std::string text(int index) const {
        const unsigned char* value = sqlite3_column_text(statement, index);
        return value ? reinterpret_cast<const char*>(value) : "";
    }

private:
    Database& database;
};

// An aggregate without GROUP BY gives one row even when nothing matches: rows 0, with from and to
// null. The null result therefore means that the query failed. A table name cannot be bound, so it
// is joined into the SQL and must come from the code's own lists.
nlohmann::json table_range(Database& database, const std::string& table, const QueryFilter& filter) {
    Statement range(database, "SELECT count(*), min(t), max(t) FROM " + table + " WHERE" + FILTER, &filter);
    if (!range.row()) return nullptr;
    return {{"rows", range.column(0)}, {"from", range.column(1)}, {"to", range.column(2)}};
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b,c becomes "a""b,c".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::string csv_value(sqlite3_stmt* statement, int index) {
    switch (sqlite3_column_type(statement, index)) {
        case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(statement, index));
        // Microseconds: as fine as the wall clock the times came from.
        case SQLITE_FLOAT: return fmt::format("{:.6f}", sqlite3_column_double(statement, index));
        case SQLITE_TEXT: return csv_field(reinterpret_cast<const char*>(sqlite3_column_text(statement, index)));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, index));
            // For an empty blob SQLite returns a null pointer and a length of 0, which makes an
            // empty vector and so no bytes to print.
            return to_hex_string(std::vector<uint8_t>(data, data + sqlite3_column_bytes(statement, index)));
        }
        default: return "";
    }
}

// "2026-12-21T12:00:00.250000Z": microseconds, as fine as the wall clock.
std::string iso_utc(double seconds) {
    // The upper limit is 9999-12-31T23:59:59 UTC, the last second with a four-digit year. Times
    // outside the range are written as plain seconds.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 253402300799.0) return fmt::format("{:.6f}", seconds);
    double whole_part = std::floor(seconds);
    long micro = std::lround((seconds - whole_part) * 1e6);
    // Rounding can reach a full second: 1.9999996 gives 1000000 microseconds, which must carry to
    // 2 and 000000, or the fraction would print with seven digits.
    if (micro >= 1000000) {
        micro -= 1000000;
        whole_part += 1;
    }
    const std::time_t whole = static_cast<std::time_t>(whole_part);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:06d}Z", text, micro);
}

// Takes a value as column() returns it, so the null of an empty time range shows as "-".
// Milliseconds are cut, not rounded: 1.9996 ends in 01.999Z, and no carry is needed.
std::string utc_text(const nlohmann::json& t) {
    if (!t.is_number()) return "-";
    const double seconds = t.get<double>();
    // An archive is outside input: a time no calendar holds is shown as it is.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 253402300799.0) return t.dump();
    const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:03d}Z", text, static_cast<int>((seconds - std::floor(seconds)) * 1000));
}

// The samples are read through the connection's view `parameters`.
bool has_table(Database& database, const std::string& table) {
    // Adds the matches among the file's tables and among this connection's temporary views, as a
    // temporary view is not listed in sqlite_schema. The name is joined into the SQL, so it must
    // already have been found in CSV_COLUMNS.
    Statement check(database, "SELECT (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" + table +
                                  "') + (SELECT count(*) FROM sqlite_temp_schema WHERE type = 'view' AND name = '" +
                                  table + "')");
    return check.row() && sqlite3_column_int(check.statement, 0) > 0;
}

// One row per time, one column per parameter (engineering values), the
// columns in identifier order; a parameter without a sample at that time
// leaves its cell empty.
bool export_wide(Database& database, const std::string& path, const std::string& where, const QueryFilter& filter,
                 std::ostream& out, std::string* error) {
    // Two passes: the first finds the names, because the header must be complete before any row is
    // written; the second fills the cells. column_of gives a name's index in names and in cells.
    std::vector<std::string> names;
    std::map<std::string, std::size_t> column_of;
    for (Statement rows(database, "SELECT DISTINCT name FROM parameters WHERE" + where + "ORDER BY name", &filter);
         rows.row();) {
        column_of[rows.text(0)] = names.size();
        names.push_back(rows.text(0));
    }
    std::string header = "t";
    for (const std::string& name : names) header += "," + csv_field(name);
    out << header << "\n";
    std::vector<std::string> cells(names.size());
    std::optional<double> current;
    // Writes the collected time and empties the cells, so that no value carries over into the next
    // row. Before the first sample there is nothing to write.
    auto write_row = [&] {
        if (!current) return;
        std::string line = iso_utc(*current);
        for (std::string& cell : cells) {
            line += "," + cell;
            cell.clear();
        }
        out << line << "\n";
    };
    for (Statement rows(database,
                        "SELECT t, name, engineering FROM parameters WHERE" + where + "ORDER BY t, part_row, position",
                        &filter);
         rows.row();) {
        const double t = sqlite3_column_double(rows.statement, 0);
        // Rows of equal t are adjacent thanks to the ORDER BY, so a change of t closes a row.
        // Samples (10, A, 1), (10, B, 2), (11, A, 3) give one row with 1 and 2, then one with 3
        // and an empty cell. If a name occurs twice at one time, the later sample stays.
        if (!current || t != *current) {
            write_row();
            current = t;
        }
        const auto column = column_of.find(rows.text(1));
        // A name first recorded between the two queries has no column, as the header is already
        // out, and is passed over. Nine significant digits are enough to restore a 32-bit float
        // exactly.
        if (column != column_of.end()) cells[column->second] = fmt::format("{:.9g}", sqlite3_column_double(rows.statement, 2));
    }
    // No later time follows to close the last row, so it is written here.
    write_row();
    // Rows may already have gone to out when a read fails, so a caller must judge the output by
    // the return value.
    if (!database.problem.empty()) {
        if (error) *error = path + ": " + database.problem;
        return false;
    }
    return static_cast<bool>(out);
}

}  // namespace

std::optional<double> parse_time(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The number must use up the whole text. "2026-12-21T12:00:00" stops at the first dash and
    // goes on to the date forms; "inf" and "nan" are turned down by isfinite and then match no
    // date form.
    if (*end == '\0' && std::isfinite(seconds)) return seconds;
    std::tm parts{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (!rest) rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (!rest) return std::nullopt;
    double fraction = 0;
    if (*rest == '.') {
        // Reading from the point on turns ".5" into 0.5. A lone point is not consumed and is
        // rejected below.
        fraction = std::strtod(rest, &end);
        rest = end;
    }
    if (*rest == 'Z') ++rest;
    // Anything left over, such as an offset "+02:00", rejects the text.
    if (*rest != '\0') return std::nullopt;
    // timegm reads the fields as UTC whatever the local time zone: "1970-01-02T00:00:00.5" gives
    // 86400.5.
    return static_cast<double>(timegm(&parts)) + fraction;
}

std::optional<nlohmann::json> query_summary(const std::string& path, const QueryFilter& filter, std::string* error) {
    Database database(path);
    if (!database.problem.empty()) {
        if (error) *error = database.problem;
        return std::nullopt;
    }
    nlohmann::json summary;
    summary["runs"] = nlohmann::json::array();
    // No filter is passed, so the runs are listed in full whatever system, type or time was asked
    // for.
    for (Statement runs(database, "SELECT run, started, ended, capture FROM runs ORDER BY run"); runs.row();) {
        summary["runs"].push_back(
            {{"run", runs.column(0)}, {"started", runs.column(1)}, {"ended", runs.column(2)}, {"capture", runs.column(3)}});
    }
    for (const char* table : {"packets", "frames", "housekeeping"}) summary[table] = table_range(database, table, filter);

    nlohmann::json frames = nlohmann::json::object();
    for (Statement rows(database, std::string("SELECT system, type, status, count(*) FROM frames WHERE") + FILTER +
                                      "GROUP BY system, type, status",
                        &filter);
         rows.row();) {
        nlohmann::json& counts = frames[rows.text(0) + "/" + rows.text(1)];
        // A status without rows is missing from the GROUP BY result, so the first row of a stream
        // sets all three counts to 0. Rows of bad 2 and good 7 end as good 7, bad 2, incomplete 0.
        if (counts.is_null()) counts = {{"good", 0}, {"bad", 0}, {"incomplete", 0}};
        counts[rows.text(2)] = rows.column(3);
    }
    // Added beside rows, from and to, so it must come after table_range has filled
    // summary["frames"], which would replace the whole object.
    summary["frames"]["streams"] = frames;

    // One payload is one row, or several rows from position 0 on.
    nlohmann::json housekeeping = nlohmann::json::object();
    // Counting just the rows without a position or at position 0 makes a payload with rows at 0, 1
    // and 2 count once. The sum adds 1 for a row with a problem and 0 otherwise.
    for (Statement rows(database, std::string("SELECT system, type, count(*), group_concat(DISTINCT part), "
                                              "sum(problem IS NOT NULL), max(t) FROM housekeeping WHERE") +
                                      FILTER + "AND (position IS NULL OR position = 0) GROUP BY system, type",
                        &filter);
         rows.row();) {
        housekeeping[rows.text(0) + "/" + rows.text(1)] = {
            {"payloads", rows.column(2)}, {"with_problem", rows.column(4)}, {"last", rows.column(5)}};
    }
    // Looks at all positions, since the later parts of a payload are not at 0, and orders them by
    // the earliest position they were seen at. It must follow the loop above, which assigns whole
    // objects and would wipe out the parts.
    for (Statement rows(database, std::string("SELECT system, type, part FROM housekeeping WHERE") + FILTER +
                                      "AND part IS NOT NULL GROUP BY system, type, part ORDER BY min(position)",
                        &filter);
         rows.row();) {
        housekeeping[rows.text(0) + "/" + rows.text(1)]["parts"].push_back(rows.text(2));
    }
    summary["housekeeping"]["streams"] = housekeeping;

    nlohmann::json per_system = nlohmann::json::object();
    // Packets stored without a system form one group under this label. When a system is asked for
    // they drop out, as NULL equals nothing.
    for (Statement rows(database, std::string("SELECT coalesce(system, '(no header)'), count(*) FROM packets WHERE") +
                                      FILTER + "GROUP BY system",
                        &filter);
         rows.row();) {
        per_system[rows.text(0)] = rows.column(1);
    }
    summary["packets_per_system"] = per_system;
    // One test covers the queries above; after an error the partly filled summary is dropped.
    if (!database.problem.empty()) {
        if (error) *error = path + ": " + database.problem;
        return std::nullopt;
    }
    return summary;
}

// Works on the JSON alone and expects the keys query_summary sets. The tables appear in the order
// listed here, the streams and systems in the JSON object's key order.
std::string render_query_summary(const std::string& path, const nlohmann::json& summary) {
    std::string text = fmt::format("archive {}: {} run(s)\n", path, summary["runs"].size());
    for (const auto& run : summary["runs"]) {
        text += fmt::format("  run {}  {} to {}  capture {}\n", run["run"].dump(), utc_text(run["started"]),
                            utc_text(run["ended"]), run["capture"].is_string() ? run["capture"].get<std::string>() : "");
    }
    for (const char* table : {"packets", "frames", "housekeeping"}) {
        const auto& range = summary[table];
        text += fmt::format("{:<13} {:>9} rows  {} to {}\n", table, range["rows"].dump(), utc_text(range["from"]),
                            utc_text(range["to"]));
    }
    for (const auto& [key, counts] : summary["frames"]["streams"].items()) {
        text += fmt::format("  frames {:<18} good {:>7}  bad {:>5}  incomplete {:>5}\n", key, counts["good"].dump(),
                            counts["bad"].dump(), counts["incomplete"].dump());
    }
    for (const auto& [key, seen] : summary["housekeeping"]["streams"].items()) {
        std::string parts;
        // A stream whose rows name no part has no "parts" key, hence the default of an empty
        // array.
        for (const auto& part : seen.value("parts", nlohmann::json::array())) {
            parts += (parts.empty() ? "" : ", ") + part.get<std::string>();
        }
        text += fmt::format("  housekeeping {:<18} {:>7} payloads, {} with a problem{}\n", key, seen["payloads"].dump(),
                            seen["with_problem"].dump(), parts.empty() ? "" : "; parts: " + parts);
    }
    for (const auto& [system, count] : summary["packets_per_system"].items()) {
        text += fmt::format("  packets {:<18} {:>7}\n", system, count.dump());
    }
    return text;
}

bool export_csv(const std::string& path, const std::string& table, const QueryFilter& filter, std::ostream& out,
                std::string* error, bool wide) {
    // The name must be a key of CSV_COLUMNS before it is joined into any SQL below, and a wrong
    // request is turned down before the archive is opened.
    const auto columns = CSV_COLUMNS.find(table);
    if (columns == CSV_COLUMNS.end()) {
        if (error) {
            *error = "no table " + table +
                     " to export (frames, housekeeping, packets, parameters, alarms, status, events or commands)";
        }
        return false;
    }
    if (wide && table != "parameters") {
        if (error) *error = "--wide is for the parameters table";
        return false;
    }
    Database database(path);
    if (!database.problem.empty()) {
        if (error) *error = database.problem;
        return false;
    }
    // An archive of a run without a dictionary has no parameters or alarms,
    // one written before the payload's reports no status, events or
    // commands: a header and no rows.
    if (!has_table(database, table)) {
        // With wide the header is just t, as there are no parameters to name; otherwise the
        // lambda, called on the spot, gives the same header as a table with rows.
        out << (wide ? "t" : [&] {
            std::string header = columns->second;
            header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
            return header;
        }()) << "\n";
        return static_cast<bool>(out);
    }
    // Parameters are matched by their name and alarms by their subject. The clauses begin and end
    // with a space, so they can be joined straight to WHERE and ORDER BY.
    const std::string where = table == "parameters" ? named_filter("name")
                              : table == "alarms"   ? named_filter("subject")
                                                    : std::string(FILTER);
    if (wide) return export_wide(database, path, where, filter, out, error);
    // rowid keeps the recorded order among rows of the same time (for the
    // samples, their part's row and their place in it).
    const char* order = table == "parameters" ? "ORDER BY t, part_row, position" : "ORDER BY t, rowid";
    Statement rows(database,
                   std::string("SELECT ") + columns->second + " FROM " + table + " WHERE" + where + order, &filter);
    std::string header = columns->second;
    header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
    out << header << "\n";
    // If the query could not be prepared the count is 0 and the loop does not run; the error is
    // reported after it.
    const int count = rows.statement ? sqlite3_column_count(rows.statement) : 0;
    const bool iso = iso_times(table);
    while (rows.row()) {
        std::string line;
        for (int i = 0; i < count; ++i) {
            // Tests the stored type as well as the position, so a NULL, for example in cleared,
            // goes to csv_value and leaves an empty cell.
            const bool time = iso && sqlite3_column_type(rows.statement, i) == SQLITE_FLOAT &&
                              (i == 1 || (table == "alarms" && (i == 5 || i == 6)));
            line += (i ? "," : "") + (time ? iso_utc(sqlite3_column_double(rows.statement, i)) : csv_value(rows.statement, i));
        }
        out << line << "\n";
    }
    if (!database.problem.empty()) {
        if (error) *error = path + ": " + database.problem;
        return false;
    }
    // The stream's state shows whether a write failed on the way, for instance on a full disk.
    return static_cast<bool>(out);
}

}  // namespace ground
