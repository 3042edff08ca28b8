// The yardstick for the transport's block reads: the least an initiator can
// do for one RMAP read over the bridge. One blocking write of the command,
// then blocking reads into a buffer kept from call to call, then the same
// checks the transport makes: bridge length, header CRC, status,
// transaction id, data length and data CRC.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

class RawInitiator {
public:
    // Connects to 127.0.0.1:port; addressing as the transport's system has it.
    RawInitiator(uint16_t port, std::vector<uint8_t> target_path, std::vector<uint8_t> reply_path,
                 uint8_t target_logical_address, uint8_t initiator_logical_address, uint8_t key);
    ~RawInitiator();
    RawInitiator(const RawInitiator&) = delete;
    RawInitiator& operator=(const RawInitiator&) = delete;

    // Reads length bytes at address; false when the reply fails a check or
    // the connection ends. The data are then data() .. data() + length.
    bool read(uint32_t address, uint32_t length);
    const uint8_t* data() const { return reply.data() + DATA_OFFSET; }

private:
    static constexpr std::size_t DATA_OFFSET = 24;
    int fd = -1;
    std::vector<uint8_t> target_path, reply_path;
    uint8_t target_logical_address, initiator_logical_address, key;
    uint16_t transaction = 0;
    std::vector<uint8_t> command;
    std::vector<uint8_t> reply;
};

}  // namespace bench
