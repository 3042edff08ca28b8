// Link set-up, serial line settings, and the time-limited reads with their
// retries, over loopback sockets and pseudo-terminals.
#include <gtest/gtest.h>

#include <future>

#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using test_support::CaptureStdout;

namespace {

void idle_until_stopped(PeerConnection& peer) {
    while (!peer.told_to_stop()) std::this_thread::sleep_for(milliseconds(5));
}

Bytes pattern(std::size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

}  // namespace

// ---------------------------------------------------------------- set-up

TEST(TransportSetUp, OpensEveryLinkAndBothSerialPorts) {
    CaptureStdout out;
    TransportRig rig;
    EXPECT_TRUE(rig.machine->udp_socket.is_open());
    EXPECT_TRUE(rig.machine->spw_socket.is_open());
    EXPECT_TRUE(rig.machine->housekeeping_socket.is_open());
    EXPECT_EQ(rig.machine->spw_socket.remote_endpoint(), rig.bridge.endpoint());
    EXPECT_EQ(rig.machine->housekeeping_socket.remote_endpoint(), rig.housekeeping.endpoint());
    EXPECT_TRUE(rig.machine->local_serial_port.is_open());
    EXPECT_TRUE(rig.machine->uplink_serial_port.is_open());
    EXPECT_EQ(rig.machine->remote_udp_endpoint, rig.ground.endpoint());
    EXPECT_EQ(rig.machine->gse_address, rig.ground.endpoint().address());
    const std::string text = out.text();
    const auto reuse = text.find("trying to set ::reuse_address\n");
    const auto serial = text.find("opening serial ports...\n");
    ASSERT_NE(reuse, std::string::npos);
    ASSERT_NE(serial, std::string::npos);
    EXPECT_LT(reuse, serial);
    EXPECT_NE(text.find("\topening " + rig.timepix_tty.path + "\n"), std::string::npos);
    EXPECT_NE(text.find("\topening " + rig.uplink_tty.path + "\n"), std::string::npos);
}

TEST(TransportSetUp, SecondInstanceOnTheSameGroundPortFailsToBind) {
    CaptureStdout out;
    TransportRig first;
    std::shared_ptr<UART> uart = first.uplink_uart;
    boost::asio::io_context context;
    EXPECT_THROW(TransportLayerMachine(first.machine_udp(), {}, {}, first.ground.endpoint(), first.bridge.endpoint(),
                                       first.housekeeping.endpoint(), first.uplink, first.downlink, uart, uart,
                                       context),
                 boost::system::system_error);
}

TEST(TransportSetUp, RefusedBridgeIsReportedDownAndTheRestStillOpens) {
    CaptureStdout out;
    RigOptions options;
    options.refusing_bridge = true;
    TransportRig rig(options);
    TransportLayerMachine& machine = *rig.machine;
    const auto refused = rig.bridge_end;
    const std::string bridge = "127.0.0.1:" + std::to_string(refused.port());
    EXPECT_FALSE(machine.link_up(LINK::BRIDGE));
    EXPECT_EQ(machine.link(LINK::BRIDGE).reason, "Connection refused");
    EXPECT_EQ(machine.link(LINK::BRIDGE).failures, 1u);
    EXPECT_TRUE(machine.link_up(LINK::HOUSEKEEPING));
    EXPECT_TRUE(machine.local_serial_port.is_open());
    const std::string text = out.text();
    EXPECT_NE(text.find("start-up: bridge " + bridge + ": Connection refused; link down"), std::string::npos)
        << text;
    EXPECT_LT(text.find("bridge " + bridge), text.find("opening serial ports"));
}

TEST(TransportSetUp, MissingTimepixLineIsReportedAndTheUplinkLineStillOpens) {
    CaptureStdout out;
    RigOptions options;
    options.timepix_path = "/nonexistent/ttyTPX";
    TransportRig rig(options);
    EXPECT_FALSE(rig.machine->local_serial_port.is_open());
    EXPECT_TRUE(rig.machine->uplink_serial_port.is_open());
    const std::string text = out.text();
    const auto opening = text.find("\topening /nonexistent/ttyTPX\n");
    const auto failed = text.find("failed to open local serial port!: ");
    ASSERT_NE(opening, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(opening, failed);
    EXPECT_EQ(text.find("failed to set local serial port options"), std::string::npos);
}

// ---------------------------------------------------------------- serial settings

struct SerialCase {
    const char* name;
    uint32_t baud;
    uint8_t parity;
    uint8_t stop_bits;
    uint8_t data_bits;
    const char* message;  // expected in the output, or nullptr for none
    speed_t speed;
    bool parity_odd;
    bool two_stop_bits;
};

class TransportSerialSettings : public ::testing::TestWithParam<SerialCase> {};

// The rig's pty starts at 9600 baud, odd, two stop bits. A pty keeps the
// speed, PARODD and CSTOPB it is given (it drops PARENB and refuses
// anything but CS8), so those show which settings were applied.
TEST_P(TransportSerialSettings, AppliesSettingsInOrderUntilOneIsRefused) {
    const SerialCase& c = GetParam();
    CaptureStdout out;
    RigOptions options;
    options.baud_rate = c.baud;
    options.parity = c.parity;
    options.stop_bits = c.stop_bits;
    options.data_bits = c.data_bits;
    TransportRig rig(options);
    ASSERT_TRUE(rig.machine->local_serial_port.is_open());
    const termios now = rig.timepix_tty.settings();
    EXPECT_EQ(cfgetospeed(&now), c.speed);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((now.c_cflag & PARODD) != 0, c.parity_odd);
    EXPECT_EQ((now.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    const std::string text = out.text();
    if (c.message != nullptr) {
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("serial port!"), std::string::npos) << text;
        EXPECT_EQ(text.find("serial port options"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransportSerialSettings,
    ::testing::Values(
        SerialCase{"none_one_stop_bit", 19200, 0, 1, 8, nullptr, B19200, false, false},
        SerialCase{"even_one_stop_bit", 38400, 2, 1, 8, nullptr, B38400, false, false},
        SerialCase{"odd_two_stop_bits", 19200, 1, 2, 8, nullptr, B19200, true, true},
        // Parity left as it was; the later stop bits are still set.
        SerialCase{"bad_parity", 19200, 3, 1, 8, "unacceptable parity option for serial port!\n", B19200, true, false},
        SerialCase{"bad_stop_bits", 19200, 0, 0, 8, "unacceptable stop bits option for serial port!\n", B19200, false,
                   true},
        // Refused at the character size: baud rate set, parity and stop bits not.
        SerialCase{"character_size_9", 19200, 0, 1, 9, "failed to set local serial port options!: ", B19200, true,
                   true},
        SerialCase{"unknown_baud_rate", 12345, 0, 1, 8, "failed to set local serial port options!: ", B9600, true,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- TCP reads

TEST(TransportRetriedReads, PartialReplyThenSilenceFailsEveryAttemptAndKeepsTheBuffer) {
    TransportRig rig;
    rig.bridge.start([](PeerConnection& peer) {
        peer.send(Bytes(10, 0xAB));
        idle_until_stopped(peer);
    });
    SystemManager& manager = rig.manager(CDTE, 2, 50);
    Bytes buffer(20, 0xEE);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, manager), 0u);
    EXPECT_EQ(buffer, Bytes(20, 0xEE));
    const std::string text = out.text();
    const auto a0 = text.find("TransportLayerMachine::read() attempt 0 failed.\n");
    const auto a1 = text.find("TransportLayerMachine::read() attempt 1 failed.\n");
    const auto all = text.find("All TransportLayerMachine::read() attempts failed!\n");
    ASSERT_NE(a0, std::string::npos);
    ASSERT_NE(a1, std::string::npos);
    ASSERT_NE(all, std::string::npos);
    EXPECT_LT(a0, a1);
    EXPECT_LT(a1, all);
    EXPECT_EQ(count_of(text, "attempt 2"), 0u);
}

TEST(TransportRetriedReads, BytesOfATimedOutAttemptAreNotCarriedIntoTheNext) {
    TransportRig rig;
    std::promise<void> first_half_sent;
    rig.bridge.start([&](PeerConnection& peer) {
        peer.send(pattern(10));
        first_half_sent.set_value();
        // Lands in the middle of the second attempt (200 to 400 ms).
        std::this_thread::sleep_for(milliseconds(300));
        peer.send(pattern(10, 10));
        idle_until_stopped(peer);
    });
    first_half_sent.get_future().wait();
    SystemManager& manager = rig.manager(CDTE, 2, 200);
    Bytes buffer(20);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, manager), 0u);
    EXPECT_NE(out.text().find("All TransportLayerMachine::read() attempts failed!\n"), std::string::npos);
}

TEST(TransportRetriedReads, DataAlreadyWaitingIsReadAtOnce) {
    TransportRig rig;
    std::promise<void> sent;
    rig.bridge.start([&](PeerConnection& peer) {
        peer.send(pattern(20));
        sent.set_value();
        idle_until_stopped(peer);
    });
    sent.get_future().wait();
    std::this_thread::sleep_for(milliseconds(20));
    SystemManager& manager = rig.manager(CDTE, 1, 50);
    Bytes buffer(20);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, manager), 20u);
    EXPECT_EQ(buffer, pattern(20));
    EXPECT_EQ(out.text().find("failed"), std::string::npos);
}

TEST(TransportRetriedReads, ClosedPeerFailsEveryAttemptWithoutWaiting) {
    TransportRig rig;
    rig.bridge.start([](PeerConnection&) {});  // accepts and closes at once
    SystemManager& manager = rig.manager(CDTE, 3, 4000);
    Bytes buffer(20, 0xEE);
    CaptureStdout out;
    const auto start = Clock::now();
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, manager), 0u);
    // Waiting out the limits would take 12 s.
    EXPECT_LT(elapsed_ms(start), 4000);
    EXPECT_EQ(buffer, Bytes(20, 0xEE));
    EXPECT_EQ(count_of(out.text(), "TransportLayerMachine::read() attempt "), 3u);
}

TEST(TransportRetriedReads, PeerClosingAfterSomeBytesGivesAShortRead) {
    TransportRig rig;
    rig.bridge.start([](PeerConnection& peer) { peer.send(pattern(12)); });
    SystemManager& manager = rig.manager(CDTE, 1, 4000);
    Bytes buffer(20);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, manager), 12u);
    EXPECT_EQ(buffer, pattern(12));
}

