#include "Recorder.h"

#include <filesystem>

#include <spdlog/fmt/fmt.h>


namespace fs = std::filesystem;

namespace ground {

namespace {

constexpr std::size_t HEADER = DownlinkBufferElement::HEADER_SIZE;
constexpr uint8_t TYPE_PC = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::PC);
constexpr uint8_t TYPE_QL = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::QL);
constexpr uint8_t TYPE_HK = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::HK);
constexpr std::size_t RECENT_ERRORS = 5;

nlohmann::json optional_number(const std::optional<uint32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

Recorder::Recorder(const GroundSetup& setup, std::string out_dir) : setup(setup), out_dir(std::move(out_dir)) {}

bool Recorder::open(std::string* error) {
    std::error_code code;
    fs::create_directories(out_dir, code);
    if (code) {
        if (error) *error = "cannot create " + out_dir + ": " + code.message();
        return false;
    }
    const std::pair<std::ofstream*, const char*> files[] = {
        {&datagrams_file, "datagrams.bin"},    {&packets_file, "packets.jsonl"},
        {&frames_file, "frames.jsonl"},        {&housekeeping_file, "housekeeping.jsonl"},
        {&commands_file, "commands.jsonl"},
    };
    for (const auto& [file, name] : files) {
        file->open(fs::path(out_dir) / name, std::ios::binary | std::ios::trunc);
        if (!*file) {
            if (error) *error = "cannot write " + (fs::path(out_dir) / name).string();
            return false;
        }
    }
    return true;
}

void Recorder::write_line(std::ofstream& file, const nlohmann::json& record) {
    // Flushed per record: an operator may follow the files while the run goes on.
    file << record.dump() << "\n" << std::flush;
}

void Recorder::record_error(const std::string& text) {
    ++errors_total;
    if (errors.size() < ERRORS_KEPT) errors.push_back(text);
    recent_errors.push_back(text);
    if (recent_errors.size() > RECENT_ERRORS) recent_errors.erase(recent_errors.begin());
}

uint64_t Recorder::write_raw(const std::vector<uint8_t>& datagram) {
    const uint32_t length = static_cast<uint32_t>(datagram.size());
    const uint8_t size_bytes[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    datagrams_file.write(reinterpret_cast<const char*>(size_bytes), 4);
    datagrams_file.write(reinterpret_cast<const char*>(datagram.data()), static_cast<std::streamsize>(length));
    datagrams_file.flush();
    const uint64_t offset = datagrams_offset;
    datagrams_offset += 4 + length;
    return offset;
}

void Recorder::record_datagram(const std::vector<uint8_t>& datagram, double t) {
    const uint32_t length = static_cast<uint32_t>(datagram.size());
    nlohmann::json record = {{"t", t}, {"offset", write_raw(datagram)}, {"length", length}};
    DownlinkHeader header;
    if (!parse_downlink_header(datagram, header)) {
        ++datagrams_bad;
        const std::string problem = "datagram of " + std::to_string(length) + " bytes is shorter than the header";
        record.update({{"system", nullptr}, {"system_code", nullptr}, {"type", nullptr}, {"index", nullptr},
                       {"count", nullptr}, {"payload_length", 0}, {"kind", "bad"}, {"problem", problem}});
        write_line(packets_file, record);
        for (const RecordHooks& hook : hooks) {
            if (hook.packet) hook.packet({t, {}, {}, {}, {}, length, record["offset"].get<uint64_t>(), "bad"});
        }
        record_error(problem);
        return;
    }
    ++packets;
    const std::string system = system_name(setup, header.system_code);
    ++packets_per_system[system];
    const std::vector<uint8_t> payload(datagram.begin() + HEADER, datagram.end());
    const std::string kind = classify(header, payload);
    record.update({{"system", system}, {"system_code", header.system_code}, {"type", type_name(header.type)},
                   {"index", header.this_packet_index}, {"count", header.packets_per_frame},
                   {"payload_length", payload.size()}, {"kind", kind}});
    write_line(packets_file, record);
    const std::string type = type_name(header.type);
    for (const RecordHooks& hook : hooks) {
        if (hook.packet) {
            hook.packet({t, system, type, header.this_packet_index, header.packets_per_frame, length,
                         record["offset"].get<uint64_t>(), kind});
        }
    }

    if (!setup.system_names.count(header.system_code)) {
        record_error(fmt::format("packet from system code 0x{:02x}, which no configured system has", header.system_code));
    }
    if (kind == "housekeeping") {
        record_housekeeping(header, decode_stamped(setup.layouts, header.type, payload), t);
    } else if (kind == "hk-reply") {
        record_housekeeping(header, decode_detector_hk(setup.layouts, header.system_code, payload), t);
    } else if (kind == "frame") {
        to_tracker(header, datagram, t);
    } else {
        record_error(system + ": packet of unexpected type " + type_name(header.type));
    }
}

std::string Recorder::classify(const DownlinkHeader& header, const std::vector<uint8_t>& payload) const {
    if (is_stamped_type(header.type)) return "housekeeping";
    if (header.type == TYPE_PC || header.type == TYPE_QL) return "frame";
    if (header.type != TYPE_HK) return "unknown";
    if (header.packets_per_frame <= 1 && header.this_packet_index <= 1) return "hk-reply";
    if (header.this_packet_index == 1 && !first_packet_counter(payload, header.system_code, header.type)) {
        return "hk-reply";
    }
    return "frame";
}

void Recorder::to_tracker(const DownlinkHeader& header, const std::vector<uint8_t>& datagram, double t) {
    const auto key = std::make_pair(header.system_code, header.type);
    auto tracker = trackers.try_emplace(key, header.system_code, header.type).first;
    std::vector<FrameOutcome> closed;
    tracker->second.push(header, datagram, closed);
    for (FrameOutcome& outcome : closed) record_frame(header.system_code, header.type, outcome, t);
}

void Recorder::record_frame(uint8_t system_code, uint8_t type, FrameOutcome& outcome, double t) {
    const std::string system = system_name(setup, system_code);
    const std::string key = system + "/" + type_name(type);
    FrameCounts& counts = frames[key];
    if (outcome.status == "good") ++counts.good;
    if (outcome.status == "bad") ++counts.bad;
    if (outcome.status == "incomplete") ++counts.incomplete;
    nlohmann::json file = nullptr;
    if (!outcome.frame.empty()) file = save_frame(key, outcome.frame);
    write_line(frames_file, {{"t", t},
                             {"system", system},
                             {"type", type_name(type)},
                             {"counter", optional_number(outcome.counter)},
                             {"size", outcome.size},
                             {"status", outcome.status},
                             {"problem", outcome.problem},
                             {"packets", outcome.packets_received},
                             {"count", outcome.packets_per_frame},
                             {"reordered", outcome.reordered},
                             {"file", file}});
    for (const RecordHooks& hook : hooks) {
        if (!hook.frame) continue;
        const std::string path = file.is_string() ? file.get<std::string>() : "";
        hook.frame({t, system, type_name(type), outcome.counter, outcome.status, outcome.problem, outcome.size,
                    outcome.packets_received, outcome.packets_per_frame, path});
    }
    if (outcome.status != "good") {
        const std::string counter = outcome.counter ? " " + std::to_string(*outcome.counter) : "";
        record_error(key + " frame" + counter + " " + outcome.status + ": " + outcome.problem);
    }
}

std::string Recorder::save_frame(const std::string& key, const std::vector<uint8_t>& frame) {
    const uint64_t number = ++frames_saved[key];
    const fs::path relative = fs::path(key) / fmt::format("frame-{:06d}.bin", number);
    std::error_code code;
    fs::create_directories(fs::path(out_dir) / key, code);
    std::ofstream file(fs::path(out_dir) / relative, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    if (!file) {
        record_error("cannot write " + (fs::path(out_dir) / relative).string());
        return "";
    }
    return relative.string();
}

void Recorder::record_housekeeping(const DownlinkHeader& header, const HousekeepingRecord& decoded, double t) {
    const std::string system = system_name(setup, header.system_code);
    const std::string key = system + "/" + type_name(header.type);
    HousekeepingSeen& seen = housekeeping[key];
    ++seen.count;
    seen.last = to_hex_string(decoded.reply);
    seen.last_problem = decoded.problem;
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& [name, bytes] : decoded.parts) parts.push_back({{"name", name}, {"bytes", to_hex_string(bytes)}});
    nlohmann::json record = {{"t", t},
                             {"system", system},
                             {"type", type_name(header.type)},
                             {"timestamp", optional_number(decoded.timestamp)},
                             {"prefix", to_hex_string(decoded.prefix)},
                             {"bytes", seen.last},
                             {"length", decoded.reply.size()},
                             {"parts", parts}};
    if (!decoded.problem.empty()) record["problem"] = decoded.problem;
    write_line(housekeeping_file, record);
    const std::string type = type_name(header.type);
    for (const RecordHooks& hook : hooks) {
        if (hook.housekeeping) hook.housekeeping({t, system, type, decoded});
    }
    if (!decoded.problem.empty()) record_error(key + ": " + decoded.problem);
}

void Recorder::record_command(uint8_t system_code, uint8_t command_code, const std::string& source, double t) {
    ++commands_sent;
    write_line(commands_file, {{"t", t},
                               {"system", system_name(setup, system_code)},
                               {"system_code", system_code},
                               {"command_code", command_code},
                               {"source", source}});
}

void Recorder::finish(double t) {
    for (auto& [key, tracker] : trackers) {
        std::vector<FrameOutcome> closed;
        tracker.flush(closed);
        for (FrameOutcome& outcome : closed) record_frame(key.first, key.second, outcome, t);
    }
    std::ofstream file(fs::path(out_dir) / "summary.json", std::ios::trunc);
    file << summary().dump(2) << "\n";
}

nlohmann::json Recorder::summary() const {
    nlohmann::json frame_counts = nlohmann::json::object();
    for (const auto& [key, counts] : frames) {
        frame_counts[key] = {{"good", counts.good}, {"bad", counts.bad}, {"incomplete", counts.incomplete}};
    }
    nlohmann::json housekeeping_seen = nlohmann::json::object();
    for (const auto& [key, seen] : housekeeping) {
        housekeeping_seen[key] = {{"count", seen.count}, {"last", seen.last}};
    }
    nlohmann::json per_system = nlohmann::json::object();
    for (const auto& [system, count] : packets_per_system) per_system[system] = count;
    return {{"packets", packets},
            {"datagrams_bad", datagrams_bad},
            {"frames", frame_counts},
            {"housekeeping", housekeeping_seen},
            {"errors", errors},
            {"errors_total", errors_total},
            {"commands_sent", commands_sent},
            {"packets_per_system", per_system}};
}

}  // namespace ground
