// Link state: the state machine and its reports on synthetic times, and the
// transport's links on loopback peers and pseudo-terminals going away and
// coming back (bridge, Timepix line, downlink), with the bounded downlink
// queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "Circle.h"
#include "Links.h"
#include "support/TestSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;
using test_support::CaptureStdout;
using Clock = LinkState::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Starts out up and without any outage, so the first went_down is a real change.
LinkState bridge_link() {
    LinkState link;
    link.name = "bridge";
    link.endpoint = "127.0.0.2:17001";
    link.up = true;
    return link;
}

}  // namespace

// ---------------------------------------------------------------- state machine

TEST(LinkStateMachine, EachChangeIsReportedOnceWithSystemLinkAndEndpoint) {
    LinkState link = bridge_link();
    // The functions take the time as an argument, so minutes of outage can be played through
    // without waiting.
    const Clock::time_point t0{};
    EXPECT_EQ(links::went_down(link, "cdte2", "connection reset by peer", t0),
              "cdte2: bridge 127.0.0.2:17001: connection reset by peer; link down, its systems are skipped until it "
              "is back\n");
    // Another system using the same link notices the same outage. It gets an empty report, and the
    // first reason stays.
    EXPECT_EQ(links::went_down(link, "cdte3", "broken pipe", t0 + seconds(1)), "") << "already down";
    EXPECT_EQ(link.reason, "connection reset by peer");
    // A failed attempt does replace the reason, which is why the reminder below says "Connection
    // refused" and no longer "connection reset by peer".
    links::attempt_failed(link, "Connection refused");
    EXPECT_EQ(links::still_down(link, t0 + links::STILL_DOWN_EVERY - seconds(1)), "");
    EXPECT_EQ(links::still_down(link, t0 + links::STILL_DOWN_EVERY),
              "bridge 127.0.0.2:17001: still down after 300.0 s: Connection refused\n");
    // The interval starts again with each reminder, so a second later there is nothing to say.
    EXPECT_EQ(links::still_down(link, t0 + links::STILL_DOWN_EVERY + seconds(1)), "") << "not again at once";
    EXPECT_EQ(links::total_down(link, t0 + seconds(400)), milliseconds(400000));
    // The outage is measured from the first went_down at t0 and not from the ignored one a second
    // later, hence 401.5 s.
    EXPECT_EQ(links::came_up(link, "cdte4", t0 + milliseconds(401500)),
              "cdte4: bridge 127.0.0.2:17001: back up after 401.5 s\n");
    EXPECT_EQ(links::came_up(link, "cdte4", t0 + seconds(402)), "") << "already up";
    // The interval has long passed by now, but a link that is up gets no reminder.
    EXPECT_EQ(links::still_down(link, t0 + seconds(1000)), "");
}

TEST(LinkStateMachine, CountersAddUpOverOutages) {
    LinkState link = bridge_link();
    const Clock::time_point t0{};
    links::went_down(link, "", "a", t0);
    links::came_up(link, "", t0 + seconds(2));
    links::went_down(link, "", "b", t0 + seconds(10));
    EXPECT_EQ(link.failures, 2u);
    EXPECT_EQ(link.reconnects, 1u);
    // time_down holds finished outages only: 2 s from the first. total_down adds the open one,
    // which began at 10 s, so at 13 s it gives 2 + 3 = 5 s.
    EXPECT_EQ(link.time_down, seconds(2));
    EXPECT_EQ(links::total_down(link, t0 + seconds(13)), seconds(5)) << "the open outage counts too";
    const std::string text = link.to_string(t0 + seconds(13));
    // A match at position 0 means that the text starts with these lines.
    EXPECT_EQ(text.rfind("LinkState::\n\tname \t\t\t= bridge\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n\tstate \t\t\t= down: b\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\ttime_down \t\t= 5000 ms\n"), std::string::npos) << text;
}

TEST(LinkStateMachine, AttemptIsBoundedByTheTimeoutAndWhatIsLeftOfTheSlice) {
    const std::chrono::steady_clock::time_point start{};
    struct Row {
        uint32_t timeout_ms, slice_ms;
        milliseconds into_slice;
        milliseconds limit;
    };
    const Row rows[] = {
        {100, 1000, milliseconds(0), milliseconds(100)},    // the time-out
        {100, 1000, milliseconds(950), milliseconds(50)},   // what is left
        {100, 1000, milliseconds(1000), milliseconds(0)},   // nothing left
        {100, 1000, milliseconds(3000), milliseconds(0)},   // a slice caught up late
        {0, 1000, milliseconds(0), milliseconds(0)},
    };
    for (const Row& row : rows) {
        Timing timing;
        timing.timeout = row.timeout_ms;
        // With 950 ms of a 1000 ms slice gone, 50 ms are left, and the smaller of that and the 100
        // ms time-out is the limit. At 3000 ms the slice is overdrawn, and the limit must come out
        // as 0 and not as a negative time.
        const milliseconds left = schedule::slice_left(start, row.slice_ms, start + row.into_slice);
        EXPECT_EQ(limits_for(&timing).reconnect(left), row.limit) << row.timeout_ms << " " << row.into_slice.count();
    }
}

