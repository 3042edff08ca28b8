// The STATUS, VERIFY and EVENT payloads: built and parsed field by field,
// offsets as in the table of the header.
#include "PayloadTelemetry.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// Offsets of the common opening and of each report's own fields.
constexpr std::size_t TIME_STAMP = 0;
// The time stamp takes bytes 0 to 3 and the sequence number bytes 4 and 5, so the own fields of
// all three reports begin at offset 6.
constexpr std::size_t SEQUENCE = 4;

// A field's width shows only as the distance to the next offset: ST_UPTIME at 12 and ST_CYCLES at
// 16 make the uptime four bytes. Moving one field means moving those behind it, here and in
// whatever reads the packets.
constexpr std::size_t ST_MAJOR = 6;
constexpr std::size_t ST_MINOR = 7;
constexpr std::size_t ST_PATCH = 8;
constexpr std::size_t ST_LINK_COUNT = 9;
constexpr std::size_t ST_SYSTEM_COUNT = 10;
// Written as zero and not looked at by parse_status, so a value here would not make a payload
// invalid.
constexpr std::size_t ST_SPARE = 11;
constexpr std::size_t ST_UPTIME = 12;
constexpr std::size_t ST_CYCLES = 16;
constexpr std::size_t ST_QUEUE_DEPTH = 20;
constexpr std::size_t ST_DOWNLINK_DROPPED = 22;
constexpr std::size_t ST_UPLINK_ACCEPTED = 26;
// Start of an array of four-byte counters, one for each refusal kind. The five kinds fill bytes 30
// to 49, which is why the next field stands at 50.
constexpr std::size_t ST_UPLINK_REFUSED = 30;
constexpr std::size_t ST_LOG_WRITTEN = 50;
constexpr std::size_t ST_LOG_LOST = 54;
constexpr std::size_t ST_LINKS = 58;
static_assert(ST_LINKS == telemetry::STATUS_FIXED_BYTES);
// A new refusal kind lengthens the array and stops the build here until the offsets behind it are
// moved.
static_assert(ST_LOG_WRITTEN == ST_UPLINK_REFUSED + 4 * REFUSAL_KINDS);

// Within a link block.
constexpr std::size_t LK_ID = 0;
constexpr std::size_t LK_STATE = 1;
constexpr std::size_t LK_SECONDS = 2;
constexpr std::size_t LK_FAILURES = 6;
constexpr std::size_t LK_RECONNECTS = 10;
constexpr std::size_t LK_REFUSED = 14;
constexpr std::size_t LK_DROPPED = 18;
// The last field is four bytes wide, so a link block has 22 bytes. The check keeps the stride
// between blocks equal to what write_link fills; a field added at the end without it would be
// overwritten by the next block.
static_assert(LK_DROPPED + 4 == telemetry::STATUS_LINK_BYTES);

// Within a system block.
constexpr std::size_t SY_CODE = 0;
constexpr std::size_t SY_FRAMES_READ = 1;
constexpr std::size_t SY_FRAMES_DROPPED = 5;
constexpr std::size_t SY_TIMEOUTS = 9;
constexpr std::size_t SY_REFUSED = 13;
constexpr std::size_t SY_STALE = 17;
constexpr std::size_t SY_MISSING = 21;
constexpr std::size_t SY_SKIPPED = 25;
constexpr std::size_t SY_SLICES = 29;
constexpr std::size_t SY_OVERRUNS = 33;
constexpr std::size_t SY_LATENESS = 37;
// The lateness is the one two-byte field of the block, hence + 2 and a block of 39 bytes.
static_assert(SY_LATENESS + 2 == telemetry::STATUS_SYSTEM_BYTES);

constexpr std::size_t VF_STAGE = 6;
constexpr std::size_t VF_SYSTEM = 7;
constexpr std::size_t VF_COMMAND = 8;
// Two bytes wide, at 9 and 10; the reply length at 12 takes four, the other fixed fields of this
// report one each.
constexpr std::size_t VF_NUMBER = 9;
constexpr std::size_t VF_DETAIL = 11;
constexpr std::size_t VF_REPLY_LENGTH = 12;
constexpr std::size_t VF_EXCERPT_LENGTH = 16;
constexpr std::size_t VF_EXCERPT = 17;
static_assert(VF_EXCERPT == telemetry::VERIFY_FIXED_BYTES);

