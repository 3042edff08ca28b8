// Runs the whole payload for an end-to-end test: the payload simulator, the
// ground tool and one build of the program, each a child process in a run
// directory of its own, on a configuration derived from the example with
// ports of its own. The start-up sequences take their real time (tens of
// seconds), so each run is made once, recorded, and every check reads the
// records afterwards (see shared_outcome).
#pragma once

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "Circle.h"
#include "LineInterface.h"
#include "Utilities.h"
#include "support/TestSupport.h"

namespace e2e {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test_support::Child;
using test_support::ChildOutput;
using test_support::read_file;

// Lines that do not parse (a record cut off by a kill) are skipped.
inline std::vector<json> read_json_lines(const std::string& path) {
    std::vector<json> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        auto record = json::parse(line, nullptr, false);
        if (!record.is_discarded()) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

inline std::string program_path(const std::string& relative) { return std::string(FORMATTER_BIN_DIR) + "/" + relative; }

// The flight program under test with its arguments: this build's, or, with
// FORMATTER_FLIGHT_BIN_DIR set, another build's (a cross build for the
// flight computer), started through the command prefix in
// FORMATTER_FLIGHT_EMULATOR (such as "qemu-aarch64 -L <sysroot>").
inline std::vector<std::string> flight_program_command(const std::string& name, const std::vector<std::string>& args) {
    const char* dir = std::getenv("FORMATTER_FLIGHT_BIN_DIR");
    const char* emulator = std::getenv("FORMATTER_FLIGHT_EMULATOR");
    std::vector<std::string> command;
    if (dir != nullptr && *dir != '\0') {
        command = test_support::split_words(emulator != nullptr ? emulator : "");
        command.push_back(std::string(dir) + "/" + name);
    } else {
        command.push_back(program_path(name));
    }
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// A ground command sent during the run, with the simulator's clock at the
// moment it was sent.
struct SentCommand {
    std::string system;
    uint8_t code = 0;
    double t_ms = 0.0;  // before the send began: nothing it caused comes earlier
    bool foreign = false;
    // When the sender had handed the datagram on: how late the command may
    // arrive counts from here, since a loaded (or sanitized) machine can take
    // a good part of a second just to start the sending process.
    double handed_ms = 0.0;
};

// Everything one run recorded, read after all three processes have ended.
struct PayloadRun {
    BUILD_VARIANT variant = BUILD_VARIANT::FIRST;
    std::string run_dir;
    std::string config_path;
    json config;
    std::string absent_canister = "cdte3";

    std::string formatter_output;
    std::optional<int> formatter_status;
    std::string sim_output;
    std::string ground_output;
    double setup_done_ms = -1.0;   // simulator time of "setup done"
    double run_ended_ms = -1.0;    // simulator time the simulator was stopped
    double startup_end_ms = -1.0;  // the last start-up exchange: cmos2's status
    std::vector<SentCommand> sent;
    // With RunPlan::uplink_garbage: when the garbage went up, and how many
    // downlink datagrams its sender got afterwards (none is right).
    double garbage_sent_ms = -1.0;
    int garbage_sender_received = -1;
    // With RunPlan::payload_reports: the run's last command is sent through
    // the listener waiting for its stages; what that send printed, and its
    // exit status.
    std::string waited_send;
    int waited_send_status = -1;

    // The steady clock's reading the transcript's times count from.
    Clock::time_point sim_origin{};
    std::vector<json> transcript;
    std::vector<json> packets;
    std::vector<json> frames;
    std::vector<json> housekeeping;
    std::vector<json> reports;  // the program's own, as the ground decoded them
    json summary;

    std::vector<std::string> log_files;
    std::string problem;  // why the run could not be made; empty when it was

    // A check whose timing a starved machine cannot hold says so: empty
    // while the program's slices kept to their schedule, else how late they
    // ran, from the slice-timing summary the program prints at its end.
    // The latest any slice of the run started, as the program measured it
    // against its own timeline (0 when it printed no timing summary).
    double max_slice_lateness_ms() const {
        const std::string key = "slice timing: ";
        const auto at = formatter_output.rfind(key);
        const auto max_at = at == std::string::npos ? at : formatter_output.find(", max ", at);
        if (max_at == std::string::npos) return 0.0;
        return std::atof(formatter_output.c_str() + max_at + 6);
    }
    std::string load_note() const {
        const double late_ms = max_slice_lateness_ms();
        if (late_ms < LOADED_LATENESS_MS) return "";
        return " (the machine was too loaded for this run's timing: the program's slices ran up to " +
               std::to_string(static_cast<long>(late_ms)) + " ms late)";
    }
    static constexpr double LOADED_LATENESS_MS = 500.0;

    // Normalised slice of each system in visiting order: command + reply +
    // idle, and the offset of its start within a cycle.
    std::vector<std::string> order = assembly::VISITING_ORDER;
    std::vector<uint32_t> slice_ms;
    std::vector<uint32_t> offset_ms;
    uint32_t cycle_ms = 0;
};

inline uint8_t system_code(const json& config, const std::string& name) {
    for (const auto& system : config) {
        if (system.value("name", "") == name) {
            return utilities::string_to_byte(system.value("hex", "0"));
        }
    }
    return 0xFF;
}

// The program's own UDP end: the local address and the ground's port.
inline boost::asio::ip::udp::endpoint program_udp_endpoint(const json& config) {
    std::string local;
    uint16_t port = 0;
    for (const auto& system : config) {
        const auto& ethernet = system.value("ethernet_interface", json::object());
        if (system.value("name", "") == "gse") {
            port = ethernet.value("port", 0);
        } else if (ethernet.contains("address") && !ethernet.contains("port")) {
            local = ethernet.value("address", "");
        }
    }
    return {boost::asio::ip::make_address(local), port};
}

// Works out the slices the scheduler will run, from the configuration,
// the same way the program does.
inline void compute_schedule(PayloadRun& run) {
    LineInterface loaded(run.config_path);
    std::vector<Timing> timings;
    std::vector<uint32_t> weights;
    for (const auto& name : run.order) {
        Timing timing = loaded.system_timing[loaded.command_deck.get_sys_for_name(name)];
        weights.push_back(timing.period);
        timings.push_back(timing);
    }
    const auto periods = schedule::normalized_periods(weights, 2.0);
    uint32_t offset = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) {
        timings[i].period = periods[i];
        timings[i].resolve_times();
        const uint32_t slice = timings[i].command + timings[i].reply + timings[i].idle;
        run.offset_ms.push_back(offset);
        run.slice_ms.push_back(slice);
        offset += slice;
    }
    run.cycle_ms = offset;
}

// Sends a two-byte uplink datagram from an address the program does not
// take commands from.
inline void send_foreign_uplink(const json& config, uint8_t system, uint8_t command) {
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context);
    socket.open(boost::asio::ip::udp::v4());
    socket.bind({boost::asio::ip::make_address("127.0.0.77"), 0});
    const std::vector<uint8_t> datagram = {system, command};
    socket.send_to(boost::asio::buffer(datagram), program_udp_endpoint(config));
}

struct RunPlan {
    BUILD_VARIANT variant = BUILD_VARIANT::FIRST;
    std::string program = "formatter";
    // Cycles to record after the first slice, before the simulator stops.
    int cycles = 6;
    // Simulator faults, each TARGET:NAME=VALUE[,NAME=VALUE]. A run with
    // faults sends no ground commands.
    std::vector<std::string> faults;
    // Tells the shared runs of plans with faults apart.
    std::string name;
    // Before the ground commands of a run without faults: datagrams that are
    // no ground command, from the ground station's address and from another.
    bool uplink_garbage = false;
    // The program's own reports on (sim-config --payload-reports).
    bool payload_reports = false;
    // With uplink_garbage: this many more garbage datagrams at once, after
    // the first ones.
    int uplink_flood = 0;
};

// Garbage from the ground station's address (a port of its own), and a
// well-formed command from a foreign address. The socket is kept, so the
// run can tell whether any downlink went to it.
inline std::unique_ptr<boost::asio::ip::udp::socket> send_uplink_garbage(const json& config,
                                                                          boost::asio::io_context& context) {
    std::string ground_address;
    for (const auto& system : config) {
        if (system.value("name", "") == "gse") {
            ground_address = system.value("ethernet_interface", json::object()).value("address", "");
        }
    }
    auto socket = std::make_unique<boost::asio::ip::udp::socket>(context);
    socket->open(boost::asio::ip::udp::v4());
    socket->bind({boost::asio::ip::make_address(ground_address), 0});
    const uint8_t cdte2 = system_code(config, "cdte2");
    std::vector<uint8_t> oversized(3000, 0x00);
    oversized[0] = cdte2;
    oversized[1] = 0x03;
    const std::vector<std::vector<uint8_t>> garbage = {
        {0xDE, 0xAD, 0xBE, 0xEF, 0x00}, oversized, {}, {cdte2}, {0x7F, 0x03}, {cdte2, 0xEE}};
    for (const auto& datagram : garbage) {
        socket->send_to(boost::asio::buffer(datagram), program_udp_endpoint(config));
    }
    send_foreign_uplink(config, cdte2, 0x03);
    return socket;
}

// A burst of datagrams from the ground station's address, each of
// UPLINK_FLOOD_BYTES (a length no other garbage of the run has).
inline constexpr std::size_t UPLINK_FLOOD_BYTES = 4;
inline void send_uplink_flood(const json& config, boost::asio::ip::udp::socket& socket, int count) {
    const std::vector<uint8_t> datagram(UPLINK_FLOOD_BYTES, 0x00);
    for (int i = 0; i < count; ++i) {
        boost::system::error_code ignored;
        socket.send_to(boost::asio::buffer(datagram), program_udp_endpoint(config), 0, ignored);
    }
}

inline int datagrams_waiting(boost::asio::ip::udp::socket& socket) {
    socket.non_blocking(true);
    int count = 0;
    std::vector<uint8_t> scratch(65536);
    boost::system::error_code ec;
    while (socket.receive(boost::asio::buffer(scratch), 0, ec), !ec) ++count;
    return count;
}

// After the simulator stops, the program runs on this long, so that every
// slice meets its link gone, before it is stopped.
inline constexpr auto LINKS_GONE_GRACE = 3s;

// Now on the simulator's transcript clock: the run hands the simulator the
// moment it started it as the transcript's origin, so a send time taken
// here and a receipt stamped there compare however late the simulator's
// process got going.
inline double sim_ms(const PayloadRun& run) {
    return std::chrono::duration<double, std::milli>(Clock::now() - run.sim_origin).count();
}

// What a transcript time may fall before a send time taken here on the
// same clock: the two processes read it to the microsecond, but the
// transcript rounds nothing and JSON carries doubles, so a little slack.
inline constexpr double SIM_CLOCK_SLACK_MS = 1;

// With wait, the send waits for the command's stages and its output and
// status are kept in the run, a failure not being the run's own problem.
inline bool ground_send(PayloadRun& run, const std::string& control, const std::string& system,
                        uint8_t code, bool wait = false) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    const double t = sim_ms(run);
    // The others do not wait: the run queues them at once (two for one
    // system, which must go out one per slice).
    std::vector<std::string> args = {"send", "-c", run.config_path, "--control", control};
    if (wait) {
        args.insert(args.end(), {"--wait", "30"});
    } else {
        args.push_back("--no-wait");
    }
    args.insert(args.end(), {system, text});
    const auto result = test_support::run_program(program_path("ground/ground"), args, run.run_dir, 60s);
    if (wait) {
        run.waited_send = result.out + result.err;
        run.waited_send_status = result.status;
    }
    if (result.status != 0 && !(wait && result.out.rfind("ground: sent ", 0) == 0)) {
        run.problem += "ground send " + system + " " + text + " failed: " + result.out + result.err + "\n";
        return false;
    }
    run.sent.push_back({system, code, t, false, sim_ms(run)});
    return true;
}

