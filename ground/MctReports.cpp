// The payload's reports as display points: objects, samples, archived history.
#include "MctReports.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "Decode.h"
#include "Links.h"
#include "Mct.h"
#include "Reports.h"

namespace ground {

namespace {

using nlohmann::json;

// Describes the payload's reports as telemetry objects for the operator display and makes the
// samples that fill them. The value lists and the sample builders read the same counter tables, so
// descriptions and samples share their keys. Live reports enter through samples and archived rows
// through history, and both end in status_samples, command_sample or event_sample. Times are
// seconds in reports and in the archive, milliseconds in samples and queries. The Setup given to
// the constructor is held by reference and must outlive the object.
constexpr const char* LINK_PREFIX = "link.";
constexpr const char* COUNTERS_PREFIX = "counters.";
// The program's own entry, whose system sends the reports and holds no slice.
constexpr const char* PROGRAM_ENTRY = "formatter";

json time_value() {
    return {{"key", "utc"}, {"source", "utc"}, {"name", "Time"}, {"format", "utc"}, {"hints", {{"domain", 1}}}};
}

// A range of 0 means no range hint, so callers number their plotted values from 1; the display
// prefers the lowest.
json counter(const std::string& key, const std::string& name, int range = 0, const char* unit = nullptr) {
    json value = {{"key", key}, {"name", name}, {"format", "integer"}};
    if (range) value["hints"] = {{"range", range}};
    if (unit) value["unit"] = unit;
    return value;
}

json text(const char* key, const char* name, int range = 0) {
    json value = {{"key", key}, {"name", name}, {"format", "string"}};
    if (range) value["hints"] = {{"range", range}};
    return value;
}

// One counter, named once for three uses: its entry in the object's values, the field looked up in
// a STATUS and the key written to the sample.
struct Counter {
    const char* key;   // the sample's and the STATUS field's name
    const char* name;
    const char* unit = nullptr;
};

// The order matters: system_values numbers the range hints along it, so frames_read gets 1 and
// worst_lateness_ms gets 10.
constexpr Counter SYSTEM_COUNTERS[] = {
    {"frames_read", "Frames read"},         {"frames_dropped", "Frames dropped"},
    {"timeouts", "Time-outs"},              {"refused_replies", "Refused replies"},
    {"stale_replies", "Stale replies"},     {"missing_replies", "Missing replies"},
    {"skipped_commands", "Skipped commands"}, {"slices", "Slices"},
    {"overruns", "Overruns"},               {"worst_lateness_ms", "Worst lateness, last minute", "ms"},
};

constexpr Counter PROGRAM_COUNTERS[] = {
    {"uptime_s", "Uptime", "s"},
    {"cycles", "Cycles"},
    {"downlink_queue_depth", "Downlink queue depth"},
    {"downlink_dropped", "Downlink packets dropped"},
    {"uplink_accepted", "Uplink accepted"},
    {"log_records_written", "Log records written"},
    {"log_records_lost", "Log records lost"},
};

constexpr Counter LINK_COUNTERS[] = {
    {"seconds_in_state", "Seconds in state", "s"}, {"failures", "Failures"},
    {"reconnects", "Reconnects"},             {"datagrams_refused", "Datagrams refused"},
    {"packets_dropped", "Packets dropped"},
};

// "refused_not_from_the_ground_station" from the reason's text.
std::string refusal_key(const std::string& reason) {
    // Serves both sides: program_values passes reason_text's words, status_samples the names under
    // uplink_refused. A refusal count reaches its described value only when the two texts are the
    // same.
    std::string key = "refused_" + reason;
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

json link_values() {
    json state = {{"key", "state"},
                  {"name", "State"},
                  {"format", "enum"},
                  {"enumerations", {{{"value", 0}, {"string", "down"}}, {{"value", 1}, {"string", "up"}}}},
                  // A link down is an alarm, coloured as a red limit is.
                  {"limits", {{"red_low", 0.5}}},
                  {"hints", {{"range", 1}}}};
    json values = {time_value(), state};
    int range = 2;
    for (const Counter& entry : LINK_COUNTERS) values.push_back(counter(entry.key, entry.name, range++, entry.unit));
    return values;
}

json system_values() {
    // json::array is spelled out because braces around a single JSON value can be taken as a copy
    // of it, leaving an object where push_back needs an array.
    json values = json::array({time_value()});
    int range = 1;
    for (const Counter& entry : SYSTEM_COUNTERS) values.push_back(counter(entry.key, entry.name, range++, entry.unit));
    return values;
}

json program_values() {
    json values = json::array({time_value()});
    int range = 1;
    for (const Counter& entry : PROGRAM_COUNTERS) values.push_back(counter(entry.key, entry.name, range++, entry.unit));
    // Reason codes run from 1 to REFUSAL_KINDS inclusive. The range goes on from the table: its
    // seven counters take 1 to 7, so the first refusal gets 8.
    for (std::size_t reason = 1; reason <= REFUSAL_KINDS; ++reason) {
        const std::string text = reason_text(static_cast<uint8_t>(reason));
        values.push_back(counter(refusal_key(text), "Uplink refused: " + text, range++));
    }
    return values;
}

json command_values() {
    return {time_value(),
            text("result", "Result", 1),
            counter("command_number", "Command number"),
            text("system", "System"),
            text("command", "Command"),
            counter("command_code", "Command code"),
            text("stage", "Stage"),
            counter("reply_length", "Reply length", 0, "bytes"),
            text("reply", "Reply (first bytes)")};
}

json event_values() {
    return {time_value(),
            text("text", "Text", 1),
            {{"key", "severity"},
             {"name", "Severity"},
             {"format", "enum"},
             {"enumerations",
              {{{"value", 3}, {"string", "error"}}, {{"value", 4}, {"string", "warning"}}, {{"value", 6}, {"string", "notice"}}}}},
            text("system", "System"),
            counter("sequence", "Sequence")};
}

uint64_t count_rows(sqlite3_stmt* statement) {
    return sqlite3_step(statement) == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(statement, 0)) : 0;
}

// SQLite gives a null pointer for an SQL NULL, from which a std::string may not be built, so NULL
// becomes an empty string.
std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Prepared and bound to the range; finalized when it goes.
struct RangeStatement {
    sqlite3_stmt* statement = nullptr;
    bool ok = false;
    RangeStatement(sqlite3* db, const std::string& sql, double start_s, double end_s) {
        ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_double(statement, 1, start_s);
            sqlite3_bind_double(statement, 2, end_s);
        }
    }
    ~RangeStatement() { sqlite3_finalize(statement); }
    RangeStatement(const RangeStatement&) = delete;
    RangeStatement& operator=(const RangeStatement&) = delete;
};

}  // namespace

