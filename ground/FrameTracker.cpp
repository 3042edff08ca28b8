#include "FrameTracker.h"

#include "FrameContent.h"

namespace ground {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
    return text;
}

// "2, 5" for the indices not seen.
std::string missing_list(const std::vector<bool>& seen) {
    std::string text;
    for (std::size_t index = 1; index < seen.size(); ++index) {
        if (!seen[index]) text += (text.empty() ? "" : ", ") + std::to_string(index);
    }
    return text;
}

constexpr std::size_t HEADER = DownlinkBufferElement::HEADER_SIZE;

}  // namespace

// A frame's content does not depend on its length, so the first packet can
// be checked as a frame of its own.
std::optional<uint32_t> first_packet_counter(const std::vector<uint8_t>& payload, uint8_t system_code, uint8_t type) {
    const sim::FrameCheck check = sim::check_frame(payload, system_code, type);
    if (!check.ok) return std::nullopt;
    return check.counter;
}

FrameTracker::FrameTracker(uint8_t system_code, uint8_t type) : system_code(system_code), type(type) {}

void FrameTracker::start(uint16_t packets_per_frame) {
    open = true;
    count = packets_per_frame;
    packets.clear();
    seen.assign(std::size_t{count} + 1, false);
    received = 0;
    last_index = 0;
    reordered = false;
    problems.clear();
}

void FrameTracker::push(const DownlinkHeader& header, const std::vector<uint8_t>& datagram,
                        std::vector<FrameOutcome>& closed) {
    const uint16_t index = header.this_packet_index;
    if (index == 0 || index > header.packets_per_frame) {
        const std::string problem = "packet index " + std::to_string(index) + " outside 1.." +
                                    std::to_string(header.packets_per_frame);
        if (open) {
            problems.push_back(problem);
            return;
        }
        FrameOutcome stray;
        stray.status = "bad";
        stray.problem = "stray packet: " + problem + " (frame longer than its count?)";
        stray.size = datagram.size() - HEADER;
        stray.packets_received = 1;
        stray.packets_per_frame = header.packets_per_frame;
        closed.push_back(stray);
        return;
    }
    if (open && (index == 1 || header.packets_per_frame != count)) {
        if (header.packets_per_frame != count) {
            problems.push_back("packet count changed from " + std::to_string(count) + " to " +
                               std::to_string(header.packets_per_frame));
        }
        close(closed);
    }
    if (!open) start(header.packets_per_frame);
    if (seen[index]) {
        problems.push_back("duplicate index " + std::to_string(index));
    } else {
        seen[index] = true;
        ++received;
        if (index < last_index) reordered = true;
        last_index = index;
        packets.push_back(datagram);
    }
    if (received == count) close(closed);
}

void FrameTracker::flush(std::vector<FrameOutcome>& closed) {
    if (open) close(closed);
}

void FrameTracker::close(std::vector<FrameOutcome>& closed) {
    closed.push_back(received == count ? finish_complete() : finish_incomplete());
    open = false;
    packets.clear();
}

FrameOutcome FrameTracker::finish_complete() {
    FrameOutcome outcome;
    outcome.packets_received = received;
    outcome.packets_per_frame = count;
    outcome.reordered = reordered;
    std::string problem;
    if (!reassemble_frame(packets, outcome.frame, &problem)) {
        problems.push_back("reassembly failed: " + problem);
        outcome.frame.clear();
        for (const auto& packet : packets) outcome.size += packet.size() - HEADER;
        outcome.status = "bad";
        outcome.problem = join(problems);
        return outcome;
    }
    outcome.size = outcome.frame.size();
    const sim::FrameCheck check = sim::check_frame(outcome.frame, system_code, type);
    outcome.counter = counter_from_first_packet();
    if (!check.ok) problems.push_back(check.problem);
    outcome.status = problems.empty() ? "good" : "bad";
    outcome.problem = join(problems);
    return outcome;
}

FrameOutcome FrameTracker::finish_incomplete() const {
    FrameOutcome outcome;
    // Packets lost on the way leave a frame incomplete; a fault of the
    // indices themselves makes it bad.
    outcome.status = problems.empty() ? "incomplete" : "bad";
    outcome.packets_received = received;
    outcome.packets_per_frame = count;
    outcome.reordered = reordered;
    for (const auto& packet : packets) outcome.size += packet.size() - HEADER;
    outcome.counter = counter_from_first_packet();
    std::vector<std::string> all = {"missing packets " + missing_list(seen) + " of " + std::to_string(count)};
    all.insert(all.end(), problems.begin(), problems.end());
    outcome.problem = join(all);
    return outcome;
}

std::optional<uint32_t> FrameTracker::counter_from_first_packet() const {
    for (const auto& packet : packets) {
        DownlinkHeader header;
        if (!parse_downlink_header(packet, header) || header.this_packet_index != 1) continue;
        return first_packet_counter({packet.begin() + HEADER, packet.end()}, system_code, type);
    }
    return std::nullopt;
}

}  // namespace ground
