// The operator display's files, object tree and archived history.
#include "Mct.h"

#include "Archive.h"
#include "Reports.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace ground {

namespace {

// As strict as Open MCT 4.2 runs under, each allowance tried without in a
// browser and kept only because the display broke:
// - 'unsafe-eval': it compiles some of its Vue templates in the browser
//   (new Function); without it the views stop with an EvalError.
// - 'unsafe-inline' for <style> elements only: its bundles inject their
//   style sheets as <style> elements at load; without it the first
//   insertRule fails and nothing starts. Style attributes stay refused (it
//   sets styles through the CSSOM, which the policy does not govern).
// - data: for fonts and images: its icon font and some glyphs are built in
//   as data URLs.
// Everything is still loaded from this server only; the feed's WebSocket
// is the same origin ('self').
constexpr const char* DISPLAY_POLICY =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self'; style-src-elem 'self' 'unsafe-inline'; "
    "style-src-attr 'none'; img-src 'self' data:; font-src 'self' data:; worker-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The %DIR% mark is filled in by file() with the folder that was searched. Just its first
// occurrence is replaced, so the text should name it once.
constexpr const char* MISSING_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Open MCT not installed</title></head>
<body><h1>Open MCT is not installed</h1>
<p>The operator display needs the pinned <code>openmct</code> package, which this ground tool looks for in
<code>%DIR%</code>. From a source tree, <code>scripts/setup</code> installs it (with npm, into
<code>ground/openmct/node_modules</code>); an installed ground tool takes it with <code>--openmct-dir</code>.</p>
<p>The quick-look page at <a href="/">/</a> works without it.</p></body></html>
)";

// Nothing comes back for a missing path, a folder or a file that cannot be opened; an empty file
// gives an empty string, which file() still serves with 200. The error_code overload keeps a
// failed lookup from throwing.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Doubles as the list of servable kinds: nullptr for an unlisted extension makes file() answer
// 404. The text from the last dot on is looked up, case included, so "app.min.js" is found as
// ".js" while "x.JS" or "lib.js/readme" finds nothing.
const char* content_type(const std::string& name) {
    static const std::map<std::string, const char*> TYPES = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".map", "application/json"},          {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".svg", "image/svg+xml"},
        {".woff", "font/woff"},                {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"}};
    const auto dot = name.rfind('.');
    const auto found = dot == std::string::npos ? TYPES.end() : TYPES.find(name.substr(dot));
    return found == TYPES.end() ? nullptr : found->second;
}

// Names made of plain path components only: no "..", no hidden files, no
// escapes, so nothing outside the served folder can be named.
bool plain_path(const std::string& rest) {
    // Each component must begin with a letter, digit or underscore, which refuses "..", ".hidden",
    // a leading slash and the empty component in "a//b". The length is tested first, so the regex
    // is not run on long names.
    static const std::regex PLAIN(R"(([A-Za-z0-9_][A-Za-z0-9_.\-]*)(/[A-Za-z0-9_][A-Za-z0-9_.\-]*)*)");
    return rest.size() < 256 && std::regex_match(rest, PLAIN);
}

// Takes plain decimals: "-12.5" passes; "1e3", "+5", ".5" and "5." do not. With at most 16 whole
// digits std::stod cannot overflow. On refusal value keeps what it held.
bool parse_number(const std::string& text, double& value) {
    static const std::regex NUMBER(R"(-?[0-9]{1,16}(\.[0-9]{1,6})?)");
    if (!std::regex_match(text, NUMBER)) return false;
    value = std::stod(text);
    return true;
}