// Makes the whole run: start-up, some cycles (with ground commands when the
// plan has no faults), then the simulator stops, the program outlives all
// its links for LINKS_GONE_GRACE, and is stopped by SIGTERM.
inline PayloadRun make_run(const RunPlan& plan) {
    PayloadRun run;
    run.variant = plan.variant;
    run.run_dir = test_support::make_temp_dir(plan.program);
    try {
        run.config_path = test_support::derived_config(run.run_dir, plan.payload_reports);
    } catch (const std::exception& failure) {
        run.problem = failure.what();
        return run;
    }
    run.config = json::parse(read_file(run.config_path));
    compute_schedule(run);

    const std::string ground_dir = run.run_dir + "/ground";
    const std::string control = ground_dir + "/control.sock";
    std::filesystem::create_directories(ground_dir);

    run.sim_origin = Clock::now();
    std::vector<std::string> sim_args = {
        "-c", run.config_path, "--transcript", run.run_dir + "/transcript.jsonl", "--absent-canister",
        run.absent_canister.substr(4), "--clock-origin-ns",
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(run.sim_origin.time_since_epoch()).count())};
    for (const auto& fault : plan.faults) {
        sim_args.push_back("--fault");
        sim_args.push_back(fault);
    }
    Child sim(program_path("sim/payload/payload-sim"), sim_args,
              {ChildOutput::one_pipe, run.run_dir, run.run_dir + "/payload-sim.out"});
    if (!sim.wait_for_output("payload-sim: ready", 30s)) {
        run.problem = "payload-sim did not come up: " + sim.text();
        return run;
    }
    Child ground(program_path("ground/ground"),
                 {"listen", "-c", run.config_path, "--out", ground_dir, "--control", control, "--quiet",
                   "--expect-sim-content"},
                 {ChildOutput::one_pipe, run.run_dir, run.run_dir + "/ground.out"});
    if (!ground.wait_for_output("ground: listening on", 30s)) {
        run.problem = "ground did not come up: " + ground.text();
        return run;
    }

    boost::asio::io_context garbage_context;
    std::unique_ptr<boost::asio::ip::udp::socket> garbage_sender;
    // The command names its emulator itself when it has one.
    const auto command = flight_program_command(plan.program, {"-c", run.config_path});
    Child program(command.front(), {command.begin() + 1, command.end()},
                  {ChildOutput::one_pipe, run.run_dir, run.run_dir + "/formatter.out", false});
    // The start-up sequences take about 40 s in the first variant; the
    // limit only catches a hang.
    if (!program.wait_for_output("setup done\n", 150s)) {
        run.problem = plan.program + " did not finish its set-up";
    } else if (!plan.faults.empty()) {
        run.setup_done_ms = sim_ms(run);
        std::this_thread::sleep_for(2s + std::chrono::milliseconds(plan.cycles * run.cycle_ms));
    } else {
        run.setup_done_ms = sim_ms(run);
        // Let two cycles pass, then queue two commands for cdte2 at once
        // (they must go out one per slice), one each for the detector
        // electronics, the housekeeping board and the Timepix line, and one
        // from a foreign address that must never arrive. The first asks
        // for a reply, which must not be mistaken for the next exchange's.
        std::this_thread::sleep_for(2s + std::chrono::milliseconds(2 * run.cycle_ms));
        if (plan.uplink_garbage) {
            run.garbage_sent_ms = sim_ms(run);
            garbage_sender = send_uplink_garbage(run.config, garbage_context);
            std::this_thread::sleep_for(50ms);
            if (plan.uplink_flood > 0) {
                // The flood is taken and thrown away within a few slices;
                // the commands behind it wait a cycle, as an operator would
                // (a datagram in the middle of a flood is lost with it).
                send_uplink_flood(run.config, *garbage_sender, plan.uplink_flood);
                std::this_thread::sleep_for(std::chrono::milliseconds(run.cycle_ms));
            }
        }
        ground_send(run, control, "cdte2", 0x03);
        ground_send(run, control, "cdte2", 0x02);
        ground_send(run, control, "cdtede", 0x21);
        ground_send(run, control, "housekeeping", 0x30);
        ground_send(run, control, "timepix", 0x02, plan.payload_reports);
        run.sent.push_back({"cdte4", 0x02, sim_ms(run), true});
        send_foreign_uplink(run.config, system_code(run.config, "cdte4"), 0x02);
        run.sent.back().handed_ms = sim_ms(run);
        const int remaining = std::max(1, plan.cycles - 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining * run.cycle_ms));
    }

    run.run_ended_ms = sim_ms(run);
    if (garbage_sender) {
        run.garbage_sender_received = datagrams_waiting(*garbage_sender);
    }
    sim.stop(SIGTERM, 10s);
    if (run.problem.empty()) {
        if (program.wait_exit(LINKS_GONE_GRACE)) {
            run.problem = plan.program + " ended when the simulator stopped:\n" + program.text();
        }
        run.formatter_status = program.stop(SIGTERM, 15s);
    }
    if (!run.formatter_status) {
        program.stop(SIGKILL, 5s);
    }
    ground.stop(SIGINT, 10s);

    run.formatter_output = program.text();
    run.sim_output = sim.text();
    run.ground_output = ground.text();
    return run;
}

