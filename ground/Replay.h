// Replaying a recorded run: the datagrams `ground listen --out DIR` saved
// (datagrams.bin, with their arrival times in packets.jsonl) or an archive
// holds (its packets table and the run's capture), sent again over UDP to
// an address, with their original spacing or faster, so that displays and
// a second `ground listen` can be exercised on a real pass.
//
// Every length and offset read is checked against the capture file before
// a datagram is sent: a truncated or edited recording stops the replay with
// the place named, it never sends bytes that were not recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ground {

struct RecordedDatagram {
    double t = 0;  // wall seconds when it arrived
    uint64_t offset = 0;  // of its 4-byte length in the capture
    uint32_t length = 0;
};

struct Recording {
    std::string capture;  // path of datagrams.bin
    std::vector<RecordedDatagram> datagrams;  // in arrival order
};

struct ReplayOptions {
    std::string source;  // DIR or FILE.sqlite
    std::string address;
    uint16_t port = 0;
    double speed = 1;  // 2: twice as fast; 0: as fast as it can send
    std::optional<double> from, until;  // wall seconds; from inclusive, until exclusive
    std::optional<int64_t> run;  // of an archive; the last when unset
};

// Reads what source recorded; false with *error.
bool load_recording(const ReplayOptions& options, Recording& recording, std::string* error);

// Sends the recording's datagrams within [from, until); false with *error.
// *sent counts what went out.
bool replay(const ReplayOptions& options, const Recording& recording, uint64_t* sent, std::string* error);

}  // namespace ground