// Describes a parameter's columns for Open MCT. The range hints rank the engineering value (1)
// ahead of the raw one (2) as the default to plot; state has no hint, so it is not a default axis.
nlohmann::json value_metadata(const Parameter& parameter) {
    nlohmann::json value = {{"key", "value"},
                            {"name", parameter.unit.empty() ? "Value (raw)" : "Value"},
                            {"format", "float"},
                            {"hints", {{"range", 1}}}};
    if (!parameter.unit.empty()) value["unit"] = parameter.unit;
    if (parameter.limits) {
        const Limits& limits = *parameter.limits;
        nlohmann::json bounds = nlohmann::json::object();
        // An unset bound leaves its key out instead of sending 0, which would read as a real
        // limit: a parameter with just red_high yields {"red_high": x}.
        const auto put = [&bounds](const char* key, const std::optional<double>& bound) {
            if (bound) bounds[key] = *bound;
        };
        put("red_low", limits.red_low);
        put("yellow_low", limits.yellow_low);
        put("yellow_high", limits.yellow_high);
        put("red_high", limits.red_high);
        value["limits"] = bounds;
    }
    return nlohmann::json::array({
        {{"key", "utc"}, {"source", "utc"}, {"name", "Time"}, {"format", "utc"}, {"hints", {{"domain", 1}}}},
        value,
        {{"key", "raw"}, {"name", "Raw"}, {"format", "integer"}, {"hints", {{"range", 2}}}},
        {{"key", "state"}, {"name", "State"}, {"format", "string"}},
    });
}

}  // namespace

// Expects utc_ms in milliseconds; archive times are in seconds and must be multiplied by 1000
// first, as parameter_history() does.
nlohmann::json sample_json(const std::string& point, double utc_ms, int64_t raw, double value, const std::string& state) {
    return {{"point", point}, {"utc", utc_ms}, {"raw", raw}, {"value", value}, {"state", state}};
}

// The setup is held by reference and must outlive this object; the options are moved in and owned.
Mct::Mct(const Setup& setup, MctOptions options) : setup(setup), options(std::move(options)), reports(setup) {}

// Wider than what parse_history() accepts: frame streams are fed live and pass here, but have no
// history there. A "stream." name not in the configuration is refused at once, without asking the
// reports.
bool Mct::serves(const std::string& point) const {
    if (setup.dictionary && setup.dictionary->find(point)) return true;
    const std::string prefix = "stream.";
    if (point.rfind(prefix, 0) == 0) {
        return std::find(setup.frame_streams.begin(), setup.frame_streams.end(), point.substr(prefix.size())) !=
               setup.frame_streams.end();
    }
    return reports.serves(point);
}

// Looks at the disk on each call, so a build installed while the station runs is found at the next
// page load. A lookup error counts as not found.
bool Mct::openmct_found() const {
    std::error_code code;
    return std::filesystem::is_regular_file(std::filesystem::path(options.openmct_dir) / "openmct.js", code);
}

// The handlers capture this, so the object must stay at its address for as long as the server may
// call them. A query that does not parse answers 400, an archive that cannot be read 503.
void Mct::attach(WebServer& server) const {
    server.add_files("/mct/", [this](const std::string& rest) { return file(rest); });
    server.add_get("/mct/dictionary.json", [this](const std::string&) {
        return WebServer::JsonAnswer{200, dictionary()};
    });
    server.add_get("/mct/history", [this](const std::string& query) {
        std::string error;
        const auto parsed = parse_history(query, &error);
        if (!parsed) return WebServer::JsonAnswer{400, error};
        HistoryAnswer answer;
        if (!history(*parsed, answer, &error)) return WebServer::JsonAnswer{503, error};
        return WebServer::JsonAnswer{200,
                                     {{"point", parsed->point},
                                      {"start", parsed->start_ms},
                                      {"end", parsed->end_ms},
                                      {"total", answer.total},
                                      {"downsampled", answer.downsampled},
                                      {"truncated", answer.truncated},
                                      {"samples", answer.samples}}};
    });
}