// ---------------------------------------------------------------- transport links

TEST(TransportLinks, BridgeThatClosesIsDownOnceSkippedThenReconnected) {
    // Declared before the rig, so it also catches what the machine prints while it is being built
    // and outlives it.
    CaptureStdout out;
    TransportRig rig;
    const Command read = rig.deck->get_command_for_sys_for_code(CDTE, 0x12);
    // The rest of the test needs a command that expects an answer over SpaceWire; with any other
    // kind the closed connection might go unnoticed.
    ASSERT_EQ(read.type, COMMAND_TYPE_OPTIONS::SPW);
    ASSERT_TRUE(read.read);
    // Takes the command and closes without an answer.
    rig.bridge.start([](PeerConnection& peer) {
        Bytes frame;
        peer.read_frame(frame);
    });
    SystemManager& cdte = rig.manager(CDTE, 2, 200);
    // The far end closes while the answer is awaited, so the call returns empty and marks the link
    // down.
    EXPECT_TRUE(rig.machine->sync_send_command_to_system(cdte, read).empty());
    ASSERT_FALSE(rig.machine->link_up(LINK::BRIDGE));
    EXPECT_EQ(rig.machine->links_down(), "bridge");

    // While it is down nothing is tried: no waiting, no second report.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.machine->sync_send_command_to_system(cdte, read).empty());
    // The skipped transaction hands back the 77 it was given.
    EXPECT_EQ(rig.machine->sync_remote_buffer_transaction(cdte, RING_BUFFER_TYPE_OPTIONS::PC, 77), 77u);
    // The manager was set up with a 200 ms time-out, so finishing both calls in under 100 ms shows
    // that neither waited for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(100));

    std::mutex guard;
    std::vector<Bytes> received;
    // Filled to the length the command expects, so that the reply is not rejected for its size.
    const Bytes reply = rmap_read_reply(Bytes(read.spw_reply_length, 0xAB));
    // The peer has to listen again before the reconnect, or the attempt would be refused and
    // counted as a failed one.
    rig.bridge.start(reply_table({{reply}}, received, guard));
    // Sending does not bring the bridge back by itself, as the skipped calls above show; it takes
    // this explicit call.
    EXPECT_TRUE(rig.machine->reconnect(LINK::BRIDGE, milliseconds(200), "cdte1"));
    const Bytes answered = rig.machine->sync_send_command_to_system(cdte, read);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(answered, answering(received[0], reply));

    const LinkState& link = rig.machine->link(LINK::BRIDGE);
    // The two skipped calls count neither as failures nor as attempts, which leaves one of each
    // for the whole outage.
    EXPECT_EQ(link.failures, 1u);
    EXPECT_EQ(link.attempts, 1u);
    EXPECT_EQ(link.reconnects, 1u);
    const std::string end = "bridge 127.0.0.1:" + std::to_string(rig.bridge.endpoint().port()) + ": ";
    const std::string text = out.text();
    EXPECT_EQ(count_of(text, end + "connection closed by the far end; link down"), 1u) << text;
    EXPECT_EQ(count_of(text, "cdte1: " + end + "back up after "), 1u) << text;
    // The search begins at the recovery report, so only messages about the answer after the
    // reconnect matter.
    EXPECT_EQ(text.find("got wrong reply size!\n", text.find("back up after")), std::string::npos);
}

TEST(TransportLinks, ReconnectToARefusingBridgeFailsWithinItsLimitUnreported) {
    CaptureStdout out;
    RigOptions options;
    options.refusing_bridge = true;
    TransportRig rig(options);
    TransportLayerMachine& machine = *rig.machine;
    const auto refused = rig.bridge_end;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(machine.reconnect(LINK::BRIDGE, milliseconds(100), "cdte1"));
    // With no time left the call returns before it tries, so the attempt counter below stays at 1.
    EXPECT_FALSE(machine.reconnect(LINK::BRIDGE, milliseconds(0), "cdte1")) << "no time left: no attempt";
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(500));
    EXPECT_EQ(machine.link(LINK::BRIDGE).attempts, 1u);
    EXPECT_EQ(machine.link(LINK::BRIDGE).reason, "Connection refused");
    // The endpoint appears once in the whole output: the link was already reported at start, and
    // the failed reconnect adds nothing.
    EXPECT_EQ(count_of(out.text(), "bridge 127.0.0.1:" + std::to_string(refused.port())), 1u) << out.text();
}

