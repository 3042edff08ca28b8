// A whole transport machine on loopback: scripted bridge and housekeeping
// peers, two pseudo-terminals, a ground UDP end, a small command deck
// (tables under tests/data/transport) and per-system managers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Buffers.h"
#include "Commanding.h"
#include "DataLinkLayer.h"
#include "Systems.h"
#include "Timing.h"
#include "TransportLayer.h"
#include "support/TransportPeers.h"

namespace transport_test {

// These codes key the deck look-ups, the uplink map, the timings and the managers alike, so a test
// should address a system through them.
inline constexpr uint8_t HOUSEKEEPING = 0x02;
inline constexpr uint8_t TIMEPIX = 0x03;
inline constexpr uint8_t CDTE = 0x09;  // its frame-read command code is 0x8E
inline constexpr uint8_t CMOS = 0x0E;
inline constexpr uint8_t GSE = 0x20;
inline constexpr uint8_t UPLINK = 0x21;

inline constexpr uint32_t WRITE_POINTER_ADDRESS = 0x00000800;
inline constexpr uint32_t BLOCK_BYTES = 1024;  // stride and read length alike

struct RigOptions {
    std::string ground_address = "127.0.0.1";
    std::string local_address = "127.0.0.1";
    uint32_t baud_rate = 9600;
    uint8_t parity = 0;
    uint8_t stop_bits = 1;
    uint8_t data_bits = 8;
    std::string timepix_path;  // empty: the rig's own pty
    // Shared by the PC and QL rings; the default is four blocks of BLOCK_BYTES, 4 x 1024.
    uint32_t frame_size = 4096;
    uint32_t gse_max_payload = 1000;
    // The machine's bridge end is a port that was bound and released, so
    // every connection to it is refused; `bridge` is then never connected.
    bool refusing_bridge = false;
};

// Members are destroyed in reverse order of declaration, and the rig relies on it: the machine
// goes before its io_context, the managers before the timings they point to, and the deck before
// the link descriptors its systems hold as raw pointers.
class TransportRig {
public:
    // bridge_end reads bridge.endpoint(), so bridge must stay declared ahead of it; the order of
    // this list does not decide that.
    explicit TransportRig(RigOptions options = {})
        : options(options),
          bridge(options.local_address),
          housekeeping(options.local_address),
          ground(options.ground_address),
          bridge_end(options.refusing_bridge ? refusing_endpoint(options.local_address) : bridge.endpoint()) {
        // The descriptors come first because make_deck stores their raw pointers, and the machine
        // below takes the two UARTs created here.
        make_descriptors();
        make_deck();
        // Indexing creates the map entry, so these four systems have one before the machine
        // receives the shared map; GSE and UPLINK get none here.
        for (uint8_t code : {HOUSEKEEPING, TIMEPIX, CDTE, CMOS}) {
            (*uplink)[System("", code)];
        }
        using boost::asio::ip::make_address;
        const auto local = make_address(options.local_address);
        // Port 0 lets the operating system pick free local ports, so rigs do not compete for fixed
        // numbers; machine_udp() tells which UDP port was chosen.
        machine = std::make_unique<TransportLayerMachine>(
            boost::asio::ip::udp::endpoint(local, 0), boost::asio::ip::tcp::endpoint(local, 0),
            boost::asio::ip::tcp::endpoint(local, 0), ground.endpoint(), bridge_end, housekeeping.endpoint(),
            uplink, downlink, timepix_uart, uplink_uart, context);
        machine->add_commands(deck);
    }
    // The destructor body runs before any member is destroyed, so both peers are stopped while the
    // machine and its io_context still exist.
    ~TransportRig() {
        bridge.stop();
        housekeeping.stop();
    }

    // Hands out a reference, not a copy, so what a test changes in the system is seen by later
    // users of it.
    System& system(uint8_t code) { return deck->get_sys_for_code(code); }