// What a run leaves besides its record files, so that the checks (other
// test processes) can read the run instead of making their own.
inline json outcome_of(const PayloadRun& run) {
    json sent = json::array();
    for (const auto& command : run.sent) {
        sent.push_back({{"system", command.system}, {"code", command.code}, {"t_ms", command.t_ms},
                        {"foreign", command.foreign}, {"handed_ms", command.handed_ms}});
    }
    return {{"run_dir", run.run_dir},
            {"config_path", run.config_path},
            {"formatter_output", run.formatter_output},
            {"formatter_status", run.formatter_status ? json(*run.formatter_status) : json(nullptr)},
            {"sim_output", run.sim_output},
            {"ground_output", run.ground_output},
            {"setup_done_ms", run.setup_done_ms},
            {"run_ended_ms", run.run_ended_ms},
            {"sent", sent},
            {"garbage_sent_ms", run.garbage_sent_ms},
            {"garbage_sender_received", run.garbage_sender_received},
            {"waited_send", run.waited_send},
            {"waited_send_status", run.waited_send_status},
            {"problem", run.problem}};
}

inline PayloadRun run_from_outcome(const json& outcome, BUILD_VARIANT variant) {
    PayloadRun run;
    run.variant = variant;
    run.run_dir = outcome.value("run_dir", "");
    run.config_path = outcome.value("config_path", "");
    run.formatter_output = outcome.value("formatter_output", "");
    if (outcome.contains("formatter_status") && !outcome["formatter_status"].is_null()) {
        run.formatter_status = outcome["formatter_status"].get<int>();
    }
    run.sim_output = outcome.value("sim_output", "");
    run.ground_output = outcome.value("ground_output", "");
    run.setup_done_ms = outcome.value("setup_done_ms", -1.0);
    run.run_ended_ms = outcome.value("run_ended_ms", -1.0);
    for (const auto& command : outcome.value("sent", json::array())) {
        run.sent.push_back({command.value("system", ""), command.value("code", uint8_t{0}),
                            command.value("t_ms", 0.0), command.value("foreign", false),
                            command.value("handed_ms", 0.0)});
    }
    run.garbage_sent_ms = outcome.value("garbage_sent_ms", -1.0);
    run.garbage_sender_received = outcome.value("garbage_sender_received", -1);
    run.waited_send = outcome.value("waited_send", "");
    run.waited_send_status = outcome.value("waited_send_status", -1);
    run.problem = outcome.value("problem", "");
    return run;
}

