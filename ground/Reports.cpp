// Decoding of the payload's STATUS, VERIFY and EVENT reports on the ground.
#include "Reports.h"

#include <fmt/format.h>

#include "Decode.h"

namespace ground {

namespace {

// The report types are taken as one unbroken range. ReportSequences subtracts FIRST_REPORT to
// index its array of three, so a type added to the range needs a larger array there.
constexpr uint8_t FIRST_REPORT = static_cast<uint8_t>(REPORT_TYPE::STATUS);
constexpr uint8_t LAST_REPORT = static_cast<uint8_t>(REPORT_TYPE::EVENT);

// Without a namer the "system" key is left out rather than set empty, so readers must allow for
// its absence.
void name_system(nlohmann::json& object, uint8_t code, const SystemNamer& name_of) {
    object["system_code"] = code;
    if (name_of) object["system"] = name_of(code);
}

nlohmann::json status_fields(const telemetry::Status& status, const SystemNamer& name_of) {
    nlohmann::json refused = nlohmann::json::object();
    for (std::size_t i = 0; i < REFUSAL_KINDS; ++i) {
        // Reason codes start at 1 and the counters at 0, so uplink_refused[0] is filed under the
        // text of reason 1. The texts must differ from one another, or a later count would replace
        // an earlier one.
        refused[reason_text(static_cast<uint8_t>(i + 1))] = status.uplink_refused[i];
    }
    nlohmann::json links = nlohmann::json::array();
    for (const telemetry::StatusLink& link : status.links) {
        links.push_back({{"link", link_name(link.id)},
                         {"up", link.up},
                         {"seconds_in_state", link.seconds_in_state},
                         {"failures", link.failures},
                         {"reconnects", link.reconnects},
                         {"datagrams_refused", link.datagrams_refused},
                         {"packets_dropped", link.packets_dropped}});
    }
    nlohmann::json systems = nlohmann::json::array();
    for (const telemetry::StatusSystem& system : status.systems) {
        nlohmann::json entry = {{"frames_read", system.frames_read},
                                {"frames_dropped", system.frames_dropped},
                                {"timeouts", system.timeouts},
                                {"refused_replies", system.refused_replies},
                                {"stale_replies", system.stale_replies},
                                {"missing_replies", system.missing_replies},
                                {"skipped_commands", system.skipped_commands},
                                {"slices", system.slices},
                                {"overruns", system.overruns},
                                {"worst_lateness_ms", system.worst_lateness_ms}};
        name_system(entry, system.code, name_of);
        systems.push_back(std::move(entry));
    }
    return {{"timestamp", status.time_stamp},
            {"version", fmt::format("{}.{}.{}", status.version_major, status.version_minor, status.version_patch)},
            {"uptime_s", status.uptime_s},
            {"cycles", status.cycles},
            {"downlink_queue_depth", status.downlink_queue_depth},
            {"downlink_dropped", status.downlink_dropped},
            {"uplink_accepted", status.uplink_accepted},
            {"uplink_refused", refused},
            {"log_records_written", status.log_records_written},
            {"log_records_lost", status.log_records_lost},
            {"links", links},
            {"systems", systems}};
}

// What detail means depends on the stage: a queue code for an acceptance, a reason for a refusal
// or failure. It is therefore written under a different key for each, and not at all for the other
// stages.
nlohmann::json verify_fields(const telemetry::Verify& verify, const SystemNamer& name_of) {
    nlohmann::json fields = {{"timestamp", verify.time_stamp},
                             {"stage", verify_stage_name(static_cast<uint8_t>(verify.stage))},
                             {"command_code", verify.command_code},
                             {"command_number", verify.command_number},
                             {"text", verify_text(verify)}};
    name_system(fields, verify.system_code, name_of);
    switch (verify.stage) {
        case VERIFY_STAGE::ACCEPTED:
            fields["queue_code"] = verify.detail;
            break;
        case VERIFY_STAGE::REFUSED:
        case VERIFY_STAGE::FAILED:
            fields["reason_code"] = verify.detail;
            fields["reason"] = reason_text(verify.detail);
            break;
        case VERIFY_STAGE::COMPLETED:
            // The full length is kept beside the excerpt because the excerpt can hold fewer bytes
            // than the reply had.
            fields["reply_length"] = verify.reply_length;
            fields["reply"] = to_hex_string(verify.reply_excerpt);
            break;
        case VERIFY_STAGE::FORWARDED:
            break;
    }
    return fields;
}

nlohmann::json event_fields(const telemetry::Event& event, const SystemNamer& name_of) {
    // The program writes plain ASCII; any other byte shows as '?', so the
    // record stays valid text whatever came down.
    std::string text = event.text;
    // Works on a copy, so the parsed event keeps the bytes as received. Each replaced byte becomes
    // one '?', which leaves the length unchanged.
    for (char& c : text) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    nlohmann::json fields = {{"timestamp", event.time_stamp}, {"severity", event.severity}, {"text", text}};
    name_system(fields, event.system_code, name_of);
    return fields;
}

}  // namespace

bool is_report_type(uint8_t type) { return type >= FIRST_REPORT && type <= LAST_REPORT; }

// Does not throw away a payload it cannot parse: the record still comes back with its type and
// kind, and with problem set. The parsed struct is stored only on success, so callers can test
// status, verify and event to see what they have.
ReportRecord decode_report(uint8_t type, const std::vector<uint8_t>& payload, const SystemNamer& name_of) {
    ReportRecord record;
    record.type = type;
    record.kind = report_type_name(type);
    bool parsed = false;
    if (type == static_cast<uint8_t>(REPORT_TYPE::STATUS)) {
        telemetry::Status status;
        if ((parsed = telemetry::parse_status(payload, status))) {
            record.sequence = status.sequence;
            record.fields = status_fields(status, name_of);
            // Must come last, since the move empties the lists that status_fields reads. The other
            // two branches keep the same order.
            record.status = std::move(status);
        }
    } else if (type == static_cast<uint8_t>(REPORT_TYPE::VERIFY)) {
        telemetry::Verify verify;
        if ((parsed = telemetry::parse_verify(payload, verify))) {
            record.sequence = verify.sequence;
            record.fields = verify_fields(verify, name_of);
            record.verify = std::move(verify);
        }
    } else if (type == static_cast<uint8_t>(REPORT_TYPE::EVENT)) {
        telemetry::Event event;
        if ((parsed = telemetry::parse_event(payload, event))) {
            record.sequence = event.sequence;
            record.fields = event_fields(event, name_of);
            record.event = std::move(event);
        }
    }
    // Reached both for a type outside the three and for a payload its parser turned down. An empty
    // kind selects the first wording; a 5-byte STATUS that fails gives "status report of 5 bytes
    // does not parse".
    if (!parsed) {
        record.problem = record.kind.empty()
                             ? fmt::format("type 0x{:02x} is no report", type)
                             : fmt::format("{} report of {} bytes does not parse", record.kind, payload.size());
    }
    return record;
}

std::string verify_text(const telemetry::Verify& verify) {
    const std::string stage = verify_stage_name(static_cast<uint8_t>(verify.stage));
    switch (verify.stage) {
        case VERIFY_STAGE::REFUSED:
        case VERIFY_STAGE::FAILED: {
            const std::string reason = reason_text(verify.detail);
            // A reason code without a text is shown as its number, so 0x7f would read "reason
            // 0x7f" instead of leaving nothing after the colon.
            return stage + ": " + (reason.empty() ? fmt::format("reason 0x{:02x}", verify.detail) : reason);
        }
        case VERIFY_STAGE::COMPLETED: {
            std::string text = fmt::format("{}: reply {} bytes", stage, verify.reply_length);
            for (const uint8_t byte : verify.reply_excerpt) text += fmt::format(" {:02x}", byte);
            // For a reply of 40 bytes with an excerpt of 16, the text gives the length 40, the 16
            // bytes and then the dots.
            if (verify.reply_excerpt.size() < verify.reply_length) text += " ...";
            return text;
        }
        default:
            return stage;
    }
}

std::string link_name(uint8_t id) {
    // The position in the array is the link id, so the order must not change and a new name goes
    // at the end. Id 2 gives "timepix"; id 7 is past the end and gives "7".
    static const char* const NAMES[] = {"bridge", "housekeeping", "timepix", "uplink", "downlink"};
    return id < std::size(NAMES) ? NAMES[id] : std::to_string(id);
}

// Applies the same tying rule as ReportBoard::take_verify, but for one command and without a time
// limit. Give it only reports that arrive after the command was sent, since the first matching
// acceptance or refusal is adopted. line is left untouched when the result is false.
bool CommandWait::take(const telemetry::Verify& verify, std::string& line) {
    if (done || verify.system_code != system_code || verify.command_code != command_code) return false;
    const bool first_stage = verify.stage == VERIFY_STAGE::ACCEPTED || verify.stage == VERIFY_STAGE::REFUSED;
    if (!number) {
        if (!first_stage) return false;  // a stage of an earlier command of the same bytes
        number = verify.command_number;
    } else if (first_stage || verify.command_number != *number) {
        return false;
    }
    // Once done is set, the test at the top turns away all further reports, so the outcome in ok
    // can no longer change.
    done = verify.stage == VERIFY_STAGE::REFUSED || verify.stage == VERIFY_STAGE::COMPLETED ||
           verify.stage == VERIFY_STAGE::FAILED;
    ok = verify.stage == VERIFY_STAGE::COMPLETED;
    line = verify_text(verify);
    return true;
}

uint64_t ReportSequences::missed(uint8_t type, uint16_t sequence) {
    if (!is_report_type(type)) return 0;
    // The type check above keeps this index within the array. Each type has its own slot because
    // the three are counted separately.
    std::optional<uint16_t>& previous = last[type - FIRST_REPORT];
    uint64_t skipped = 0;
    if (previous) {
        // The cast brings the difference back to 16 bits, so a wrap counts correctly: from 65534
        // to 2 is a step of 4, which means 3 reports missed.
        const uint16_t step = static_cast<uint16_t>(sequence - *previous);
        // A step of more than half the range is a count that went back.
        if (step >= 1 && step < 0x8000) skipped = step - 1u;
    }
    // Stored even after a repeat or a step back, so the next report is measured from the new
    // count. After a restart only the gaps that follow are added to the total.
    previous = sequence;
    total += skipped;
    return skipped;
}

}  // namespace ground
