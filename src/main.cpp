// formatter: brings the payload up, reads its detectors, frames the data
// for the ground and forwards ground commands.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>

#include "Buffers.h"
#include "Circle.h"
#include "ConfigChecks.h"
#include "Commanding.h"
#include "Console.h"
#include "LineInterface.h"
#include "Parameters.h"
#include "PayloadReports.h"
#include "ServiceNotify.h"
#include "TransportLayer.h"
#include "Utilities.h"

#ifdef FORMATTER_ALT
static constexpr BUILD_VARIANT VARIANT = BUILD_VARIANT::SECOND;
#else
static constexpr BUILD_VARIANT VARIANT = BUILD_VARIANT::FIRST;
#endif

namespace {

constexpr int EXIT_RUN_ENDED = 1;
constexpr double CYCLE_PERIOD_S = 2.0;

struct ReadoutBuffer {
    std::string system;
    RING_BUFFER_TYPE_OPTIONS type;
};
const std::vector<ReadoutBuffer> READOUT_BUFFERS = {
    {"cdte1", RING_BUFFER_TYPE_OPTIONS::PC}, {"cdte1", RING_BUFFER_TYPE_OPTIONS::HK},
    {"cdte2", RING_BUFFER_TYPE_OPTIONS::PC}, {"cdte3", RING_BUFFER_TYPE_OPTIONS::PC},
    {"cdte4", RING_BUFFER_TYPE_OPTIONS::PC}, {"cmos1", RING_BUFFER_TYPE_OPTIONS::PC},
    {"cmos1", RING_BUFFER_TYPE_OPTIONS::QL}, {"cmos1", RING_BUFFER_TYPE_OPTIONS::HK},
    {"cmos2", RING_BUFFER_TYPE_OPTIONS::PC}, {"cmos2", RING_BUFFER_TYPE_OPTIONS::QL},
};
const std::vector<std::string> MANAGER_ORDER = {"housekeeping", "cdtede", "cdte1", "cdte2",   "cdte3",
                                                "cdte4",        "cmos1",  "cmos2", "timepix", "uplink"};
const std::vector<std::string> UPLINK_QUEUES = {"housekeeping", "cdtede", "cdte1", "cdte2",  "cdte3",
                                                "cdte4",        "cmos1",  "cmos2", "timepix"};

void print_uart(const System& system) {
    if (system.uart != nullptr) {
        std::cout << system.name << " has uart interface\n";
        std::cout << "uart interface: " << system.uart->to_string();
    } else {
        std::cout << system.name << " has no uart interface!\n";
    }
}

// What the managers point at and the run owns: node containers, so the
// addresses handed out stay valid.
struct Readout {
    std::deque<PacketFramer> framers;
    std::deque<FramePacketizer> packetizers;
    std::vector<std::shared_ptr<SystemManager>> managers;

    std::shared_ptr<SystemManager> manager_for(const std::string& name) const {
        for (const auto& manager : managers) {
            if (manager->system.name == name) {
                return manager;
            }
        }
        return nullptr;
    }
};

// Framers, packetizers and managers, each manager with its timing record;
// prints the uplink timing as configured, before normalisation.
void build_readout(Readout& readout, CommandDeck& deck, LineInterface& cmd_line) {
    System& gse = deck.get_sys_for_name("gse");
    for (const auto& buffer : READOUT_BUFFERS) {
        readout.framers.emplace_back(deck.get_sys_for_name(buffer.system), buffer.type);
        readout.packetizers.emplace_back(deck.get_sys_for_name(buffer.system), gse, buffer.type);
    }
    for (const auto& name : MANAGER_ORDER) {
        System& system = deck.get_sys_for_name(name);
        readout.managers.push_back(std::make_shared<SystemManager>(system));
        readout.managers.back()->add_timing(&cmd_line.system_timing[system]);
    }
    std::cout << "Timing for uplink: " << cmd_line.system_timing[deck.get_sys_for_name("uplink")].to_string()
              << "\n";
    for (std::size_t i = 0; i < READOUT_BUFFERS.size(); ++i) {
        auto manager = readout.manager_for(READOUT_BUFFERS[i].system);
        manager->add_packet_framer(READOUT_BUFFERS[i].type, &readout.framers[i]);
        manager->add_frame_packetizer(READOUT_BUFFERS[i].type, &readout.packetizers[i]);
    }
}

// One element sized for cdte1's frames, and one packet cut from a frame of
// zeros: the downlink path works before any link exists.
void self_check_downlink(const Readout& readout, CommandDeck& deck) {
    System& cdte1 = deck.get_sys_for_name("cdte1");
    std::cout << DownlinkBufferElement(&cdte1, &deck.get_sys_for_name("gse"), RING_BUFFER_TYPE_OPTIONS::PC).to_string()
              << "\n";
    FramePacketizer& packetizer = *readout.manager_for("cdte1")->get_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC);
    packetizer.set_frame(std::vector<uint8_t>(2000, 0x00));
    std::cout << "set frame\n";
    std::cout << packetizer.pop_buffer_element().to_string() << "\n";
}