constexpr std::size_t EV_SEVERITY = 6;
constexpr std::size_t EV_SYSTEM = 7;
constexpr std::size_t EV_TEXT_LENGTH = 8;
constexpr std::size_t EV_TEXT = 9;
static_assert(EV_TEXT == telemetry::EVENT_FIXED_BYTES);

// The numbers of links and of systems each travel in one byte, so 255 is the most that a payload
// can announce.
constexpr std::size_t MAX_ENTRIES = 255;

// Writes big-endian fields at fixed offsets of a buffer sized beforehand.
class Writer {
public:
    // The buffer gets its final size here and does not grow. A field written outside it makes at()
    // throw std::out_of_range instead of touching other memory.
    explicit Writer(std::size_t size) : bytes(size, 0) {}
    void u8(std::size_t at, uint8_t value) { bytes.at(at) = value; }
    void u16(std::size_t at, uint16_t value) {
        // High byte first: 0x1234 is stored as 0x12 and then 0x34, whatever the byte order of the
        // machine.
        u8(at, static_cast<uint8_t>(value >> 8));
        u8(at + 1, static_cast<uint8_t>(value));
    }
    void u32(std::size_t at, uint32_t value) {
        u16(at, static_cast<uint16_t>(value >> 16));
        u16(at + 2, static_cast<uint16_t>(value));
    }
    // Takes both the excerpt bytes and the event text. The source is indexed without a check, so n
    // must not exceed its size; the callers get n from std::min with that size.
    template <typename Bytes>
    void copy(std::size_t at, const Bytes& source, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) u8(at + i, static_cast<uint8_t>(source[i]));
    }
    std::vector<uint8_t> bytes;
};

// Reads big-endian fields; every read past the end fails the whole parse
// (ok turns false and stays false), so no field is read from outside.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes(bytes) {}
    uint8_t u8(std::size_t at) {
        // Giving back 0 lets a parser read on without testing each field. It must look at ok
        // before it uses the result.
        if (at >= bytes.size()) {
            ok = false;
            return 0;
        }
        return bytes[at];
    }
    uint16_t u16(std::size_t at) { return static_cast<uint16_t>(u8(at) << 8 | u8(at + 1)); }
    // The upper half is widened before the shift; as a plain int, a value of 0x8000 or more
    // shifted by 16 would not fit.
    uint32_t u32(std::size_t at) { return uint32_t{u16(at)} << 16 | u16(at + 2); }
    // Only a reference, so the payload must live as long as the reader.
    const std::vector<uint8_t>& bytes;
    // Also cleared by read_link for a value that is present but not allowed.
    bool ok = true;
};

void write_common(Writer& out, uint32_t time_stamp, uint16_t sequence) {
    out.u32(TIME_STAMP, time_stamp);
    out.u16(SEQUENCE, sequence);
}

// Here and in write_system, at is the first byte of the block and the field offsets count from
// there. The read functions below mirror them field for field, so a change to one side needs the
// same change on the other.
void write_link(Writer& out, std::size_t at, const telemetry::StatusLink& link) {
    out.u8(at + LK_ID, link.id);
    out.u8(at + LK_STATE, link.up ? 1 : 0);
    out.u32(at + LK_SECONDS, link.seconds_in_state);
    out.u32(at + LK_FAILURES, link.failures);
    out.u32(at + LK_RECONNECTS, link.reconnects);
    out.u32(at + LK_REFUSED, link.datagrams_refused);
    out.u32(at + LK_DROPPED, link.packets_dropped);
}

void write_system(Writer& out, std::size_t at, const telemetry::StatusSystem& system) {
    out.u8(at + SY_CODE, system.code);
    out.u32(at + SY_FRAMES_READ, system.frames_read);
    out.u32(at + SY_FRAMES_DROPPED, system.frames_dropped);
    out.u32(at + SY_TIMEOUTS, system.timeouts);
    out.u32(at + SY_REFUSED, system.refused_replies);
    out.u32(at + SY_STALE, system.stale_replies);
    out.u32(at + SY_MISSING, system.missing_replies);
    out.u32(at + SY_SKIPPED, system.skipped_commands);
    out.u32(at + SY_SLICES, system.slices);
    out.u32(at + SY_OVERRUNS, system.overruns);
    out.u16(at + SY_LATENESS, system.worst_lateness_ms);
}

