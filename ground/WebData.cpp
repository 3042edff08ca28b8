// The quick-look page's JSON: live counts and rates, housekeeping history, command tables.
#include "WebData.h"

namespace ground {

// Keeps two rolling buffers, the housekeeping history and the frame count samples, and turns them
// into JSON together with the live recorder, setup and reports. Events arriving through hooks()
// fill the history, which housekeeping_since() hands out in pages; sample_counts() fills the count
// samples from which status() derives its rates. The command tables are read from the setup at
// each call. The recorder, setup and reports are held by reference or pointer, so they must
// outlive this object; reports may be null.
WebData::WebData(const Recorder& recorder, const Setup& setup, const ReportBoard* reports)
    : recorder(recorder), setup(setup), reports(reports) {}

// For example, bytes 01 02 03 give 258 and 3. An empty input gives no values.
std::vector<uint32_t> raw_counts(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> values;
    // Written as i + 1 < size because size - 1 would wrap around for an empty vector.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) values.push_back((uint32_t{bytes[i]} << 8) | bytes[i + 1]);
    if (bytes.size() % 2) values.push_back(bytes.back());
    return values;
}

RecordHooks WebData::hooks() {
    RecordHooks hooks;
    // The hook captures this, so the object must stay in place for as long as the hooks may be
    // called.
    hooks.housekeeping = [this](const HousekeepingEvent& event) { add_housekeeping(event); };
    return hooks;
}

// A reply that could not be cut has no named parts and is not plotted: its
// problem is among the errors, and its bytes are in the files.
void WebData::add_housekeeping(const HousekeepingEvent& event) {
    const std::string stream = std::string(event.system) + "/" + std::string(event.type);
    for (const auto& [name, bytes] : event.record.parts) {
        // Parts of one event share time and stream but take consecutive numbers. Numbering starts
        // at 1, so a reader that begins with 0 misses nothing still held.
        history.push_back({next_seq++, event.t, stream, name, raw_counts(bytes)});
        if (history.size() > HISTORY_SAMPLES) history.pop_front();
    }
}

void WebData::sample_counts(std::chrono::steady_clock::time_point now) {
    std::map<std::string, uint64_t> totals;
    for (const auto& [key, frames] : recorder.frames) totals[key] = frames.good + frames.bad + frames.incomplete;
    counts.emplace_back(now, std::move(totals));
    // Eleven samples span ten intervals, hence the + 1.
    if (counts.size() > RATE_WINDOW + 1) counts.pop_front();
}

nlohmann::json WebData::status(const std::string& listening, double uptime, const std::string& last_command,
                               double now) const {
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& [key, seen] : recorder.frames) {
        double rate = 0;
        if (counts.size() >= 2) {
            const auto& [first_time, first] = counts.front();
            const auto& [last_time, last] = counts.back();
            const double seconds = std::chrono::duration<double>(last_time - first_time).count();
            const auto before = first.find(key);
            const auto now = last.find(key);
            // A stream first seen inside the window is counted from zero: 30 frames over 10 s give
            // a rate of 3.
            const uint64_t then = before == first.end() ? 0 : before->second;
            // A stream newer than the last sample keeps rate 0, and so does a window of no length.
            // This now is the iterator, hiding the parameter that reports->json() gets further
            // down.
            if (seconds > 0 && now != last.end()) rate = static_cast<double>(now->second - then) / seconds;
        }
        // Without a slash both substr calls return the whole key, since npos + 1 wraps to 0.
        const auto slash = key.find('/');
        frames.push_back({{"stream", key},
                          {"system", key.substr(0, slash)},
                          {"type", key.substr(slash + 1)},
                          {"good", seen.good},
                          {"bad", seen.bad},
                          {"incomplete", seen.incomplete},
                          {"rate", rate}});
    }
    nlohmann::json housekeeping = nlohmann::json::array();
    for (const auto& [key, seen] : recorder.housekeeping) {
        housekeeping.push_back({{"stream", key}, {"count", seen.count}, {"last", seen.last}, {"problem", seen.last_problem}});
    }
    nlohmann::json systems = nlohmann::json::array();
    for (const std::string& name : setup.system_order) {
        const auto packets = recorder.packets_per_system.find(name);
        systems.push_back({{"name", name}, {"packets", packets == recorder.packets_per_system.end() ? 0 : packets->second}});
    }
    nlohmann::json answer = {{"listening", listening},
            {"uptime", uptime},
            {"packets", recorder.packets},
            {"datagrams_bad", recorder.datagrams_bad},
            {"commands_sent", recorder.commands_sent},
            {"errors_total", recorder.errors_total},
            {"recent_errors", recorder.recent_errors},
            {"systems", systems},
            {"frames", frames},
            {"housekeeping", housekeeping},
            {"last_command", last_command}};
    if (reports) answer["payload"] = reports->json(now);
    return answer;
}