WebServer::FileAnswer Mct::file(const std::string& rest) const {
    const std::string name = rest.empty() ? "index.html" : rest;
    const bool from_openmct = name.rfind("openmct/", 0) == 0;
    // Just the start page depends on Open MCT being there; the plugin's other files are served
    // either way.
    if (name == "index.html" && !openmct_found()) {
        std::string page = MISSING_PAGE;
        // The 5 is the length of "%DIR%". Were the mark gone from the page, find() would give npos
        // and replace() would throw.
        page.replace(page.find("%DIR%"), 5, options.openmct_dir);
        return {503, "text/html; charset=utf-8", page, ""};
    }
    // The 8 is the length of "openmct/": "openmct/openmct.js" becomes "openmct.js" inside
    // openmct_dir. A bare "openmct/" leaves an empty name, which plain_path() refuses.
    const std::string inside = from_openmct ? name.substr(8) : name;
    const char* type = content_type(inside);
    // Both name checks come before the disk is touched, and each failure ends in the same 404. A
    // body therefore implies a non-null type, which the 200 answer relies on.
    const auto body = plain_path(inside) && type
                          ? read_whole(std::filesystem::path(from_openmct ? options.openmct_dir : options.plugin_dir) /
                                       inside)
                          : std::nullopt;
    if (!body) return {404, "text/plain; charset=utf-8", "no such file\n", ""};
    return {200, type, *body, DISPLAY_POLICY};
}

// Builds a flat list in which the tree is stated twice: each object's location names its parent,
// and the parent's composition names the child. A new object needs both, with the same key.
nlohmann::json Mct::dictionary() const {
    nlohmann::json objects = nlohmann::json::array();
    nlohmann::json root_children = nlohmann::json::array();
    // Adds the folder object alone; the caller still has to put its key in the parent's
    // composition.
    const auto folder = [&objects](const std::string& key, const std::string& name, const std::string& location,
                                   const nlohmann::json& composition) {
        objects.push_back({{"key", key}, {"name", name}, {"type", "folder"}, {"location", location},
                           {"composition", composition}});
    };
    root_children.push_back("display.layout");
    objects.push_back({{"key", "display.layout"}, {"name", "Default layout"}, {"type", "layout"},
                       {"location", "root"}, {"composition", nlohmann::json::array()}});
    if (setup.dictionary) {
        // One folder per system, in configuration order, with its parameters.
        std::map<std::string, nlohmann::json> by_system;
        for (const Parameter& parameter : setup.dictionary->parameters) {
            // The system is the part before the first dot: "a.b.c" goes in folder "system.a" under
            // the name "b.c". An id must contain a dot, or the substr past it below throws.
            const std::string system = parameter.id.substr(0, parameter.id.find('.'));
            by_system[system].push_back(parameter.id);
            objects.push_back({{"key", parameter.id},
                               {"name", parameter.id.substr(system.size() + 1)},
                               {"description", parameter.description},
                               {"type", "formatter.parameter"},
                               {"location", "system." + system},
                               {"telemetry", {{"values", value_metadata(parameter)}}}});
        }
        // Walks the configured order because the map would sort the folders by name. A system
        // without parameters gets no folder.
        for (const std::string& system : setup.system_order) {
            const auto found = by_system.find(system);
            if (found == by_system.end()) continue;
            folder("system." + system, system, "root", found->second);
            root_children.push_back("system." + system);
        }
    }
    // The frame streams' rates and counts, fed live once a second.
    nlohmann::json streams = nlohmann::json::array();
    for (const std::string& stream : setup.frame_streams) {
        // The same "stream." prefix that serves() strips; the two must agree for the feed to
        // accept a subscription.
        const std::string key = "stream." + stream;
        streams.push_back(key);
        objects.push_back({{"key", key},
                           {"name", stream},
                           {"type", "formatter.stream"},
                           {"location", "streams"},
                           {"telemetry",
                            {{"values",
                              {{{"key", "utc"}, {"source", "utc"}, {"name", "Time"}, {"format", "utc"},
                                {"hints", {{"domain", 1}}}},
                               {{"key", "value"}, {"name", "Frame rate"}, {"unit", "frames/s"}, {"format", "float"},
                                {"hints", {{"range", 1}}}},
                               {{"key", "raw"}, {"name", "Good frames"}, {"format", "integer"},
                                {"hints", {{"range", 2}}}}}}}}});
    }
    folder("streams", "Frame streams", "root", streams);
    root_children.push_back("streams");
    reports.add_objects(objects, root_children);
    root_children.push_back("commanding");
    objects.push_back({{"key", "commanding"}, {"name", "Commanding"}, {"type", "formatter.commanding"},
                       {"location", "root"}});
    const nlohmann::json root = {{"key", "root"}, {"name", "payload"}, {"type", "folder"}, {"location", "ROOT"},
                                 {"composition", root_children}};
    // Put in last, since its composition is copied from root_children and so must be complete, yet
    // placed first in the list.
    objects.insert(objects.begin(), root);
    // Silent this long, a point is shown stale: the silence that raises LOS.
    const double stale_after_ms = Telemetry::LOS_PERIODS * setup.cycle_period_s * 1000.0;
    return {{"namespace", "payload"}, {"root", "root"}, {"stale_after_ms", stale_after_ms}, {"objects", objects}};
}

