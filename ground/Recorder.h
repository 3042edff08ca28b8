// Everything the ground station makes of the datagrams it receives: it
// classifies each one, feeds ring-buffer packets to the frame trackers,
// decodes housekeeping payloads, keeps the counts, and writes the run's
// files under one output directory:
//
//   datagrams.bin       every datagram as received: 4-byte big-endian length, then the bytes
//   packets.jsonl       one record per datagram
//   frames.jsonl        one record per frame closed (good, bad or incomplete)
//   housekeeping.jsonl  one record per decoded housekeeping payload
//   commands.jsonl      one record per ground command sent
//   <system>/<type>/frame-NNNNNN.bin   every frame whose packets all arrived
//   summary.json        written by finish()
//
// A datagram is classified by its header's type: RTD, POW, INTRO and TPX
// payloads are always housekeeping; PC and QL packets always belong to a
// frame; an HK packet is a detector's command reply when its header makes it
// a frame of one packet, or when it is a first packet that does not start
// with the simulator's frame content (the program sizes reply headers from
// the ring buffer's frame size, so a reply may claim more packets), and a
// frame packet otherwise.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FrameTracker.h"
#include "GroundSetup.h"
#include "RecordHooks.h"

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

class Recorder {
public:
    static constexpr std::size_t ERRORS_KEPT = 200;

    const GroundSetup& setup;
    std::string out_dir;

    uint64_t packets = 0;
    uint64_t datagrams_bad = 0;
    uint64_t commands_sent = 0;
    std::map<std::string, uint64_t> packets_per_system;
    std::map<std::string, FrameCounts> frames;  // "<system>/<type>"
    std::map<std::string, HousekeepingSeen> housekeeping;
    // The first ERRORS_KEPT errors; errors_total counts them all.
    std::vector<std::string> errors;
    uint64_t errors_total = 0;
    // The most recent errors, for the live view.
    std::vector<std::string> recent_errors;
    // Told of every packet, frame and housekeeping payload as it is recorded.
    std::vector<RecordHooks> hooks;

    Recorder(const GroundSetup& setup, std::string out_dir);

    // Creates the directory and opens the files; false with *error otherwise.
    bool open(std::string* error);
    void record_datagram(const std::vector<uint8_t>& datagram, double t);
    void record_command(uint8_t system_code, uint8_t command_code, const std::string& source, double t);
    void record_error(const std::string& text);
    // Closes open frames as incomplete and writes summary.json.
    void finish(double t);
    nlohmann::json summary() const;

private:
    std::ofstream datagrams_file;
    std::ofstream packets_file;
    std::ofstream frames_file;
    std::ofstream housekeeping_file;
    std::ofstream commands_file;
    uint64_t datagrams_offset = 0;
    std::map<std::pair<uint8_t, uint8_t>, FrameTracker> trackers;
    std::map<std::string, uint64_t> frames_saved;

    // Appends the datagram to datagrams.bin; the offset it was written at.
    uint64_t write_raw(const std::vector<uint8_t>& datagram);
    std::string classify(const DownlinkHeader& header, const std::vector<uint8_t>& payload) const;
    void to_tracker(const DownlinkHeader& header, const std::vector<uint8_t>& datagram, double t);
    void record_frame(uint8_t system_code, uint8_t type, FrameOutcome& outcome, double t);
    std::string save_frame(const std::string& key, const std::vector<uint8_t>& frame);
    void record_housekeeping(const DownlinkHeader& header, const HousekeepingRecord& record, double t);
    static void write_line(std::ofstream& file, const nlohmann::json& record);
};

}  // namespace ground