nlohmann::json WebData::housekeeping_since(uint64_t after) const {
    nlohmann::json samples = nlohmann::json::array();
    // Stays at after when nothing is newer, so the reader can ask again with the same number.
    uint64_t next = after;
    // Sequence numbers grow by one, so the first wanted sample is found by arithmetic.
    std::size_t start = 0;
    if (!history.empty() && after >= history.front().seq) {
        // With numbers 101 to 105 held and after 103, start is 3, the sample numbered 104. An
        // after past the newest is clamped to the size and gives an empty list; one older than the
        // front starts at the oldest sample left.
        start = static_cast<std::size_t>(std::min<uint64_t>(after - history.front().seq + 1, history.size()));
    }
    for (std::size_t i = start; i < history.size() && samples.size() < SAMPLES_PER_ANSWER; ++i) {
        const HousekeepingSample& sample = history[i];
        samples.push_back({{"seq", sample.seq}, {"t", sample.t}, {"stream", sample.stream}, {"part", sample.part},
                           {"counts", sample.counts}});
        next = sample.seq;
    }
    return {{"next", next}, {"samples", samples}};
}

nlohmann::json WebData::command_tables() const {
    nlohmann::json systems = nlohmann::json::array();
    for (const System& system : setup.deck.systems) {
        const auto table = setup.deck.commands.find(system.hex);
        if (table == setup.deck.commands.end()) continue;
        // The ordered map is what sorts the commands by code.
        std::map<uint8_t, std::string> by_code;
        for (const auto& [code, command] : table->second) by_code[code] = command.name;
        nlohmann::json commands = nlohmann::json::array();
        for (const auto& [code, name] : by_code) {
            commands.push_back(
                {{"name", name}, {"code", code}, {"hazardous", setup.hazardous.count({system.hex, code}) > 0}});
        }
        systems.push_back({{"name", system.name}, {"code", system.hex}, {"commands", commands}});
    }
    return {{"systems", systems}};
}

// The first system with the name decides: once it is found, a missing table or command ends the
// search. Both in_tables() and hazardous() rest on this lookup, so they agree on what a known
// command is.
std::optional<std::pair<uint8_t, uint8_t>> WebData::find_command(const std::string& system,
                                                                   const std::string& command) const {
    for (const System& candidate : setup.deck.systems) {
        if (candidate.name != system) continue;
        const auto table = setup.deck.commands.find(candidate.hex);
        if (table == setup.deck.commands.end()) return std::nullopt;
        for (const auto& [code, entry] : table->second) {
            if (entry.name == command) return std::make_pair(candidate.hex, code);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool WebData::in_tables(const std::string& system, const std::string& command) const {
    return find_command(system, command).has_value();
}

// False for an unknown command too; in_tables() tells the two cases apart.
bool WebData::hazardous(const std::string& system, const std::string& command) const {
    const auto found = find_command(system, command);
    return found && setup.hazardous.count(*found) > 0;
}

}  // namespace ground