TEST(TransportLinks, ConnectToAPeerThatNeverAnswersIsBoundedByItsLimit) {
    // A listener whose backlog is full and which never accepts: the kernel
    // drops further connection requests, as for a board that is powered off.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back in
    // network byte order, which is why ntohs is needed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const boost::asio::ip::tcp::endpoint silent(boost::asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
    // Non-blocking connects, left in flight: they fill the backlog.
    std::vector<int> fillers;
    // Four requests are more than a backlog of 0 can hold. Their sockets stay open until the end
    // of the test, so the queue stays full for both the startup connect and the reconnect.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // Gives the loopback handshakes time to settle, so the machine meets a queue that is already
    // full.
    std::this_thread::sleep_for(milliseconds(50));

    ScriptedTcpPeer housekeeping;
    UdpEnd ground;
    Pty tty;
    auto uart = std::make_shared<UART>(tty.path, 9600, 0, 1, 8, 0, 64, 0, 0, 0);
    boost::asio::io_context context;
    const auto local = boost::asio::ip::make_address("127.0.0.1");
    CaptureStdout out;
    const auto before = std::chrono::steady_clock::now();
    // The constructor makes the first connection attempts itself, so its running time is what gets
    // measured.
    TransportLayerMachine machine({local, 0}, {local, 0}, {local, 0}, ground.endpoint(), silent,
                                  housekeeping.endpoint(), std::make_shared<UplinkBufferMap>(),
                                  std::make_shared<DownlinkQueue>(), uart, uart, context);
    const auto built = std::chrono::steady_clock::now();
    EXPECT_FALSE(machine.link_up(LINK::BRIDGE));
    // A silent bridge must not keep the housekeeping link from coming up.
    EXPECT_TRUE(machine.link_up(LINK::HOUSEKEEPING));
    // The two seconds on top are slack for a slow machine and not part of the limit.
    EXPECT_LT(built - before, TransportLayerMachine::STARTUP_CONNECT_LIMIT + seconds(2));
    EXPECT_FALSE(machine.reconnect(LINK::BRIDGE, milliseconds(100), "cdte1"));
    EXPECT_LT(std::chrono::steady_clock::now() - built, milliseconds(1500));
    // The reason comes from the limit running out; the kernel would by default go on repeating the
    // request for far longer than this test allows.
    EXPECT_EQ(machine.link(LINK::BRIDGE).reason, "Connection timed out");
    for (const int filler : fillers) ::close(filler);
    ::close(listener);
}

TEST(TransportLinks, TimepixLineAbsentAtStartIsOpenedOnceItExists) {
    const std::string dir = test_support::make_temp_dir("tpx-late");
    RigOptions options;
    // Nothing exists at this path yet, so both the opening at start and the first reconnect fail.
    options.timepix_path = dir + "/ttyTPX";
    CaptureStdout out;
    TransportRig rig(options);
    ASSERT_FALSE(rig.machine->link_up(LINK::TIMEPIX));
    EXPECT_FALSE(rig.machine->reconnect(LINK::TIMEPIX, milliseconds(100), "timepix"));
    // The link makes the pseudo-terminal appear under the configured path, much as a device node
    // does when an adapter is plugged in.
    std::filesystem::create_symlink(rig.timepix_tty.path, options.timepix_path);
    EXPECT_TRUE(rig.machine->reconnect(LINK::TIMEPIX, milliseconds(100), "timepix"));
    EXPECT_TRUE(rig.machine->local_serial_port.is_open());
    const Command poll = rig.deck->get_command_for_sys_for_code(TIMEPIX, 0x02);
    rig.machine->sync_send_command_to_system(rig.manager(TIMEPIX), poll);
    // Reading the request at the far end shows that the reopened port really carries data and is
    // not merely marked open.
    EXPECT_EQ(rig.timepix_tty.read(poll.uart_instruction.size()), poll.uart_instruction);
    EXPECT_NE(out.text().find("timepix: timepix " + options.timepix_path + ": back up after "), std::string::npos);
}

