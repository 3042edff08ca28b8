// The station's records: classification, frame tracking, housekeeping decoding, the run's files and counts.
#include "Recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <spdlog/fmt/fmt.h>
#include <fmt/compile.h>

namespace fs = std::filesystem;

namespace ground {

namespace {

// Every datagram is appended raw to the run's files first, then its header is decoded and classify
// picks a route: report decoding, housekeeping decoding or the frame tracker of its system and
// type. Each decoded route ends in a JSON line, updated counts and hook calls, and problems also
// pass through record_error. Frames that a tracker closes go through record_frame, which has
// save_frame store the bytes before the line naming their place is written. The files must be
// opened before anything is recorded, and finish must come last. Scratch buffers and counts are
// shared members with no lock here, so calls must not overlap.
constexpr std::size_t HEADER = DownlinkBufferElement::HEADER_SIZE;
constexpr uint8_t TYPE_PC = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::PC);
constexpr uint8_t TYPE_QL = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::QL);
constexpr uint8_t TYPE_HK = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::HK);
constexpr std::size_t RECENT_ERRORS = 5;

// Creates or replaces the file at path. True means that all the bytes were accepted and the close
// succeeded; after a failure a partial file may remain. An empty vector gives an empty file and
// true.
bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // write() may take only part of the data, so done moves on by what was taken. An
        // interrupted call is repeated, while a result of zero counts as failure, so that the loop
        // cannot spin without progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close() stands first in the condition so that the descriptor is released even when the data
    // came up short.
    return ::close(fd) == 0 && done == bytes.size();
}

}  // namespace

// Serialises each possible name once, quoted and escaped, so that the line formats can paste it
// without building JSON for each packet. The setup is held by reference and must outlive the
// recorder; names changed in it later would not reach these tables.
Recorder::Recorder(const Setup& setup, std::string out_dir) : setup(setup), out_dir(std::move(out_dir)) {
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and never end
    // the loop.
    for (unsigned code = 0; code < 256; ++code) {
        system_json[code] = nlohmann::json(system_name(setup, static_cast<uint8_t>(code))).dump();
        type_json[code] = nlohmann::json(type_name(static_cast<uint8_t>(code))).dump();
    }
}

// An output directory that already exists is no error. Opening stops at the first file that fails,
// and the files opened before it stay open.
bool Recorder::open(std::string* error) {
    std::error_code code;
    fs::create_directories(out_dir, code);
    if (code) {
        if (error) *error = "cannot create " + out_dir + ": " + code.message();
        return false;
    }
    const std::pair<BufferedFile*, const char*> files[] = {
        {&datagrams_file, "datagrams.bin"},    {&packets_file, "packets.jsonl"},
        {&frames_file, "frames.jsonl"},        {&housekeeping_file, "housekeeping.jsonl"},
        {&commands_file, "commands.jsonl"},    {&reports_file, "reports.jsonl"},
    };
    for (const auto& [file, name] : files) {
        if (!file->open((fs::path(out_dir) / name).string(), error, &write_queue)) return false;
    }
    return true;
}

// Optional: record_datagram asks pcap.is_open() each time, so a capture opened later holds just
// the datagrams from then on.
bool Recorder::open_pcap(const std::string& path, std::string* error) {
    return pcap.open(path, error, &write_queue);
}

// With a largest frame of 100,000 bytes the sum is 200,000 + 65,536 = 265,536, so the floor of
// 1,048,576 applies; with 1,000,000 bytes the sum of 2,065,536 wins.
std::size_t Recorder::open_frame_bound() const {
    // Twice the largest frame, so that a frame of the configuration with all
    // its packets' overhead always fits, and never less than the floor.
    return std::max(OPEN_FRAME_FLOOR, 2 * setup.largest_frame_bytes + (64u << 10));
}

std::size_t Recorder::open_frame_bytes() const {
    std::size_t total = 0;
    for (const auto& [key, tracker] : trackers) total += tracker.held_bytes();
    return total;
}

void Recorder::write_line(BufferedFile& file, const nlohmann::json& record) {
    file.write(record.dump());
    file.write("\n", 1);
}

