// Reassembly and checking of the ring-buffer frames of one downlink stream.
#include "FrameTracker.h"

namespace ground {

namespace {

// An empty list gives an empty string, so a frame without problems ends up with an empty problem
// text.
std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
    return text;
}

// "2, 5" for the indices not seen; long lists are cut.
std::string missing_list(const std::vector<bool>& seen) {
    constexpr std::size_t LISTED = 20;
    std::string text;
    std::size_t listed = 0;
    std::size_t more = 0;
    // Entry 0 of seen stands for no packet, since indices count from 1. With 25 indices missing,
    // the first 20 are written out and the text ends in " and 5 more".
    for (std::size_t index = 1; index < seen.size(); ++index) {
        if (seen[index]) continue;
        if (listed++ < LISTED) {
            text += (text.empty() ? "" : ", ") + std::to_string(index);
        } else {
            ++more;
        }
    }
    if (more) text += " and " + std::to_string(more) + " more";
    return text;
}

constexpr std::size_t HEADER = DownlinkBufferElement::HEADER_SIZE;

// A count of 0 announces a message of one packet.
uint16_t effective_count(uint16_t packets_per_frame) { return packets_per_frame == 0 ? 1 : packets_per_frame; }

}  // namespace

// Holds at most one open frame. push() opens it on demand and hands finished frames to the caller
// through closed; the limits and the optional content check stay fixed for the tracker's lifetime.
FrameTracker::FrameTracker(uint8_t system_code, uint8_t type, std::size_t max_bytes, const ContentCheck* content)
    : system_code(system_code), type(type), max_bytes(max_bytes), content(content) {}

// Resets what close() leaves behind: seen, received and problems still describe the previous frame
// until this runs. count must be the effective count, at least 1, or the frame could never fill
// up.
void FrameTracker::start(uint16_t packets_per_frame) {
    open = true;
    count = packets_per_frame;
    used = 0;
    indices.clear();
    seen.assign(std::size_t{count} + 1, false);
    received = 0;
    last_index = 0;
    held = 0;
    reordered = false;
    problems.clear();
}

// One packet can add an outcome for the frame it ends and, if it is also the last one missing from
// its own frame, a second for that frame. size includes the header, so it must be at least HEADER.
void FrameTracker::push(const DownlinkHeader& header, const uint8_t* datagram, std::size_t size,
                        std::vector<FrameOutcome>& closed) {
    const uint16_t index = header.this_packet_index;
    const uint16_t packets_per_frame = effective_count(header.packets_per_frame);
    if (index == 0 || index > packets_per_frame) {
        const std::string problem = "packet index " + std::to_string(index) + " outside 1.." +
                                    std::to_string(header.packets_per_frame);
        if (open) {
            // Faults that can repeat within a frame stop being recorded once eight problems are
            // held, so a bad stream cannot grow the list without limit.
            if (problems.size() < 8) problems.push_back(problem);
            return;
        }
        // With no frame open, the packet becomes an outcome of its own and the tracker's state
        // stays untouched. Example: index 3 of 3 completes and closes a frame, then index 4 of 3
        // arrives and lands here.
        FrameOutcome stray;
        stray.status = "bad";
        stray.problem = "stray packet: " + problem + " (frame longer than its count?)";
        stray.size = size - HEADER;
        stray.packets_received = 1;
        stray.packets_per_frame = header.packets_per_frame;
        closed.push_back(std::move(stray));
        return;
    }
    // Index 1 always begins a new frame, so whatever is open ends here, as it does when the count
    // changes.
    if (open && (index == 1 || packets_per_frame != count)) {
        if (packets_per_frame != count) {
            // Recorded before close() so that it counts against the old frame, which then ends as
            // bad and not merely incomplete.
            problems.push_back("packet count changed from " + std::to_string(count) + " to " +
                               std::to_string(packets_per_frame));
        }
        close(closed);
    }
    // Also reached right after the close above: the packet that ended the old frame is the first
    // one of the next.
    if (!open) start(packets_per_frame);
    if (seen[index]) {
        if (problems.size() < 8) problems.push_back("duplicate index " + std::to_string(index));
        return;
    }
    const std::size_t cost = size - HEADER + PACKET_OVERHEAD;
    // Checked before the payload is stored, so held never exceeds max_bytes. The packet that would
    // pass the bound is dropped and the frame closes without it.
    if (held + cost > max_bytes) {
        ++dropped_over_bound;
        problems.push_back("frame passed the " + std::to_string(max_bytes) + "-byte bound on an open frame; closed");
        close(closed);
        return;
    }
    seen[index] = true;
    ++received;
    // Arrival order alone is no fault: 1, 3, 2 of 3 sets this flag and can still end as good.
    if (index < last_index) reordered = true;
    last_index = index;
    // Slots past used are left over from earlier frames; assign() overwrites them and can reuse
    // their memory. indices runs parallel to the slots in arrival order.
    if (used == payloads.size()) payloads.emplace_back();
    payloads[used++].assign(datagram + HEADER, datagram + size);
    indices.push_back(index);
    held += cost;
    if (received == count) close(closed);
}