// A line whose far end stopped reading: each request waits for room at most
// the system's time-out and is counted; the stall and its end are reported
// once each, and the link stays up.
TEST(TransportLinks, TimepixLineThatTakesNoBytesCostsOneTimeoutNotTheCycle) {
    CaptureStdout out;
    TransportRig rig;
    // The last argument is the time-out in milliseconds, the same 100 that the report below names.
    SystemManager& timepix = rig.manager(TIMEPIX, 1, 100);
    const Command shutter = rig.deck->get_command_for_sys_for_code(TIMEPIX, 0x02);
    // Has to come before the first request: a line with any room left would take the single byte,
    // and no time-out would occur.
    rig.timepix_tty.fill_unread();
    const auto began = std::chrono::steady_clock::now();
    rig.machine->sync_send_command_to_system(timepix, shutter);
    // A loose bound, meant to catch a write that blocks for good and not to measure the 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
    EXPECT_EQ(timepix.counters.timeouts, 1u);
    EXPECT_TRUE(rig.machine->link_up(LINK::TIMEPIX));
    EXPECT_NE(out.text().find("took no byte of a 1 B request of timepix within 100 ms"), std::string::npos) << out.text();

    rig.machine->sync_send_command_to_system(timepix, shutter);
    EXPECT_EQ(timepix.counters.timeouts, 2u);
    // The second request is counted but not reported, as the stall is still the same one.
    EXPECT_EQ(count_of(out.text(), "took no byte"), 1u);

    // Room on the line is enough for recovery: the link never went down, so no reconnect is
    // needed.
    rig.timepix_tty.drain();
    rig.machine->sync_send_command_to_system(timepix, shutter);
    EXPECT_EQ(rig.timepix_tty.read(shutter.uart_instruction.size()), shutter.uart_instruction);
    EXPECT_NE(out.text().find("takes bytes again, after 2 requests it did not take"), std::string::npos);
}

// ---------------------------------------------------------------- downlink

namespace {

// The fill byte tells the packets apart on arrival. The function passes on the address of source,
// so the tests keep source alive for as long as they use the packets.
DownlinkBufferElement packet(System& source, uint8_t fill) {
    DownlinkBufferElement element(&source, 100);
    element.set_this_packet_index(1);
    element.set_payload(Bytes(4, fill));
    return element;
}

}  // namespace

TEST(TransportLinks, RefusedDownlinkSendsAreCountedReportedOnceAndNeverFatal) {
    TransportRig rig;
    System source("cdte1", CDTE);
    for (uint8_t fill = 1; fill <= 4; ++fill) rig.machine->queue_downlink(packet(source, fill));
    CaptureStdout out;
    // Kept so that the working address can be put back after the refused sends.
    const auto ground = rig.machine->remote_udp_endpoint;
    // Port 0 is no destination: the socket layer refuses every datagram.
    rig.machine->remote_udp_endpoint = {ground.address(), 0};
    // A refused send uses up its packet and ends the call, so two calls lose packets 1 and 2 while
    // 3 and 4 stay queued. The return value is false here and also after the successful sends
    // below, so it cannot be used to detect a failure.
    EXPECT_NO_THROW(EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer()));
    EXPECT_NO_THROW(rig.machine->sync_udp_send_all_downlink_buffer());
    const LinkState& downlink = rig.machine->link(LINK::DOWNLINK);
    EXPECT_FALSE(downlink.up);
    EXPECT_EQ(downlink.send_failures, 2u) << "one attempt per call while down";
    EXPECT_EQ(downlink.packets_dropped, 2u);
    EXPECT_EQ(count_of(out.text(), "downlink " + ground.address().to_string() + ":0: "), 1u) << out.text();

    rig.machine->remote_udp_endpoint = ground;
    // The downlink needs no reconnect call: the first datagram the socket accepts marks it up
    // again.
    EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer());
    EXPECT_TRUE(rig.machine->link_up(LINK::DOWNLINK));
    // The queue resumes with packet 3, because refused packets are not sent again.
    EXPECT_EQ(rig.ground.receive(), std::optional<Bytes>(packet(source, 3).get_packet()));
    EXPECT_EQ(rig.ground.receive(), std::optional<Bytes>(packet(source, 4).get_packet()));
    EXPECT_NE(out.text().find("downlink " + ground.address().to_string() + ":" + std::to_string(ground.port()) +
                              ": back up after "),
              std::string::npos);
}

TEST(TransportLinks, FullDownlinkQueueDropsItsOldestCountedAndSaysSoOnce) {
    TransportRig rig;
    // Lowered before anything is queued, so that a few packets are enough to fill the queue.
    rig.machine->downlink_queue_max_packets = 3;
    System source("cdte1", CDTE);
    CaptureStdout out;
    // The fourth packet pushes out the first, the fifth the second and the sixth the third: three
    // drops, but a single report.
    for (uint8_t fill = 1; fill <= 6; ++fill) rig.machine->queue_downlink(packet(source, fill));
    EXPECT_EQ(rig.downlink->size_approx(), 3u);
    EXPECT_EQ(rig.machine->link(LINK::DOWNLINK).packets_dropped, 3u);
    EXPECT_EQ(count_of(out.text(), "downlink queue full (3 packets)"), 1u);
    EXPECT_FALSE(rig.machine->sync_udp_send_all_downlink_buffer());
    // The newest three remain and arrive in the order they were queued.
    for (uint8_t fill = 4; fill <= 6; ++fill) {
        EXPECT_EQ(rig.ground.receive(), std::optional<Bytes>(packet(source, fill).get_packet())) << int(fill);
    }
}
