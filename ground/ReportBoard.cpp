// The latest of the payload's reports on itself, kept for the live view, the page and waiting senders.
#include "ReportBoard.h"

#include <spdlog/fmt/fmt.h>

#include "Command.h"

namespace ground {

namespace {

// The program's STATUS comes once a cycle; one this many cycles old is stale.
constexpr double STALE_CYCLES = 3;

// The order of the tests matters: a completed command is also finished, so it must be caught
// first. finished is set only after take_verify has kept a stage, so back() has an element there.
// The pointer may lead into the command's own stage text, so it must be used before the command
// changes or leaves the list.
const char* state_of(const ReportBoard::Command& command) {
    if (command.completed) return "completed";
    if (command.finished) return command.stages.back().stage.c_str();
    return command.stages.empty() && !command.source.empty() ? "sent" : "waiting";
}

}  // namespace

// Only a reference to setup is kept, so the Setup must outlive the board; later changes to it show
// in the notes, names and stale limit.
ReportBoard::ReportBoard(const Setup& setup) : setup(setup) {}

// The hook captures this, so the board must stay at its address for as long as the returned hooks
// can be called.
RecordHooks ReportBoard::hooks() {
    RecordHooks hooks;
    hooks.report = [this](const ReportEvent& report) {
        const ReportRecord& record = report.record;
        // A report that did not parse has none of the three optionals set and passes through
        // without touching the board.
        if (record.verify) take_verify(*record.verify, report.t);
        if (record.status) take_status(record.fields, record.status->sequence, report.t);
        // The "system" field exists only when the decoder was given a namer; the empty default
        // makes take_event look the name up in setup.
        if (record.event) take_event(*record.event, record.fields.value("system", ""), report.t);
    };
    return hooks;
}

// Numbers the entry and drops the oldest once the limit is passed: the 33rd command pushes out id
// 1. Ids stay consecutive along the list, which find() relies on. The returned reference survives
// the pop because a deque keeps references to its other elements when an end is removed.
ReportBoard::Command& ReportBoard::add_command(uint8_t system_code, uint8_t command_code) {
    Command command;
    command.id = next_id++;
    command.system_code = system_code;
    command.command_code = command_code;
    command_list.push_back(std::move(command));
    if (command_list.size() > COMMANDS_KEPT) command_list.pop_front();
    return command_list.back();
}

// Call this before the command's first report is taken; otherwise take_verify finds no waiting
// entry and makes a separate one. A non-empty source is what marks the entry as sent from here.
uint64_t ReportBoard::sent(uint8_t system_code, uint8_t command_code, const std::string& source, double t) {
    Command& command = add_command(system_code, command_code);
    command.source = source;
    command.sent_t = t;
    return command.id;
}

// The returned pointer leads into command_list and holds only until newer commands push that entry
// out.
const ReportBoard::Command* ReportBoard::take_verify(const telemetry::Verify& verify, double t) {
    // Never reset: one report is enough to show that the program does verify, whatever the
    // configuration says.
    any_verify = true;
    const bool first_stage = verify.stage == VERIFY_STAGE::ACCEPTED || verify.stage == VERIFY_STAGE::REFUSED;
    const auto same_bytes = [&](const Command& command) {
        return command.system_code == verify.system_code && command.command_code == verify.command_code;
    };
    Command* owner = nullptr;
    if (first_stage) {
        // Runs from the oldest entry. With the same bytes sent at 100 s and 101 s, the first
        // acceptance gives the first entry its number, which takes it out of this test, so the
        // next acceptance goes to the second.
        for (Command& command : command_list) {
            if (same_bytes(command) && !command.source.empty() && !command.number && command.stages.empty() &&
                t - command.sent_t <= PENDING_SECONDS) {
                owner = &command;
                break;
            }
        }
    } else {
        // Runs from the newest entry and skips finished ones, because a 16-bit command number can
        // come round again while an old entry still holds it. An entry without a number never
        // compares equal.
        for (auto command = command_list.rbegin(); command != command_list.rend(); ++command) {
            if (same_bytes(*command) && command->number == verify.command_number && !command->finished) {
                owner = &*command;
                break;
            }
        }
    }
    // Not one of ours, or its first stage was missed: an entry of its own.
    if (!owner) owner = &add_command(verify.system_code, verify.command_code);
    // A new entry needs the number too, so that the later stages of a command from elsewhere find
    // it instead of each opening another entry.
    owner->number = verify.command_number;
    const std::string stage = verify_stage_name(static_cast<uint8_t>(verify.stage));
    // The limit applies to the stage list only; finished and completed below are still updated by
    // a stage that is not kept.
    if (owner->stages.size() < STAGES_KEPT) owner->stages.push_back({t, stage, verify_text(verify)});
    owner->finished = verify.stage == VERIFY_STAGE::REFUSED || verify.stage == VERIFY_STAGE::COMPLETED ||
                      verify.stage == VERIFY_STAGE::FAILED;
    owner->completed = verify.stage == VERIFY_STAGE::COMPLETED;
    return owner;
}

// Each STATUS replaces the one before it whole. The sequence is stored apart because fields does
// not contain it.
void ReportBoard::take_status(const nlohmann::json& fields, uint16_t sequence, double t) {
    latest_status = fields;
    latest_status_t = t;
    latest_sequence = sequence;
}

void ReportBoard::take_event(const telemetry::Event& event, const std::string& system, double t) {
    // Counts every event taken, including those later dropped from the list: after 40 events the
    // total is 40 and the list holds 32.
    ++events_seen;
    // The decoded text (Reports.h) is printable ASCII; keep that one.
    Event kept{t, event.severity, system.empty() ? system_name(setup, event.system_code) : system, event.text};
    for (char& c : kept.text) {
        // Where char is signed, bytes from 0x80 up are negative and meet the first test; where it
        // is unsigned they meet the second.
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    event_list.push_back(std::move(kept));
    if (event_list.size() > EVENTS_KEPT) event_list.pop_front();
}

const ReportBoard::Command* ReportBoard::find(uint64_t id) const {
    // Ids grow along the list, so the entry is found by its distance from the front.
    if (command_list.empty() || id < command_list.front().id) return nullptr;
    // With id 9 at the front, id 12 gives position 3. The check against the size below turns away
    // ids not handed out yet.
    const uint64_t at = id - command_list.front().id;
    return at < command_list.size() && command_list[at].id == id ? &command_list[at] : nullptr;
}

// False before the first STATUS and when no cycle period is set. With a period of 2 s, a STATUS
// turns stale once it is more than 6 s old.
bool ReportBoard::status_stale(double now) const {
    return !latest_status.is_null() && setup.cycle_period_s > 0 &&
           now - latest_status_t > STALE_CYCLES * setup.cycle_period_s;
}

namespace {

// Why a section has nothing: the configuration turns those reports off, or none came yet.
std::string empty_note(bool turned_on, const std::string& reports, const std::string& key, const char* not_yet) {
    if (turned_on) return not_yet;
    return "no " + reports + ": the configuration has the program send none (\"telemetry\": {\"" + key +
           "\": true} turns them on)";
}

}  // namespace

std::string ReportBoard::status_note() const {
    if (!latest_status.is_null()) return "";
    return empty_note(setup.status_reports, "STATUS reports", "status", "no STATUS report has come yet");
}

std::string ReportBoard::commands_note() const {
    // Tests for reports, not for entries: a command that was sent but never verified still leaves
    // the note in place.
    if (any_verify) return "";
    return empty_note(setup.command_reports, "verification reports", "command_reports",
                      "no verification report has come yet");
}

std::string ReportBoard::events_note() const {
    if (events_seen) return "";
    return empty_note(setup.event_reports, "EVENT reports", "events", "no event reported");
}

std::string ReportBoard::command_label(const Command& command) const {
    const std::string name = command_name(setup, command.system_code, command.command_code);
    return fmt::format("{} {}({:02x} {:02x})", system_name(setup, command.system_code),
                       name.empty() ? "" : "\"" + name + "\" ", command.system_code, command.command_code);
}

// Entries not sent from here have a stage from the start, so the sent_t of 0 they carry is never
// used for the waiting texts.
std::string ReportBoard::stages_text(const Command& command, double now) const {
    if (command.stages.empty()) {
        if (!setup.command_reports && !any_verify) return "sent (the program sends no verification)";
        // The same limit as in take_verify: once this text shows, a first stage arriving later no
        // longer ties to the entry.
        if (now - command.sent_t > PENDING_SECONDS) return "sent; no verification came";
        return "sent, waiting for its verification";
    }
    std::string text;
    for (const Stage& stage : command.stages) text += (text.empty() ? "" : ", ") + stage.text;
    return text;
}

nlohmann::json ReportBoard::json(double now) const {
    // A copy, so the keys added below stay out of latest_status. The null test keeps it null
    // before the first report, as adding a key would turn it into an object.
    nlohmann::json status = latest_status;
    if (!status.is_null()) {
        status["received"] = latest_status_t;
        status["age"] = now - latest_status_t;
        status["sequence"] = latest_sequence;
        status["stale"] = status_stale(now);
    }
    nlohmann::json commands = nlohmann::json::array();
    // Newest first, the reverse of commands(); the events below are listed the same way.
    for (auto command = command_list.rbegin(); command != command_list.rend(); ++command) {
        nlohmann::json stages = nlohmann::json::array();
        for (const Stage& stage : command->stages) {
            stages.push_back({{"t", stage.t}, {"stage", stage.stage}, {"text", stage.text}});
        }
        commands.push_back({{"id", command->id},
                            {"system", system_name(setup, command->system_code)},
                            {"system_code", command->system_code},
                            {"command", command_name(setup, command->system_code, command->command_code)},
                            {"command_code", command->command_code},
                            {"label", command_label(*command)},
                            {"source", command->source},
                            {"sent", command->source.empty() ? nlohmann::json() : nlohmann::json(command->sent_t)},
                            {"number", command->number ? nlohmann::json(*command->number) : nlohmann::json()},
                            {"state", state_of(*command)},
                            {"stages", stages},
                            {"text", stages_text(*command, now)}});
    }
    nlohmann::json events = nlohmann::json::array();
    for (auto event = event_list.rbegin(); event != event_list.rend(); ++event) {
        events.push_back({{"t", event->t},
                          {"severity", event->severity},
                          {"severity_name", event_severity_name(event->severity)},
                          {"system", event->system},
                          {"text", event->text}});
    }
    return {{"status", status},
            {"status_note", status_note()},
            {"commands", commands},
            {"commands_note", commands_note()},
            {"events", events},
            {"events_total", events_seen},
            {"events_note", events_note()}};
}

std::string event_severity_name(uint8_t severity) {
    switch (severity) {
        case telemetry::SEVERITY_ERROR:
            return "error";
        case telemetry::SEVERITY_WARNING:
            return "warning";
        case telemetry::SEVERITY_NOTICE:
            return "notice";
        default:
            return fmt::format("severity {}", severity);
    }
}

}  // namespace ground