// Keeps both ends of the error history: errors fills up and then stays as it is, while
// recent_errors drops its oldest text. After 201 errors, errors holds numbers 1 to 200,
// recent_errors holds 197 to 201, and errors_total is 201.
void Recorder::record_error(const std::string& text) {
    ++errors_total;
    if (errors.size() < ERRORS_KEPT) errors.push_back(text);
    recent_errors.push_back(text);
    if (recent_errors.size() > RECENT_ERRORS) recent_errors.erase(recent_errors.begin());
}

void Recorder::record_datagram(const uint8_t* datagram, std::size_t size, double t, const UdpEndpoints* endpoints) {
    // An overlong datagram is counted and cut, then handled like the others, so the lengths
    // written below describe the cut data.
    if (size > UDP_PAYLOAD_MAX) {
        ++dropped.truncated;
        record_error(fmt::format("datagram of {} bytes is longer than UDP allows; cut to {}", size, UDP_PAYLOAD_MAX));
        size = UDP_PAYLOAD_MAX;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    // Taken before the write, so the offset names the length prefix and not the first payload
    // byte. A reader seeks here, reads four bytes and then that many more.
    const uint64_t offset = datagrams_file.position();
    // Most significant byte first whatever the host's order: a length of 1400 (0x578) is stored as
    // 00 00 05 78.
    const uint8_t size_bytes[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    datagrams_file.write(size_bytes, 4);
    datagrams_file.write(datagram, size);
    if (pcap.is_open()) {
        UdpEndpoints to_gse;
        // Without endpoints from the caller, just the destination is filled in from the setup.
        // inet_pton gives network byte order, hence the ntohl before the address is stored.
        if (!endpoints) {
            in_addr gse{};
            ::inet_pton(AF_INET, setup.gse_address.c_str(), &gse);
            to_gse.destination_address = ntohl(gse.s_addr);
            to_gse.destination_port = setup.gse_port;
        }
        pcap.write(endpoints ? *endpoints : to_gse, datagram, size, t);
    }

    DownlinkHeader header;
    // A datagram too short for a header gets its line and its hook call here, and nothing below
    // may read its bytes. It is not added to packets, so packets plus datagrams_bad gives the
    // number of datagrams recorded.
    if (size < HEADER) {
        ++datagrams_bad;
        ++dropped.short_datagrams;
        packets_file.print(
            "{{\"t\":{},\"offset\":{},\"length\":{},\"system\":null,\"system_code\":null,\"type\":null,"
            "\"index\":null,\"count\":null,\"payload_length\":0,\"kind\":\"bad\","
            "\"problem\":\"datagram of {} bytes is shorter than the header\"}}\n",
            t, offset, length, length);
        for (const RecordHooks& hook : hooks) {
            if (hook.packet) hook.packet({t, {}, {}, {}, {}, length, offset, "bad"});
        }
        record_error("datagram of " + std::to_string(length) + " bytes is shorter than the header");
        return;
    }
    header.system_code = datagram[0];
    // Both counters are 16-bit big-endian: bytes 01 2C give (1 << 8) | 0x2C = 300.
    header.packets_per_frame = static_cast<uint16_t>((datagram[1] << 8) | datagram[2]);
    header.this_packet_index = static_cast<uint16_t>((datagram[3] << 8) | datagram[4]);
    header.type = datagram[5];
    ++packets;
    // The pointer is looked up by name once per code and then reused, which spares a string and a
    // map search per packet. It stays valid because std::map does not move its entries on
    // insertion; erasing entries of packets_per_system would leave it dangling. Codes with the
    // same name share one count.
    uint64_t*& per_system = system_packets[header.system_code];
    if (!per_system) per_system = &packets_per_system[system_name(setup, header.system_code)];
    ++*per_system;
    const char* kind = classify(header);
    // A format compiled once, not parsed for each of 100,000 lines a second.
    packet_line.clear();
    // The system and type texts already carry their quotes, so their places in the format have
    // none, unlike kind. The subtraction for payload_length cannot wrap, since shorter datagrams
    // have returned above.
    fmt::format_to(std::back_inserter(packet_line),
                   FMT_COMPILE("{{\"t\":{},\"offset\":{},\"length\":{},\"system\":{},\"system_code\":{},\"type\":{},"
                               "\"index\":{},\"count\":{},\"payload_length\":{},\"kind\":\"{}\"}}\n"),
                   t, offset, length, system_json[header.system_code], header.system_code, type_json[header.type],
                   header.this_packet_index, header.packets_per_frame, size - HEADER, kind);
    packets_file.write(packet_line);
    // The names are built as strings only when someone listens. This runs before the payload is
    // handled, so a listener hears of a packet before the frame or housekeeping record that comes
    // from it.
    if (!hooks.empty()) {
        const std::string system = system_name(setup, header.system_code);
        const std::string type = type_name(header.type);
        for (const RecordHooks& hook : hooks) {
            if (hook.packet) {
                hook.packet({t, system, type, header.this_packet_index, header.packets_per_frame, length, offset, kind});
            }
        }
    }

    // An unknown system code is an error but does not end the handling: reports and housekeeping
    // from it are still decoded, and only frame packets are held back below.
    const bool known_system = setup.system_names.count(header.system_code) > 0;
    if (!known_system) {
        record_error(fmt::format("packet from system code 0x{:02x}, which no configured system has", header.system_code));
    }
    // A string_view makes the comparisons below compare the text; on the plain pointers == would
    // compare addresses. The words must match those classify returns.
    const std::string_view what = kind;
    if (what == "report") {
        record_report(header, {datagram + HEADER, datagram + size}, t);
    } else if (what == "housekeeping") {
        record_housekeeping(header, decode_stamped(setup.layouts, header.type, {datagram + HEADER, datagram + size}), t);
    } else if (what == "hk-reply") {
        record_housekeeping(header,
                            decode_detector_hk(setup.layouts, header.system_code, {datagram + HEADER, datagram + size}),
                            t);
    } else if (what == "frame") {
        if (known_system) {
            to_tracker(header, datagram, size, t);
        } else {
            // Only counted here, because the error for the unknown code was recorded above.
            ++dropped.unknown_system;
        }
    } else {
        ++dropped.unknown_type;
        record_error(system_name(setup, header.system_code) + ": packet of unexpected type " + type_name(header.type));
    }
}

// A report that does not parse is counted in reports_bad and written with its payload in hex; it
// reaches neither the sequence check nor the hooks. A good one is counted under its kind, checked
// for a gap, and passed on.
void Recorder::record_report(const DownlinkHeader& header, const std::vector<uint8_t>& payload, double t) {
    const ReportRecord report =
        decode_report(header.type, payload, [this](uint8_t code) { return system_name(setup, code); });
    const std::string source = system_name(setup, header.system_code);
    nlohmann::json line = {{"t", t}, {"system", source}, {"report", report.kind}};
    if (!report.problem.empty()) {
        ++reports_bad;
        line["problem"] = report.problem;
        line["payload"] = to_hex_string(payload);
        record_error(source + "/" + report.kind + ": " + report.problem);
    } else {
        ++reports[report.kind];
        // This relies on decode_report setting the sequence whenever it leaves the problem empty.
        line["sequence"] = *report.sequence;
        // Called for each good report, not just on suspicion, because the gap is worked out from
        // the sequence numbers seen for that type.
        const uint64_t missed = report_sequences.missed(header.type, *report.sequence);
        if (missed > 0) {
            line["missed_before"] = missed;
            record_error(fmt::format("{}/{}: {} reports missing before sequence {}", source, report.kind, missed,
                                     *report.sequence));
        }
        // update() overwrites keys of the same name, so a "system" among the report's own fields
        // replaces the sender in the line. The hooks are told of that same system through
        // concerned, which falls back to the sender.
        line.update(report.fields);
        const std::string concerned = report.fields.value("system", source);
        for (const RecordHooks& hook : hooks) {
            if (hook.report) hook.report({t, concerned, report});
        }
    }
    write_line(reports_file, line);
}

// Decides from the header alone and changes nothing. The words returned also appear as "kind" in
// packets.jsonl, so renaming one changes the file format as well as the branches in
// record_datagram.
const char* Recorder::classify(const DownlinkHeader& header) const {
    if (is_report_type(header.type)) return "report";
    if (is_stamped_type(header.type)) return "housekeeping";
    if (header.type == TYPE_PC || header.type == TYPE_QL) return "frame";
    if (header.type != TYPE_HK) return "unknown";
    // A detector's reply goes down as a message of one packet; an HK
    // ring-buffer frame of several packets carries its real count.
    if (header.packets_per_frame <= 1 && header.this_packet_index <= 1) return "hk-reply";
    return "frame";
}

// Feeds one packet to the tracker of its system and type, creating it on first use, and records
// each frame the push closed, be it none or several.
void Recorder::to_tracker(const DownlinkHeader& header, const uint8_t* datagram, std::size_t size, double t) {
    const auto key = std::make_pair(header.system_code, header.type);
    auto tracker = trackers.find(key);
    if (tracker == trackers.end()) {
        // The bound and the content check are handed over once, when the tracker is made. A check
        // set later would not reach trackers that exist already, and the pointer aims into this
        // recorder, so content_check must stay set while they live.
        tracker = trackers
                      .try_emplace(key, header.system_code, header.type, open_frame_bound(),
                                   content_check ? &*content_check : nullptr)
                      .first;
    }
    closed.clear();
    // The tracker's count is a running total, so only its growth is added to the shared one: from
    // 3 before the push to 5 after it adds 2.
    const uint64_t over_bound = tracker->second.dropped_over_bound;
    tracker->second.push(header, datagram, size, closed);
    dropped.over_bound += tracker->second.dropped_over_bound - over_bound;
    for (FrameOutcome& outcome : closed) {
        // Recognised by the opening words of the problem text, so rewording that text where it is
        // produced would stop this count.
        if (outcome.problem.rfind("stray packet", 0) == 0) ++dropped.stray_packets;
        record_frame(header.system_code, header.type, outcome, t);
    }
}

// Stores the frame's bytes first, because the line and the hooks need the resulting path and
// offset. file is the JSON form of path, with null for nothing stored, while the hooks get the
// plain path.
void Recorder::record_frame(uint8_t system_code, uint8_t type, FrameOutcome& outcome, double t) {
    const std::string system = system_name(setup, system_code);
    const std::string key = system + "/" + type_name(type);
    FrameCounts& counts = frames[key];
    if (outcome.status == "good") ++counts.good;
    if (outcome.status == "bad") ++counts.bad;
    if (outcome.status == "incomplete") ++counts.incomplete;
    std::string file = "null";
    std::string path;
    uint64_t offset = 0;
    // An outcome without bytes is not stored and keeps offset 0. As the first frame of a stream
    // also has offset 0, it is the null file that tells the two apart.
    if (!outcome.frame.empty()) {
        std::tie(path, offset) = save_frame(key, outcome.frame);
        if (!path.empty()) file = nlohmann::json(path).dump();
    }
    const std::string problem = outcome.problem.empty() ? "\"\"" : nlohmann::json(outcome.problem).dump();
    const std::string counter = outcome.counter ? std::to_string(*outcome.counter) : "null";
    frame_line.clear();
    fmt::format_to(std::back_inserter(frame_line),
                   FMT_COMPILE("{{\"t\":{},\"system\":{},\"type\":{},\"counter\":{},\"size\":{},\"status\":\"{}\","
                               "\"problem\":{},\"packets\":{},\"count\":{},\"reordered\":{},\"file\":{},\"offset\":{}}}\n"),
                   t, system_json[system_code], type_json[type], counter, outcome.size, outcome.status, problem,
                   outcome.packets_received, outcome.packets_per_frame, outcome.reordered, file, offset);
    frames_file.write(frame_line);
    for (const RecordHooks& hook : hooks) {
        if (!hook.frame) continue;
        hook.frame({t, system, type_name(type), outcome.counter, outcome.status, outcome.problem, outcome.size,
                    outcome.packets_received, outcome.packets_per_frame, path, offset});
    }
    if (outcome.status != "good") {
        // The number brings its own leading space, so a frame without a counter reads "frame
        // incomplete" and one with counter 12 reads "frame 12 incomplete".
        const std::string number = outcome.counter ? " " + std::to_string(*outcome.counter) : "";
        record_error(key + " frame" + number + " " + outcome.status + ": " + outcome.problem);
    }
}

// The key holds a slash, so joining it to out_dir gives a system directory with a type directory
// inside.
std::pair<std::string, uint64_t> Recorder::save_frame(const std::string& key, const std::vector<uint8_t>& frame) {
    // The stream's directory is made once, not for every frame.
    bool& made = frame_dirs[key];
    if (!made) {
        std::error_code code;
        fs::create_directories(fs::path(out_dir) / key, code);
        // After a failure the flag stays false, and the next frame of this stream tries again.
        made = !code;
    }
    if (frame_files) {
        // Numbers start at 1 for each stream, and one is used up even when the write fails, so a
        // gap in the file names marks a frame that could not be written.
        const uint64_t number = ++frames_saved[key];
        const fs::path relative = fs::path(key) / fmt::format("frame-{:06d}.bin", number);
        const std::string path = (fs::path(out_dir) / relative).string();
        if (!write_whole(path, frame)) {
            record_error("cannot write " + path);
            return {"", 0};
        }
        return {relative.string(), 0};
    }
    const std::string relative = (fs::path(key) / "frames.bin").string();
    auto& file = stream_files[key];
    if (!file) {
        file = std::make_unique<BufferedFile>();
        std::string error;
        // Tried once per stream: a file that fails to open stays in the map, so its error is
        // recorded once and later frames return an empty path below.
        if (!file->open((fs::path(out_dir) / relative).string(), &error, &write_queue)) record_error(error);
    }
    if (!file->is_open()) return {"", 0};
    // Read before the write, so it is where this frame starts: after a first frame of 1000 bytes
    // the second gets offset 1000.
    const uint64_t offset = file->position();
    file->write(frame.data(), frame.size());
    return {relative, offset};
}

void Recorder::record_housekeeping(const DownlinkHeader& header, const HousekeepingRecord& decoded, double t) {
    // The slot caches the entry by code and type, sparing the name lookup for each packet. As with
    // the packet counts, this needs the entries of housekeeping to stay in place.
    HousekeepingSeen*& slot = housekeeping_slots[{header.system_code, header.type}];
    if (!slot) slot = &housekeeping[system_name(setup, header.system_code) + "/" + type_name(header.type)];
    HousekeepingSeen& seen = *slot;
    ++seen.count;
    // The hex text is made once, kept as the last reply for the summary, and pasted into the line
    // below, so it has to be filled before the line is built. A payload with a problem is counted
    // and kept as well.
    seen.last.clear();
    append_hex(seen.last, decoded.reply);
    seen.last_problem = decoded.problem;
    // Written with fmt rather than built as a JSON value: a quarter of the
    // downlink's packets are housekeeping.
    auto& line = housekeeping_line;
    line.clear();
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("{{\"t\":{},\"system\":{},\"type\":{},\"timestamp\":"), t,
                   system_json[header.system_code], type_json[header.type]);
    if (decoded.timestamp) {
        fmt::format_to(std::back_inserter(line), FMT_COMPILE("{}"), *decoded.timestamp);
    } else {
        line += "null";
    }
    line += ",\"prefix\":\"";
    append_hex(line, decoded.prefix);
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("\",\"bytes\":\"{}\",\"length\":{},\"parts\":["), seen.last,
                   decoded.reply.size());
    for (std::size_t i = 0; i < decoded.parts.size(); ++i) {
        const auto& [name, bytes] = decoded.parts[i];
        fmt::format_to(std::back_inserter(line), "{}{{\"name\":{},\"bytes\":\"", i ? "," : "",
                       nlohmann::json(name).dump());
        append_hex(line, bytes);
        line += "\"}";
    }
    line += "]";
    // The key appears only when there is a problem, whereas a frame's line carries it as an empty
    // string too.
    if (!decoded.problem.empty()) line += ",\"problem\":" + nlohmann::json(decoded.problem).dump();
    line += "}\n";
    housekeeping_file.write(line);
    if (!hooks.empty()) {
        const std::string system = system_name(setup, header.system_code);
        const std::string type = type_name(header.type);
        for (const RecordHooks& hook : hooks) {
            if (hook.housekeeping) hook.housekeeping({t, system, type, decoded, header.system_code});
        }
    }
    if (!decoded.problem.empty()) {
        record_error(system_name(setup, header.system_code) + "/" + type_name(header.type) + ": " + decoded.problem);
    }
}