inline bool has_code(const json& event, uint8_t code);

inline void load_records(PayloadRun& run) {
    if (!run.config_path.empty() && std::filesystem::exists(run.config_path)) {
        run.config = json::parse(read_file(run.config_path), nullptr, false);
        if (run.slice_ms.empty()) {
            compute_schedule(run);
        }
    }
    const std::string ground_dir = run.run_dir + "/ground";
    run.transcript = read_json_lines(run.run_dir + "/transcript.jsonl");
    run.packets = read_json_lines(ground_dir + "/packets.jsonl");
    run.frames = read_json_lines(ground_dir + "/frames.jsonl");
    run.housekeeping = read_json_lines(ground_dir + "/housekeeping.jsonl");
    run.reports = read_json_lines(ground_dir + "/reports.jsonl");
    run.summary = json::parse(read_file(ground_dir + "/summary.json"), nullptr, false);
    for (const auto& event : run.transcript) {
        if (event.value("system", "") == "cmos2" && event.value("event", "") == "rmap_read" && has_code(event, 0xA0)) {
            run.startup_end_ms = event.value("t_ms", 0.0);
            break;
        }
    }
    run.log_files.clear();
    if (std::filesystem::is_directory(run.run_dir + "/log")) {
        for (const auto& entry : std::filesystem::directory_iterator(run.run_dir + "/log")) {
            run.log_files.push_back(entry.path().string());
        }
    }
}

