// The page's telemetry: stream states, alarms, values, live samples and archive history.
#include "TelemetryWeb.h"

#include <sqlite3.h>

#include <cmath>

#include "Archive.h"
#include "Query.h"

namespace ground {

namespace {

// Answers the page's requests with JSON built from the live Telemetry object, from a ring of
// recent samples, or from the SQLite archive. The constructor subscribes to on_sample and numbers
// each sample into the ring, which the page then follows by asking for what came after the last
// number it saw. The route handlers check their input first and only then call the builders, which
// rely on that. Nothing here locks, so requests must not run while samples are being taken.
nlohmann::json alarm_json(const Alarm& alarm) {
    return {{"id", alarm.id},
            {"subject", alarm.subject},
            {"state", state_name(alarm.state)},
            {"severity", severity(alarm.state)},
            {"raised", alarm.raised},
            {"changed", alarm.changed},
            {"cleared", alarm.cleared ? nlohmann::json(*alarm.cleared) : nlohmann::json(nullptr)},
            {"value", alarm.state == AlarmState::los ? nlohmann::json(nullptr) : nlohmann::json(alarm.value)},
            {"unit", alarm.unit},
            {"acknowledged", alarm.acknowledged}};
}

nlohmann::json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Takes the first pair that starts with key and '=', so "a" doesn't match "ab=1". For key "b" in
// "a=1&b=2" the first pair ends at 3, the next starts at 4 and "2" is returned. The value comes
// back as written, without percent-decoding, and an empty value looks the same as an absent key.
std::string query_value(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        // Without a further '&' find gives npos, which min turns into the query's length; the next
        // start then lies past the end and stops the loop.
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return "";
}

TelemetryWeb::TelemetryWeb(Telemetry& telemetry, std::string archive_path, std::function<double()> now)
    : telemetry(telemetry), archive_path(std::move(archive_path)), now(std::move(now)) {
    // The subscription captures this and is never removed, so this object must live as long as
    // telemetry delivers samples.
    telemetry.on_sample.push_back([this](const ParameterSample& sample) {
        // Numbers start at 1, so asking for samples after 0 means from the oldest kept. Dropping
        // only from the front keeps the numbers in the ring consecutive, which samples_since
        // relies on.
        live.push_back({next_seq++, sample});
        if (live.size() > LIVE_SAMPLES) live.pop_front();
    });
}

nlohmann::json TelemetryWeb::state() const {
    // Read once, so that stream states, ages and the reported "now" all refer to the same moment.
    const double t = now();
    nlohmann::json streams = nlohmann::json::array();
    for (const StreamWatch& stream : telemetry.streams) {
        streams.push_back({{"stream", stream.key},
                           {"state", telemetry.stream_state(stream, t)},
                           {"age", stream.last ? nlohmann::json(t - *stream.last) : nlohmann::json(nullptr)},
                           {"period", stream.period},
                           {"raises_los", stream.raises_los}});
    }
    nlohmann::json alarms = nlohmann::json::array();
    for (const Alarm& alarm : telemetry.open_alarms) alarms.push_back(alarm_json(alarm));
    nlohmann::json cleared = nlohmann::json::array();
    for (const Alarm& alarm : telemetry.cleared_alarms) cleared.push_back(alarm_json(alarm));
    nlohmann::json values = nlohmann::json::array();
    if (telemetry.dictionary) {
        for (std::size_t i = 0; i < telemetry.latest.size(); ++i) {
            const auto& sample = telemetry.latest[i];
            // A parameter with no sample yet is left out rather than sent with a made-up value.
            if (!sample) continue;
            const Parameter& parameter = telemetry.dictionary->parameters[i];
            values.push_back({{"id", parameter.id},
                              {"t", sample->t},
                              {"raw", sample->raw},
                              {"value", sample->engineering},
                              {"unit", parameter.unit},
                              {"state", state_name(sample->state)},
                              {"severity", severity(sample->state)}});
        }
    }
    return {{"now", t},
            {"dictionary", telemetry.dictionary != nullptr},
            {"streams", streams},
            {"alarms", alarms},
            {"cleared", cleared},
            {"values", values}};
}

nlohmann::json TelemetryWeb::dictionary_json() const {
    nlohmann::json parameters = nlohmann::json::array();
    if (!telemetry.dictionary) return {{"parameters", parameters}};
    for (const Parameter& parameter : telemetry.dictionary->parameters) {
        // Null for a parameter without limits; within an existing set, each unset limit is null by
        // itself.
        nlohmann::json limits = nullptr;
        if (parameter.limits) {
            limits = {{"red_low", optional_number(parameter.limits->red_low)},
                      {"yellow_low", optional_number(parameter.limits->yellow_low)},
                      {"yellow_high", optional_number(parameter.limits->yellow_high)},
                      {"red_high", optional_number(parameter.limits->red_high)},
                      {"persistence", parameter.limits->persistence}};
        }
        parameters.push_back({{"id", parameter.id},
                              {"field", parameter.field},
                              {"group", parameter.group},
                              {"unit", parameter.unit},
                              {"description", parameter.description},
                              {"calibrated", !parameter.calibration.identity()},
                              {"limits", limits}});
    }
    return {{"parameters", parameters}};
}

// The answer's "next" is the number of the last sample sent, or after itself when there were none;
// passing it back continues where a capped answer stopped. Samples already dropped from the ring
// are passed over without notice.
nlohmann::json TelemetryWeb::samples_since(uint64_t after) const {
    nlohmann::json samples = nlohmann::json::array();
    uint64_t next = after;
    // Sequence numbers grow by one, so the first wanted sample is found by arithmetic.
    std::size_t start = 0;
    // With numbers 101 to 300 kept, after 150 gives index 50, which holds 151, and after 300 gives
    // 200, past the end. An after below 101 starts at the oldest; the test also keeps the unsigned
    // subtraction from wrapping.
    if (!live.empty() && after >= live.front().seq) {
        start = static_cast<std::size_t>(std::min<uint64_t>(after - live.front().seq + 1, live.size()));
    }
    for (std::size_t i = start; i < live.size() && samples.size() < SAMPLES_PER_ANSWER; ++i) {
        const Kept& kept = live[i];
        samples.push_back({kept.sample.t, telemetry.dictionary->parameters[kept.sample.parameter].id,
                           kept.sample.engineering, state_name(kept.sample.state)});
        next = kept.seq;
    }
    return {{"next", next}, {"samples", samples}};
}

// since is included and until excluded on both paths, so adjoining ranges share no sample. The
// "source" field tells the page which path answered.
std::optional<nlohmann::json> TelemetryWeb::history(const std::string& name, double since, double until,
                                                    std::string* error) const {
    if (!telemetry.dictionary || !telemetry.dictionary->find(name)) {
        if (error) *error = "no parameter " + name;
        return std::nullopt;
    }
    nlohmann::json points = nlohmann::json::array();
    // Without an archive the points are the single samples still in the ring, not averages, and
    // reach back no further than the ring does.
    if (archive_path.empty()) {
        for (const Kept& kept : live) {
            const ParameterSample& sample = kept.sample;
            if (sample.t < since || sample.t >= until) continue;
            if (telemetry.dictionary->parameters[sample.parameter].id != name) continue;
            points.push_back({sample.t, sample.engineering});
        }
        return nlohmann::json{{"name", name}, {"points", points}, {"source", "live"}};
    }
    std::string problem;
    sqlite3* db = open_archive_reading(archive_path, &problem, 500);
    if (!db) {
        if (error) *error = problem;
        return std::nullopt;
    }
    // Averaged into at most HISTORY_POINTS buckets of equal time: a long range
    // costs the page no more than a short one.
    const double bucket = std::max((until - since) / static_cast<double>(HISTORY_POINTS), 1e-6);
    sqlite3_stmt* statement = nullptr;
    // Each point sits at the mean time of its samples, and a bucket without samples yields no row,
    // so gaps stay gaps. As t is never below since, the cast's truncation rounds down.
    const char* sql =
        "SELECT avg(t), avg(engineering) FROM parameters WHERE name = ?1 AND t >= ?2 AND t < ?3 "
        "GROUP BY CAST((t - ?2) / ?4 AS INTEGER) ORDER BY 1";
    bool ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(statement, 2, since);
        sqlite3_bind_double(statement, 3, until);
        sqlite3_bind_double(statement, 4, bucket);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            points.push_back({sqlite3_column_double(statement, 0), sqlite3_column_double(statement, 1)});
        }
        // The loop also ends on an error; only SQLITE_DONE means that all rows were read, and
        // otherwise the points gathered so far are discarded.
        ok = step == SQLITE_DONE;
    }
    // The message belongs to the connection, so it is copied before later calls can replace or
    // free it. The statement is finalized before the close, which would otherwise be refused as
    // busy; after a failed prepare it is null and finalizing does nothing.
    if (!ok && error) *error = "cannot read the archive: " + std::string(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (!ok) return std::nullopt;
    return nlohmann::json{{"name", name}, {"points", points}, {"source", "archive"}};
}

// The handlers capture this, so the object must outlive the server's use of these routes.
void TelemetryWeb::add_routes(WebServer& server) {
    using Answer = WebServer::JsonAnswer;
    server.add_get("/telemetry.json", [this](const std::string&) { return Answer{200, state()}; });
    server.add_get("/dictionary.json", [this](const std::string&) { return Answer{200, dictionary_json()}; });
    server.add_get("/parameters.json", [this](const std::string& query) {
        const std::string digits = query_value(query, "after");
        // An empty query means from the oldest kept sample. At most 19 digits are accepted because
        // every such number fits in 64 bits, so stoull cannot throw.
        if (!query.empty() && (digits.empty() || digits.size() > 19 ||
                               digits.find_first_not_of("0123456789") != std::string::npos)) {
            return Answer{400, "expected ?after=SEQ"};
        }
        // samples_since looks up identifiers in the dictionary; without one there are no samples,
        // and the empty answer is given here.
        if (!telemetry.dictionary) return Answer{200, {{"next", 0}, {"samples", nlohmann::json::array()}}};
        return Answer{200, samples_since(digits.empty() ? 0 : std::stoull(digits))};
    });
    server.add_get("/history.json", [this](const std::string& query) {
        const std::string name = query_value(query, "name");
        const auto since = parse_time(query_value(query, "since"));
        const auto until = parse_time(query_value(query, "until"));
        // Written as a negated comparison so that a NaN time is refused as well as an empty or
        // reversed range.
        if (name.empty() || !since || !until || !(*until > *since)) {
            return Answer{400, "expected ?name=ID&since=T&until=T (seconds since 1970, since < until)"};
        }
        std::string error;
        const auto answer = history(name, *since, *until, &error);
        // An unknown name and an unreadable archive both answer 404; the text tells them apart.
        if (!answer) return Answer{404, error};
        return Answer{200, *answer};
    });
    server.add_post("/acknowledge", [this](const nlohmann::json& body) {
        // contains is false for a body that isn't an object, and the type test refuses negative
        // numbers, fractions and strings before get converts the id.
        if (!body.contains("alarm") || !body["alarm"].is_number_unsigned()) {
            return Answer{400, "expected {\"alarm\": ID}"};
        }
        if (!telemetry.acknowledge(body["alarm"].get<uint64_t>(), now())) return Answer{404, "no open alarm of that id"};
        return Answer{200, {{"ok", true}}};
    });
}

}  // namespace ground
