// The telemetry's JSON routes of the quick-look page, added to the web
// server beside its own:
//
//   GET  /telemetry.json                 streams (state, last-packet age), alarms, latest values
//   GET  /dictionary.json                the parameters: id, unit, group, description, limits
//   GET  /parameters.json?after=SEQ      live samples after SEQ (at most SAMPLES_PER_ANSWER)
//   GET  /history.json?name=ID&since=T&until=T
//                                        one parameter from the archive, at most HISTORY_POINTS
//                                        points (averaged into buckets over a long range)
//   POST /acknowledge                    {"alarm": ID}
//
// The live samples are kept in a bounded ring (LIVE_SAMPLES), so memory
// stays bounded however long the run; history beyond it comes from the
// archive, read-only, one bounded query per request.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "Telemetry.h"
#include "Web.h"

namespace ground {

class TelemetryWeb {
public:
    static constexpr std::size_t LIVE_SAMPLES = 200000;
    static constexpr std::size_t SAMPLES_PER_ANSWER = 20000;
    static constexpr std::size_t HISTORY_POINTS = 2000;

    // archive_path: "" when the run keeps no archive (then /history.json is
    // answered from the live samples). now: wall seconds.
    TelemetryWeb(Telemetry& telemetry, std::string archive_path, std::function<double()> now);

    void add_routes(WebServer& server);

    nlohmann::json state() const;
    nlohmann::json dictionary_json() const;
    nlohmann::json samples_since(uint64_t after) const;
    // Nothing, with *error, for an unknown name or an archive that cannot be read.
    std::optional<nlohmann::json> history(const std::string& name, double since, double until, std::string* error) const;

private:
    struct Kept {
        uint64_t seq;
        ParameterSample sample;
    };
    Telemetry& telemetry;
    std::string archive_path;
    std::function<double()> now;
    std::deque<Kept> live;
    uint64_t next_seq = 1;
};

// The value of key in a query string "a=1&b=2" ("" when absent).
std::string query_value(const std::string& query, const std::string& key);

}  // namespace ground
