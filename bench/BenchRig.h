// One transport machine wired to the loopback target, with the smallest
// deck the readout needs: a SpaceWire detector (cdte1) whose blocks have a
// given length, the CMOS names the readout looks up, the housekeeping link
// it connects to, and a ground end that takes downlink datagrams.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Buffers.h"
#include "Commanding.h"
#include "DataLinkLayer.h"
#include "Systems.h"
#include "Timing.h"
#include "TransportLayer.h"

namespace bench {

inline constexpr uint8_t DETECTOR = 0x09;
inline constexpr uint8_t GSE = 0x20;
inline constexpr uint32_t WRITE_POINTER_ADDRESS = 0x00000800;
inline const std::vector<uint8_t> TARGET_PATH = {0x03};
inline const std::vector<uint8_t> REPLY_PATH = {0x00, 0x00, 0x00, 0x02};
inline constexpr uint8_t TARGET_LA = 0xFE;
inline constexpr uint8_t INITIATOR_LA = 0xFE;
inline constexpr uint8_t KEY = 0x02;

class BenchRig {
public:
    // block_length: bytes per block read (stride alike); frame_size: the
    // detector's PC frame; gse_packet: largest downlink datagram.
    BenchRig(uint16_t bridge_port, uint16_t housekeeping_port, uint32_t block_length, uint32_t frame_size,
             uint32_t gse_packet = 1000);

    SystemManager& detector() { return *manager; }
    TransportLayerMachine& transport() { return *machine; }
    std::size_t drain_downlink();

    boost::asio::io_context context;
    boost::asio::ip::udp::socket ground_sink;
    std::unique_ptr<Ethernet> gse_ethernet, detector_ethernet, housekeeping_ethernet;
    std::unique_ptr<SpaceWire> detector_spacewire;
    std::shared_ptr<CommandDeck> deck;
    std::shared_ptr<UplinkBufferMap> uplink = std::make_shared<UplinkBufferMap>();
    std::shared_ptr<DownlinkQueue> downlink = std::make_shared<DownlinkQueue>();
    Timing timing;
    std::unique_ptr<SystemManager> manager;
    std::unique_ptr<PacketFramer> framer;
    std::unique_ptr<FramePacketizer> packetizer;
    std::unique_ptr<TransportLayerMachine> machine;
};

}  // namespace bench