// The system is written by name and by code, so a command to an unconfigured code can still be
// identified.
void Recorder::record_command(uint8_t system_code, uint8_t command_code, const std::string& source, double t) {
    ++commands_sent;
    write_line(commands_file, {{"t", t},
                               {"system", system_name(setup, system_code)},
                               {"system_code", system_code},
                               {"command_code", command_code},
                               {"source", source}});
    // Commands are rare and an operator looks for them at once.
    commands_file.flush();
}

// Failures are looked for after the files have been flushed, so that one already noted by then is
// reported in the same call.
void Recorder::flush() {
    for (BufferedFile* file :
         {&datagrams_file, &packets_file, &frames_file, &housekeeping_file, &commands_file, &reports_file}) {
        file->flush();
    }
    for (auto& [key, file] : stream_files) file->flush();
    pcap.flush();
    check_write_failures();
}

// A full disk is reported once, not once per record.
void Recorder::check_write_failures() {
    // One flag covers all the files: the first failure found, in the order searched below, is
    // recorded, and later ones in other files are not.
    if (write_failure_reported) return;
    for (const BufferedFile* file :
         {&datagrams_file, &packets_file, &frames_file, &housekeeping_file, &commands_file, &reports_file}) {
        if (!file->failure().empty()) {
            record_error(file->failure());
            write_failure_reported = true;
            return;
        }
    }
    for (const auto& [key, file] : stream_files) {
        if (!file->failure().empty()) {
            record_error(file->failure());
            write_failure_reported = true;
            return;
        }
    }
    if (!pcap.failure().empty()) {
        record_error(pcap.failure());
        write_failure_reported = true;
    }
}