// Keeps the configured order for the counter objects. The program's entry stays out of systems
// because its block holds other values under the same prefix; "gse" gets no block.
ReportPoints::ReportPoints(const Setup& setup) : setup(setup), program(PROGRAM_ENTRY) {
    for (const std::string& name : setup.system_order) {
        if (name != "gse" && name != PROGRAM_ENTRY) systems.push_back(name);
    }
    for (std::size_t id = 0; id < LINK_COUNT; ++id) links.push_back(link_name(static_cast<uint8_t>(id)));
}

// Each folder's keys are gathered while its children are appended, and the folder follows with the
// full list. A child's location must be the key of the folder that lists it.
void ReportPoints::add_objects(json& objects, json& root_children) const {
    const auto object = [&objects](const std::string& key, const std::string& name, const char* type,
                                   const char* location, json values) {
        objects.push_back({{"key", key},
                           {"name", name},
                           {"type", type},
                           {"location", location},
                           {"telemetry", {{"values", std::move(values)}}}});
    };
    const auto folder = [&](const char* key, const char* name, const json& composition) {
        objects.push_back({{"key", key}, {"name", name}, {"type", "folder"}, {"location", "root"},
                           {"composition", composition}});
        root_children.push_back(key);
    };
    json link_keys = json::array();
    for (const std::string& link : links) {
        link_keys.push_back(LINK_PREFIX + link);
        object(LINK_PREFIX + link, link, "formatter.link", "links", link_values());
    }
    folder("links", "Links", link_keys);
    json counter_keys = json::array({COUNTERS_PREFIX + program});
    object(COUNTERS_PREFIX + program, program, "formatter.counters", "counters", program_values());
    for (const std::string& system : systems) {
        counter_keys.push_back(COUNTERS_PREFIX + system);
        object(COUNTERS_PREFIX + system, system, "formatter.counters", "counters", system_values());
    }
    folder("counters", "Counters", counter_keys);
    object(COMMANDS, "Command history", "formatter.report", "reports", command_values());
    object(EVENTS, "Events", "formatter.report", "reports", event_values());
    folder("reports", "Payload reports", json{COMMANDS, EVENTS});
}

