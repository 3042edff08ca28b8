// Everything the ground station makes of the datagrams it receives: it
// classifies each one, feeds ring-buffer packets to the frame trackers,
// decodes housekeeping payloads, keeps the counts, and writes the run's
// files under one output directory:
//
//   datagrams.bin       every datagram as received: 4-byte big-endian length, then the bytes
//   packets.jsonl       one record per datagram
//   frames.jsonl        one record per frame closed (good, bad or incomplete)
//   housekeeping.jsonl  one record per decoded housekeeping payload
//   reports.jsonl       one record per report of the payload on itself
//                       (STATUS, VERIFY, EVENT; Reports.h)
//   commands.jsonl      one record per ground command sent
//   <system>/<type>/frames.bin   every frame whose packets all arrived, one
//                       after the other (frames.jsonl gives each one's offset);
//                       with frame_files set, one file frame-NNNNNN.bin each
//   summary.json        written by finish()
//   and, when asked for, a pcap capture of the downlink (open_pcap)
//
// The files are written in large blocks (BufferedFile): flush() hands what
// is buffered to the kernel; the station calls it on a timer and finish()
// at the end.
//
// A datagram is classified by its header's type: STATUS, VERIFY and EVENT
// are the payload's reports; RTD, POW, INTRO and TPX payloads are always
// housekeeping; PC and QL packets always belong to a
// frame; an HK packet is a detector's command reply when its header makes it
// a message of one packet (a count of 0, or packet 1 of 1), and a frame
// packet otherwise.
//
// Bounds on what outside input can make it hold: one frame tracker per
// (system, type) of a configured system and frame type (packets of other
// system codes are recorded and counted, not tracked), each open frame held
// to open_frame_bound() bytes; the error list keeps ERRORS_KEPT texts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BufferedFile.h"
#include "FrameTracker.h"
#include "Setup.h"
#include "PcapWriter.h"
#include "RecordHooks.h"
#include "Reports.h"

namespace ground {

struct FrameCounts {
    uint64_t good = 0;
    uint64_t bad = 0;
    uint64_t incomplete = 0;
};

struct HousekeepingSeen {
    uint64_t count = 0;
    std::string last;  // hex of the last reply part
    std::string last_problem;
};

// Datagrams (or their contents) the station could not use, by reason. Each
// is still in datagrams.bin and packets.jsonl unless the kernel dropped it.
struct DroppedCounts {
    uint64_t short_datagrams = 0;   // shorter than the 8-byte header
    uint64_t truncated = 0;         // longer than a UDP datagram can be; cut
    uint64_t unknown_system = 0;    // a system code no configured system has: not tracked
    uint64_t unknown_type = 0;      // a type that is neither frame nor housekeeping
    uint64_t stray_packets = 0;     // an index outside 1..count with no frame open
    uint64_t over_bound = 0;        // would have passed the bound on an open frame
    uint64_t kernel = 0;            // dropped by the kernel, receive buffer full
};

class Recorder {
public:
    static constexpr std::size_t ERRORS_KEPT = 200;
    // The least an open frame may hold, whatever the configuration's frames.
    static constexpr std::size_t OPEN_FRAME_FLOOR = 1 << 20;

    const Setup& setup;
    std::string out_dir;

    uint64_t packets = 0;
    uint64_t datagrams_bad = 0;
    uint64_t commands_sent = 0;
    std::map<std::string, uint64_t> packets_per_system;
    std::map<std::string, FrameCounts> frames;  // "<system>/<type>"
    std::map<std::string, HousekeepingSeen> housekeeping;
    // Reports of the payload on itself, by kind; those that did not parse;
    // those its sequence counts say never arrived.
    std::map<std::string, uint64_t> reports;
    uint64_t reports_bad = 0;
    ReportSequences report_sequences;
    // The first ERRORS_KEPT errors; errors_total counts them all.
    std::vector<std::string> errors;
    uint64_t errors_total = 0;
    // The most recent errors, for the live view.
    std::vector<std::string> recent_errors;
    // Told of every packet, frame and housekeeping payload as it is recorded.
    std::vector<RecordHooks> hooks;
    DroppedCounts dropped;
    // What the station's socket was granted; reported in the summary when set.
    nlohmann::json receive_buffer;
    // One file per saved frame instead of one file per stream: handy for a
    // slow run, but file creation cannot keep up with a fast downlink.
    bool frame_files = false;
    // Frames are judged by their structure; their content too only when a
    // check is set (before the first datagram).
    std::optional<ContentCheck> content_check;

    Recorder(const Setup& setup, std::string out_dir);

    // Creates the directory and opens the files; false with *error otherwise.
    bool open(std::string* error);
    // Also captures every datagram into a pcap file at path.
    bool open_pcap(const std::string& path, std::string* error);
    // One datagram; endpoints (for the capture) default to 0.0.0.0:0 -> gse.
    void record_datagram(const uint8_t* datagram, std::size_t size, double t, const UdpEndpoints* endpoints = nullptr);
    void record_datagram(const std::vector<uint8_t>& datagram, double t) {
        record_datagram(datagram.data(), datagram.size(), t);
    }
    void record_command(uint8_t system_code, uint8_t command_code, const std::string& source, double t);
    void record_error(const std::string& text);
    // Hands the buffered records to the kernel.
    void flush();
    // Closes open frames as incomplete, writes summary.json and flushes.
    void finish(double t);
    nlohmann::json summary() const;
    // Bytes one open frame may hold (see the header comment).
    std::size_t open_frame_bound() const;
    // What the open frames hold now, in all, and how many streams are tracked.
    std::size_t open_frame_bytes() const;
    std::size_t streams_tracked() const { return trackers.size(); }

private:
    // Declared before the files, so that it outlives them.
    WriteQueue write_queue;
    BufferedFile datagrams_file;
    BufferedFile packets_file;
    BufferedFile frames_file;
    BufferedFile housekeeping_file;
    BufferedFile commands_file;
    BufferedFile reports_file;
    PcapWriter pcap;
    std::map<std::pair<uint8_t, uint8_t>, FrameTracker> trackers;
    std::map<std::string, uint64_t> frames_saved;
    std::map<std::string, bool> frame_dirs;
    std::map<std::string, std::unique_ptr<BufferedFile>> stream_files;
    // Names as JSON strings, and the per-system packet counters, by code.
    std::array<std::string, 256> system_json;
    std::array<std::string, 256> type_json;
    std::array<uint64_t*, 256> system_packets{};
    std::vector<FrameOutcome> closed;  // reused for every frame packet
    std::map<std::pair<uint8_t, uint8_t>, HousekeepingSeen*> housekeeping_slots;
    std::string housekeeping_line;
    std::string packet_line;
    std::string frame_line;
    bool write_failure_reported = false;

    const char* classify(const DownlinkHeader& header) const;
    void to_tracker(const DownlinkHeader& header, const uint8_t* datagram, std::size_t size, double t);
    void record_frame(uint8_t system_code, uint8_t type, FrameOutcome& outcome, double t);
    // Where the frame went: its file relative to out_dir (empty when it
    // could not be written) and its offset there.
    std::pair<std::string, uint64_t> save_frame(const std::string& key, const std::vector<uint8_t>& frame);
    void record_housekeeping(const DownlinkHeader& header, const HousekeepingRecord& record, double t);
    void record_report(const DownlinkHeader& header, const std::vector<uint8_t>& payload, double t);
    void write_line(BufferedFile& file, const nlohmann::json& record);
    void check_write_failures();
};

}  // namespace ground