void FrameTracker::flush(std::vector<FrameOutcome>& closed) {
    if (open) close(closed);
}

void FrameTracker::close(std::vector<FrameOutcome>& closed) {
    // received counts distinct indices within 1..count, so equality means none is missing. The
    // outcome must be built before the resets below, because both finish functions read used and
    // indices.
    closed.push_back(received == count ? finish_complete() : finish_incomplete());
    open = false;
    used = 0;
    held = 0;
    indices.clear();
    // A huge frame (bounded as it is) should not keep its memory for the
    // run: only slots of an ordinary size are kept for reuse.
    if (payloads.size() > 256) payloads.resize(256);
}

FrameOutcome FrameTracker::finish_complete() {
    FrameOutcome outcome;
    outcome.packets_received = received;
    outcome.packets_per_frame = count;
    outcome.reordered = reordered;
    // Every index 1..count arrived exactly once: by_index[k] is the slot of index k.
    std::vector<std::size_t> by_index(std::size_t{count} + 1, 0);
    std::size_t total = 0;
    for (std::size_t slot = 0; slot < used; ++slot) {
        by_index[indices[slot]] = slot;
        total += payloads[slot].size();
    }
    outcome.frame.reserve(total);
    for (std::size_t index = 1; index <= count; ++index) {
        const auto& payload = payloads[by_index[index]];
        outcome.frame.insert(outcome.frame.end(), payload.begin(), payload.end());
    }
    outcome.size = outcome.frame.size();
    // Both checks add to problems before the status is derived from it. A complete frame that
    // fails one is bad but still carries its bytes.
    const std::string cut = cut_problem(by_index);
    if (!cut.empty()) problems.push_back(cut);
    if (content) {
        const ContentVerdict verdict = (*content)(outcome.frame.data(), outcome.frame.size(), system_code, type);
        // When the whole frame fails its check, packet 1 may still pass on its own and supply the
        // counter.
        outcome.counter = verdict.ok ? verdict.counter : counter_from_first_packet();
        if (!verdict.ok) problems.push_back(verdict.problem);
    }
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
    // Only the size received is reported; frame stays empty, as the bytes have gaps.
    for (std::size_t slot = 0; slot < used; ++slot) outcome.size += payloads[slot].size();
    outcome.counter = counter_from_first_packet();
    std::vector<std::string> all = {"missing packets " + missing_list(seen) + " of " + std::to_string(count)};
    all.insert(all.end(), problems.begin(), problems.end());
    outcome.problem = join(all);
    return outcome;
}

std::string FrameTracker::cut_problem(const std::vector<std::size_t>& by_index) const {
    // Needs every index present, as by_index is 0 for a missing one. Sizes 100, 100, 40 pass; 100,
    // 90, 100 fails at packet 2, and 100, 100, 120 at packet 3. A single packet always passes.
    const std::size_t first = payloads[by_index[1]].size();
    for (std::size_t index = 2; index <= count; ++index) {
        const std::size_t size = payloads[by_index[index]].size();
        if (index < count ? size == first : size <= first) continue;
        return "packet " + std::to_string(index) + " of " + std::to_string(count) + " holds " + std::to_string(size) +
               " bytes, packet 1 " + std::to_string(first) + " (not one frame cut at one packet size)";
    }
    return "";
}

std::optional<uint32_t> FrameTracker::counter_from_first_packet() const {
    // No counter is returned without a content check, when packet 1 never arrived, or when it
    // fails the check.
    if (!content) return std::nullopt;
    for (std::size_t slot = 0; slot < used; ++slot) {
        if (indices[slot] != 1) continue;
        // A frame's content does not depend on its length, so the first
        // packet can be checked as a frame of its own.
        const ContentVerdict verdict = (*content)(payloads[slot].data(), payloads[slot].size(), system_code, type);
        return verdict.ok ? verdict.counter : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ground
