// The vocabulary every module shares: data and link kinds, the cyclic
// counters of the scheduler, the build constants and the build variant.
// The numeric values of RING_BUFFER_TYPE_OPTIONS travel in the downlink
// header, so they are part of the ground interface and never renumbered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum class RING_BUFFER_TYPE_OPTIONS : uint8_t {
    PC = 0,
    QL = 1,
    TPX = 2,
    HK = 16,
    POW = 17,
    RTD = 18,
    INTRO = 19,
    NONE = 255,
};

// Link over which a system, or one command, is commanded. There is no 4.
enum class COMMAND_TYPE_OPTIONS : uint8_t {
    NONE = 0,
    SPW = 1,
    UART = 2,
    SPI = 3,
    ETHERNET = 5,
};

// Cyclic counter over 0..7.
enum class SUBSYSTEM_ORDER : uint16_t {};
SUBSYSTEM_ORDER& operator++(SUBSYSTEM_ORDER& order);
SUBSYSTEM_ORDER operator++(SUBSYSTEM_ORDER& order, int);

// Phase of one scheduler slice, cyclic over 0..2.
enum class STATE_ORDER : uint16_t {
    COMMAND = 0,
    REPLY = 1,
    IDLE = 2,
};
STATE_ORDER& operator++(STATE_ORDER& state);
STATE_ORDER operator++(STATE_ORDER& state, int);

// Name maps; every user looks up with at() so an unknown key throws
// std::out_of_range. Matching is exact ("HK" is not a key).
extern const std::unordered_map<RING_BUFFER_TYPE_OPTIONS, std::string> RING_BUFFER_TYPE_OPTIONS_NAMES;
extern const std::unordered_map<std::string, RING_BUFFER_TYPE_OPTIONS> RING_BUFFER_TYPE_OPTIONS_INV_NAMES;

// The two programs share all sources; they differ in the CdTe start-up
// sequence and in the write-pointer length check of the ring-buffer readout.
// formatter runs FIRST, formatter-alt SECOND.
enum class BUILD_VARIANT : uint8_t {
    FIRST = 0,
    SECOND = 1,
};

inline constexpr uint16_t MAJOR_VERSION = 0;
inline constexpr uint16_t MINOR_VERSION = 0;
inline constexpr uint16_t PATCH_VERSION = 4;
// Gates utilities::debug_print. Nothing clears it, so debug output always shows.
inline bool DEBUG = true;
inline constexpr uint32_t BUFFER_MAX_SIZE = 1000000;

// Documented defaults of the payload network. Every address, port, size and
// period the running program uses comes from the configuration file instead.
namespace config {
namespace timing {
inline constexpr uint16_t PERIOD = 1;
}
namespace spw {
inline constexpr uint16_t SPACEWIRE_ADDRESS_LENGTH = 4;
// RMAP CRC-8 table: entry i is the CRC of the single byte i.
extern const uint8_t RMAPCRCTable[256];
// RMAP CRC-8 of bytes, independent of any link descriptor.
uint8_t spw_calculate_crc_uint_F(const std::vector<uint8_t>& bytes);
uint8_t spw_calculate_crc_uint_F(const uint8_t* bytes, std::size_t size);
}  // namespace spw
namespace uart {
inline constexpr uint16_t UART_ADDRESS_LENGTH = 4;
}
namespace spi {
inline constexpr uint16_t SPI_ADDRESS_LENGTH = 4;
inline constexpr uint16_t SPI_INSTRUCTION_LENGTH = 4;
}  // namespace spi
namespace ethernet {
inline const std::string LOOPBACK_IP = "127.0.0.1";
inline const std::string LOCAL_IP = "192.168.1.8";
inline constexpr uint16_t LOCAL_PORT = 9999;
inline const std::string GSE_IP = "192.168.1.100";
inline constexpr uint16_t GSE_PORT = 9999;
inline const std::string TLM_IP = "127.0.0.1";
inline constexpr uint16_t TLM_PORT = 0;
inline const std::string SPMU_IP = "127.0.0.1";
inline constexpr uint16_t SPMU_PORT = 0;
inline const std::string PLENUM_IP = "127.0.0.1";
inline constexpr uint16_t PLENUM_PORT = 0;
}  // namespace ethernet
namespace buffer {
inline constexpr uint32_t RECV_BUFF_LEN = 1024;
inline constexpr uint32_t SEND_BUFF_LEN = 1024;
}  // namespace buffer
}  // namespace config