telemetry::StatusLink read_link(Reader& in, std::size_t at) {
    telemetry::StatusLink link;
    link.id = in.u8(at + LK_ID);
    const uint8_t state = in.u8(at + LK_STATE);
    // Only 0 and 1 are ever written. Another value fails the whole parse through ok, though the
    // link is still filled in and returned; parse_status tests ok after its loops.
    if (state > 1) in.ok = false;
    link.up = state == 1;
    link.seconds_in_state = in.u32(at + LK_SECONDS);
    link.failures = in.u32(at + LK_FAILURES);
    link.reconnects = in.u32(at + LK_RECONNECTS);
    link.datagrams_refused = in.u32(at + LK_REFUSED);
    link.packets_dropped = in.u32(at + LK_DROPPED);
    return link;
}

// Any value is accepted in these fields, so only a read past the end can fail here.
telemetry::StatusSystem read_system(Reader& in, std::size_t at) {
    telemetry::StatusSystem system;
    system.code = in.u8(at + SY_CODE);
    system.frames_read = in.u32(at + SY_FRAMES_READ);
    system.frames_dropped = in.u32(at + SY_FRAMES_DROPPED);
    system.timeouts = in.u32(at + SY_TIMEOUTS);
    system.refused_replies = in.u32(at + SY_REFUSED);
    system.stale_replies = in.u32(at + SY_STALE);
    system.missing_replies = in.u32(at + SY_MISSING);
    system.skipped_commands = in.u32(at + SY_SKIPPED);
    system.slices = in.u32(at + SY_SLICES);
    system.overruns = in.u32(at + SY_OVERRUNS);
    system.worst_lateness_ms = in.u16(at + SY_LATENESS);
    return system;
}

// Surplus bytes are refused as well as missing ones. The test of ok also covers a payload too
// short for the count field from which the wanted length was worked out.
bool exact_length(const Reader& in, std::size_t wanted) { return in.ok && in.bytes.size() == wanted; }

}  // namespace

// The byte may come from a received packet and hold any value; one that matches no enumerator
// falls through the switch to the last return.
std::string report_type_name(uint8_t type) {
    switch (static_cast<REPORT_TYPE>(type)) {
        case REPORT_TYPE::STATUS:
            return "status";
        case REPORT_TYPE::VERIFY:
            return "verify";
        case REPORT_TYPE::EVENT:
            return "event";
    }
    return "";
}

// parse_verify uses this as its test for a valid stage, so a new stage without a name here would
// be refused on reading.
std::string verify_stage_name(uint8_t stage) {
    switch (static_cast<VERIFY_STAGE>(stage)) {
        case VERIFY_STAGE::ACCEPTED:
            return "accepted";
        case VERIFY_STAGE::REFUSED:
            return "refused";
        case VERIFY_STAGE::FORWARDED:
            return "forwarded";
        case VERIFY_STAGE::COMPLETED:
            return "completed";
        case VERIFY_STAGE::FAILED:
            return "failed";
    }
    return "";
}

// NONE and an unknown code give the same result, so a caller cannot tell them apart by the text.
std::string reason_text(uint8_t reason) {
    switch (static_cast<REASON>(reason)) {
        case REASON::NOT_FROM_GROUND:
            return "not from the ground station";
        case REASON::WRONG_LENGTH:
            return "wrong length";
        case REASON::UNKNOWN_SYSTEM:
            return "unknown system";
        case REASON::UNKNOWN_COMMAND:
            return "unknown command";
        case REASON::QUEUE_FULL:
            return "queue full";
        case REASON::TIMEOUT:
            return "time-out";
        case REASON::LINK_DOWN:
            return "link down";
        case REASON::REPLY_REFUSED:
            return "refused reply";
        case REASON::NOT_SENDABLE:
            return "cannot be sent on its link";
        case REASON::NONE:
            break;
    }
    return "";
}