// The program's counters are tested by themselves because systems leaves that name out. For the
// rest, what follows the prefix must equal a listed name in full, not just begin like one.
bool ReportPoints::serves(const std::string& point) const {
    if (point == COMMANDS || point == EVENTS || point == COUNTERS_PREFIX + program) return true;
    const auto named = [&point](const char* prefix, const std::vector<std::string>& names) {
        const std::string start(prefix);
        return point.rfind(start, 0) == 0 &&
               std::find(names.begin(), names.end(), point.substr(start.size())) != names.end();
    };
    return named(LINK_PREFIX, links) || named(COUNTERS_PREFIX, systems);
}

// A STATUS gives one sample per object, a VERIFY or an EVENT a single one, anything else none.
std::vector<json> ReportPoints::samples(const ReportEvent& report) const {
    const ReportRecord& record = report.record;
    const double utc = report.t * 1000.0;
    if (record.status) return status_samples(utc, std::string(report.system), record.fields);
    const json& fields = record.fields;
    if (record.verify) {
        // The test must come first: indexing a const JSON object by a missing key is undefined. An
        // absent length also stays distinct from a length of 0.
        const auto length = fields.contains("reply_length") ? std::optional<int64_t>(fields["reply_length"]) : std::nullopt;
        return {command_sample(utc, fields.value("system", ""), fields.value("command_code", 0),
                               fields.value("command_number", 0), fields.value("stage", ""), fields.value("text", ""),
                               length, fields.value("reply", ""))};
    }
    if (record.event) {
        return {event_sample(utc, fields.value("system", ""), fields.value("severity", 0), fields.value("text", ""),
                             record.sequence.value_or(0))};
    }
    return {};
}

// One STATUS fans out into the sender's counters, then its links, then its systems. Counters from
// the tables are written as 0 when the report lacks them; refusals are written only for the
// reasons it names.
std::vector<json> ReportPoints::status_samples(double utc_ms, const std::string& sender, const json& fields) const {
    std::vector<json> out;
    const auto sample = [utc_ms](const std::string& point) { return json{{"point", point}, {"utc", utc_ms}}; };
    json own = sample(COUNTERS_PREFIX + sender);
    for (const Counter& entry : PROGRAM_COUNTERS) own[entry.key] = fields.value(entry.key, 0);
    // Held in a named variable because items() only refers to the object; called on the temporary
    // that value() returns, it would leave the loop reading a destroyed one.
    const json refused = fields.value("uplink_refused", json::object());
    for (const auto& [reason, count] : refused.items()) own[refusal_key(reason)] = count;
    out.push_back(std::move(own));
    const json links_sent = fields.value("links", json::array());
    for (const json& link : links_sent) {
        json entry = sample(LINK_PREFIX + link.value("link", std::string()));
        // 1 and 0 are the enumeration values in link_values; a link without "up" counts as down.
        entry["state"] = link.value("up", false) ? 1 : 0;
        for (const Counter& field : LINK_COUNTERS) entry[field.key] = link.value(field.key, 0);
        out.push_back(std::move(entry));
    }
    const json systems_sent = fields.value("systems", json::array());
    for (const json& system : systems_sent) {
        // An entry without a name goes by its code: system_code 10 gives the point counters.0x0a.
        const std::string name =
            system.value("system", fmt::format("0x{:02x}", system.value("system_code", 0)));
        json entry = sample(COUNTERS_PREFIX + name);
        for (const Counter& field : SYSTEM_COUNTERS) entry[field.key] = system.value(field.key, 0);
        out.push_back(std::move(entry));
    }
    return out;
}

