/*
 * Turns the words an operator gives into a two-byte command and gets it to the program by one of
 * two routes. resolve_command looks the words up in the Setup tables and applies the force and
 * confirm rules; its message has the form sync_send_once takes, which needs the gse endpoint free
 * to bind it itself. When a listener holds that endpoint, sync_send_via_control passes the
 * unresolved words to it and reads the text that comes back. No state is kept between calls: each
 * send opens its own socket, and its waits run against steady-clock deadlines.
 */
#include "Command.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <boost/asio.hpp>
#include <spdlog/fmt/fmt.h>

namespace ground {

namespace asio = boost::asio;
using asio::ip::udp;
using unix_datagram = asio::local::datagram_protocol;

namespace {

// The match is exact, case included; nullopt makes resolve_command try the text as a code instead.
std::optional<uint8_t> system_code_for_name(const Setup& setup, const std::string& name) {
    for (const auto& [code, known] : setup.system_names) {
        if (known == name) return code;
    }
    return std::nullopt;
}

// The lookup stays within one system's table, so two systems may use the same name for different
// codes. A system without a table gives nullopt, just like an unknown name.
std::optional<uint8_t> command_code_for_name(const Setup& setup, uint8_t system_code, const std::string& name) {
    const auto table = setup.deck.commands.find(system_code);
    if (table == setup.deck.commands.end()) return std::nullopt;
    // The table is a hash map; take the lowest code of a name given twice so
    // the choice does not depend on its order.
    std::optional<uint8_t> found;
    for (const auto& [code, command] : table->second) {
        if (command.name == name && (!found || code < *found)) found = code;
    }
    return found;
}

bool has_command(const Setup& setup, uint8_t system_code, uint8_t command_code) {
    const auto table = setup.deck.commands.find(system_code);
    return table != setup.deck.commands.end() && table->second.count(command_code);
}

}  // namespace

// An empty result covers a missing table as well as a missing code, so a forced command can still
// be described.
std::string command_name(const Setup& setup, uint8_t system_code, uint8_t command_code) {
    const auto table = setup.deck.commands.find(system_code);
    if (table == setup.deck.commands.end()) return "";
    const auto found = table->second.find(command_code);
    return found == table->second.end() ? "" : found->second.name;
}

std::optional<uint8_t> parse_code(const std::string& text) {
    // A bare "0x" is too short to count as hexadecimal; it is then read as decimal and refused for
    // its x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Three characters are enough for 255 and keep stoul from overflowing. Leading zeros count:
    // "0x00a" gives 10, but "0010" is refused for its length.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    // Each character is checked because stoul alone would accept a sign or leading space and
    // ignore trailing text. The cast is needed because the is... functions are undefined for
    // negative char values.
    const auto is_digit = [hex](char c) { return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                                     : std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    const unsigned long value = std::stoul(digits, nullptr, hex ? 16 : 10);
    // "256" and "0x100" pass the digit checks and stop here; the cast below would turn both into
    // 0.
    if (value > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(value);
}

std::optional<ResolvedCommand> resolve_command(const Setup& setup, const std::string& system,
                                               const std::string& command, std::string* error, bool force,
                                               bool confirm) {
    ResolvedCommand resolved;
    // Stores the reason if the caller wants one and yields nullopt, so each refusal is a single
    // return. On success *error is left as it was.
    const auto refuse = [error](const std::string& text) {
        if (error) *error = text;
        return std::nullopt;
    };
    std::optional<uint8_t> system_code = system_code_for_name(setup, system);
    if (!system_code) {
        system_code = parse_code(system);
        if (!system_code) {
            return refuse("unknown system \"" + system + "\" (give a configured name or a code such as 0x0a)");
        }
        // A name found above came from system_names, so this test matters for typed codes. Force
        // turns the refusal into a warning and the resolution goes on.
        if (!setup.system_names.count(*system_code)) {
            const std::string problem = fmt::format("no configured system has code 0x{:02x}", *system_code);
            if (!force) return refuse(problem + " (give --force to send it anyway)");
            resolved.warnings.push_back(problem + "; sent anyway");
        }
    }
    // A forced system code without a command table finds no name here, so its command must be
    // given as a code, which then adds a second warning below.
    std::optional<uint8_t> command_code = command_code_for_name(setup, *system_code, command);
    if (!command_code) {
        command_code = parse_code(command);
        if (!command_code) {
            return refuse("system " + system_name(setup, *system_code) + " has no command named \"" + command +
                          "\" (give a name from its command table or a code such as 0x8e)");
        }
        if (!has_command(setup, *system_code, *command_code)) {
            const std::string problem = fmt::format("command 0x{:02x} is not in the command table of {}",
                                                    *command_code, system_name(setup, *system_code));
            if (!force) return refuse(problem + " (give --force to send it anyway)");
            resolved.warnings.push_back(problem + "; sent anyway");
        }
    }
    resolved.message = {*system_code, *command_code};
    const std::string name = command_name(setup, *system_code, *command_code);
    // The quoted name brings its own trailing space, so a nameless command reads "cdte1 (0x04)
    // command (0x0a)" without a gap or empty quotes.
    resolved.description = fmt::format("{} (0x{:02x}) command {}(0x{:02x})", system_name(setup, *system_code),
                                       *system_code, name.empty() ? "" : "\"" + name + "\" ", *command_code);
    // Tested on the final codes, so it holds for names and typed codes alike, and force does not
    // replace confirm.
    resolved.hazardous = setup.hazardous.count({*system_code, *command_code}) > 0;
    if (resolved.hazardous && !confirm) {
        return refuse(resolved.description + " is hazardous: give --confirm to send it");
    }
    return resolved;
}

std::string sent_text(const ResolvedCommand& command, const std::string& destination) {
    return fmt::format("{}: bytes {:02x} {:02x} to {}", command.description, command.message[0], command.message[1],
                       destination);
}

namespace {

// Each datagram within the limit, whole, until the caller has what it waits for.
void take_datagrams(udp::socket& socket, const AfterSend& then) {
    // Fixed once, so a steady stream of datagrams cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + then.limit;
    // Larger than any UDP payload, so a datagram is not cut short.
    std::vector<uint8_t> buffer(65536);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd ready{socket.native_handle(), POLLIN, 0};
        // The cast to milliseconds drops the fraction: with 5.7 ms left it gives 5, and the added
        // one makes poll wait 6 rather than give up early.
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // Readiness does not guarantee a datagram; the non-blocking recv then fails and the loop
        // checks the deadline again instead of hanging.
        if (n < 0) continue;
        if (then.datagram({buffer.begin(), buffer.begin() + n})) return;
    }
}

}  // namespace

bool sync_send_once(const Setup& setup, const std::array<uint8_t, 2>& message, std::string* error,
                    const AfterSend* then) {
    if (setup.local_address.empty()) {
        if (error) *error = "the configuration names no local address to send the command to";
        return false;
    }
    boost::system::error_code code;
    const auto from_address = asio::ip::make_address(setup.gse_address, code);
    // Parsed only if the first address was good, because a successful second call would clear the
    // error in code.
    const auto to_address = code ? asio::ip::address{} : asio::ip::make_address(setup.local_address, code);
    if (code) {
        if (error) *error = "bad address in the configuration: " + code.message();
        return false;
    }
    asio::io_context context;
    udp::socket socket(context);
    const udp::endpoint from(from_address, setup.gse_port);
    socket.open(udp::v4(), code);
    // Binding makes the gse endpoint the datagram's source, which is the address replies go to.
    if (!code) socket.bind(from, code);
    if (code) {
        if (error) {
            *error = fmt::format("cannot bind the gse endpoint {}:{}: {}", setup.gse_address, setup.gse_port,
                                 code.message());
            // The usual cause: a listener holds the endpoint, and only it can send from there.
            if (code == asio::error::address_in_use) *error += " (a ground listener runs? hand it the command with --control)";
        }
        return false;
    }
    socket.send_to(asio::buffer(message), udp::endpoint(to_address, setup.gse_port), 0, code);
    if (code) {
        if (error) *error = "cannot send the command: " + code.message();
        return false;
    }
    // The socket is already bound, so datagrams arriving while then->sent runs queue in its
    // receive buffer until take_datagrams reads them.
    if (then) {
        if (then->sent) then->sent();
        take_datagrams(socket, *then);
    }
    return true;
}

// One byte of sun_path is kept for the terminating zero; on Linux, 108 bytes leave 107.
std::size_t max_socket_path() {
    return sizeof(sockaddr_un::sun_path) - 1;
}

namespace {

// Waits up to limit for one datagram on socket; empty when none came.
std::optional<std::string> receive_within(int socket, std::chrono::steady_clock::time_point deadline) {
    std::array<char, 2048> buffer{};
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // An empty datagram comes back as an empty string, which differs from the nullopt of a
        // timeout.
        if (n >= 0) return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
}

// The listener's first answer: "ok SSCC" or "error TEXT", then "sent: ",
// "warning: " and "waiting: " lines.
void read_answer(const std::string& text, ControlOutcome& outcome) {
    std::size_t line_end = text.find('\n');
    const std::string first = text.substr(0, line_end);
    // Each round takes the text between two newlines. In "ok 040a\nsent: x\nwarning: y" line_end
    // is 7 and next is 15, so the line starts at 8 and has 15 - 7 - 1 = 7 characters. The last
    // line has no newline after it and runs to the end.
    while (line_end != std::string::npos) {
        const std::size_t next = text.find('\n', line_end + 1);
        const std::string line =
            text.substr(line_end + 1, next == std::string::npos ? std::string::npos : next - line_end - 1);
        if (line.rfind("sent: ", 0) == 0) {
            outcome.sent_text = line.substr(6);
        } else if (line.rfind("waiting: ", 0) == 0) {
            outcome.waited = true;
        } else {
            // A line with no known prefix is kept whole as a warning, so nothing the listener says
            // is lost.
            outcome.warnings.push_back(line.rfind("warning: ", 0) == 0 ? line.substr(9) : line);
        }
        line_end = next;
    }
    // rfind with position 0 tests for a prefix. The code after "ok" is not read, and an answer
    // that is neither "ok" nor "error " is reported as unexpected.
    outcome.sent = first.rfind("ok", 0) == 0;
    if (!outcome.sent) outcome.error = first.rfind("error ", 0) == 0 ? first.substr(6) : "unexpected answer: " + first;
}

}  // namespace

ControlOutcome sync_send_via_control(const ControlSend& request) {
    namespace fs = std::filesystem;
    // The listener checks its waiters once a second: its "timeout" comes
    // that much after wait_s, and the margin covers a loaded machine too.
    constexpr auto LISTENER_MARGIN = std::chrono::seconds(3);
    ControlOutcome outcome;
    const fs::path own_path = fs::temp_directory_path() / fmt::format("ground-send-{}.sock", getpid());
    asio::io_context context;
    unix_datagram::socket socket(context);
    boost::system::error_code code;
    std::error_code removed;
    // Bind fails on a path that exists, so a socket file left by an earlier process with the same
    // id has to go first.
    fs::remove(own_path, removed);
    socket.open(unix_datagram(), code);
    // Bound to a path of its own so that the listener can answer.
    if (!code) socket.bind(unix_datagram::endpoint(own_path.string()), code);
    // Each step runs only while code is clear, so the first failure reaches the single error
    // report below. Connecting fails at once when nobody is bound to control_path.
    if (!code) socket.connect(unix_datagram::endpoint(request.control_path), code);
    // Options come before the system and the command last, since the command may contain spaces:
    // "--wait 2.5 --force cdte1 set gain".
    std::string text = request.wait_s ? fmt::format("--wait {} ", *request.wait_s) : "";
    text += std::string(request.force ? "--force " : "") + (request.confirm ? "--confirm " : "") + request.system +
            " " + request.command;
    if (!code) socket.send(asio::buffer(text), 0, code);
    if (code) {
        outcome.error = "cannot reach the ground listener at " + request.control_path + ": " + code.message();
        fs::remove(own_path, removed);
        return outcome;
    }
    const auto answered = receive_within(socket.native_handle(), std::chrono::steady_clock::now() +
                                                                     std::chrono::milliseconds(request.answer_timeout_ms));
    if (!answered) {
        // Here sent stays false because no confirmation came; that does not prove the command
        // stayed unsent.
        outcome.error = "the ground listener at " + request.control_path + " did not answer";
    } else {
        read_answer(*answered, outcome);
        if (outcome.sent && request.sent) request.sent(outcome.sent_text);
    }
    if (outcome.sent && outcome.waited) {
        // The wait counts from the answer, not from the request: a wait_s of 2.5 ends at most
        // about 5.5 seconds from here.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(*request.wait_s)) +
                              LISTENER_MARGIN;
        // All rounds share one deadline, so many stages do not lengthen the wait. A "timeout"
        // leaves finished false.
        while (const auto told = receive_within(socket.native_handle(), deadline)) {
            if (*told == "timeout") break;
            const bool last = told->rfind("end ", 0) == 0;
            if (!last && told->rfind("stage ", 0) != 0) continue;
            // Cuts off "end " (4 characters) or "stage " (6). The closing stage also goes to the
            // callback, before the loop ends.
            const std::string stage = told->substr(last ? 4 : 6);
            if (request.stage) request.stage(stage);
            if (last) {
                outcome.finished = true;
                outcome.completed = stage.rfind("completed", 0) == 0;
                break;
            }
        }
    }
    // Closing a Unix socket leaves its file in place, so it is removed here as on the error path.
    fs::remove(own_path, removed);
    return outcome;
}

}  // namespace ground