// Problems are collected rather than thrown, and each bad entry leaves its setting at the default
// while the others still apply. A missing "telemetry" entry is no problem and gives the defaults.
TelemetrySettings telemetry_settings_from(const nlohmann::json& program_entry, std::vector<std::string>& problems) {
    TelemetrySettings settings;
    if (!program_entry.is_object() || !program_entry.contains("telemetry")) {
        return settings;
    }
    const nlohmann::json& object = program_entry.at("telemetry");
    if (!object.is_object()) {
        problems.push_back("\"telemetry\" must be an object, not " + object.dump());
        return settings;
    }
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        const nlohmann::json& value = item.value();
        // Maps the three switches to their fields so that they share one type check. A null
        // pointer sends the key on to the number branch or to the unknown keys.
        bool* flag = key == "status"            ? &settings.status
                     : key == "command_reports" ? &settings.command_reports
                     : key == "events"          ? &settings.events
                                                : nullptr;
        if (flag) {
            // No conversion takes place: 1 or "true" in quotes is reported as a problem.
            if (value.is_boolean()) {
                *flag = value.get<bool>();
            } else {
                problems.push_back("\"telemetry\": \"" + key + "\" must be true or false, not " + value.dump());
            }
        } else if (key == "events_per_cycle") {
            // Signed or unsigned as the parser stored it; past the signed
            // range it reads negative and is refused with the rest.
            const long long number = value.is_number_integer() ? value.get<long long>() : -1;
            // Text and fractions arrive as -1 and fail the same range test, and so does 5.0, which
            // the parser stores as a floating-point number. Zero is refused too; events are
            // switched off with their own key.
            if (number < 1 || number > static_cast<long long>(TelemetrySettings::MAX_EVENTS_PER_CYCLE)) {
                problems.push_back("\"telemetry\": \"events_per_cycle\" must be a whole number from 1 to " +
                                   std::to_string(TelemetrySettings::MAX_EVENTS_PER_CYCLE) + ", not " + value.dump());
            } else {
                settings.events_per_cycle = static_cast<unsigned>(number);
            }
        } else {
            // A mistyped key would leave a report off unnoticed.
            problems.push_back("\"telemetry\": unknown key \"" + key +
                               "\"; the keys are \"status\", \"command_reports\", \"events\", \"events_per_cycle\"");
        }
    }
    return settings;
}

