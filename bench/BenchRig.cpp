// The benchmarks' transport rig on loopback.
#include "BenchRig.h"

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Builds the whole transport chain in dependency order: links first, then the systems that point
// at them, the deck, the machine, and last the manager with its framer and packetizer. The links,
// timing, framer and packetizer are handed over as raw pointers while the rig keeps ownership, so
// they must live as long as the objects that use them. The ground socket is bound in the
// initializer list because its port, chosen by the OS, is needed by the first link.
BenchRig::BenchRig(uint16_t bridge_port, uint16_t housekeeping_port, uint32_t block_length, uint32_t frame_size,
                   uint32_t gse_packet)
    : ground_sink(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    gse_ethernet = std::make_unique<Ethernet>("127.0.0.1", ground_sink.local_endpoint().port(), "udp", 0, gse_packet,
                                              0, 0, 0);
    detector_ethernet = std::make_unique<Ethernet>("127.0.0.1", bridge_port, "tcp", 0, block_length, 0, 0, 0);
    housekeeping_ethernet = std::make_unique<Ethernet>("127.0.0.1", housekeeping_port, "tcp", 0, 64, 0, 0, 0);
    detector_spacewire = std::make_unique<SpaceWire>(TARGET_PATH, REPLY_PATH, TARGET_LA, INITIATOR_LA, KEY, 'f', 0,
                                                     block_length, 0, 24, 1);

    // Each local system needs its links and ring parameters set before the deck is built, since
    // the vector of systems takes copies.
    System gse("gse", GSE);
    gse.ethernet = gse_ethernet.get();
    System detector("cdte1", DETECTOR);
    detector.type = COMMAND_TYPE_OPTIONS::SPW;
    detector.spacewire = detector_spacewire.get();
    detector.ethernet = detector_ethernet.get();
    detector.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] =
        RingBufferParameters(frame_size, 0x100000, 4, WRITE_POINTER_ADDRESS, 4, RING_BUFFER_TYPE_OPTIONS::PC);
    System housekeeping("housekeeping", 0x02);
    housekeeping.type = COMMAND_TYPE_OPTIONS::ETHERNET;
    housekeeping.ethernet = housekeeping_ethernet.get();
    deck = std::make_shared<CommandDeck>(
        std::vector<System>{gse, detector, housekeeping, System("cmos1", 0x0E), System("cmos2", 0x0F),
                            System("uplink", 0x21)},
        std::unordered_map<System, std::string>{});

    // The first three endpoints use port 0, so the OS picks free local ports and several rigs can
    // exist in one process without clashing.
    machine = std::make_unique<TransportLayerMachine>(
        udp::endpoint(loopback, 0), tcp::endpoint(loopback, 0), tcp::endpoint(loopback, 0),
        ground_sink.local_endpoint(), tcp::endpoint(loopback, bridge_port), tcp::endpoint(loopback, housekeeping_port),
        uplink, downlink, nullptr, nullptr, context);
    machine->add_commands(deck);

    // Taken from the deck, not from the local detector, which dies when the constructor returns
    // while the manager, framer and packetizer live on.
    System& detector_in_deck = deck->get_sys_for_code(DETECTOR);
    timing.retry_max_count = 2;
    timing.timeout = 5000;  // far above any read here: a failure shows as an error, not a time
    manager = std::make_unique<SystemManager>(detector_in_deck);
    manager->add_timing(&timing);
    framer = std::make_unique<PacketFramer>(detector_in_deck, RING_BUFFER_TYPE_OPTIONS::PC);
    packetizer =
        std::make_unique<FramePacketizer>(detector_in_deck, deck->get_sys_for_code(GSE), RING_BUFFER_TYPE_OPTIONS::PC);
    manager->add_packet_framer(RING_BUFFER_TYPE_OPTIONS::PC, framer.get());
    manager->add_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC, packetizer.get());
    // The target adds its step before it answers, so a fresh target's first pointer already
    // differs from this zero.
    manager->last_write_pointer[RING_BUFFER_TYPE_OPTIONS::PC] = 0;
}

// Empties the queue without sending anything and returns how many packets were in it; an empty
// queue gives 0. The frame benchmark calls it after each readout, so packets do not pile up from
// frame to frame.
std::size_t BenchRig::drain_downlink() {
    std::size_t count = 0;
    DownlinkBufferElement element;
    while (downlink->try_dequeue(element)) ++count;
    return count;
}

}  // namespace bench