// Each link's two ends: the program binds its own end to the far end's
// port on the local address.
struct Endpoints {
    boost::asio::ip::udp::endpoint local_udp, remote_udp;
    boost::asio::ip::tcp::endpoint local_spw, remote_spw, local_housekeeping, remote_housekeeping;
};

Endpoints make_endpoints(CommandDeck& deck, const std::string& local_address) {
    using boost::asio::ip::make_address;
    const auto local = make_address(local_address);
    const Ethernet& gse = *deck.get_sys_for_name("gse").ethernet;
    const Ethernet& bridge = *deck.get_sys_for_name("cdte1").ethernet;
    const Ethernet& board = *deck.get_sys_for_name("housekeeping").ethernet;
    Endpoints ends;
    ends.local_udp = {local, gse.port};
    ends.local_spw = {local, bridge.port};
    ends.local_housekeeping = {local, board.port};
    ends.remote_udp = {make_address(gse.address), gse.port};
    ends.remote_spw = {make_address(bridge.address), bridge.port};
    ends.remote_housekeeping = {make_address(board.address), board.port};
    return ends;
}

std::shared_ptr<UplinkBufferMap> make_uplink_buffer(CommandDeck& deck) {
    auto uplink_buffer = std::make_shared<UplinkBufferMap>();
    for (const auto& name : UPLINK_QUEUES) {
        uplink_buffer->emplace(std::piecewise_construct, std::forward_as_tuple(deck.get_sys_for_name(name)),
                               std::forward_as_tuple());
    }
    return uplink_buffer;
}

// text with each run of blanks and line ends made one space, trimmed.
std::string one_line(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n') {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Builds the program and runs the cycle until an exception ends it (it
// propagates) or a signal stops it (its number is returned).
int run_payload(LineInterface& cmd_line, const std::vector<std::string>& warnings,
                boost::asio::io_context& transport_context, boost::asio::io_context& loop_context) {
    auto deck = std::make_shared<CommandDeck>(cmd_line.get_command_deck());
    Readout readout;
    build_readout(readout, *deck, cmd_line);
    std::vector<std::shared_ptr<SystemManager>> system_order;
    for (const auto& name : assembly::VISITING_ORDER) {
        system_order.push_back(readout.manager_for(name));
    }
    self_check_downlink(readout, *deck);

    std::cout << "endpoints: \n";
    const Endpoints ends = make_endpoints(*deck, cmd_line.local_address);
    std::cout << "uplink: \n";
    auto uplink_buffer = make_uplink_buffer(*deck);
    auto downlink_buffer = std::make_shared<DownlinkQueue>();

    std::cout << "uart: \n";
    if (cmd_line.do_uart) {
        print_uart(deck->get_sys_for_name("timepix"));
        print_uart(deck->get_sys_for_name("uplink"));
    }

    std::cout << "machine: \n";
    auto timepix_uart = std::make_shared<UART>(*deck->get_sys_for_name("timepix").uart);
    auto uplink_uart = std::make_shared<UART>(*deck->get_sys_for_name("uplink").uart);
    auto transport = std::make_shared<TransportLayerMachine>(
        ends.local_udp, ends.local_spw, ends.local_housekeeping, ends.remote_udp, ends.remote_spw,
        ends.remote_housekeeping, uplink_buffer, downlink_buffer, timepix_uart, uplink_uart, transport_context);
    transport->variant = VARIANT;
    transport->add_commands(deck);

    // The program's own reports go down the same queue as the detectors'
    // packets; without the "telemetry" settings none is made.
    std::unique_ptr<PayloadReports> reports;
    // However the run ends, no print reaches the reports once they are gone.
    struct Unhook {
        ~Unhook() { utilities::set_event_hook(nullptr); }
    } unhook;
    if (cmd_line.telemetry.any()) {
        const Ethernet* gse = deck->get_sys_for_name("gse").ethernet;
        reports = attach_payload_reports(cmd_line.telemetry, deck->get_sys_for_name("formatter"),
                                         gse != nullptr ? gse->max_payload_bytes : 0, *transport, warnings);
    }

    std::cout << "loop: \n";
    Circle circle(CYCLE_PERIOD_S, system_order, deck, transport, loop_context, VARIANT);
    // Once start-up is over and the log's worker thread runs: only the cycle's thread is real-time.
    apply_realtime(cmd_line.realtime);

    // Only once the cycle exists: a stop during the start-up sequences
    // ends the process at once, a stop in the cycle after its slice.
    int stop_signal = 0;
    boost::asio::signal_set stop_signals(loop_context, SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code& error, int signal_number) {
        if (!error) {
            stop_signal = signal_number;
            loop_context.stop();
        }
    });

    // Flushed: whoever watches the output learns that the cycle is about to start.
    std::cout << "setup done\n" << std::flush;
    // From here the debug print is the cycle's per-slice detail.
    console::cycle_started();
    service_notify::ready();
    transport_context.poll();
    loop_context.run();
    if (stop_signal != 0) {
        std::cout << "stopped by signal " << stop_signal << "\n";
        utilities::info_log("stopped by signal " + std::to_string(stop_signal));
    }
    // What the links went through during the run, and what each system's
    // exchanges lost or refused.
    const std::string links = transport->links_to_string();
    std::cout << links;
    // One record per link, its fields on one line.
    for (auto at = links.find("LinkState::"); at != std::string::npos;) {
        const auto next = links.find("LinkState::", at + 1);
        utilities::info_log(one_line(links.substr(at, next == std::string::npos ? next : next - at)));
        at = next;
    }
    for (const auto& manager : readout.managers) {
        const std::string text = manager->system.name + " " + manager->counters.to_string();
        std::cout << text;
        utilities::info_log(text);
    }
    return stop_signal;
}

