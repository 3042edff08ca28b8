// The remote ring-buffer readout against a scripted detector behind the
// bridge, where replies have to be shaped byte by byte: pointer byte order,
// block addresses, short replies, and the two builds' pointer length check.
#include <gtest/gtest.h>

#include <map>

#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using test_support::CaptureStdout;
using RB = RING_BUFFER_TYPE_OPTIONS;

namespace {

// Block contents as a function of the remote address, so a frame read
// from anywhere can be predicted.
Bytes memory_at(uint32_t address, uint32_t length) {
    Bytes out(length);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        out[i] = static_cast<uint8_t>(a ^ (a >> 8) ^ (a >> 16));
    }
    return out;
}

struct Readout {
    uint32_t result = 0;
    std::vector<ReadRequest> requests;
    std::vector<Bytes> packets;  // whole datagrams, header included
    Bytes framer_left;  // what the framer still holds afterwards
    std::string text;
};

struct Scenario {
    uint8_t code = CDTE;
    RB type = RB::PC;
    uint32_t last = 0;
    Bytes pointer = be_bytes(4096, 4);  // data field of the pointer reply
    std::map<unsigned, Reply> replies;  // by request index, in place of the default
    BUILD_VARIANT variant = BUILD_VARIANT::FIRST;
    uint32_t extra_strip = 0;  // added to the framer's header strip
    uint32_t width = 4;        // of the write pointer, as configured
};

Readout run(const Scenario& s) {
    TransportRig rig;
    std::vector<ReadRequest> log;
    std::mutex guard;
    rig.bridge.start(serve_reads(
        [&s](const ReadRequest& request, unsigned index) {
            const auto special = s.replies.find(index);
            if (special != s.replies.end()) return special->second;
            return Reply{rmap_read_reply(index == 0 ? s.pointer : memory_at(request.address, request.length))};
        },
        log, guard));
    for (uint8_t code : {CDTE, CMOS}) {
        rig.add_framing(code, RB::PC);
    }
    rig.machine->variant = s.variant;
    rig.system(s.code).ring_params.at(RB::PC).write_pointer_width_bytes = s.width;
    PacketFramer& framer = *rig.manager(s.code).get_packet_framer(RB::PC);
    framer.static_strip_header_size += s.extra_strip;
    Readout r;
    {
        CaptureStdout out;
        r.result = rig.machine->sync_remote_buffer_transaction(rig.manager(s.code, 1, 100), s.type, s.last);
        r.text = out.text();
    }
    rig.bridge.stop();
    r.requests = log;
    // Taken while the rig lives: the elements point at its systems.
    for (const DownlinkBufferElement& element : rig.drain_downlink()) r.packets.push_back(element.get_packet());
    r.framer_left = framer.get_frame();
    return r;
}

std::vector<uint32_t> addresses(const Readout& r) {
    std::vector<uint32_t> out;
    for (const ReadRequest& q : r.requests) out.push_back(q.address);
    return out;
}

Bytes joined_payloads(const Readout& r) {
    Bytes out;
    for (const Bytes& packet : r.packets) out.insert(out.end(), packet.begin() + 8, packet.end());
    return out;
}

}  // namespace

TEST(TransportReadout, UnchangedPointerReadsNothingMore) {
    Scenario s;
    s.last = 4096;
    const Readout r = run(s);
    EXPECT_EQ(r.result, 4096u);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].address, WRITE_POINTER_ADDRESS);
    EXPECT_EQ(r.requests[0].length, 4u);
    EXPECT_NE(r.text.find("write pointer has not advanced, skipping\n"), std::string::npos);
    EXPECT_TRUE(r.packets.empty());
}

TEST(TransportReadout, AdvancedPointerReadsTheFrameInBlocksAndQueuesItsPackets) {
    const Readout r = run(Scenario{});
    EXPECT_EQ(r.result, 4096u);
    EXPECT_EQ(addresses(r), (std::vector<uint32_t>{WRITE_POINTER_ADDRESS, 4096, 5120, 6144, 7168}));
    for (std::size_t i = 1; i < r.requests.size(); ++i) EXPECT_EQ(r.requests[i].length, BLOCK_BYTES);
    // 4096 bytes in packets of at most 1000 - 8 payload bytes.
    ASSERT_EQ(r.packets.size(), 5u);
    for (uint16_t i = 0; i < 5; ++i) {
        const Bytes& packet = r.packets[i];
        ASSERT_GE(packet.size(), 8u);
        EXPECT_EQ(packet[0], CDTE);
        EXPECT_EQ((packet[1] << 8) | packet[2], 5);
        EXPECT_EQ((packet[3] << 8) | packet[4], i + 1);
        EXPECT_EQ(packet[5], 0x00);  // PC
    }
    EXPECT_EQ(joined_payloads(r), memory_at(4096, 4096));
    EXPECT_TRUE(r.framer_left.empty());
}

