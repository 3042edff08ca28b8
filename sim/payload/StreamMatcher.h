// Recognises the packets of a command table in a byte stream that carries
// no framing of its own (the housekeeping board's TCP stream, the Timepix
// serial line). At the front of the stream the longest table packet that
// has fully arrived is taken; bytes that begin no table packet are skipped
// and reported as one stretch of garbage. The example tables keep every
// packet from being a prefix of another, so this never has to guess.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class StreamMatcher {
public:
    struct Entry {
        std::vector<uint8_t> bytes;
        uint8_t code = 0;
    };
    struct Item {
        bool garbage = false;       // bytes that matched nothing
        std::vector<uint8_t> bytes;
        uint8_t code = 0;           // of the matched entry
    };

    std::vector<Entry> entries;

    void feed(const uint8_t* data, std::size_t size);
    // The next packet or stretch of garbage, or nothing while the front of
    // the stream may still become a table packet.
    std::optional<Item> next();
    std::size_t pending() const { return buffer.size(); }

private:
    std::vector<uint8_t> buffer;
    const Entry* longest_complete() const;
    bool may_still_match(std::size_t offset) const;
};

}  // namespace sim
