/*
 * Cuts housekeeping payloads into the replies of the single commands that produced them.
 * make_layouts must run first: it takes reply names and lengths from the command deck and files
 * them by packet type or system code. decode_stamped and decode_detector_hk look up the matching
 * layout and fill a HousekeepingRecord. A payload that does not fit is not thrown away: its bytes
 * stay in reply, with parts left empty, and problem says what is wrong where the decoder checks
 * for it.
 */
#include "Decode.h"

#include <numeric>

namespace ground {

namespace {

// The enum values as plain bytes, so they can be compared with a packet's type and used as keys of
// layouts.stamped.
constexpr uint8_t TYPE_TPX = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::TPX);
constexpr uint8_t TYPE_POW = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::POW);
constexpr uint8_t TYPE_RTD = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::RTD);
constexpr uint8_t TYPE_INTRO = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::INTRO);

std::optional<uint8_t> code_for_name(const CommandDeck& deck, const std::string& name) {
    for (const System& system : deck.systems) {
        if (system.name == name) return system.hex;
    }
    return std::nullopt;
}

// A failed lookup at any step leaves the placeholder "?" with length 0, so the layout still exists
// and its prefix can still be recognised.
ReplyPart part_for(const CommandDeck& deck, std::optional<uint8_t> system_code, uint8_t command_code) {
    ReplyPart part{command_code, "?", 0};
    if (!system_code) return part;
    const auto table = deck.commands.find(*system_code);
    if (table == deck.commands.end()) return part;
    const auto command = table->second.find(command_code);
    if (command == table->second.end()) return part;
    part.name = command->second.name;
    part.length = reply_length(command->second);
    return part;
}

std::vector<ReplyPart> parts_for(const CommandDeck& deck, std::optional<uint8_t> system_code,
                                 std::vector<uint8_t> command_codes) {
    std::vector<ReplyPart> parts;
    for (uint8_t code : command_codes) parts.push_back(part_for(deck, system_code, code));
    return parts;
}

// The start value is uint32_t because accumulate sums in that type; a plain 0 would sum in int.
// Unknown parts add 0.
uint32_t total_length(const std::vector<ReplyPart>& parts) {
    return std::accumulate(parts.begin(), parts.end(), uint32_t{0},
                           [](uint32_t sum, const ReplyPart& part) { return sum + part.length; });
}

// Cuts reply into the parts' replies when its length is theirs in total.
void split_parts(const std::vector<ReplyPart>& parts, HousekeepingRecord& record) {
    // Without an exact total there is no telling where one reply ends, so nothing is cut. The test
    // also keeps the iterators below within the reply: lengths 4 and 2 need 6 bytes and give bytes
    // 0 to 3 and 4 to 5.
    if (parts.empty() || record.reply.size() != total_length(parts)) return;
    std::size_t offset = 0;
    for (const ReplyPart& part : parts) {
        record.parts.emplace_back(part.name, std::vector<uint8_t>(record.reply.begin() + offset,
                                                                  record.reply.begin() + offset + part.length));
        offset += part.length;
    }
}

}  // namespace

// Timepix replies are measured in serial reply lengths, all others in
// Ethernet or SpaceWire ones; a command's own type says which applies.
uint32_t reply_length(const Command& command) {
    // Other command types give 0, which decode_stamped treats as an unknown length unless the
    // layout is fixed.
    switch (command.type) {
        case COMMAND_TYPE_OPTIONS::UART: return command.uart_reply_length;
        case COMMAND_TYPE_OPTIONS::ETHERNET: return command.eth_reply_length;
        case COMMAND_TYPE_OPTIONS::SPW: return command.spw_reply_length;
        default: return 0;
    }
}

HousekeepingLayouts make_layouts(const CommandDeck& deck) {
    HousekeepingLayouts layouts;
    const auto board = code_for_name(deck, "housekeeping");
    // If the deck lacks this system, the layouts below are still made, with unnamed parts of
    // length 0: prefixes are then checked but sizes are not.
    layouts.stamped[TYPE_RTD] = {{{0x01, 0x00}, parts_for(deck, board, {0x84}), false, board},
                                 {{0x02, 0x00}, parts_for(deck, board, {0x85}), false, board}};
    layouts.stamped[TYPE_POW] = {{{0x04, 0x00}, parts_for(deck, board, {0xA0}), false, board}};
    // The codes stand in the order their replies lie in the payload, since split_parts cuts from
    // front to back.
    layouts.stamped[TYPE_INTRO] = {{{0x07, 0x00}, parts_for(deck, board, {0x8E, 0xF0, 0x8F}), false, board}};
    const auto timepix = code_for_name(deck, "timepix");
    if (timepix) {
        // The prefix starts with the system's own code from the deck. Without that system there is
        // no entry, and decode_stamped reports such packets as having an unexpected prefix.
        layouts.stamped[TYPE_TPX] = {
            {{*timepix, 0x00}, parts_for(deck, timepix, {0x8A, 0x88, 0x81}), true, timepix}};
    }
    if (const auto cdte1 = code_for_name(deck, "cdte1")) layouts.detector_hk[*cdte1] = part_for(deck, cdte1, 0xBF);
    if (const auto cmos1 = code_for_name(deck, "cmos1")) layouts.detector_hk[*cmos1] = part_for(deck, cmos1, 0x88);
    return layouts;
}

