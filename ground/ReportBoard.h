// What the operator sees of the payload's reports on itself, live: the
// latest STATUS, the recent ground commands with each one's verification
// stages, and the latest events. The live view, the quick-look page and the
// control socket's waiting senders all read it, so a stage is tied to its
// command in one place.
//
// Tying stages to commands: a command sent from this station waits for the
// first acceptance or refusal of its two bytes (the program takes ground
// datagrams in the order they come, so the oldest waiting command of those
// bytes is the one reported); that report's command number ties the later
// stages to it. A report of a command this station did not send (another
// sender, or one sent before the station started) gets an entry of its own.
//
// Bounded: COMMANDS_KEPT commands, STAGES_KEPT stages each, EVENTS_KEPT events.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordHooks.h"
#include "Setup.h"

namespace ground {

// "error", "warning", "notice" (the syslog numbers 3, 4, 6), else "severity N".
std::string event_severity_name(uint8_t severity);

class ReportBoard {
public:
    static constexpr std::size_t COMMANDS_KEPT = 32;
    static constexpr std::size_t STAGES_KEPT = 8;
    static constexpr std::size_t EVENTS_KEPT = 32;
    // A command sent this long ago without any report is no longer taken
    // for the one the next report of its bytes is about.
    static constexpr double PENDING_SECONDS = 30;

    struct Stage {
        double t = 0;
        std::string stage;  // "accepted", ... (verify_stage_name)
        std::string text;   // verify_text
    };
    struct Command {
        uint64_t id = 0;  // this board's own number, never reused
        uint8_t system_code = 0;
        uint8_t command_code = 0;
        std::string source;  // "terminal", "control", "web"; "" when not sent from here
        double sent_t = 0;   // 0 when not sent from here
        std::optional<uint16_t> number;
        std::vector<Stage> stages;
        bool finished = false;   // refused, completed or failed
        bool completed = false;
    };
    struct Event {
        double t = 0;
        uint8_t severity = 0;
        std::string system;
        std::string text;
    };

    explicit ReportBoard(const Setup& setup);

    // Takes the reports as the recorder decodes them.
    RecordHooks hooks();
    // A command this station sent; the id of its entry.
    uint64_t sent(uint8_t system_code, uint8_t command_code, const std::string& source, double t);
    // The VERIFY report, tied to its command (entry returned; null when it
    // ties to none and could not be kept).
    const Command* take_verify(const telemetry::Verify& verify, double t);
    void take_status(const nlohmann::json& fields, uint16_t sequence, double t);
    void take_event(const telemetry::Event& event, const std::string& system, double t);

    // The entry of an id, while it is kept.
    const Command* find(uint64_t id) const;

    // Oldest first.
    const std::deque<Command>& commands() const { return command_list; }
    const std::deque<Event>& events() const { return event_list; }
    uint64_t events_total() const { return events_seen; }
    // The latest STATUS as Reports.h gives its fields; null before the first.
    const nlohmann::json& status() const { return latest_status; }
    double status_t() const { return latest_status_t; }
    uint16_t status_sequence() const { return latest_sequence; }
    // The latest STATUS is older than a few cycles: the payload stopped reporting.
    bool status_stale(double now) const;

    // Why a section is empty, for an operator: that the configuration has
    // the program send no such reports, or that none has come yet; "" when
    // there is something to show.
    std::string status_note() const;
    std::string commands_note() const;
    std::string events_note() const;

    // The page's "payload" object (see WebData::status).
    nlohmann::json json(double now) const;

    // "cmos1 \"set gain\" (08 0a)"
    std::string command_label(const Command& command) const;
    // "accepted, forwarded, completed: reply 3 bytes 0a 1b 2c", or what it
    // waits for when no stage came.
    std::string stages_text(const Command& command, double now) const;

private:
    const Setup& setup;
    std::deque<Command> command_list;
    std::deque<Event> event_list;
    uint64_t events_seen = 0;
    uint64_t next_id = 1;
    nlohmann::json latest_status;
    double latest_status_t = 0;
    uint16_t latest_sequence = 0;
    bool any_verify = false;

    Command& add_command(uint8_t system_code, uint8_t command_code);
};

}  // namespace ground
