// A device commanded by raw table packets (the housekeeping board over TCP,
// the Timepix detector on its serial line): the table index, the
// recognition of its packets in the byte stream and the answers, with
// plausible values that change from one read to the next.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SimContext.h"
#include "StreamMatcher.h"

namespace sim {

class RawDevice {
public:
    std::string device;   // "housekeeping" or "timepix"
    std::string system;
    std::string event;    // "hk_command" or "tpx_command"
    SimContext* context = nullptr;

    struct Reply {
        bool read = false;
        uint32_t length = 0;
    };
    std::map<uint8_t, Reply> replies;  // by command code
    std::size_t packets = 0;           // table packets recognised so far

    void add_command(uint8_t code, const std::vector<uint8_t>& bytes, bool read, uint32_t reply_length);

    struct Answer {
        std::vector<uint8_t> bytes;
        int delay_ms = 0;
    };
    // Feeds received bytes and answers every packet they complete, in
    // order, writing the transcript; the answers are concatenated.
    std::vector<Answer> receive(const uint8_t* data, std::size_t size);

    // The value bytes of the reply to a read of code, the n-th time.
    static std::vector<uint8_t> reply_values(uint8_t code, uint32_t length, uint32_t n);

    // A reading held at a value of its own from a time on (to push one
    // housekeeping value out of its limits): reading `word` (two bytes,
    // most significant first) of the reply to `code`, from `after_s`
    // seconds after the simulator started.
    struct Pushed {
        uint8_t code = 0;
        uint32_t word = 0;
        uint16_t value = 0;
        double after_s = 0;
    };
    std::vector<Pushed> pushed;

private:
    StreamMatcher matcher;
    uint32_t reads = 0;
};

}  // namespace sim