namespace telemetry {

// Compares field by field, here and for StatusSystem below. A field added to either struct must be
// added to its comparison, or differences in it go unnoticed.
bool StatusLink::operator==(const StatusLink& o) const {
    return id == o.id && up == o.up && seconds_in_state == o.seconds_in_state && failures == o.failures &&
           reconnects == o.reconnects && datagrams_refused == o.datagrams_refused &&
           packets_dropped == o.packets_dropped;
}

bool StatusSystem::operator==(const StatusSystem& o) const {
    return code == o.code && frames_read == o.frames_read && frames_dropped == o.frames_dropped &&
           timeouts == o.timeouts && refused_replies == o.refused_replies && stale_replies == o.stale_replies &&
           missing_replies == o.missing_replies && skipped_commands == o.skipped_commands && slices == o.slices &&
           overruns == o.overruns && worst_lateness_ms == o.worst_lateness_ms;
}

// Entries past the 255th are left out, and the clipped counts serve for the size, the count bytes
// and the loops alike. Unclipped, 256 links would be announced as 0.
std::vector<uint8_t> status_payload(const Status& status) {
    const std::size_t links = std::min(status.links.size(), MAX_ENTRIES);
    const std::size_t systems = std::min(status.systems.size(), MAX_ENTRIES);
    Writer out(status_payload_size(links, systems));
    write_common(out, status.time_stamp, status.sequence);
    out.u8(ST_MAJOR, status.version_major);
    out.u8(ST_MINOR, status.version_minor);
    out.u8(ST_PATCH, status.version_patch);
    out.u8(ST_LINK_COUNT, static_cast<uint8_t>(links));
    out.u8(ST_SYSTEM_COUNT, static_cast<uint8_t>(systems));
    out.u8(ST_SPARE, 0);
    out.u32(ST_UPTIME, status.uptime_s);
    out.u32(ST_CYCLES, status.cycles);
    out.u16(ST_QUEUE_DEPTH, status.downlink_queue_depth);
    out.u32(ST_DOWNLINK_DROPPED, status.downlink_dropped);
    out.u32(ST_UPLINK_ACCEPTED, status.uplink_accepted);
    // The third kind, i = 2, lands at 30 + 8 = 38.
    for (std::size_t i = 0; i < REFUSAL_KINDS; ++i) out.u32(ST_UPLINK_REFUSED + 4 * i, status.uplink_refused[i]);
    out.u32(ST_LOG_WRITTEN, status.log_records_written);
    out.u32(ST_LOG_LOST, status.log_records_lost);
    for (std::size_t i = 0; i < links; ++i) write_link(out, ST_LINKS + i * STATUS_LINK_BYTES, status.links[i]);
    // The systems follow the links directly, so their start depends on the link count: with 2
    // links it is 58 + 2 * 22 = 102, and 3 systems then end the payload at 102 + 3 * 39 = 219
    // bytes.
    const std::size_t first_system = ST_LINKS + links * STATUS_LINK_BYTES;
    for (std::size_t i = 0; i < systems; ++i) {
        write_system(out, first_system + i * STATUS_SYSTEM_BYTES, status.systems[i]);
    }
    // A member of a local object is not moved by a plain return, so std::move saves copying the
    // buffer.
    return std::move(out.bytes);
}

// Everything is read into a local Status, and out is assigned only after the last check; on false
// the caller's value is unchanged. The fixed part can be read before the length is known because
// the reader answers a short payload with zeros and a cleared ok.
bool parse_status(const std::vector<uint8_t>& payload, Status& out) {
    Reader in(payload);
    Status status;
    status.time_stamp = in.u32(TIME_STAMP);
    status.sequence = in.u16(SEQUENCE);
    status.version_major = in.u8(ST_MAJOR);
    status.version_minor = in.u8(ST_MINOR);
    status.version_patch = in.u8(ST_PATCH);
    const std::size_t links = in.u8(ST_LINK_COUNT);
    const std::size_t systems = in.u8(ST_SYSTEM_COUNT);
    status.uptime_s = in.u32(ST_UPTIME);
    status.cycles = in.u32(ST_CYCLES);
    status.downlink_queue_depth = in.u16(ST_QUEUE_DEPTH);
    status.downlink_dropped = in.u32(ST_DOWNLINK_DROPPED);
    status.uplink_accepted = in.u32(ST_UPLINK_ACCEPTED);
    for (std::size_t i = 0; i < REFUSAL_KINDS; ++i) status.uplink_refused[i] = in.u32(ST_UPLINK_REFUSED + 4 * i);
    status.log_records_written = in.u32(ST_LOG_WRITTEN);
    status.log_records_lost = in.u32(ST_LOG_LOST);
    // The counts announce the length; check it before reading the blocks.
    if (!exact_length(in, status_payload_size(links, systems))) return false;
    for (std::size_t i = 0; i < links; ++i) status.links.push_back(read_link(in, ST_LINKS + i * STATUS_LINK_BYTES));
    const std::size_t first_system = ST_LINKS + links * STATUS_LINK_BYTES;
    for (std::size_t i = 0; i < systems; ++i) {
        status.systems.push_back(read_system(in, first_system + i * STATUS_SYSTEM_BYTES));
    }
    // The length was right by now, so this catches what read_link refused: a link state other than
    // 0 or 1.
    if (!in.ok) return false;
    out = std::move(status);
    return true;
}

// The excerpt is cut to its maximum, while reply_length is sent as given. It must be at least the
// excerpt's length, since parse_verify refuses a payload that quotes more bytes than the reply
// had.
std::vector<uint8_t> verify_payload(const Verify& verify) {
    const std::size_t n = std::min(verify.reply_excerpt.size(), VERIFY_EXCERPT_MAX);
    Writer out(VERIFY_FIXED_BYTES + n);
    write_common(out, verify.time_stamp, verify.sequence);
    out.u8(VF_STAGE, static_cast<uint8_t>(verify.stage));
    out.u8(VF_SYSTEM, verify.system_code);
    out.u8(VF_COMMAND, verify.command_code);
    out.u16(VF_NUMBER, verify.command_number);
    out.u8(VF_DETAIL, verify.detail);
    out.u32(VF_REPLY_LENGTH, verify.reply_length);
    out.u8(VF_EXCERPT_LENGTH, static_cast<uint8_t>(n));
    out.copy(VF_EXCERPT, verify.reply_excerpt, n);
    return std::move(out.bytes);
}

bool parse_verify(const std::vector<uint8_t>& payload, Verify& out) {
    Reader in(payload);
    Verify verify;
    verify.time_stamp = in.u32(TIME_STAMP);
    verify.sequence = in.u16(SEQUENCE);
    const uint8_t stage = in.u8(VF_STAGE);
    verify.system_code = in.u8(VF_SYSTEM);
    verify.command_code = in.u8(VF_COMMAND);
    verify.command_number = in.u16(VF_NUMBER);
    verify.detail = in.u8(VF_DETAIL);
    verify.reply_length = in.u32(VF_REPLY_LENGTH);
    const std::size_t n = in.u8(VF_EXCERPT_LENGTH);
    // The raw stage byte is checked before it is cast to the enum below. The excerpt may be
    // neither over the limit nor longer than the reply it comes from.
    if (verify_stage_name(stage).empty() || n > VERIFY_EXCERPT_MAX || n > verify.reply_length) return false;
    if (!exact_length(in, VERIFY_FIXED_BYTES + n)) return false;
    verify.stage = static_cast<VERIFY_STAGE>(stage);
    // After the length check exactly n bytes remain behind the fixed part, so the end of the
    // payload is the end of the excerpt; with n = 0 it is empty.
    verify.reply_excerpt.assign(payload.begin() + VF_EXCERPT, payload.end());
    out = std::move(verify);
    return true;
}

// Text over EVENT_TEXT_MAX is cut without a mark, and the cut counts bytes, not characters.
std::vector<uint8_t> event_payload(const Event& event) {
    const std::size_t n = std::min(event.text.size(), EVENT_TEXT_MAX);
    Writer out(EVENT_FIXED_BYTES + n);
    write_common(out, event.time_stamp, event.sequence);
    out.u8(EV_SEVERITY, event.severity);
    out.u8(EV_SYSTEM, event.system_code);
    out.u8(EV_TEXT_LENGTH, static_cast<uint8_t>(n));
    out.copy(EV_TEXT, event.text, n);
    return std::move(out.bytes);
}

bool parse_event(const std::vector<uint8_t>& payload, Event& out) {
    Reader in(payload);
    Event event;
    event.time_stamp = in.u32(TIME_STAMP);
    event.sequence = in.u16(SEQUENCE);
    event.severity = in.u8(EV_SEVERITY);
    event.system_code = in.u8(EV_SYSTEM);
    const std::size_t n = in.u8(EV_TEXT_LENGTH);
    // As in the other parsers, the announced length must match the payload exactly. Severity and
    // system code are passed on without a check.
    if (n > EVENT_TEXT_MAX || !exact_length(in, EVENT_FIXED_BYTES + n)) return false;
    event.text.assign(payload.begin() + EV_TEXT, payload.end());
    out = std::move(event);
    return true;
}

// Puts the eight header bytes and the payload into one packet, with the same 1 of 1 numbering that
// PayloadReports::send sets in its element. The two-byte numbers are big-endian like the
// payload's.
std::vector<uint8_t> report_packet(uint8_t source_code, REPORT_TYPE type, const std::vector<uint8_t>& payload) {
    // The downlink header of a single-packet frame: code, 1 of 1, type, spare.
    const uint8_t header[] = {source_code, 0x00, 0x01, 0x00, 0x01, static_cast<uint8_t>(type), 0x00, 0x00};
    std::vector<uint8_t> packet;
    packet.reserve(sizeof header + payload.size());
    packet.assign(std::begin(header), std::end(header));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Each type has its own count, indexed by its distance from STATUS, which must therefore stay the
// lowest type. A type outside the table makes at() throw. The number before the increment is
// returned, and after 65535 comes 0.
uint16_t SequenceCounts::next(REPORT_TYPE type) {
    const std::size_t index = static_cast<uint8_t>(type) - static_cast<uint8_t>(REPORT_TYPE::STATUS);
    return counts.at(index)++;
}

// Wraps: 4294967296 + 5 becomes 5. A reader can still take the difference of two values, provided
// fewer than 2^32 counts lie between them.
uint32_t low32(uint64_t counter) { return static_cast<uint32_t>(counter); }
// Stops at the top instead of wrapping, so a value too large reads as 4294967295 and not as a
// small one.
uint32_t saturate32(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}
// 70000 becomes 65535, where a plain cast would give 4464.
uint16_t saturate16(uint64_t value) {
    return static_cast<uint16_t>(std::min<uint64_t>(value, std::numeric_limits<uint16_t>::max()));
}

}  // namespace telemetry
