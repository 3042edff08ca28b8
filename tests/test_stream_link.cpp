// A stream link on its own, over real loopback TCP: what each bounded
// receive and send returns, and what becomes of the link after it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Buffers.h"
#include "StreamLink.h"
#include "Systems.h"
#include "Timing.h"
#include "support/TestSupport.h"

namespace {

using boost::asio::ip::tcp;
using std::chrono::milliseconds;
using test_support::CaptureStdout;

// A link connected to a far end the test holds.
struct LinkPair {
    boost::asio::io_context context;
    tcp::acceptor acceptor{context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket socket{context};
    tcp::socket far{context};
    LinkState state;
    std::string working_for = "cdte1";
    StreamLink link{socket, state, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                    acceptor.local_endpoint(), context, working_for};
    System system{"cdte1", 0x09};
    Timing timing;
    SystemManager manager{system};

    LinkPair() {
        state.name = "bridge";
        state.endpoint = "far end";
        state.up = true;
        timing.timeout = 50;
        timing.retry_max_count = 1;
        manager.add_timing(&timing);
        std::string reason;
        if (!link.open(milliseconds(2000), reason)) throw std::runtime_error("no connection: " + reason);
        acceptor.accept(far);
    }
};

TEST(StreamLinkResults, ReceiveSaysWhatCameAndWhatBecameOfTheLink) {
    struct Row {
        const char* name;
        std::vector<uint8_t> sent;  // by the far end before the receive
        bool close_after;
        LinkResult result;
        std::size_t count;
        bool up_after;
    };
    const Row rows[] = {
        {"whole reply already waiting", {1, 2, 3, 4, 5, 6, 7, 8}, false, LinkResult::ok, 8, true},
        {"silent far end", {}, false, LinkResult::timed_out, 0, true},
        {"part of it, then closed", {1, 2, 3}, true, LinkResult::closed, 3, false},
        {"closed before any byte", {}, true, LinkResult::closed, 0, false},
    };
    for (const Row& row : rows) {
        CaptureStdout out;
        LinkPair pair;
        if (!row.sent.empty()) boost::asio::write(pair.far, boost::asio::buffer(row.sent));
        if (row.close_after) pair.far.close();
        std::vector<uint8_t> into(8);
        const StreamLink::Received got = pair.link.receive(into.data(), into.size(), false, milliseconds(200));
        EXPECT_EQ(got.result, row.result) << row.name;
        EXPECT_EQ(got.count, row.count) << row.name;
        EXPECT_EQ(pair.link.up(), row.up_after) << row.name;
        EXPECT_EQ(pair.link.counters.receive_timeouts, row.result == LinkResult::timed_out ? 1u : 0u) << row.name;
        if (!row.up_after) {
            EXPECT_EQ(pair.state.reason, "connection closed by the far end") << row.name;
            EXPECT_FALSE(pair.link.is_open()) << row.name << ": a link taken down is closed";
        }
    }
}

// The first wait is a blocking receive whose kernel time-out ends short of
// the limit; what is left must still be waited out, so a silent far end
// never costs less than the limit (an early time-out would fail a reply
// still on its way), and a short limit that is polled throughout neither.
TEST(StreamLinkResults, SilentFarEndCostsTheWholeLimit) {
    for (const int limit_ms : {5, 15, 120}) {
        CaptureStdout out;
        LinkPair pair;
        std::vector<uint8_t> into(8);
        const auto started = std::chrono::steady_clock::now();
        const StreamLink::Received got = pair.link.receive(into.data(), into.size(), false, milliseconds(limit_ms));
        const auto spent = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(got.result, LinkResult::timed_out) << limit_ms;
        EXPECT_GE(spent, milliseconds(limit_ms)) << limit_ms;
        EXPECT_LT(spent, milliseconds(limit_ms + 2000)) << limit_ms << ": the receive hung";
        // The wait is the same for each receive after the first.
        boost::asio::write(pair.far, boost::asio::buffer(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(pair.link.receive(into.data(), into.size(), false, milliseconds(limit_ms)).result, LinkResult::ok);
    }
}

TEST(StreamLinkResults, FarEndThatTakesNoByteRefusesTheWriteAndTheLinkStaysUp) {
    CaptureStdout out;
    LinkPair pair;
    const int small = 4096;
    ::setsockopt(pair.far.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(pair.socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Fill both buffers: the far end never reads.
    std::vector<uint8_t> filler(4096, 0xAA);
    std::size_t filled = 0;
    for (ssize_t n = 0; n >= 0; filled += static_cast<std::size_t>(std::max<ssize_t>(n, 0))) {
        n = ::send(pair.socket.native_handle(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    const std::vector<uint8_t> request(16, 0x55);
    EXPECT_EQ(pair.link.send_request(pair.manager, request), LinkResult::refused_write);
    EXPECT_EQ(pair.link.send_request(pair.manager, request), LinkResult::refused_write);
    EXPECT_TRUE(pair.link.up());
    EXPECT_EQ(pair.link.counters.requests_not_taken, 2u);
    EXPECT_EQ(pair.manager.counters.timeouts, 2u);
    const std::string refused = "took no byte of a 16 B request of cdte1";
    EXPECT_NE(out.text().find(refused), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find(refused), out.text().rfind(refused)) << "said once while it lasts";

    // Once the far end reads again the next request goes out, and that is said.
    std::vector<uint8_t> sink(filled);
    boost::asio::read(pair.far, boost::asio::buffer(sink));
    EXPECT_EQ(pair.link.send_request(pair.manager, request), LinkResult::ok);
    EXPECT_NE(out.text().find("bridge far end takes bytes again, after 2 requests it did not take"),
              std::string::npos)
        << out.text();
    EXPECT_EQ(pair.link.counters.requests, 1u);
}

TEST(StreamLinkResults, DownLinkSendsNothing) {
    CaptureStdout out;
    LinkPair pair;
    pair.link.failed("test");
    EXPECT_EQ(pair.link.send_request(pair.manager, {1, 2}), LinkResult::closed);
    EXPECT_EQ(pair.link.counters.requests, 0u);
}

}  // namespace

// A system working against the end of its slice (work_until): the exchange
// of a silent far end ends there, not after all its attempts; a request
// with too little left is not sent; and a request behind a reply still due
// when the slice ends is not sent either (the reply stays owed, so it
// cannot be taken for that request's), while in the next slice, once the
// late reply came, it is drained and the request goes.
TEST(StreamLinkBudget, ExchangesKeepToTheEndOfTheSlice) {
    CaptureStdout out;
    LinkPair pair;
    pair.timing.timeout = 200;
    pair.timing.retry_max_count = 5;
    const std::vector<uint8_t> request = {0x84, 0x00};
    const auto started = std::chrono::steady_clock::now();
    pair.manager.work_until = started + milliseconds(150);
    EXPECT_TRUE(pair.link.exchange(pair.manager, request, true, 4).empty());
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_GE(spent, milliseconds(140));
    EXPECT_LT(spent, milliseconds(900)) << "the exchange ran past its slice";
    EXPECT_EQ(pair.manager.counters.requests_skipped, 0u);

    // Slice over: nothing more is sent in it.
    EXPECT_EQ(pair.link.send_request(pair.manager, request), LinkResult::timed_out);
    EXPECT_EQ(pair.manager.counters.requests_skipped, 1u);

    // A new slice, shorter than the owed reply's wait: still owed at its
    // end, so the request stays unsent.
    pair.manager.work_until = std::chrono::steady_clock::now() + milliseconds(60);
    EXPECT_EQ(pair.link.send_request(pair.manager, request), LinkResult::timed_out);
    EXPECT_EQ(pair.manager.counters.requests_skipped, 2u);

    // The late reply comes; the next slice drains it and sends its request.
    const std::vector<uint8_t> late = {1, 2, 3, 4};
    boost::asio::write(pair.far, boost::asio::buffer(late));
    pair.manager.work_until = std::chrono::steady_clock::now() + milliseconds(500);
    EXPECT_EQ(pair.link.send_request(pair.manager, request), LinkResult::ok);
    EXPECT_EQ(pair.manager.counters.stale_bytes, 4u);
    EXPECT_EQ(pair.manager.counters.requests_skipped, 2u);
    std::vector<uint8_t> received(4);
    boost::asio::read(pair.far, boost::asio::buffer(received));
    EXPECT_EQ(received, (std::vector<uint8_t>{0x84, 0x00, 0x84, 0x00}));
}
