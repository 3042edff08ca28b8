// The run-time record of one system: its registrations and what it shares
// with its copies.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "Buffers.h"
#include "support/TestSupport.h"

namespace {

using test_support::CaptureStdout;

// Removes terminal colour sequences (escape, "[", digits or semicolons, "m") so that a printed
// message can be compared whole; the text and its line end stay as they were.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The systems hold plain pointers to link and ground_link, so the descriptors live beside them as
// members. A test declares its Fixture first, because managers, framers and packetizers are built
// on these systems and must not outlive them.
struct Fixture {
    SpaceWire link{{}, {}, 0xFE, 0xFE, 0x02, 'f', 0, 1000, 0, 24, 1};
    Ethernet ground_link{"127.0.0.1", 9999, "udp", 0, 1000, 0, 0, 0};
    System detector{"cmos2", 0x0F};
    System gse{"gse", 0x05};
    Fixture() {
        detector.type = COMMAND_TYPE_OPTIONS::SPW;
        detector.spacewire = &link;
        detector.ring_params[RING_BUFFER_TYPE_OPTIONS::PC] =
            RingBufferParameters(2048, 0, 4, 0x100, 4, RING_BUFFER_TYPE_OPTIONS::PC);
        gse.ethernet = &ground_link;
    }
};

}  // namespace

TEST(SystemManagerRecord, StartsNotBroughtUpWithNothingRegistered) {
    System system("timepix", 0x0D);
    SystemManager manager(system);
    // Comparing addresses shows that the manager refers to the caller's System and keeps no copy,
    // so that System has to outlive the manager.
    EXPECT_EQ(&manager.system, &system);
    EXPECT_EQ(manager.system_state, 0);
    EXPECT_FALSE(manager.read_ql_next);
    // Until add_timing is called the pointer is null, so nothing may read a time-out through it
    // before then.
    EXPECT_EQ(manager.timing, nullptr);
    EXPECT_TRUE(manager.last_write_pointer.empty());
    EXPECT_TRUE(manager.frame_packetizers.empty());
    EXPECT_TRUE(manager.packet_framers.empty());
}

TEST(SystemManagerRecord, LaterRegistrationReplacesTheEarlier) {
    Fixture f;
    SystemManager manager(f.detector);
    PacketFramer first_framer(f.detector, RING_BUFFER_TYPE_OPTIONS::PC);
    PacketFramer second_framer(f.detector, RING_BUFFER_TYPE_OPTIONS::PC);
    FramePacketizer first_packetizer(f.detector, f.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    FramePacketizer second_packetizer(f.detector, f.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    Timing first_timing;
    Timing second_timing;

    // Both calls use the same key with different objects, so the address a getter returns tells
    // which registration won.
    manager.add_packet_framer(RING_BUFFER_TYPE_OPTIONS::PC, &first_framer);
    manager.add_packet_framer(RING_BUFFER_TYPE_OPTIONS::PC, &second_framer);
    manager.add_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC, &first_packetizer);
    manager.add_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC, &second_packetizer);
    manager.add_timing(&first_timing);
    manager.add_timing(&second_timing);

    EXPECT_EQ(manager.get_packet_framer(RING_BUFFER_TYPE_OPTIONS::PC), &second_framer);
    EXPECT_EQ(manager.get_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC), &second_packetizer);
    EXPECT_EQ(manager.timing, &second_timing);
    // One entry after two registrations: the second took the place of the first and was not kept
    // beside it.
    EXPECT_EQ(manager.packet_framers.size(), 1u);
}

TEST(SystemManagerRecord, MissingTypeIsReportedAndThrown) {
    Fixture f;
    SystemManager manager(f.detector);
    PacketFramer framer(f.detector, RING_BUFFER_TYPE_OPTIONS::PC);
    FramePacketizer packetizer(f.detector, f.gse, RING_BUFFER_TYPE_OPTIONS::PC);
    // Both maps get a PC entry, so the lookups below fail for the missing key and not because a
    // map is empty.
    manager.add_packet_framer(RING_BUFFER_TYPE_OPTIONS::PC, &framer);
    manager.add_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::PC, &packetizer);

    // Runs one lookup that has to throw. The exception text is the same for both maps, so only the
    // printed message tells which map was searched; it is compared whole, after the colours are
    // stripped. ADD_FAILURE covers a lookup that returns normally.
    const auto expect_throw = [](auto lookup, const std::string& message) {
        CaptureStdout out;
        try {
            lookup();
            ADD_FAILURE() << "no exception for " << message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "no key in map");
        }
        EXPECT_EQ(plain(out.text()), message);
    };
    expect_throw([&] { manager.get_packet_framer(RING_BUFFER_TYPE_OPTIONS::HK); },
                 "could not find ring buffer type in PacketFramer map!\n");
    expect_throw([&] { manager.get_frame_packetizer(RING_BUFFER_TYPE_OPTIONS::QL); },
                 "could not find ring buffer type in FramePacketizer map!\n");
}

TEST(SystemManagerRecord, CopySharesTimingAndCopiesItsMaps) {
    Fixture f;
    Timing timing;
    SystemManager manager(f.detector);
    manager.add_timing(&timing);
    manager.last_write_pointer[RING_BUFFER_TYPE_OPTIONS::PC] = 4096;
    manager.system_state = 4;

    // The copy is taken between two sets of values. The timing is reached through a pointer, so
    // the time-out of 250 written afterwards shows in the copy too; the write pointers are held by
    // value, so the copy keeps 4096 while the original moves on to 8192.
    SystemManager copy(manager);
    manager.timing->timeout = 250;
    manager.last_write_pointer[RING_BUFFER_TYPE_OPTIONS::PC] = 8192;

    EXPECT_EQ(copy.timing->timeout, 250u);
    EXPECT_EQ(&copy.system, &f.detector);
    EXPECT_EQ(copy.system_state, 4);
    EXPECT_EQ(copy.last_write_pointer.at(RING_BUFFER_TYPE_OPTIONS::PC), 4096u);
}