// A hang-up (a closed terminal, or a service manager's reload) does not
// end the run. The logs bound and rotate themselves, so there is nothing to
// reopen: the records so far are flushed and the hang-up noted in the log.
void survive_hangups(boost::asio::signal_set& hangups) {
    hangups.async_wait([&hangups](const boost::system::error_code& error, int) {
        if (!error) {
            utilities::info_log("SIGHUP: logs flushed, the run goes on");
            utilities::flush_logs();
            survive_hangups(hangups);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    console::setup_standard_streams();
    boost::asio::io_context transport_context;
    boost::asio::io_context loop_context;
    // From the very start: a hang-up during start-up waits for the cycle.
    boost::asio::signal_set hangups(loop_context, SIGHUP);
    survive_hangups(hangups);

    // The command line comes first so that --help and --version print
    // nothing but their answer and leave no log files behind; a
    // configuration that cannot run is refused before anything starts.
    LineInterface cmd_line(argc, argv, transport_context);
    std::vector<std::string> log_problems;
    const utilities::LogCaps log_caps = utilities::log_caps_from(cmd_line.program_entry, log_problems);
    const auto problems = assembly::configuration_refusals(cmd_line, log_problems);
    if (!problems.empty()) {
        for (const auto& problem : problems) {
            utilities::error_print("configuration refused: " + problem + "\n");
        }
        return LineInterface::EXIT_BAD_CONFIG;
    }
    auto warnings = cmd_line.warnings;
    for (auto& warning : assembly::configuration_warnings(cmd_line.systems)) {
        warnings.push_back(std::move(warning));
    }
    for (const auto& warning : warnings) {
        utilities::warning_print("configuration warning: " + warning + "\n");
    }

    if (!utilities::setup_logs_nowtime("log/", log_caps)) {
        return EXIT_RUN_ENDED;
    }
    utilities::debug_log("main check debug log");
    utilities::error_log("main check error log");

    int status = 0;
    try {
        (void)run_payload(cmd_line, warnings, transport_context, loop_context);
    } catch (const std::exception& error) {
        const console::Priority fault(console::PRIORITY::ERROR);
        std::cout << error.what() << "\n";
        utilities::error_log(std::string("run ended by: ") + error.what());
        status = EXIT_RUN_ENDED;
    }
    service_notify::stopping();
    utilities::report_log_notices();
    std::cout << "exiting\n" << std::flush;
    utilities::info_log("exiting");
    // Writes out and closes both logs, whatever ended the run.
    spdlog::shutdown();
    return status;
}