// Finds the system by name, then its command table by the system's hex, then the code in that
// table. When one of these fails the code itself is the name, so 26 shows as 0x1a.
std::string ReportPoints::command_name(const std::string& system, int64_t code) const {
    for (const System& candidate : setup.deck.systems) {
        if (candidate.name != system) continue;
        const auto table = setup.deck.commands.find(candidate.hex);
        if (table == setup.deck.commands.end()) break;
        const auto command = table->second.find(static_cast<uint8_t>(code));
        if (command != table->second.end()) return command->second.name;
        break;
    }
    return fmt::format("0x{:02x}", code);
}

json ReportPoints::command_sample(double utc_ms, const std::string& system, int64_t command_code,
                                  int64_t command_number, const std::string& stage, const std::string& result,
                                  std::optional<int64_t> reply_length, const std::string& reply_hex) const {
    json sample = {{"point", COMMANDS},
                   {"utc", utc_ms},
                   {"command_number", command_number},
                   {"system", system},
                   {"command", command_name(system, command_code)},
                   {"command_code", command_code},
                   {"stage", stage},
                   {"result", result}};
    // Length and reply go in together or not at all, so a stage without a reply has neither key.
    if (reply_length) {
        sample["reply_length"] = *reply_length;
        sample["reply"] = reply_hex;
    }
    return sample;
}

json ReportPoints::event_sample(double utc_ms, const std::string& system, int64_t severity, const std::string& text,
                                int64_t sequence) const {
    return {{"point", EVENTS}, {"utc", utc_ms}, {"severity", severity}, {"system", system}, {"text", text},
            {"sequence", sequence}};
}

// The answer must come in without samples, as the readers append to it, and after a failure it may
// hold part of the range. error must not be null, since a failure writes through it untested.
bool ReportPoints::history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer, std::string* error) const {
    const bool ok = query.point == COMMANDS || query.point == EVENTS ? record_history(db, query, answer)
                                                                      : status_history(db, query, answer);
    if (!ok) *error = "cannot read the archive: " + std::string(sqlite3_errmsg(db));
    return ok;
}

// One archived STATUS holds the samples of many points, so each row is expanded by status_samples
// and all but the query's point dropped. The total counts STATUS rows, including those that give
// the point nothing.
bool ReportPoints::status_history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer) const {
    const double start = query.start_ms / 1000.0;
    const double end = query.end_ms / 1000.0;
    RangeStatement count(db, "SELECT COUNT(*) FROM status WHERE t >= ?1 AND t <= ?2", start, end);
    if (!count.ok) return false;
    answer.total = count_rows(count.statement);
    // A size of 1 asks for the newest value, so the database returns just the last row.
    RangeStatement rows(db,
                        query.size == 1 ? "SELECT t, system, report FROM status WHERE t >= ?1 AND t <= ?2 "
                                          "ORDER BY t DESC LIMIT 1"
                                        : "SELECT t, system, report FROM status WHERE t >= ?1 AND t <= ?2 ORDER BY t",
                        start, end);
    if (!rows.ok) return false;
    // Needs a size above 1, which also ensures at least one bucket, so buckets - 1 below cannot
    // wrap round.
    answer.downsampled = answer.total > query.size && query.size > 1;
    // A bucket puts out at most two samples, hence half of size: 20 gives 10 buckets.
    const std::size_t buckets = query.size / 2;
    const double width = (end - start) / static_cast<double>(std::max<std::size_t>(buckets, 1));
    std::optional<std::size_t> bucket;
    std::optional<json> last;  // the bucket's latest, put out when the bucket ends
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.statement)) == SQLITE_ROW) {
        const double t = sqlite3_column_double(rows.statement, 0);
        // The archive's own JSON; a row that does not parse is passed over.
        const json fields = json::parse(column_text(rows.statement, 2), nullptr, false);
        if (fields.is_discarded()) continue;
        std::optional<json> sample;
        // Should a report name a link or system twice, the later entry wins.
        for (json& candidate : status_samples(t * 1000.0, column_text(rows.statement, 1), fields)) {
            if (candidate["point"] == query.point) sample = std::move(candidate);
        }
        if (!sample) continue;
        if (!answer.downsampled) {
            answer.samples.push_back(std::move(*sample));
            continue;
        }
        // For a range of 0 to 100 s and 10 buckets the width is 10: t = 37 falls in bucket 3, and
        // t = 100 would give 10, so min holds it to 9. A range of no length puts everything in
        // bucket 0.
        const std::size_t here = std::min(buckets - 1, static_cast<std::size_t>(width > 0 ? (t - start) / width : 0));
        // An unset bucket differs from any index, so the first sample opens one too. The old
        // bucket's last must go out before the new one's first to keep time order.
        if (bucket != here) {
            if (last) answer.samples.push_back(std::move(*last));
            last.reset();
            answer.samples.push_back(std::move(*sample));  // the bucket's first
        } else {
            // With samples at 30, 34 and 37 s in one bucket, 30 is already out, 34 waits here and
            // 37 replaces it, to go out when the next bucket opens.
            last = std::move(sample);
        }
        bucket = here;
    }
    // No later sample comes to end the final bucket, so its last is put out here.
    if (last) answer.samples.push_back(std::move(*last));
    // The loop also stops on an error; only SQLITE_DONE means that the rows were read to the end.
    return step == SQLITE_DONE;
}