// The order matters. Closing the trackers still writes frames and lines, so it precedes the flush.
// Queued writes may fail only when they run, so failures are checked again once the queue is idle.
// The summary comes last, so that its counts and errors include all of this.
void Recorder::finish(double t) {
    for (auto& [key, tracker] : trackers) {
        closed.clear();
        tracker.flush(closed);
        for (FrameOutcome& outcome : closed) record_frame(key.first, key.second, outcome, t);
    }
    flush();
    // The files are complete when the run is over.
    write_queue.wait_idle();
    check_write_failures();
    std::ofstream file(fs::path(out_dir) / "summary.json", std::ios::trunc);
    file << summary().dump(2) << "\n";
}

nlohmann::json Recorder::summary() const {
    // Starting from an object makes a run without frames show {} and not null; the other maps
    // start the same way.
    nlohmann::json frame_counts = nlohmann::json::object();
    for (const auto& [key, counts] : frames) {
        frame_counts[key] = {{"good", counts.good}, {"bad", counts.bad}, {"incomplete", counts.incomplete}};
    }
    nlohmann::json housekeeping_seen = nlohmann::json::object();
    for (const auto& [key, seen] : housekeeping) {
        housekeeping_seen[key] = {{"count", seen.count}, {"last", seen.last}};
    }
    // The kinds share one object with "bad" and "missing", so a report kind of either name would
    // overwrite that total.
    nlohmann::json report_counts = {{"bad", reports_bad}, {"missing", report_sequences.missed_total()}};
    for (const auto& [kind, count] : reports) report_counts[kind] = count;
    nlohmann::json per_system = nlohmann::json::object();
    for (const auto& [system, count] : packets_per_system) per_system[system] = count;
    nlohmann::json summary = {{"packets", packets},
                              {"datagrams_bad", datagrams_bad},
                              {"frames", frame_counts},
                              {"housekeeping", housekeeping_seen},
                              {"errors", errors},
                              {"errors_total", errors_total},
                              {"commands_sent", commands_sent},
                              {"reports", report_counts},
                              {"packets_per_system", per_system},
                              {"dropped",
                               {{"short_datagrams", dropped.short_datagrams},
                                {"truncated", dropped.truncated},
                                {"unknown_system", dropped.unknown_system},
                                {"unknown_type", dropped.unknown_type},
                                {"stray_packets", dropped.stray_packets},
                                {"over_bound", dropped.over_bound},
                                {"kernel", dropped.kernel}}},
                              {"open_frame_bound_bytes", open_frame_bound()}};
    if (!receive_buffer.is_null()) summary["receive_buffer"] = receive_buffer;
    return summary;
}

}  // namespace ground