TEST(TransportRetriedReads, ReadSomeTakesAtMost4096AndLeavesTheRest) {
    TransportRig rig;
    std::promise<void> sent;
    const Bytes sent_bytes = pattern(6000);
    rig.bridge.start([&](PeerConnection& peer) {
        peer.send(sent_bytes);
        sent.set_value();
        idle_until_stopped(peer);
    });
    sent.get_future().wait();
    std::this_thread::sleep_for(milliseconds(20));
    SystemManager& manager = rig.manager(CDTE, 1, 200);
    CaptureStdout out;
    Bytes first;
    EXPECT_EQ(rig.machine->read_some(rig.machine->spw_socket, first, manager), 4096u);
    Bytes all = first;
    while (all.size() < sent_bytes.size()) {
        Bytes more;
        ASSERT_GT(rig.machine->read_some(rig.machine->spw_socket, more, manager), 0u);
        ASSERT_LE(more.size(), 4096u);
        all.insert(all.end(), more.begin(), more.end());
    }
    EXPECT_EQ(all, sent_bytes);
}

TEST(TransportRetriedReads, ReadSomeOnSilenceReportsItsOwnAttempts) {
    TransportRig rig;
    rig.bridge.start(idle_until_stopped);
    SystemManager& manager = rig.manager(CDTE, 2, 30);
    Bytes buffer(3, 0xEE);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read_some(rig.machine->spw_socket, buffer, manager), 0u);
    EXPECT_EQ(buffer, Bytes(3, 0xEE));
    const std::string text = out.text();
    EXPECT_NE(text.find("TransportLayerMachine::read_some() attempt 1 failed.\n"), std::string::npos);
    EXPECT_NE(text.find("All TransportLayerMachine::read_some() attempts failed!\n"), std::string::npos);
}

