// Finding a command table's packets, one after another, in a byte stream without framing.
#include "StreamMatcher.h"

#include <algorithm>

namespace sim {

void StreamMatcher::feed(const uint8_t* data, std::size_t size) { buffer.insert(buffer.end(), data, data + size); }

const StreamMatcher::Entry* StreamMatcher::longest_complete() const {
    const Entry* best = nullptr;
    for (const Entry& entry : entries) {
        if (entry.bytes.empty() || entry.bytes.size() > buffer.size()) continue;
        if (!std::equal(entry.bytes.begin(), entry.bytes.end(), buffer.begin())) continue;
        if (!best || entry.bytes.size() > best->bytes.size()) best = &entry;
    }
    return best;
}

// True when the bytes from offset to the end are the start of some entry.
bool StreamMatcher::may_still_match(std::size_t offset) const {
    const std::size_t have = buffer.size() - offset;
    for (const Entry& entry : entries) {
        if (entry.bytes.size() <= have) continue;
        if (std::equal(buffer.begin() + offset, buffer.end(), entry.bytes.begin())) return true;
    }
    return false;
}

std::optional<StreamMatcher::Item> StreamMatcher::next() {
    if (buffer.empty()) return std::nullopt;
    if (const Entry* match = longest_complete()) {
        Item item{false, match->bytes, match->code};
        buffer.erase(buffer.begin(), buffer.begin() + match->bytes.size());
        return item;
    }
    if (may_still_match(0)) return std::nullopt;
    // Skip to the first offset where a table packet could begin.
    std::size_t skip = 1;
    while (skip < buffer.size()) {
        bool starts = false;
        for (const Entry& entry : entries) {
            if (!entry.bytes.empty() && entry.bytes.front() == buffer[skip]) starts = true;
        }
        if (starts) break;
        ++skip;
    }
    Item item{true, std::vector<uint8_t>(buffer.begin(), buffer.begin() + skip), 0};
    buffer.erase(buffer.begin(), buffer.begin() + skip);
    return item;
}

}  // namespace sim