// ---------------------------------------------------------------- shared runs

// Every run a test binary's checks read, by name. Under ctest each run is
// made once by a fixture setup test (`<binary> --make-run NAME`, see
// tests/CMakeLists.txt), which records its outcome in the directory named
// by FORMATTER_E2E_RUNS; the checks, started only after it, read that. A
// binary started by hand makes its runs itself, once per process.
using RunMaker = std::function<json()>;

inline std::map<std::string, RunMaker>& run_makers() {
    static std::map<std::string, RunMaker> makers;
    return makers;
}

inline std::string run_name(const RunPlan& plan) { return plan.program + (plan.name.empty() ? "" : "-" + plan.name); }

inline bool register_run(const std::string& name, RunMaker make) {
    run_makers()[name] = std::move(make);
    return true;
}

inline bool register_run(const RunPlan& plan) {
    return register_run(run_name(plan), [plan] { return outcome_of(make_run(plan)); });
}

inline std::string recorded_outcome_path(const std::string& name) {
    const char* dir = std::getenv("FORMATTER_E2E_RUNS");
    return dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name + ".json" : "";
}

// The outcome of run `name`: recorded by its fixture, or made here.
inline const json& shared_outcome(const std::string& name) {
    static std::map<std::string, json> outcomes;
    const auto known = outcomes.find(name);
    if (known != outcomes.end()) {
        return known->second;
    }
    const std::string recorded = recorded_outcome_path(name);
    json outcome;
    if (!recorded.empty()) {
        outcome = json::parse(read_file(recorded), nullptr, false);
        if (!outcome.is_object()) {
            outcome = {{"problem", "no run " + name + " recorded in " + recorded +
                                       ": its fixture setup test did not run (see tests/CMakeLists.txt)"}};
        }
    } else if (run_makers().count(name) != 0) {
        outcome = run_makers()[name]();
    } else {
        outcome = {{"problem", "no run " + name + " in this test binary"}};
    }
    return outcomes.emplace(name, std::move(outcome)).first->second;
}