TEST(TransportRetriedReads, ZeroRetriesMakesNoAttemptAndConsumesNothing) {
    TransportRig rig;
    std::promise<void> sent;
    rig.bridge.start([&](PeerConnection& peer) {
        peer.send(pattern(4));
        sent.set_value();
        idle_until_stopped(peer);
    });
    sent.get_future().wait();
    std::this_thread::sleep_for(milliseconds(20));
    Bytes buffer(4, 0xEE);
    {
        CaptureStdout out;
        EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, rig.manager(CDTE, 0, 50)), 0u);
        EXPECT_EQ(out.text().find("attempt 0"), std::string::npos);
        EXPECT_NE(out.text().find("All TransportLayerMachine::read() attempts failed!\n"), std::string::npos);
    }
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, rig.manager(CDTE, 1, 50)), 4u);
    EXPECT_EQ(buffer, pattern(4));
}

TEST(TransportRetriedReads, ManagerWithoutTimingStillGetsOneBoundedAttempt) {
    TransportRig rig;
    rig.bridge.start(idle_until_stopped);
    SystemManager bare(rig.system(CDTE));
    Bytes buffer(4);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->spw_socket, buffer, bare), 0u);
    EXPECT_EQ(count_of(out.text(), "read() attempt "), 1u);
}

