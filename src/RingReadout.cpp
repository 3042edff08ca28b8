// The ring-buffer readout: write pointer, blocks, framer and packetizer.
#include "RingReadout.h"

#include <algorithm>

#include "RmapReply.h"
#include "Utilities.h"

using std::to_string;

namespace {

// A write-pointer reply must carry at least one data byte.
constexpr unsigned MIN_WRITE_POINTER_REPLY = rmap::READ_REPLY_OVERHEAD + 1;

// Text for a log record is built only when the record would be written.
bool log_enabled(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level) {
    return log && log->should_log(level);
}

}  // namespace

std::string RingCounters::to_string() const {
    return "RingCounters::\n\tframes_read \t\t= " + std::to_string(frames_read) + "\n\tblocks_read \t\t= " +
           std::to_string(blocks_read) + "\n\tpointer_reads \t\t= " + std::to_string(pointer_reads) +
           "\n\tframes_dropped \t\t= " + std::to_string(frames_dropped) +
           "\n\tblocks_read_again \t= " + std::to_string(blocks_read_again) + "\n";
}

std::vector<uint8_t> read_reply_data(const std::vector<uint8_t>& reply) {
    constexpr std::size_t field = rmap::READ_REPLY_DATA_LENGTH;
    constexpr std::size_t data = rmap::READ_REPLY_DATA;
    utilities::debug_print("\tlast header access: " + to_string(data) + "\n");
    if (reply.size() < data + 1) {
        utilities::error_print("message too short to parse!\n");
        return {};
    }
    const std::vector<uint8_t> length_field = {0x00, reply[field], reply[field + 1], reply[field + 2]};
    utilities::debug_print("\tvector data length field result: \n");
    for (uint8_t byte : length_field) {
        utilities::debug_print("\t\t" + to_string(byte) + "\n");
    }
    const uint32_t length = utilities::unsplat_from_4bytes(length_field);
    utilities::debug_print("\n\tconverted data length field result: ");
    utilities::debug_print("\n\t\t" + to_string(length) + "\n");
    const std::size_t held = reply.size() - data;
    if (length > held) {
        utilities::error_print("reply promises " + to_string(length) + " data bytes but holds only " +
                               to_string(held) + "!\n");
        return {};
    }
    return std::vector<uint8_t>(reply.begin() + data, reply.begin() + static_cast<std::ptrdiff_t>(data + length));
}

RingReadout::RingReadout(RmapExchange& bridge, GroundLink& ground, std::shared_ptr<CommandDeck>& deck,
                         const BUILD_VARIANT& variant)
    : bridge_(bridge), ground_(ground), deck_(deck), variant_(variant) {}

bool RingReadout::is_cmos(const System& system) const {
    return system.hex == deck_->get_sys_code_for_name("cmos1") || system.hex == deck_->get_sys_code_for_name("cmos2");
}

// A frame half read when the bridge went is dropped: once it is back, the
// readout starts again from the remembered pointer and reads the whole
// frame, never the rest of this one behind other data.
uint32_t RingReadout::transaction(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type,
                                  uint32_t last_write_pointer) {
    const uint32_t pointer = read_frame(manager, type, last_write_pointer);
    if (!bridge_.link().up()) {
        const auto framer = manager.packet_framers.find(type);
        if (framer != manager.packet_framers.end() && framer->second != nullptr && !framer->second->frame.empty()) {
            drop_partial_frame(manager, *framer->second, "the bridge went down");
        }
    }
    return pointer;
}