// Writes *error on each refusal, so error must not be null. Percent escapes are not decoded here:
// values are compared as they come.
std::optional<HistoryQuery> Mct::parse_history(const std::string& query, std::string* error) const {
    std::map<std::string, std::string> fields;
    std::stringstream parts(query);
    for (std::string part; std::getline(parts, part, '&');) {
        const auto equals = part.find('=');
        // Splits at the first '='. emplace() reports a repeated name, so "size=5&size=9" is
        // refused and not settled by order; an empty part, as in "a=1&&b=2", has no '=' and is
        // refused too.
        if (equals == std::string::npos || !fields.emplace(part.substr(0, equals), part.substr(equals + 1)).second) {
            *error = "expected point=ID&start=MS&end=MS[&size=N], each once";
            return std::nullopt;
        }
    }
    HistoryQuery parsed;
    double size = HISTORY_DEFAULT_SIZE;
    // Looking up a missing start or end inserts an empty text, which parse_number() refuses. By
    // the last test all three required names are thus present, and a larger count means an unknown
    // name: point, start, end and "foo" make 4, not 3.
    if (!fields.count("point") || !parse_number(fields["start"], parsed.start_ms) ||
        !parse_number(fields["end"], parsed.end_ms) || (fields.count("size") && !parse_number(fields["size"], size)) ||
        fields.size() != 3u + fields.count("size")) {
        *error = "expected point=ID&start=MS&end=MS[&size=N] with times in milliseconds since 1970";
        return std::nullopt;
    }
    parsed.point = fields["point"];
    if (!(setup.dictionary && setup.dictionary->find(parsed.point)) && !reports.serves(parsed.point)) {
        *error = "no point \"" + parsed.point + "\" with a history";
        return std::nullopt;
    }
    // Equal times are allowed and ask for a single instant.
    if (parsed.end_ms < parsed.start_ms) {
        *error = "end is before start";
        return std::nullopt;
    }
    // Refuses 10.5 but takes 10.0, so the cast below is exact and the size is at least 1.
    if (size < 1 || size > HISTORY_MAX_SIZE || size != std::floor(size)) {
        *error = "size must be a whole number from 1 to " + std::to_string(HISTORY_MAX_SIZE);
        return std::nullopt;
    }
    parsed.size = static_cast<std::size_t>(size);
    return parsed;
}

