// formatter: brings the payload up, reads its detectors, frames the data
// for the ground and forwards ground commands.
#include <csignal>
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
#include "Commanding.h"
#include "LineInterface.h"
#include "Parameters.h"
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

}  // namespace

int main(int argc, char** argv) {
    boost::asio::io_context transport_context;
    boost::asio::io_context loop_context;

    // The command line comes first so that --help and --version print
    // nothing but their answer and leave no log files behind; a
    // configuration that cannot run is refused before anything starts.
    LineInterface cmd_line(argc, argv, transport_context);
    const auto problems =
        assembly::configuration_problems(cmd_line.systems, cmd_line.system_timing, cmd_line.local_address);
    if (!problems.empty()) {
        for (const auto& problem : problems) {
            utilities::error_print("configuration refused: " + problem + "\n");
        }
        return LineInterface::EXIT_BAD_CONFIG;
    }
    for (const auto& warning : assembly::configuration_warnings(cmd_line.systems)) {
        utilities::error_print("configuration warning: " + warning + "\n");
    }

    if (!utilities::setup_logs_nowtime("log/")) {
        return EXIT_RUN_ENDED;
    }
    utilities::debug_log("main check debug log");
    utilities::error_log("main check error log");

    int status = 0;
    int stop_signal = 0;
    try {
        auto deck = std::make_shared<CommandDeck>(cmd_line.get_command_deck());
        auto sys = [&](const std::string& name) -> System& { return deck->get_sys_for_name(name); };
        System& gse = sys("gse");

        std::deque<PacketFramer> framers;
        std::deque<FramePacketizer> packetizers;
        for (const auto& buffer : READOUT_BUFFERS) {
            framers.emplace_back(sys(buffer.system), buffer.type);
            packetizers.emplace_back(sys(buffer.system), gse, buffer.type);
        }

        std::vector<std::shared_ptr<SystemManager>> managers;
        for (const auto& name : MANAGER_ORDER) {
            managers.push_back(std::make_shared<SystemManager>(sys(name)));
            managers.back()->add_timing(&cmd_line.system_timing[sys(name)]);
        }
        auto manager_for = [&](const std::string& name) {
            for (const auto& manager : managers) {
                if (manager->system.name == name) {
                    return manager;
                }
            }
            return std::shared_ptr<SystemManager>();
        };
        std::cout << "Timing for uplink: " << cmd_line.system_timing[sys("uplink")].to_string() << "\n";

        for (std::size_t i = 0; i < READOUT_BUFFERS.size(); ++i) {
            auto manager = manager_for(READOUT_BUFFERS[i].system);
            manager->add_packet_framer(READOUT_BUFFERS[i].type, &framers[i]);
            manager->add_frame_packetizer(READOUT_BUFFERS[i].type, &packetizers[i]);
        }

        std::vector<std::shared_ptr<SystemManager>> system_order;
        for (const auto& name : assembly::VISITING_ORDER) {
            system_order.push_back(manager_for(name));
        }

        // Self-check of the downlink path: one element sized for cdte1's
        // frames, and one packet cut from a frame of zeros.
        System& cdte1 = sys("cdte1");
        std::cout << DownlinkBufferElement(&cdte1, &gse, RING_BUFFER_TYPE_OPTIONS::PC).to_string() << "\n";
        FramePacketizer& cdte1_pc = *manager_for("cdte1")->get_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC);
        cdte1_pc.set_frame(std::vector<uint8_t>(2000, 0x00));
        std::cout << "set frame\n";
        std::cout << cdte1_pc.pop_buffer_element().to_string() << "\n";

        std::cout << "endpoints: \n";
        using boost::asio::ip::make_address;
        using boost::asio::ip::tcp;
        using boost::asio::ip::udp;
        const auto local = make_address(cmd_line.local_address);
        System& housekeeping = sys("housekeeping");
        udp::endpoint local_udp(local, gse.ethernet->port);
        tcp::endpoint local_spw(local, cdte1.ethernet->port);
        tcp::endpoint local_housekeeping(local, housekeeping.ethernet->port);
        udp::endpoint remote_udp(make_address(gse.ethernet->address), gse.ethernet->port);
        tcp::endpoint remote_spw(make_address(cdte1.ethernet->address), cdte1.ethernet->port);
        tcp::endpoint remote_housekeeping(make_address(housekeeping.ethernet->address), housekeeping.ethernet->port);

        std::cout << "uplink: \n";
        auto uplink_buffer = std::make_shared<UplinkBufferMap>();
        for (const auto& name : UPLINK_QUEUES) {
            uplink_buffer->emplace(std::piecewise_construct, std::forward_as_tuple(sys(name)), std::forward_as_tuple());
        }
        auto downlink_buffer = std::make_shared<DownlinkQueue>();

        std::cout << "uart: \n";
        if (cmd_line.do_uart) {
            print_uart(sys("timepix"));
            print_uart(sys("uplink"));
        }

        std::cout << "machine: \n";
        auto timepix_uart = std::make_shared<UART>(*sys("timepix").uart);
        auto uplink_uart = std::make_shared<UART>(*sys("uplink").uart);
        auto transport = std::make_shared<TransportLayerMachine>(
            local_udp, local_spw, local_housekeeping, remote_udp, remote_spw, remote_housekeeping, uplink_buffer,
            downlink_buffer, timepix_uart, uplink_uart, transport_context);
        transport->variant = VARIANT;
        transport->add_commands(deck);

        std::cout << "loop: \n";
        Circle circle(CYCLE_PERIOD_S, system_order, deck, transport, loop_context, VARIANT);

        // Only once the cycle exists: a stop during the start-up sequences
        // ends the process at once, a stop in the cycle after its slice.
        boost::asio::signal_set stop_signals(loop_context, SIGINT, SIGTERM);
        stop_signals.async_wait([&](const boost::system::error_code& error, int signal_number) {
            if (!error) {
                stop_signal = signal_number;
                loop_context.stop();
            }
        });

        // Flushed: whoever watches the output learns that the cycle is about to start.
        std::cout << "setup done\n" << std::flush;
        transport_context.poll();
        loop_context.run();
    } catch (const std::exception& error) {
        std::cout << error.what() << "\n";
        utilities::error_log(std::string("run ended by: ") + error.what());
        status = EXIT_RUN_ENDED;
    }
    if (stop_signal != 0) {
        std::cout << "stopped by signal " << stop_signal << "\n";
    }
    std::cout << "exiting\n" << std::flush;
    spdlog::shutdown();
    return status;
}