// The fixture setup: makes run `name` and records its outcome; fails when
// the run could not be made, so that no check reads it.
inline int make_recorded_run(const std::string& name) {
    const std::string recorded = recorded_outcome_path(name);
    if (recorded.empty() || run_makers().count(name) == 0) {
        std::fprintf(stderr, "--make-run %s: %s\n", name.c_str(),
                     recorded.empty() ? "FORMATTER_E2E_RUNS is not set" : "no such run in this test binary");
        return 2;
    }
    std::filesystem::create_directories(std::filesystem::path(recorded).parent_path());
    std::filesystem::remove(recorded);
    const json outcome = run_makers()[name]();
    // Written whole, then renamed: a check never reads half an outcome.
    std::ofstream(recorded + ".part") << outcome.dump();
    std::filesystem::rename(recorded + ".part", recorded);
    const std::string problem = outcome.value("problem", "");
    std::printf("run %s recorded in %s\n", name.c_str(), outcome.value("run_dir", "").c_str());
    if (!problem.empty()) std::printf("problem: %s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
}

// The run of `plan` with every record read.
inline const PayloadRun& shared_run(const RunPlan& plan) {
    static std::map<std::string, PayloadRun> runs;
    const std::string name = run_name(plan);
    auto known = runs.find(name);
    if (known == runs.end()) {
        known = runs.emplace(name, run_from_outcome(shared_outcome(name), plan.variant)).first;
        load_records(known->second);
    }
    return known->second;
}

// ---------------------------------------------------------------- reading the transcript

// Frames of stream `key` ("cdte1/pc") the ground judged good.
inline std::size_t good_frames_of(const PayloadRun& run, const std::string& key);

inline uint32_t number_of(const json& value) {
    if (value.is_number()) {
        return value.get<uint32_t>();
    }
    if (value.is_string()) {
        return static_cast<uint32_t>(std::strtoul(value.get<std::string>().c_str(), nullptr, 16));
    }
    return 0xFFFFFFFF;
}

inline bool has_code(const json& event, uint8_t code) {
    return event.contains("code") && !event["code"].is_null() && number_of(event["code"]) == code;
}

inline std::vector<json> events(const PayloadRun& run, const std::string& system, const std::string& kind) {
    std::vector<json> found;
    for (const auto& event : run.transcript) {
        if (event.value("system", "") == system && event.value("event", "") == kind) {
            found.push_back(event);
        }
    }
    return found;
}

// Times of the commands with `code` that reached `system`.
inline std::vector<double> command_times(const PayloadRun& run, const std::string& system, uint8_t code) {
    std::vector<double> times;
    for (const auto& event : run.transcript) {
        const std::string kind = event.value("event", "");
        if (event.value("system", "") == system && has_code(event, code) &&
            (kind == "rmap_read" || kind == "rmap_write" || kind == "hk_command" || kind == "tpx_command")) {
            times.push_back(event.value("t_ms", 0.0));
        }
    }
    return times;
}

// The first exchange of each slice of a system, which marks the slice's
// start: the write-pointer read of a detector (PC, or for a camera PC and
// QL in turn), the first housekeeping poll, the first Timepix poll.
inline std::vector<double> slice_starts(const PayloadRun& run, const std::string& system) {
    std::vector<double> starts;
    for (const auto& event : run.transcript) {
        if (event.value("system", "") != system || event.value("t_ms", 0.0) < run.startup_end_ms) {
            continue;
        }
        const std::string kind = event.value("event", "");
        bool start = false;
        if (system == "housekeeping") {
            start = kind == "hk_command" && has_code(event, 0x84);
        } else if (system == "timepix") {
            start = kind == "tpx_command" && has_code(event, 0x8A);
        } else if (kind == "rmap_read" && event.contains("address") && number_of(event["length"]) == 4) {
            const uint32_t address = number_of(event["address"]);
            start = address == 0x1000 || address == 0x1004;
        }
        if (start) {
            starts.push_back(event.value("t_ms", 0.0));
        }
    }
    return starts;
}

inline std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One exchange of the start-up sequences, as the simulator must see it.
struct Expected {
    std::string system;
    uint8_t code;
    double min_gap_ms;  // after the previous exchange of the list
};

inline std::vector<Expected> expected_startup(BUILD_VARIANT variant) {
    std::vector<Expected> steps = {
        {"housekeeping", 0x06, 0}, {"housekeeping", 0x07, 0}, {"housekeeping", 0x04, 1000},
        {"housekeeping", 0x05, 0}, {"housekeeping", 0x28, 0}, {"timepix", 0x80, 0},
        {"cdtede", 0x8A, 0},
    };
    double gap = startup::cdte_first_wait_ms(variant);
    for (const auto& step : startup::cdte_power_sequence(variant)) {
        steps.push_back({"cdtede", step.code, gap});
        gap = step.wait_after_ms;
    }
    steps.push_back({"cmos1", 0xA0, gap});
    steps.push_back({"cmos2", 0xA0, 0});
    return steps;
}

// How the program names a link's far end: "address:port" of the bridge
// (cdte1's endpoint) or the housekeeping board, the tty path of timepix.
inline std::string link_endpoint(const PayloadRun& run, const std::string& link) {
    const std::string system = link == "bridge" ? "cdte1" : link;
    for (const auto& entry : run.config) {
        if (entry.value("name", "") != system) {
            continue;
        }
        if (entry.contains("uart_interface")) {
            return entry["uart_interface"].value("tty_path", "");
        }
        const auto& ethernet = entry["ethernet_interface"];
        return ethernet.value("address", "") + ":" + std::to_string(ethernet.value("port", 0));
    }
    return "";
}

// The lines of text that hold every one of parts.
inline std::size_t good_frames_of(const PayloadRun& run, const std::string& key) {
    std::size_t good = 0;
    for (const auto& frame : run.frames) {
        const std::string name = lower(frame.value("system", "") + "/" + frame.value("type", ""));
        good += name == key && frame.value("status", "") == "good" ? 1 : 0;
    }
    return good;
}

inline std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return line.find(part) != std::string::npos; })) {
            found.push_back(line);
        }
    }
    return found;
}

inline std::string describe(const std::vector<double>& times) {
    std::string text;
    for (const double t : times) {
        text += std::to_string(static_cast<long long>(t)) + " ";
    }
    return text;
}

}  // namespace e2e