uint32_t RingReadout::read_frame(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type, uint32_t last_write_pointer) {
    System& system = manager.system;
    utilities::debug_print("in sync_remote_buffer_transaction() for " + system.name + "\n");
    if (system.spacewire == nullptr) {
        utilities::error_print("require spacewire interface to read ring buffer.\n");
        return last_write_pointer;
    }
    if (system.ethernet == nullptr) {
        utilities::error_print("require ethernet interface for the block length of the ring buffer read.\n");
        return last_write_pointer;
    }
    if (!deck_) {
        utilities::error_print("no command deck to build ring buffer reads from!\n");
        return last_write_pointer;
    }
    const auto entry = system.ring_params.find(type);
    if (entry == system.ring_params.end()) {
        utilities::error_print("System::ring_params does not contain the requested buffer type.\n");
        return last_write_pointer;
    }
    const RingBufferParameters params = entry->second;
    utilities::debug_print("\tcan access ring buffer parameters\n");
    if (!bridge_.link().up()) {
        return last_write_pointer;
    }

    std::vector<uint8_t> pointer_bytes;
    if (!read_write_pointer(manager, params, pointer_bytes)) {
        return last_write_pointer;
    }
    FramePacketizer* packetizer = manager.get_frame_packetizer(type);
    PacketFramer* framer = manager.get_packet_framer(type);

    const uint32_t write_pointer = utilities::unsplat_from_4bytes(pointer_bytes);
    if (write_pointer == last_write_pointer) {
        utilities::debug_print("write pointer has not advanced, skipping\n");
        return last_write_pointer;
    }
    // The two records are worth their text only once there is a frame to read.
    if (DEBUG) {
        utilities::debug_print("\tgot pointer to fp: " + packetizer->to_string());
        utilities::debug_print("\tgot pointer to pf: " + framer->to_string());
    }

    const auto t0 = std::chrono::system_clock::now();
    if (!read_frame_blocks(manager, params, write_pointer, *framer)) {
        return last_write_pointer;
    }
    if (log_enabled(utilities::logger, spdlog::level::debug)) {
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - t0;
        utilities::debug_log("frame read time (ms): ");
        utilities::debug_log(to_string(elapsed.count()));
    }

    // The frame changes hands without a copy: framer and packetizer trade
    // buffers, each keeping the capacity reserved for a whole frame.
    const std::size_t frame_size = framer->frame.size();
    utilities::debug_log("PacketFramer::frame: ");
    if (log_enabled(utilities::logger, spdlog::level::trace)) {
        utilities::trace_log(framer->frame);
    }
    packetizer->take_frame(framer->frame);
    if (DEBUG) {
        utilities::debug_print("\tset frame packetizer frame\n");
        utilities::debug_print("\tpacket framer frame.size(): " + to_string(frame_size) + "\n");
    }
    while (!packetizer->frame_emptied()) {
        DownlinkBufferElement element = packetizer->pop_buffer_element();
        if (element.payload.empty()) {
            // A packetizer that hands out nothing would never empty its frame.
            utilities::error_print("frame packetizer gave an empty packet, dropping the rest of the frame\n");
            break;
        }
        ground_.queue_downlink(std::move(element));
    }
    framer->clear_frame();
    ++counters.frames_read;
    ++manager.counters.frames_read;
    utilities::debug_print("\tpushed ring buffer data to downlink buffer\n");
    return write_pointer;
}

// Reads the write pointer's data field into `pointer` bytes; false when the
// readout has to end with the remembered pointer.
bool RingReadout::read_write_pointer(SystemManager& manager, const RingBufferParameters& params,
                                     std::vector<uint8_t>& pointer) {
    System& system = manager.system;
    const auto width = static_cast<uint8_t>(params.write_pointer_width_bytes);
    const std::vector<uint8_t> address = utilities::splat_to_nbytes(width, params.write_pointer_address);
    utilities::debug_print("\twrite pointer width: " + to_string(width) + "\n");
    const std::vector<uint8_t> request = deck_->get_read_command_for_sys_at_address(system.hex, address, width);
    utilities::debug_print("\tsending read command: ");
    utilities::spw_print(request, system.spacewire);
    ReplyBuffer received;
    const bool answered = bridge_.read(manager, request, received);
    std::vector<uint8_t> reply(received.begin(), received.end());
    const auto n = static_cast<unsigned>(reply.size());
    utilities::debug_print("\tgot remote write pointer, reply length " + to_string(n) + "\n");
    if (n < MIN_WRITE_POINTER_REPLY) {
        utilities::error_print("received only " + to_string(n) + " of data (26 requred):\n\t");
        utilities::hex_print(reply);
        return false;
    }
    if (!answered) {
        return false;
    }
    utilities::spw_print(reply, nullptr);
    pointer = read_reply_data(reply);
    if (pointer.size() != 4) {
        utilities::error_print("got bad write pointer length!\n");
        // The second build goes on with whatever came, but a pointer too
        // short to byte-swap must not end the program.
        if (variant_ == BUILD_VARIANT::FIRST) {
            return false;
        }
        if (pointer.size() < 4 && is_cmos(system)) {
            utilities::error_print("cannot swap a write pointer of " + to_string(pointer.size()) +
                                   " bytes, keeping the remembered one\n");
            return false;
        }
    }
    utilities::debug_print("\textracted write pointer from reply: ");
    utilities::hex_print(pointer);
    if (is_cmos(system)) {
        pointer = utilities::swap_endian4(pointer);
        utilities::debug_print("\tfound cmos, swapped endianness\n");
    }
    ++counters.pointer_reads;
    return true;
}