    // The manager of a system, its reads limited to retries x timeout_ms.
    SystemManager& manager(uint8_t code, uint32_t retries = 1, uint32_t timeout_ms = 100) {
        // The manager is created on the first call and kept, but the limits are written on every
        // call. After manager(CDTE, 3, 500), a plain manager(CDTE) returns the same object with
        // its limits back at 1 and 100.
        auto& slot = managers[code];
        if (!slot) slot = std::make_unique<SystemManager>(system(code));
        Timing& timing = timings[code];
        timing.retry_max_count = retries;
        timing.timeout = timeout_ms;
        // The manager gets a pointer into the map; std::map never moves its elements, so it stays
        // valid as other systems are added.
        slot->add_timing(&timing);
        return *slot;
    }

    // A framer and a packetizer (towards the gse) for one buffer of a system.
    void add_framing(uint8_t code, RING_BUFFER_TYPE_OPTIONS type) {
        // This call uses the default limits and so resets earlier ones; a test that wants its own
        // must call manager() with them after add_framing().
        SystemManager& m = manager(code);
        // Held through unique_ptr so that the raw pointers given to the manager survive when the
        // vector grows.
        framers.push_back(std::make_unique<PacketFramer>(system(code), type));
        packetizers.push_back(std::make_unique<FramePacketizer>(system(code), system(GSE), type));
        m.add_packet_framer(type, framers.back().get());
        m.add_frame_packetizer(type, packetizers.back().get());
    }

    // Stops at the first failed dequeue instead of waiting for data, and removes what it returns,
    // so a second call yields only what was queued since.
    std::vector<DownlinkBufferElement> drain_downlink() {
        std::vector<DownlinkBufferElement> out;
        DownlinkBufferElement element;
        while (downlink->try_dequeue(element)) out.push_back(element);
        return out;
    }

    boost::asio::ip::udp::endpoint machine_udp() const { return machine->udp_socket.local_endpoint(); }

    RigOptions options;
    std::unique_ptr<Ethernet> gse_ethernet, housekeeping_ethernet, cdte_ethernet, cmos_ethernet;
    std::unique_ptr<SpaceWire> cdte_spacewire, cmos_spacewire;
    Pty timepix_tty, uplink_tty;
    std::shared_ptr<UART> timepix_uart, uplink_uart;
    ScriptedTcpPeer bridge, housekeeping;
    UdpEnd ground;
    boost::asio::ip::tcp::endpoint bridge_end;  // where the machine finds the bridge
    std::shared_ptr<CommandDeck> deck;
    std::shared_ptr<UplinkBufferMap> uplink = std::make_shared<UplinkBufferMap>();
    std::shared_ptr<DownlinkQueue> downlink = std::make_shared<DownlinkQueue>();
    std::map<uint8_t, Timing> timings;
    std::map<uint8_t, std::unique_ptr<SystemManager>> managers;
    std::vector<std::unique_ptr<PacketFramer>> framers;
    std::vector<std::unique_ptr<FramePacketizer>> packetizers;
    boost::asio::io_context context;
    std::unique_ptr<TransportLayerMachine> machine;

private:
    // The result is built before `gone` is destroyed, so the port number outlives the peer that
    // held it.
    static boost::asio::ip::tcp::endpoint refusing_endpoint(const std::string& address) {
        ScriptedTcpPeer gone(address);
        return gone.endpoint();
    }