std::vector<std::pair<uint8_t, ReplyPart>> carried_parts(const HousekeepingLayouts& layouts) {
    std::vector<std::pair<uint8_t, ReplyPart>> carried;
    for (const auto& [type, candidates] : layouts.stamped) {
        for (const StampedLayout& layout : candidates) {
            // A layout whose system is not in the deck has no code to pair its parts with and is
            // left out.
            if (!layout.system_code) continue;
            for (const ReplyPart& part : layout.parts) carried.emplace_back(*layout.system_code, part);
        }
    }
    for (const auto& [code, part] : layouts.detector_hk) carried.emplace_back(code, part);
    return carried;
}

// Keep in step with make_layouts: a type accepted here without a layout there ends as an
// unexpected prefix.
bool is_stamped_type(uint8_t type) {
    return type == TYPE_TPX || type == TYPE_POW || type == TYPE_RTD || type == TYPE_INTRO;
}

HousekeepingRecord decode_stamped(const HousekeepingLayouts& layouts, uint8_t type,
                                  const std::vector<uint8_t>& payload) {
    HousekeepingRecord record;
    if (payload.size() < STAMP_HEADER_SIZE) {
        // Too short to split, so the whole payload is kept as the reply, and prefix and timestamp
        // stay unset.
        record.reply = payload;
        record.problem = "payload of " + std::to_string(payload.size()) + " bytes is shorter than prefix and time stamp";
        return record;
    }
    record.prefix.assign(payload.begin(), payload.begin() + STAMP_PREFIX_SIZE);
    // Most significant byte first: 00 01 02 03 gives 0x00010203, or 66051. Widening to uint32_t
    // before the shift keeps a first byte of 0x80 or more out of int's sign bit.
    record.timestamp = (uint32_t{payload[2]} << 24) | (uint32_t{payload[3]} << 16) | (uint32_t{payload[4]} << 8) |
                       uint32_t{payload[5]};
    record.reply.assign(payload.begin() + STAMP_HEADER_SIZE, payload.end());

    const auto candidates = layouts.stamped.find(type);
    const StampedLayout* layout = nullptr;
    if (candidates != layouts.stamped.end()) {
        for (const StampedLayout& candidate : candidates->second) {
            if (candidate.prefix == record.prefix) {
                layout = &candidate;
                break;
            }
        }
    }
    // The time stamp and reply are already stored, so a packet with an unknown prefix loses only
    // its division into parts.
    if (!layout) {
        record.problem = "unexpected prefix " + to_hex_string(record.prefix);
        return record;
    }
    split_parts(layout->parts, record);
    // An expected total of 0 accepts a reply of any size, except in a fixed-length layout, where
    // any non-empty reply is then a problem.
    const uint32_t expected = total_length(layout->parts);
    // A stamped reply of the wrong length means a device answered short or
    // long (or not at all); the Timepix part must match even when unknown.
    if (record.reply.size() != expected && (layout->fixed_length || expected > 0)) {
        record.problem = "reply part of " + std::to_string(record.reply.size()) + " bytes, the table gives " +
                         std::to_string(expected);
    }
    return record;
}

// There is no prefix or time stamp here, so the whole payload is the reply. A length that differs
// from the table leaves parts empty without setting problem.
HousekeepingRecord decode_detector_hk(const HousekeepingLayouts& layouts, uint8_t system_code,
                                      const std::vector<uint8_t>& payload) {
    HousekeepingRecord record;
    record.reply = payload;
    const auto part = layouts.detector_hk.find(system_code);
    if (part != layouts.detector_hk.end()) split_parts({part->second}, record);
    if (payload.empty()) record.problem = "empty housekeeping reply";
    return record;
}

// No separators: the bytes 01 00 become "0100".
std::string to_hex_string(const std::vector<uint8_t>& bytes) {
    std::string text;
    append_hex(text, bytes);
    return text;
}

// By table, not by a format per byte: every housekeeping packet's reply is
// written twice (some 25,000 packets a second at full rate), and formatting
// byte by byte took a tenth of the receiving thread.
void append_hex(std::string& text, const std::vector<uint8_t>& bytes) {
    constexpr char DIGITS[] = "0123456789abcdef";
    char chunk[256];
    std::size_t used = 0;
    for (uint8_t byte : bytes) {
        chunk[used++] = DIGITS[byte >> 4];
        chunk[used++] = DIGITS[byte & 0x0f];
        // Each byte adds two digits and the chunk size is even, so used reaches exactly 256, after
        // 128 bytes, and never steps past it.
        if (used == sizeof chunk) {
            text.append(chunk, used);
            used = 0;
        }
    }
    // Appends what is left of the last chunk; for empty input or a multiple of 128 bytes it adds
    // nothing.
    text.append(chunk, used);
}

}  // namespace ground