TEST(TransportReadout, PointerByteOrderDependsOnTheSystem) {
    struct Row {
        const char* name;
        uint8_t code;
        uint32_t pointer;
    };
    // The same four bytes 00 10 00 00: least significant first for a CMOS.
    for (const Row& row : {Row{"cmos", CMOS, 4096}, Row{"cdte", CDTE, 1048576}}) {
        SCOPED_TRACE(row.name);
        Scenario s;
        s.code = row.code;
        s.pointer = {0x00, 0x10, 0x00, 0x00};
        const Readout r = run(s);
        EXPECT_EQ(r.result, row.pointer);
        ASSERT_EQ(r.requests.size(), 5u);
        EXPECT_EQ(r.requests[1].address, row.pointer);
        EXPECT_EQ(joined_payloads(r), memory_at(row.pointer, 4096));
    }
}

TEST(TransportReadout, BlockAddressesWrapAtTheTopOfTheAddressSpace) {
    Scenario s;
    s.pointer = be_bytes(0xFFFFFC00u, 4);
    const Readout r = run(s);
    EXPECT_EQ(r.result, 0xFFFFFC00u);
    EXPECT_EQ(addresses(r), (std::vector<uint32_t>{WRITE_POINTER_ADDRESS, 0xFFFFFC00u, 0, 0x400, 0x800}));
}