// Reads blocks upward from `pointer` into the framer until it holds its
// frame. False when a block did not come whole and valid, or when the frame
// cannot be completed in the blocks it needs; the partial frame is then
// dropped, since the next readout starts from whatever pointer it finds and
// its blocks must never be appended to another frame's.
bool RingReadout::read_frame_blocks(SystemManager& manager, const RingBufferParameters& params, uint32_t pointer,
                                    PacketFramer& framer) {
    System& system = manager.system;
    if (!framer.frame.empty()) {
        drop_partial_frame(manager, framer, "left over from an earlier readout");
    }
    const SpaceWire& link = *system.spacewire;
    const uint32_t stride = link.max_payload_bytes;
    const uint32_t block_length = system.ethernet->max_payload_bytes;
    const auto width = static_cast<uint8_t>(params.write_pointer_width_bytes);
    const std::size_t missing = framer.frame_size > framer.frame.size() ? framer.frame_size - framer.frame.size() : 0;
    const std::size_t block_limit = block_length == 0 ? 0 : (missing + block_length - 1) / block_length;

    // A reply later than all the attempts of its exchange holds the bridge
    // while it is on its way, so the attempts after it time out too; once it
    // has come the bridge answers again. One block of a frame is read once
    // more after its exchange failed, so that such a reply costs its time
    // and not the whole frame.
    bool read_again = false;
    for (uint32_t k = 0; !framer.check_frame_done(); ++k) {
        if (k >= block_limit) {
            drop_partial_frame(manager, framer, "not complete after " + to_string(k) + " blocks");
            return false;
        }
        const uint32_t block_address = pointer + k * stride;
        const std::vector<uint8_t> address = utilities::splat_to_nbytes(width, block_address);
        bool read = read_block(manager, address, block_length);
        if (!read && !read_again && bridge_.link().up()) {
            read_again = true;
            ++counters.blocks_read_again;
            utilities::error_print("block " + to_string(k) + " of a frame of " + system.name +
                                   " failed; reading it once more\n");
            read = read_block(manager, address, block_length);
        }
        if (!read) {
            drop_partial_frame(manager, framer, "block " + to_string(k) + " failed");
            return false;
        }
        const ReplyBuffer& reply = block_reply_;
        if (log_enabled(utilities::prelogger, spdlog::level::trace)) {
            const std::size_t room =
                framer.frame_size > framer.frame.size() ? framer.frame_size - framer.frame.size() : 0;
            const std::size_t logged = std::min<std::size_t>(room, block_length);
            const auto data = reply.begin() + link.static_header_size;
            utilities::trace_prelog(std::vector<uint8_t>(data, data + static_cast<std::ptrdiff_t>(logged)));
        }
        framer.push_to_frame(reply.data(), reply.size());
    }
    return true;
}

void RingReadout::drop_partial_frame(SystemManager& manager, PacketFramer& framer, const std::string& why) {
    const std::size_t of = framer.frame_size;
    const std::size_t dropped = framer.drop_partial_frame();
    ++manager.counters.frames_dropped;
    ++counters.frames_dropped;
    const auto name = RING_BUFFER_TYPE_OPTIONS_NAMES.find(framer.type);
    utilities::error_print("dropped " + (name != RING_BUFFER_TYPE_OPTIONS_NAMES.end() ? name->second : "") +
                           " frame of " + manager.system.name + " (" + to_string(dropped) + " of " + to_string(of) +
                           " bytes): " + why + "\n");
}

bool RingReadout::read_block(SystemManager& manager, const std::vector<uint8_t>& address, uint32_t length) {
    System& system = manager.system;
    const SpaceWire& link = *system.spacewire;
    const unsigned expected = link.static_footer_size + link.static_header_size + length;
    const std::vector<uint8_t> request = deck_->get_read_command_for_sys_at_address(system.hex, address, length);
    if (DEBUG) utilities::debug_print("\t\twaiting to receive " + to_string(expected) + " from system\n");
    if (bridge_.read(manager, request, block_reply_)) {
        ++counters.blocks_read;
        return true;
    }
    const std::size_t n = block_reply_.size();
    if (n != expected) {
        utilities::error_print("expected " + to_string(expected) + " bytes but received " + to_string(n) + "\n");
    }
    return false;
}