bool Mct::history(const HistoryQuery& query, HistoryAnswer& answer, std::string* error) const {
    answer = {};
    std::error_code exists;
    // No archive, or one not yet created, is an empty history and not an error: the answer is 200
    // with no samples.
    if (options.archive_path.empty() || !std::filesystem::exists(options.archive_path, exists)) return true;
    sqlite3* db = open_archive_reading(options.archive_path, error);
    if (!db) return false;
    bool ok = true;
    if (reports.serves(query.point)) {
        ok = reports.history(db, query, answer, error);
    } else if (!(ok = parameter_history(db, query, answer))) {
        *error = "cannot read the archive: " + std::string(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return ok;
}

// Counts the range first, as the total decides whether to thin, then streams the rows. When
// thinning, just the current bucket's two extremes are held besides the output. On false, answer
// may be partly filled.
bool Mct::parameter_history(sqlite3* db, const HistoryQuery& query, HistoryAnswer& answer) const {
    struct Sample {
        double utc_ms = 0;
        int64_t raw = 0;
        double value = 0;
        std::string state;
    };
    const auto put = [&](const Sample& sample) {
        answer.samples.push_back(sample_json(query.point, sample.utc_ms, sample.raw, sample.value, sample.state));
    };
    // The archive keeps time in seconds, the query in milliseconds.
    const double start = query.start_ms / 1000.0;
    const double end = query.end_ms / 1000.0;
    // Serves both statements, so each must use ?1 for the name and ?2 and ?3 for the inclusive
    // range.
    const auto prepare = [&](const char* sql, sqlite3_stmt** statement) {
        if (sqlite3_prepare_v2(db, sql, -1, statement, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_text(*statement, 1, query.point.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(*statement, 2, start);
        sqlite3_bind_double(*statement, 3, end);
        return true;
    };
    // Null until prepared: sqlite3_finalize() ignores null, so the clean-up at the end holds
    // wherever a step failed.
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* rows = nullptr;
    bool ok = prepare("SELECT COUNT(*) FROM parameters WHERE name = ?1 AND t >= ?2 AND t <= ?3", &count) &&
              sqlite3_step(count) == SQLITE_ROW;
    if (ok) answer.total = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
    // A size of 1 asks for the latest sample of the range (a view's current value).
    ok = ok && prepare(query.size == 1 ? "SELECT t, raw, engineering, state FROM parameters WHERE name = ?1 AND "
                                         "t >= ?2 AND t <= ?3 ORDER BY t DESC LIMIT 1"
                                       : "SELECT t, raw, engineering, state FROM parameters WHERE name = ?1 AND "
                                         "t >= ?2 AND t <= ?3 ORDER BY t",
                       &rows);
    if (ok) {
        // Size 1 must stay out of thinning: it gives 0 buckets, and buckets - 1 would wrap around.
        // Its one row is put out directly, while total still counts the whole range.
        answer.downsampled = answer.total > query.size && query.size > 1;
        // Two samples per bucket keep within the size: 2000 gives 1000 buckets, and an odd 5 gives
        // 2 buckets, so at most 4 samples.
        const std::size_t buckets = query.size / 2;
        const double width = (end - start) / static_cast<double>(buckets);
        // Per bucket its lowest and highest sample, put out in time order.
        std::optional<std::size_t> bucket;
        bool in_bucket = false;  // low and high hold the bucket's samples so far
        Sample low, high;
        const auto flush = [&] {
            if (!in_bucket) return;
            if (high.utc_ms < low.utc_ms) std::swap(low, high);
            put(low);
            // One sample that is both lowest and highest goes out once. A flat bucket of 5, 5, 5
            // gives just its first sample, as the comparisons below are strict, so an answer can
            // be well under the size asked.
            if (high.utc_ms != low.utc_ms || high.value != low.value) put(high);
            in_bucket = false;
        };
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
            const double t = sqlite3_column_double(rows, 0);
            // Column numbers follow the SELECT order. The state text is copied into the sample
            // because SQLite's pointer lasts only until the next step.
            Sample sample{t * 1000.0, sqlite3_column_int64(rows, 1), sqlite3_column_double(rows, 2),
                          reinterpret_cast<const char*>(sqlite3_column_text(rows, 3))};
            if (!answer.downsampled) {
                put(sample);
                continue;
            }
            // For 0 to 1000 s and size 4, two buckets are 500 s wide: t = 620 falls in bucket 1,
            // and t = 1000 computes 2 and is held to 1. With start equal to end the width is 0 and
            // everything goes in bucket 0.
            const std::size_t here =
                std::min(buckets - 1, static_cast<std::size_t>(width > 0 ? (t - start) / width : 0));
            // Rows come in time order, so a bucket once left does not return. On the first row
            // bucket is empty and the flush does nothing.
            if (bucket != here) flush();
            bucket = here;
            if (!in_bucket || sample.value < low.value) low = sample;
            if (!in_bucket || sample.value > high.value) high = sample;
            // Set after both tests, so a bucket's first sample becomes its low and its high.
            in_bucket = true;
        }
        // The last bucket has no later row to push it out.
        flush();
        // The loop also ends on a read error; SQLITE_DONE alone means that all rows were read.
        ok = step == SQLITE_DONE;
    }
    // Reached on success and failure alike; sqlite3_close() in history() would refuse to close
    // with a statement still open.
    sqlite3_finalize(count);
    sqlite3_finalize(rows);
    return ok;
}

}  // namespace ground