TEST(TransportReadout, BlockReplyOneByteShortDropsThePartialFrame) {
    Scenario s;
    s.last = 77;
    Bytes short_block = rmap_read_reply(memory_at(5120, BLOCK_BYTES));
    short_block.pop_back();
    s.replies[2] = {short_block, Reply::HALF_CLOSE};
    const Readout r = run(s);
    EXPECT_EQ(r.result, 77u);
    EXPECT_NE(r.text.find("expected 1049 bytes but received 1048\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("dropped pc frame of cdte1 (1024 of 4096 bytes): block 1 failed\n"), std::string::npos);
    EXPECT_TRUE(r.packets.empty());
    EXPECT_TRUE(r.framer_left.empty());
}

TEST(TransportReadout, ReadoutAfterALostBlockQueuesOnlyItsOwnFrame) {
    // The second block of the frame at 4096 never comes, nor when it is read
    // once more; the next readout finds the pointer at 8192 and must queue
    // exactly that frame.
    TransportRig rig;
    std::vector<ReadRequest> log;
    std::mutex guard;
    rig.bridge.start(serve_reads(
        [](const ReadRequest& request, unsigned index) {
            if (index == 0) return Reply{rmap_read_reply(be_bytes(4096, 4))};
            if (index == 2 || index == 3) return Reply{};
            if (index == 4) return Reply{rmap_read_reply(be_bytes(8192, 4))};
            return Reply{rmap_read_reply(memory_at(request.address, request.length))};
        },
        log, guard));
    rig.add_framing(CDTE, RB::PC);
    SystemManager& manager = rig.manager(CDTE, 1, 100);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->sync_remote_buffer_transaction(manager, RB::PC, 0), 0u);
    EXPECT_TRUE(rig.drain_downlink().empty());
    EXPECT_EQ(manager.counters.frames_dropped, 1u);

    EXPECT_EQ(rig.machine->sync_remote_buffer_transaction(manager, RB::PC, 0), 8192u);
    Bytes frame;
    for (const DownlinkBufferElement& element : rig.drain_downlink()) {
        const Bytes packet = element.get_packet();
        frame.insert(frame.end(), packet.begin() + 8, packet.end());
    }
    EXPECT_EQ(frame, memory_at(8192, 4096));
    EXPECT_EQ(manager.counters.frames_dropped, 1u);
}

TEST(TransportReadout, FailuresBeforeTheBlocksReturnTheRememberedPointer) {
    struct Row {
        const char* name;
        Scenario scenario;
        const char* message;
        std::size_t requests;
    };
    // A reply that does not come whole within the time-out is no reply.
    Scenario short_pointer;
    const Bytes pointer_reply = rmap_read_reply({0, 0, 0x10, 0});
    short_pointer.replies[0] = {Bytes(pointer_reply.begin(), pointer_reply.begin() + 25)};
    Scenario no_ql;
    no_ql.type = RB::QL;
    Scenario silent;
    silent.replies[0] = {};
    Scenario error_reply;  // an RMAP error reply carries no data
    error_reply.replies[0] = {rmap_read_reply({}, 0x0C)};
    const std::vector<Row> rows = {
        {"pointer reply of 25 bytes", short_pointer, "received only 0 of data (26 requred):\n\t", 1},
        {"no ring buffer of the type", no_ql, "System::ring_params does not contain the requested buffer type.\n", 0},
        {"no pointer reply", silent, "received only 0 of data (26 requred):\n\t", 1},
        {"error reply without data", error_reply, "bridge header frames 25 bytes where 29 were expected", 1},
    };
    for (Row row : rows) {
        SCOPED_TRACE(row.name);
        row.scenario.last = 1234;
        const Readout r = run(row.scenario);
        EXPECT_EQ(r.result, 1234u);
        EXPECT_NE(r.text.find(row.message), std::string::npos) << r.text;
        EXPECT_EQ(r.requests.size(), row.requests);
        EXPECT_TRUE(r.packets.empty());
    }
}

TEST(TransportReadout, FrameThatCannotBeCompletedEndsTheReadout) {
    // Each block gives the framer nothing, so the four blocks of the frame
    // never fill it.
    Scenario s;
    s.last = 1234;
    s.extra_strip = BLOCK_BYTES;
    const Readout r = run(s);
    EXPECT_EQ(r.result, 1234u);
    EXPECT_EQ(r.requests.size(), 5u);
    EXPECT_NE(r.text.find("not complete after 4 blocks"), std::string::npos) << r.text;
    EXPECT_TRUE(r.packets.empty());
    EXPECT_TRUE(r.framer_left.empty());
}

TEST(TransportReadout, SystemWithoutSpaceWireOrFramerIsRefused) {
    TransportRig rig;
    std::vector<ReadRequest> log;
    std::mutex guard;
    rig.bridge.start(serve_reads([](const ReadRequest&, unsigned) { return Reply{rmap_read_reply(be_bytes(4096, 4))}; },
                                 log, guard));
    CaptureStdout out;
    EXPECT_EQ(rig.machine->sync_remote_buffer_transaction(rig.manager(HOUSEKEEPING), RB::PC, 5), 5u);
    EXPECT_NE(out.text().find("require spacewire interface to read ring buffer.\n"), std::string::npos);
    // A buffer without framer and packetizer is a wiring fault of the program.
    EXPECT_THROW(rig.machine->sync_remote_buffer_transaction(rig.manager(CDTE), RB::PC, 5), std::runtime_error);
}

// ---------------------------------------------------------------- build variants

// A pointer of another length than 4 comes only from a width configured so:
// a reply whose data length differs from the request's is no answer to it.
TEST(TransportReadoutVariants, WritePointerOfTheWrongLength) {
    struct Row {
        const char* name;
        BUILD_VARIANT variant;
        uint8_t code;
        Bytes pointer;
        uint32_t result;
        std::vector<const char*> messages;
    };
    const uint32_t last = 1234;
    const Bytes five = {0x00, 0x00, 0x10, 0x00, 0x77};
    const Bytes five_cmos = {0x00, 0x10, 0x00, 0x00, 0x77};
    const Bytes three = {0x00, 0x10, 0x00};
    const auto FIRST = BUILD_VARIANT::FIRST;
    const auto SECOND = BUILD_VARIANT::SECOND;
    const char* bad = "got bad write pointer length!\n";
    const std::vector<Row> rows = {
        {"first, 5 bytes", FIRST, CDTE, five, last, {bad}},
        {"first, 3 bytes from a cmos", FIRST, CMOS, three, last, {bad}},
        // The second build goes on with the first four bytes...
        {"second, 5 bytes", SECOND, CDTE, five, 4096, {bad}},
        {"second, 5 bytes from a cmos", SECOND, CMOS, five_cmos, 4096, {bad}},
        // ...or, short of four, with pointer 0...
        {"second, 3 bytes", SECOND, CDTE, three, 0, {bad, "data too short to unsplat 4 bytes!\n"}},
        // ...except from a CMOS, whose pointer cannot be byte-swapped.
        {"second, 3 bytes from a cmos", SECOND, CMOS, three, last, {bad, "cannot swap a write pointer of 3 bytes"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scenario s;
        s.variant = row.variant;
        s.code = row.code;
        s.pointer = row.pointer;
        s.width = static_cast<uint32_t>(row.pointer.size());
        s.last = last;
        Readout r;
        ASSERT_NO_THROW(r = run(s));
        EXPECT_EQ(r.result, row.result);
        for (const char* message : row.messages) EXPECT_NE(r.text.find(message), std::string::npos) << r.text;
        const bool read_frame = row.result != last;
        EXPECT_EQ(r.requests.size(), read_frame ? 5u : 1u);
        EXPECT_EQ(r.packets.empty(), !read_frame);
        if (read_frame) {
            EXPECT_EQ(joined_payloads(r), memory_at(row.result, 4096));
        }
    }
}

TEST(TransportReadoutVariants, FourBytePointerIsReadAlikeByBothBuilds) {
    for (BUILD_VARIANT variant : {BUILD_VARIANT::FIRST, BUILD_VARIANT::SECOND}) {
        Scenario s;
        s.variant = variant;
        const Readout r = run(s);
        EXPECT_EQ(r.result, 4096u);
        EXPECT_EQ(r.packets.size(), 5u);
        EXPECT_EQ(r.text.find("bad write pointer length"), std::string::npos);
    }
}