    void make_descriptors() {
        const std::string& here = options.local_address;
        gse_ethernet = std::make_unique<Ethernet>(options.ground_address, ground.endpoint().port(), "udp", 0,
                                                  options.gse_max_payload, 0, 0, 0);
        housekeeping_ethernet =
            std::make_unique<Ethernet>(here, housekeeping.endpoint().port(), "tcp", 0, 64, 0, 0, 0);
        // Both detectors use the bridge's port, so refusing_bridge cuts off cdte and cmos
        // together.
        cdte_ethernet = std::make_unique<Ethernet>(here, bridge_end.port(), "tcp", 0, BLOCK_BYTES, 0, 0, 0);
        cmos_ethernet = std::make_unique<Ethernet>(here, bridge_end.port(), "tcp", 0, BLOCK_BYTES, 0, 0, 0);
        // The two SpaceWire descriptors differ only in their first argument, 0x03 here and 0x05
        // for cmos.
        cdte_spacewire = std::make_unique<SpaceWire>(Bytes{0x03}, Bytes{0x00, 0x00, 0x00, 0x02}, 0xFE, 0xFE, 0x02,
                                                     'f', 0, BLOCK_BYTES, 0, 24, 1);
        cmos_spacewire = std::make_unique<SpaceWire>(Bytes{0x05}, Bytes{0x00, 0x00, 0x00, 0x02}, 0xFE, 0xFE, 0x02,
                                                     'f', 0, BLOCK_BYTES, 0, 24, 1);
        const std::string timepix_path = options.timepix_path.empty() ? timepix_tty.path : options.timepix_path;
        timepix_uart = std::make_shared<UART>(timepix_path, options.baud_rate, options.parity, options.stop_bits,
                                              options.data_bits, 0, 64, 0, 0, 0);
        // Fixed at 9600 baud, parity 0, 1 stop bit and 8 data bits; the serial settings in
        // RigOptions reach the timepix line only.
        uplink_uart = std::make_shared<UART>(uplink_tty.path, 9600, 0, 1, 8, 0, 64, 0, 0, 0);
    }

    void make_deck() {
        const RingBufferParameters pc(options.frame_size, 0, 16, WRITE_POINTER_ADDRESS, 4,
                                      RING_BUFFER_TYPE_OPTIONS::PC);
        // Only cmos gets this second ring; its write pointer address is 0x804, next to the 0x800
        // of PC.
        const RingBufferParameters ql(options.frame_size, 0x100000, 16, WRITE_POINTER_ADDRESS + 4, 4,
                                      RING_BUFFER_TYPE_OPTIONS::QL);
        System gse("gse", GSE);
        gse.type = COMMAND_TYPE_OPTIONS::NONE;
        gse.ethernet = gse_ethernet.get();
        System hk("housekeeping", HOUSEKEEPING);
        hk.type = COMMAND_TYPE_OPTIONS::ETHERNET;
        hk.ethernet = housekeeping_ethernet.get();
        System tpx("timepix", TIMEPIX);
        tpx.type = COMMAND_TYPE_OPTIONS::UART;
        tpx.uart = timepix_uart.get();
        System cdte("cdte1", CDTE);
        cdte.type = COMMAND_TYPE_OPTIONS::SPW;
        cdte.spacewire = cdte_spacewire.get();
        // An SPW system also needs an Ethernet descriptor here, as its traffic runs through the
        // bridge's TCP port.
        cdte.ethernet = cdte_ethernet.get();
        cdte.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] = pc;
        System cmos("cmos1", CMOS);
        cmos.type = COMMAND_TYPE_OPTIONS::SPW;
        cmos.spacewire = cmos_spacewire.get();
        cmos.ethernet = cmos_ethernet.get();
        cmos.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] = pc;
        cmos.ring_params[RING_BUFFER_TYPE_OPTIONS::QL] = ql;
        System uplink_system("uplink", UPLINK);

        const std::string data = std::string(FORMATTER_TEST_DATA) + "/transport/";
        // The map and the vector below copy the systems, so every field must be set before this
        // point; a later change to these locals would not reach the deck. gse and uplink have no
        // command table.
        std::unordered_map<System, std::string> tables = {
            {hk, data + "housekeeping.json"},
            {tpx, data + "timepix.json"},
            {cdte, data + "cdte.json"},
            {cmos, data + "cmos.json"},
        };
        deck = std::make_shared<CommandDeck>(std::vector<System>{gse, hk, tpx, cdte, cmos, uplink_system}, tables);
    }
};

}  // namespace transport_test