// ---------------------------------------------------------------- serial reads

TEST(TransportRetriedReads, SerialTimeoutIsReportedBeforeTheAttempt) {
    TransportRig rig;
    Bytes buffer(4, 0xEE);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->local_serial_port, buffer, rig.manager(TIMEPIX, 1, 30)), 0u);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    const std::string text = out.text();
    const auto timed_out = text.find("uart read timed out!\n");
    const auto attempt = text.find("TransportLayerMachine::read() attempt 0 failed.\n");
    ASSERT_NE(timed_out, std::string::npos);
    ASSERT_NE(attempt, std::string::npos);
    EXPECT_LT(timed_out, attempt);
}

TEST(TransportRetriedReads, SerialBytesAlreadyWaitingAreRead) {
    TransportRig rig;
    rig.timepix_tty.write({0x4F, 0x4B, 0x0D, 0x0A});
    std::this_thread::sleep_for(milliseconds(20));
    Bytes buffer(4);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read(rig.machine->local_serial_port, buffer, rig.manager(TIMEPIX, 1, 200)), 4u);
    EXPECT_EQ(buffer, (Bytes{0x4F, 0x4B, 0x0D, 0x0A}));
}

// ---------------------------------------------------------------- UDP reads

TEST(TransportRetriedReads, LongDatagramIsCutToTheBufferAndItsRestIsLost) {
    TransportRig rig;
    // The ground station's address, another port: still the ground.
    UdpEnd sender(rig.options.ground_address);
    sender.send_to(rig.machine_udp(), {1, 2, 3, 4, 5});
    std::this_thread::sleep_for(milliseconds(20));
    SystemManager& manager = rig.manager(UPLINK, 1, 50);
    Bytes buffer(2);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read_udp(rig.machine->udp_socket, buffer, manager), 2u);
    EXPECT_EQ(buffer, (Bytes{1, 2}));
    EXPECT_EQ(count_of(out.text(), "udp received!\n"), 1u);
    // A read alone redirects nothing: only an accepted ground command does.
    EXPECT_EQ(rig.machine->remote_udp_endpoint, rig.ground.endpoint());
    Bytes next(2);
    EXPECT_EQ(rig.machine->read_udp(rig.machine->udp_socket, next, manager), 0u);
}

TEST(TransportRetriedReads, EmptyDatagramIsAFailedAttemptAndRedirectsNothing) {
    TransportRig rig;
    UdpEnd sender(rig.options.ground_address);
    sender.send_to(rig.machine_udp(), {});
    std::this_thread::sleep_for(milliseconds(20));
    Bytes buffer(2, 0xEE);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read_udp(rig.machine->udp_socket, buffer, rig.manager(UPLINK, 1, 50)), 0u);
    EXPECT_EQ(buffer, Bytes(2, 0xEE));
    EXPECT_EQ(rig.machine->remote_udp_endpoint, rig.ground.endpoint());
}

TEST(TransportRetriedReads, NoDatagramReturnsZeroSilently) {
    TransportRig rig;
    Bytes buffer(2);
    CaptureStdout out;
    EXPECT_EQ(rig.machine->read_udp(rig.machine->udp_socket, buffer, rig.manager(UPLINK, 2, 30)), 0u);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(rig.machine->remote_udp_endpoint, rig.ground.endpoint());
}
