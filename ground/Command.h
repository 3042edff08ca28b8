// Ground commands: the two-byte uplink message (system code, command code),
// resolved from names or codes through the command tables, and the two ways
// of sending one: from a socket bound to the gse endpoint by this process,
// or by handing it to a running listener over its control socket so that it
// leaves from the listening socket (the program answers to the sender).
//
// Control socket (Unix datagram): the request is the text "SYSTEM COMMAND"
// (the system one word, the command the rest of the text), or
// "--force SYSTEM COMMAND"; the listener answers "ok SSCC" (the message in
// hex) and a "\nsent: TEXT" line saying what went where, or "error TEXT";
// either followed by any "\nwarning: TEXT" lines. "--wait SECONDS " before
// it asks for the command's verification stages (Station.h says how they
// come back).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Setup.h"

namespace ground {

struct ResolvedCommand {
    std::array<uint8_t, 2> message{};
    // What is sent, in words: cdte1 (0x04) command "set gain" (0x0a).
    std::string description;
    // Set when a forced code was given that the configuration does not
    // know; the message is sent anyway, so the program's handling of it can
    // be tried.
    std::vector<std::string> warnings;
    // Its table marks it hazardous (it was confirmed, or it would not be resolved).
    bool hazardous = false;
};

// The name of a command in its system's table; "" when it has none.
std::string command_name(const Setup& setup, uint8_t system_code, uint8_t command_code);

// A code written as 0x0a / 0X0A (hexadecimal) or 10 (decimal), 0..255.
std::optional<uint8_t> parse_code(const std::string& text);

// Names first (exact system name; exact command name in that system's
// table), then codes. Nothing, with *error, for a name that matches nothing,
// and for a code of no configured system or not in the system's command
// table unless force is set (the message then carries a warning), and for a
// command its table marks hazardous unless confirm is set.
std::optional<ResolvedCommand> resolve_command(const Setup& setup, const std::string& system,
                                               const std::string& command, std::string* error, bool force = false,
                                               bool confirm = false);

// "cdte1 (0x04) command "set gain" (0x0a): bytes 04 0a to 127.0.0.1:9000".
std::string sent_text(const ResolvedCommand& command, const std::string& destination);

// Binds a UDP socket to the gse endpoint and sends message once to the
// program's uplink endpoint. False with *error (busy address included).
// With then, then.sent is told once the message is out, and the socket
// stays open: every datagram that arrives on it (the downlink answers the
// sender of the latest command) goes to then.datagram until that returns
// true or then.limit has passed.
struct AfterSend {
    std::chrono::milliseconds limit{0};
    std::function<void()> sent;
    std::function<bool(const std::vector<uint8_t>&)> datagram;
};
bool sync_send_once(const Setup& setup, const std::array<uint8_t, 2>& message, std::string* error,
                    const AfterSend* then = nullptr);

// A command handed to a running listener over its control socket.
struct ControlSend {
    std::string control_path;
    std::string system;
    std::string command;
    bool force = false;
    bool confirm = false;
    // How long the listener has to answer that it sent the command.
    int answer_timeout_ms = 3000;
    // Set: the listener is asked to hand back the command's verification
    // stages for this long (it does when its configuration has the program
    // report them); each stage's text goes to stage as it comes.
    std::optional<double> wait_s;
    // Told once the listener answered that it sent the command (what it
    // sent, in words), before any stage.
    std::function<void(const std::string&)> sent;
    std::function<void(const std::string&)> stage;
};
struct ControlOutcome {
    bool sent = false;
    std::string sent_text;  // what the listener sent, in words
    std::vector<std::string> warnings;
    std::string error;      // why it was not sent
    // The listener followed the command's stages; finished: one ended it
    // (refused, completed, failed) within the wait; completed: it completed.
    bool waited = false;
    bool finished = false;
    bool completed = false;
};

// Hands the command to the listener and waits, bounded, for its answer,
// then for its stages when asked to and the listener follows them (the
// wait ends a little after wait_s whatever the listener does). outcome.sent
// is false with outcome.error when the listener cannot be reached, does not
// answer, or answers with an error.
ControlOutcome sync_send_via_control(const ControlSend& request);

// The longest path a Unix socket address holds.
std::size_t max_socket_path();

}  // namespace ground
