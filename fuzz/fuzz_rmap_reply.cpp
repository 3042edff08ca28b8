// What comes back from the bridge for one exchange, taken the ways the
// program takes it: checked against the command it should answer, dumped as
// a reply, stripped into a frame block by block until the frame is full, the
// frame cut into downlink packets, and its data field read as a write
// pointer.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Buffers.h"
#include "DataLinkLayer.h"
#include "FuzzSupport.h"
#include "RmapReply.h"
#include "Utilities.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    fuzz_support::example();
    return 0;
}

// The reply checked twice: against the command it claims to answer (so the
// checks reach the CRCs and the status), and against an expectation read
// from the same bytes taken as a command frame with path lengths of 0 to 3.
static void check_as_reply(const std::vector<uint8_t>& reply) {
    rmap::ReplyExpectation claimed;
    if (reply.size() >= rmap::READ_REPLY_OVERHEAD) {
        claimed.initiator = reply[12];
        claimed.instruction = reply[14];
        claimed.target = reply[16];
        claimed.transaction = static_cast<uint16_t>((reply[17] << 8) | reply[18]);
        claimed.write = (reply[14] & rmap::INSTRUCTION_WRITE) != 0;
        claimed.data_length = claimed.write ? 0 : static_cast<uint32_t>(reply.size() - rmap::READ_REPLY_OVERHEAD);
    }
    (void)rmap::check_reply(reply.data(), reply.size(), claimed);

    rmap::ReplyExpectation from_frame;
    const std::size_t paths = reply.empty() ? 0 : reply[0];
    if (rmap::expectation_for(reply, paths & 3, (paths >> 2) & 3, from_frame)) {
        (void)rmap::check_reply(reply.data(), reply.size(), from_frame);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> reply(data, data + size);
    CommandDeck deck = fuzz_support::example().get_command_deck();
    System& cdte = deck.get_sys_for_name("cdte1");
    System& cmos = deck.get_sys_for_name("cmos1");
    System& gse = deck.get_sys_for_name("gse");

    check_as_reply(reply);

    utilities::spw_print(reply, nullptr);
    utilities::spw_print(reply, cdte.spacewire);

    // The frame of the smallest ring, filled with this reply over and over.
    PacketFramer framer(cmos, RING_BUFFER_TYPE_OPTIONS::HK);
    for (int block = 0; block < 64 && !framer.check_frame_done(); ++block) {
        framer.push_to_frame(reply);
    }
    if (framer.check_frame_done()) {
        FramePacketizer packetizer(cmos, gse, RING_BUFFER_TYPE_OPTIONS::HK);
        packetizer.set_frame(framer.get_frame());
        while (!packetizer.frame_emptied()) {
            const DownlinkBufferElement element = packetizer.pop_buffer_element();
            DownlinkHeader header;
            (void)parse_downlink_header(element.get_packet(), header);
        }
    }

    // A write pointer: the reply's data field, most significant byte first
    // or, for the CMOS cameras, byte-swapped.
    const std::size_t data_offset = 24;
    if (reply.size() > data_offset) {
        const std::vector<uint8_t> pointer(reply.begin() + data_offset, reply.end());
        (void)utilities::unsplat_from_4bytes(pointer);
        try {
            (void)utilities::unsplat_from_4bytes(utilities::swap_endian4(pointer));
        } catch (const std::out_of_range&) {
            // Shorter than 4 bytes: refused, as documented.
        }
    }
    return 0;
}