bool ReportPoints::record_history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer) const {
    const bool commands = query.point == COMMANDS;
    // A table name cannot be bound as a parameter, so it is joined into the SQL; it is one of
    // these two constants, not text from the query.
    const std::string table = commands ? "commands" : "events";
    const double start = query.start_ms / 1000.0;
    const double end = query.end_ms / 1000.0;
    RangeStatement count(db, "SELECT COUNT(*) FROM " + table + " WHERE t >= ?1 AND t <= ?2", start, end);
    if (!count.ok) return false;
    answer.total = count_rows(count.statement);
    // The latest of the range, read newest first and put out oldest first.
    RangeStatement rows(db,
                        (commands ? "SELECT t, system, command_code, command_number, stage, result, reply_length, "
                                    "reply FROM commands"
                                  : "SELECT t, system, severity, text, sequence FROM events") +
                            std::string(" WHERE t >= ?1 AND t <= ?2 ORDER BY t DESC, rowid DESC LIMIT ") +
                            std::to_string(query.size),
                        start, end);
    if (!rows.ok) return false;
    sqlite3_stmt* row = rows.statement;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        const double utc = sqlite3_column_double(row, 0) * 1000.0;
        // The column numbers below follow the SELECT lists above, so a column added or moved there
        // must be matched here.
        if (commands) {
            std::optional<int64_t> length;
            std::string reply;
            // A NULL length means no reply. An empty BLOB comes back as a null pointer with 0
            // bytes, which makes an empty vector.
            if (sqlite3_column_type(row, 6) != SQLITE_NULL) {
                length = sqlite3_column_int64(row, 6);
                const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, 7));
                reply = to_hex_string(std::vector<uint8_t>(bytes, bytes + sqlite3_column_bytes(row, 7)));
            }
            answer.samples.push_back(command_sample(utc, column_text(row, 1), sqlite3_column_int64(row, 2),
                                                    sqlite3_column_int64(row, 3), column_text(row, 4),
                                                    column_text(row, 5), length, reply));
        } else {
            answer.samples.push_back(event_sample(utc, column_text(row, 1), sqlite3_column_int64(row, 2),
                                                  column_text(row, 3), sqlite3_column_int64(row, 4)));
        }
    }
    // The query sorted t and rowid downwards, so turning the whole vector gives time order, with
    // rows of equal t in rowid order.
    std::reverse(answer.samples.begin(), answer.samples.end());
    // With 1200 rows in range and a size of 1000, the newest 1000 are answered and this is set.
    answer.truncated = answer.total > answer.samples.size();
    return step == SQLITE_DONE;
}

}  // namespace ground
