// A minimal RMAP target on loopback for the benchmarks: it answers every
// read command that reaches it through the bridge framing with a reply that
// carries correct header and data CRCs, fast enough that the initiator's
// own cost shows. Data are a fixed pattern whose CRC is worked out once per
// length, and replies leave in one gathered send straight from the pattern,
// so the target adds as little as possible to either initiator's time.
// A read of the write-pointer address answers a pointer that moves on every
// call, so each whole-frame readout finds a new frame.
//
// Read command as it arrives (P target path bytes, R reply path bytes):
//   0      12  bridge header: 0x00 x4, packet length (8, big-endian)
//   12     P   target path
//   12+P   1   target logical address
//   13+P   1   protocol identifier
//   14+P   1   instruction
//   15+P   1   key
//   16+P   R   reply path
//   then   1   initiator logical address
//          2   transaction identifier
//          1   extended address
//          4   address
//          3   data length
//          1   header CRC
// Read reply sent back: bridge header, initiator LA, protocol, instruction
// without the command bit, status 0, target LA, transaction id, 0x00, data
// length (3), header CRC over those 11, data, data CRC.
#pragma once

#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace bench {

class LoopbackTarget {
public:
    // path_length: target path bytes in front of the logical address.
    // write_pointer_address: reads of 4 bytes there answer a moving pointer
    // (advancing by pointer_step), most significant byte first.
    LoopbackTarget(std::size_t path_length, uint32_t write_pointer_address, uint32_t pointer_step);
    ~LoopbackTarget();
    LoopbackTarget(const LoopbackTarget&) = delete;
    LoopbackTarget& operator=(const LoopbackTarget&) = delete;

    // Port the bridge listens on (127.0.0.1); every connection is served
    // until it closes or the target is destroyed.
    uint16_t port() const { return bridge_port; }
    // A second listener that accepts and then only holds its connections
    // (the housekeeping board the transport connects to as well).
    uint16_t idle_port() const { return idle_listen_port; }

    // The data a read of `length` bytes carries, for checking.
    static uint8_t pattern_byte(std::size_t index) { return static_cast<uint8_t>(index * 31 + 7); }

    static constexpr std::size_t MAX_DATA = (1u << 24) - 1;

private:
    struct Connection {
        int fd = -1;
        bool idle = false;
        std::map<std::size_t, uint8_t> crcs;  // data CRC by read length
    };
    void run();
    bool serve_one(Connection& connection, std::vector<uint8_t>& packet);
    bool answer(int connection, const std::vector<uint8_t>& packet, std::map<std::size_t, uint8_t>& crcs);

    std::size_t path_length;
    uint32_t write_pointer_address;
    uint32_t pointer_step;
    uint32_t pointer = 0;
    std::vector<uint8_t> pattern;
    int bridge_listener = -1;
    int idle_listener = -1;
    int wake[2] = {-1, -1};
    uint16_t bridge_port = 0;
    uint16_t idle_listen_port = 0;
    std::thread thread;
    std::vector<Connection> connections;
};

}  // namespace bench
