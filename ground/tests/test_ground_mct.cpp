// The operator display's server in process: the object tree against the
// configuration and dictionary, archived history (ranges, bounds,
// downsampling), its files (Open MCT present or not, nothing outside its
// folders), and the WebSocket feed (subscribe, sample, unsubscribe, other
// origins refused, a slow client dropped alone).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Archive.h"
#include "LineInterface.h"
#include "Mct.h"
#include "Recorder.h"
#include "Reports.h"
#include "Setup.h"
#include "Web.h"
#include "WebData.h"
#include "WebSocket.h"
#include "support/Ground.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

namespace {

using Answer = ground_test::HttpAnswer;
using ground_test::http_get;

// The parameter id joins system, part and field name with dots. This field has a calibration and
// both pairs of limits, and the archive, history and feed tests all use it.
constexpr const char* POINT = "housekeeping.rtd1.t0";

// A dictionary that fits the test configuration's short replies: limited
// and unlimited fields, with and without units, in two systems.
const char* DICTIONARY = R"({"parts": [
  {"system": "housekeeping", "command": "0x84", "name": "rtd1", "fields": [
    {"name": "t0", "offset": 0, "size": 2, "unit": "degC", "calibration": {"polynomial": [-140.0, 0.1]},
     "limits": {"yellow": {"low": -20.0, "high": 60.0}, "red": {"low": -30.0, "high": 70.0}}},
    {"name": "t1", "offset": 2, "size": 2, "unit": "degC"}]},
  {"system": "housekeeping", "command": "0x85", "name": "rtd2", "fields": [
    {"name": "t0", "offset": 0, "size": 2}]},
  {"system": "housekeeping", "command": "0xA0", "name": "power", "fields": [
    {"name": "v0", "offset": 0, "size": 2, "unit": "V", "calibration": {"polynomial": [0.0, 0.0025]},
     "limits": {"yellow": {"low": 3.66, "high": 4.06}, "red": {"low": 3.46, "high": 4.26}, "persistence": 2}}]},
  {"system": "timepix", "command": "0x8A", "name": "frames", "fields": [
    {"name": "count", "offset": 0, "size": 4}]}
]})";

}  // namespace

// Each test gets its own temporary folder. SetUp() only prepares the configuration and dictionary.
// The server comes up in start(), which a test calls itself so that it can fill the archive
// beforehand. From then on the runner thread runs the io_context, and the helpers below reach the
// feed by posting to it instead of calling it from the test's thread.
class GroundMct : public ::testing::Test {
protected:
    // The paths below are built from this one, so it has to stay declared first: members are
    // initialised in order of declaration.
    std::string dir = test_support::make_temp_dir("ground-mct");
    std::string config = ground_test::write_config(dir);
    std::string openmct_dir = dir + "/openmct";
    std::string archive_path = dir + "/archive.sqlite";
    ground::Setup setup;
    std::unique_ptr<ground::Recorder> recorder;
    std::unique_ptr<ground::WebData> data;
    // Declared before the server and the feed so that it is destroyed after them; the server is
    // constructed with a reference to it.
    asio::io_context context;
    std::unique_ptr<ground::WebServer> server;
    std::unique_ptr<ground::Mct> mct;
    std::unique_ptr<ground::SampleFeed> feed;
    // Must be joined before the fixture is destroyed, as destroying a joinable std::thread ends
    // the process. TearDown() does this, and it runs after a failed ASSERT too.
    std::thread runner;
    // Zero until start() has opened the server and read the real port from its URL.
    uint16_t port = 0;

    void SetUp() override {
        ASSERT_FALSE(config.empty());
        // The setup has to come from the configuration first, since the dictionary is then added
        // to that same object.
        ASSERT_TRUE(ground::make_setup(LineInterface(config), setup, nullptr));
        std::string error;
        // The stream is a temporary, so the file is closed at the end of this statement and
        // complete when use_dictionary() reads it.
        std::ofstream(dir + "/telemetry.json") << DICTIONARY;
        ASSERT_TRUE(ground::use_dictionary(setup, dir + "/telemetry.json", &error)) << error;
    }

    // Builds everything a running display needs, in order of dependence: recorder, web data,
    // server, display, feed, thread. Without Open MCT its folder is not created at all, though its
    // path is still handed on. The archive path is also passed whether or not a test has written
    // that file.
    void start(bool with_openmct) {
        if (with_openmct) {
            std::filesystem::create_directories(openmct_dir);
            std::ofstream(openmct_dir + "/openmct.js") << "window.openmct = {};\n";
        }
        recorder = std::make_unique<ground::Recorder>(setup, dir + "/out");
        data = std::make_unique<ground::WebData>(*recorder, setup);
        const std::string web = std::string(FORMATTER_SOURCE_DIR) + "/ground/web";
        // Port 0 makes the system pick a free port, so tests running at the same time do not
        // collide.
        server = std::make_unique<ground::WebServer>(
            context, ground::WebOptions{"127.0.0.1", 0, web, dir + "/no-chart.js"}, *data,
            [] { return json::object(); }, [](const std::string&) { return std::string("ok"); });
        mct = std::make_unique<ground::Mct>(setup, ground::MctOptions{web + "/mct", openmct_dir, archive_path});
        // The display's routes and the feed's upgrade are registered before the server opens and
        // the thread starts, so no request can arrive ahead of its handler.
        mct->attach(*server);
        // The feed asks this for each point it should accept. It looks in the dictionary alone, so
        // an id such as "no.such.point" is turned down.
        feed = std::make_unique<ground::SampleFeed>(
            [this](const std::string& point) { return setup.dictionary->find(point).has_value(); });
        // The socket changes hands here: it is moved into the feed together with the request that
        // asked for the upgrade.
        server->add_upgrade("/mct/feed", [this](tcp::socket socket, ground::WebServer::UpgradeRequest request) {
            feed->accept(std::move(socket), std::move(request));
        });
        std::string error;
        // A failed ASSERT leaves only start(), not the test that called it. The thread has not
        // been started by then, which is why TearDown() checks joinable().
        ASSERT_TRUE(server->open(&error)) << error;
        const std::string url = server->url();
        port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        server->start();
        // Started last, because run() returns at once when the context has nothing to do; the
        // server must have been started by then.
        runner = std::thread([this] { context.run(); });
    }

    void TearDown() override {
        // Null for a test that failed before it could build a server.
        if (server) {
            // The stops are posted so that they run on the thread that serves the feed and the
            // server, not in the middle of one of their handlers. Once they have ended the
            // outstanding work, run() returns and the join below completes.
            asio::post(context, [this] {
                feed->stop();
                server->stop();
            });
        }
        if (runner.joinable()) runner.join();
    }

    // Samples of POINT at t = 1000 + i seconds, value i (one spike of 500 at i = 437).
    void archive_samples(int count) {
        // Writes without start_writer() and closes before returning, so the whole run is in the
        // file when the server is started afterwards. The open and close times, 999 and 2000,
        // enclose samples at 1000 to 1999 for a count of 1000.
        ground::Archive archive(archive_path);
        std::string error;
        ASSERT_TRUE(archive.open(dir + "/datagrams.bin", 999.0, &error)) << error;
        const auto index = *setup.dictionary->find(POINT);
        for (int i = 0; i < count; ++i) {
            ground::ParameterSample sample;
            sample.t = 1000.0 + i;
            sample.parameter = index;
            sample.raw = i;
            // Only the engineering value jumps; raw stays 437. The spike is above everything
            // before i = 500, so it is the peak of any stretch that ends there or earlier, but it
            // is not the peak of the whole run, which reaches 999. Keeping just the overall
            // extremes would therefore lose it.
            sample.engineering = i == 437 ? 500.0 : i;
            sample.state = i == 437 ? ground::AlarmState::red_high : ground::AlarmState::nominal;
            archive.add_parameter(sample, setup.dictionary->parameters[index]);
        }
        archive.close(2000.0);
    }

    void publish(const json& sample) {
        // The sample is captured by copy because the call returns at once and the lambda runs
        // later on the runner thread. The tests rely on samples posted one after the other being
        // published in that order.
        asio::post(context, [this, sample] { feed->publish(sample); });
    }

    // Takes a snapshot of the feed's clients on its own thread and waits for it. Since get()
    // blocks until the value is set, the lambda may refer to the local promise. The runner must be
    // running: before start(), or from a handler on the runner itself, this would wait forever.
    std::vector<ground::SampleFeed::ClientCounts> client_counts() {
        std::promise<std::vector<ground::SampleFeed::ClientCounts>> counts;
        asio::post(context, [&] { counts.set_value(feed->clients()); });
        return counts.get_future().get();
    }
};

// A WebSocket client of the feed, blocking, its reads bounded.
struct FeedClient {
    asio::io_context context;
    // Built on the context above, which must therefore stay declared first. The client has a
    // context of its own, apart from the server's.
    websocket::stream<beast::tcp_stream> socket{context};

    // Connects and completes the WebSocket handshake, so a constructed client is one the server
    // has accepted. If the handshake is declined, the constructor throws beast::system_error. A
    // receive_buffer of 0 keeps the system's default.
    FeedClient(uint16_t port, const std::string& origin, int receive_buffer = 0) {
        auto& tcp_socket = beast::get_lowest_layer(socket).socket();
        // Opened by hand because an option can be set only on an open socket, and the receive
        // buffer has to be set before connecting to bear on the window TCP agrees on.
        tcp_socket.open(tcp::v4());
        if (receive_buffer) tcp_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        beast::get_lowest_layer(socket).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A browser adds the Origin header by itself; here it is set on the handshake request, so
        // a test can pose as a page of any site.
        socket.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
        socket.handshake("127.0.0.1:" + std::to_string(port), "/mct/feed");
    }
    // The write is synchronous, so the temporary string from dump() lives until all of it has been
    // sent.
    void send(const json& message) { socket.write(asio::buffer(message.dump())); }
    // Returns one whole message, however many frames it came in, and blocks until it is there.
    // Each message is expected to be one JSON document.
    json read() {
        beast::get_lowest_layer(socket).expires_after(std::chrono::seconds(10));
        beast::flat_buffer buffer;
        socket.read(buffer);
        return json::parse(beast::buffers_to_string(buffer.data()));
    }
};

TEST_F(GroundMct, DictionaryHoldsEveryParameterWithItsUnitAndLimitsInATreeThatResolves) {
    start(false);
    const Answer answer = http_get(port, "/mct/dictionary.json");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json tree = json::parse(answer.body);
    // Keyed by object key, so that emplace() reports a key that appears twice, and the checks
    // below can look up references in both directions.
    std::map<std::string, json> objects;
    for (const json& object : tree["objects"]) {
        EXPECT_TRUE(objects.emplace(object["key"], object).second) << "twice: " << object["key"];
    }
    ASSERT_TRUE(objects.count(tree["root"]));
    EXPECT_GT(tree["stale_after_ms"].get<double>(), 0);
    // Every composition names an object, and every object but the root sits in its parent's.
    std::set<std::string> placed;
    for (const auto& [key, object] : objects) {
        for (const json& child : object.value("composition", json::array())) {
            EXPECT_TRUE(objects.count(child)) << key << " holds the unknown " << child;
            placed.insert(child);
        }
    }
    for (const auto& [key, object] : objects) {
        // The layout is exempt as well as the root: it need not be listed in any composition.
        if (key == tree["root"] || key == "display.layout") continue;
        EXPECT_TRUE(placed.count(key)) << key << " is in no folder";
        // Being listed in some composition and having a known location are checked separately; the
        // two are not compared with each other.
        EXPECT_TRUE(objects.count(object["location"])) << key;
    }
    for (const ground::Parameter& parameter : setup.dictionary->parameters) {
        ASSERT_TRUE(objects.count(parameter.id)) << parameter.id;
        const json& values = objects[parameter.id]["telemetry"]["values"];
        // The order matters: the time comes first and the measured value second.
        const json& value = values[1];
        EXPECT_EQ(values[0]["key"], "utc");
        EXPECT_EQ(value["key"], "value");
        // A field without a unit, such as housekeeping.rtd2.t0, has an empty unit in the
        // dictionary, and the default "" lets the tree leave the entry out.
        EXPECT_EQ(value.value("unit", ""), parameter.unit) << parameter.id;
        EXPECT_EQ(value.contains("limits"), parameter.limits.has_value()) << parameter.id;
        // Both limited fields of the test dictionary carry all four limits, so a red_high implies
        // the yellow_low read below. For housekeeping.rtd1.t0 these are 70 and -20.
        if (parameter.limits && parameter.limits->red_high) {
            EXPECT_EQ(value["limits"]["red_high"], *parameter.limits->red_high) << parameter.id;
            EXPECT_EQ(value["limits"]["yellow_low"], *parameter.limits->yellow_low) << parameter.id;
        }
    }
    // Two fields of rtd1, one of rtd2 and one of power: the system's folder holds its parameters
    // across all parts.
    EXPECT_EQ(objects["system.housekeeping"]["composition"].size(), 4u);
    EXPECT_EQ(objects["system.timepix"]["composition"], json::array({"timepix.frames.count"}));
    for (const std::string& stream : setup.frame_streams) EXPECT_TRUE(objects.count("stream." + stream)) << stream;
}

TEST_F(GroundMct, HistoryAnswersRangesWithinBoundsAndKeepsPeaksWhenDownsampling) {
    // Has to come before start(), so that the finished archive is there for the first request.
    archive_samples(1000);
    start(false);
    struct Case {
        const char* name;
        std::string query;
        int status;
        std::size_t samples;  // exact, or at most when downsampled
        bool downsampled;
    };
    // The query counts in milliseconds, the archive in seconds: 1000000 is the sample at t = 1000
    // and 1999000 the one at t = 1999. Both ends belong to the range, so this covers all 1000
    // samples.
    const std::string all = std::string("point=") + POINT + "&start=1000000&end=1999000";
    // The window from 1100000 to 1199000 takes i = 100 to 199, which is 100 samples, and a range
    // ending at 999999 stops one millisecond short of the first. Size 1 asks for the latest sample
    // and does not count as downsampling. Malformed, repeated, unknown or missing fields are
    // refused with 400 instead of being ignored or given a default.
    const std::vector<Case> cases = {
        {"whole run", all, 200, 1000, false},
        {"a window", std::string("point=") + POINT + "&start=1100000&end=1199000", 200, 100, false},
        {"before the run", std::string("point=") + POINT + "&start=0&end=999999", 200, 0, false},
        {"downsampled", all + "&size=20", 200, 20, true},
        {"latest", all + "&size=1", 200, 1, false},
        {"unknown point", "point=nope&start=0&end=1", 400, 0, false},
        {"end before start", std::string("point=") + POINT + "&start=5&end=1", 400, 0, false},
        {"size too large", all + "&size=1000000", 400, 0, false},
        {"size zero", all + "&size=0", 400, 0, false},
        {"not a number", std::string("point=") + POINT + "&start=x&end=1", 400, 0, false},
        {"missing end", std::string("point=") + POINT + "&start=1", 400, 0, false},
        {"repeated field", all + "&start=1", 400, 0, false},
        {"unknown field", all + "&run=1", 400, 0, false},
    };
    for (const Case& c : cases) {
        const Answer answer = http_get(port, "/mct/history?" + c.query);
        ASSERT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // The body of a refusal is not read as JSON.
        if (c.status != 200) continue;
        const json body = json::parse(answer.body);
        EXPECT_EQ(body["downsampled"], c.downsampled) << c.name;
        const json& samples = body["samples"];
        if (c.downsampled) {
            // The size is an upper bound, so a thinned answer may hold fewer samples; "total"
            // still tells how many the range held before thinning.
            EXPECT_LE(samples.size(), c.samples) << c.name;
            EXPECT_EQ(body["total"], 1000) << c.name;
        } else {
            EXPECT_EQ(samples.size(), c.samples) << c.name;
        }
        // Times must rise strictly, which also rules out a sample being sent twice when it is both
        // first and peak of a stretch. Starting at 1 lets empty and single answers pass without
        // computing size() - 1.
        for (std::size_t i = 1; i < samples.size(); ++i) {
            EXPECT_LT(samples[i - 1]["utc"].get<double>(), samples[i]["utc"].get<double>()) << c.name;
        }
    }
    // Downsampled, the spike and the extremes survive, with their states.
    const json reduced = json::parse(http_get(port, "/mct/history?" + all + "&size=20").body)["samples"];
    bool spike = false, lowest = false, highest = false;
    for (const json& sample : reduced) {
        // Value alone would not do: the sample at i = 500 also has the value 500, but with the
        // state nominal and the time 1500000. State and time together single out the spike at
        // 1437000.
        spike |= sample["value"] == 500.0 && sample["state"] == "red_high" && sample["utc"] == 1437000.0;
        lowest |= sample["value"] == 0.0;
        highest |= sample["value"] == 999.0;
    }
    EXPECT_TRUE(spike && lowest && highest) << reduced.dump();
    const json latest = json::parse(http_get(port, "/mct/history?" + all + "&size=1").body)["samples"];
    // The raw value of the last sample, i = 999, shows that size 1 gives the newest one and not
    // the first.
    EXPECT_EQ(latest[0]["raw"], 999);
}

TEST_F(GroundMct, HistoryWithoutAnArchiveIsEmpty) {
    start(false);
    // The archive path names a file that was not written in this test. That is answered like a
    // range without samples, with 200 and an empty list, not as an error.
    const Answer answer = http_get(port, std::string("/mct/history?point=") + POINT + "&start=0&end=1");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(json::parse(answer.body)["samples"].empty());
}

TEST_F(GroundMct, ServesTheDisplayOnlyFromItsFoldersAndSaysWhenOpenMctIsMissing) {
    start(false);
    // The page needs Open MCT, so it answers 503 and names the folder where it was looked for,
    // while the plugin below comes from the web folder and does not depend on it.
    const Answer missing = http_get(port, "/mct/");
    EXPECT_EQ(missing.status, 503);
    EXPECT_NE(missing.body.find("Open MCT is not installed"), std::string::npos);
    EXPECT_NE(missing.body.find(openmct_dir), std::string::npos);
    EXPECT_EQ(http_get(port, "/mct/plugin.js").status, 200) << "our plugin is served without Open MCT";
}

TEST_F(GroundMct, ServesOpenMctAndThePluginUnderAStrictPolicy) {
    start(true);
    // The path with /../ would lead back to a file that exists and is served two lines above, and
    // still gets 404: a target is refused for its dots, not for where it ends up. "%2e%2e" is the
    // same pair of dots percent-encoded.
    const std::vector<std::tuple<std::string, int>> cases = {
        {"/mct/", 200},
        {"/mct/index.html", 200},
        {"/mct/plugin.js", 200},
        {"/mct/openmct/openmct.js", 200},
        {"/mct/openmct/../openmct/openmct.js", 404},
        {"/mct/../Web.cpp", 404},
        {"/mct/openmct/%2e%2e/openmct.js", 404},
        {"/mct/.hidden.js", 404},
        {"/mct/openmct/nothing.js", 404},
        {"/mct/plugin.exe", 404},
    };
    for (const auto& [target, status] : cases) EXPECT_EQ(http_get(port, target).status, status) << target;
    const Answer page = http_get(port, "/mct/");
    EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self';"), std::string::npos) << page.headers;
    // Searches all of the page's headers, not just the policy, so an absolute http: address in any
    // of them fails the test.
    EXPECT_EQ(page.headers.find("http:"), std::string::npos) << "the policy names no other site";
    // Only part of the header is matched, which leaves room for a charset after the type.
    EXPECT_NE(http_get(port, "/mct/plugin.js").headers.find("text/javascript"), std::string::npos);
}

TEST_F(GroundMct, FeedSendsSubscribedSamplesUntilUnsubscribed) {
    start(false);
    // The server's own address, as a page it served would send it. The port is known only after
    // start().
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    FeedClient client(port, origin);
    // One message with two known points and an unknown one: the unknown one brings an error, and
    // the other two are subscribed all the same, hence the 2 awaited below.
    client.send({{"subscribe", {POINT, "housekeeping.power.v0", "no.such.point"}}});
    EXPECT_EQ(client.read()["type"], "error");
    // Told in order: subscription taken before the samples are published.
    while (client_counts().empty() || client_counts()[0].subscribed != 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Published first on purpose. If it got through, it would be the next message read and the
    // comparison below would fail, so the test needs no waiting time to show that nothing came.
    publish(ground::sample_json("housekeeping.rtd2.t0", 1.0, 1, 1.0, "nominal"));  // not subscribed
    publish(ground::sample_json(POINT, 2000.5, 1500, 10.0, "nominal"));
    const json sample = client.read();
    // Compares the whole message, so a field added, lost or renamed on the way fails too.
    EXPECT_EQ(sample, json({{"type", "sample"}, {"point", POINT}, {"utc", 2000.5}, {"raw", 1500}, {"value", 10.0},
                            {"state", "nominal"}}));
    client.send({{"unsubscribe", {POINT}}});
    while (client_counts()[0].subscribed != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The same approach as above: after unsubscribing, a sample of the old point goes out ahead of
    // one still subscribed, and the next message read must be the second.
    publish(ground::sample_json(POINT, 3000.0, 1, 1.0, "nominal"));
    publish(ground::sample_json("housekeeping.power.v0", 3001.0, 1600, 4.0, "yellow_high"));
    EXPECT_EQ(client.read()["point"], "housekeeping.power.v0");
}

TEST_F(GroundMct, FeedRefusesPagesOfOtherSites) {
    start(false);
    // The refusal comes during the handshake, so the constructor itself throws and no client is
    // left to subscribe.
    EXPECT_THROW(FeedClient(port, "http://example.org"), beast::system_error);
}

TEST_F(GroundMct, SlowClientIsDroppedAloneAndTheOthersGetEverySample) {
    start(false);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // A small receive buffer fills soon while this client does not read, so what is meant for it
    // backs up in the server.
    FeedClient slow(port, origin, 4096);
    FeedClient fast(port, origin);
    slow.send({{"subscribe", {POINT}}});
    fast.send({{"subscribe", {POINT}}});
    // Both subscriptions must be in place before the first batch, or a client would miss samples
    // without any having been dropped. The size is tested first because the list may still be
    // shorter than two.
    const auto both_subscribed = [&] {
        const auto counts = client_counts();
        return counts.size() == 2 && counts[0].subscribed == 1 && counts[1].subscribed == 1;
    };
    while (!both_subscribed()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Batches the fast client reads before the next, so only the slow one falls behind.
    constexpr int BATCH = 256, BATCHES = 200;
    const std::string padding(200, 'x');
    int received = 0;
    for (int batch = 0; batch < BATCHES; ++batch) {
        // A batch is published within a single handler, so on the one runner thread no finished
        // write is handled in between and the batch can pile up in a client's queue. A BATCH
        // larger than that queue holds would make the fast client lose samples as well.
        asio::post(context, [&, batch] {
            for (int i = 0; i < BATCH; ++i) {
                // The time is a running number: batch 2, i = 5 gives 517. The padding travels in
                // the state field.
                json sample = ground::sample_json(POINT, batch * BATCH + i, i, 0.0, padding);
                feed->publish(sample);
            }
        });
        for (int i = 0; i < BATCH; ++i) {
            const json message = fast.read();
            ASSERT_EQ(message["type"], "sample") << message.dump();
            // Must equal the count of messages so far, so a sample that is missing, repeated or
            // out of order shows at once.
            ASSERT_EQ(message["utc"].get<double>(), received++);
        }
    }
    const auto counts = client_counts();
    ASSERT_EQ(counts.size(), 2u);
    // Which entry belongs to which client is not assumed: the larger count is taken for the slow
    // client, and the smaller one must be 0.
    const uint64_t dropped = std::max(counts[0].dropped, counts[1].dropped);
    EXPECT_EQ(std::min(counts[0].dropped, counts[1].dropped), 0u);
    EXPECT_GT(dropped, 0u) << "the slow client never fell behind: the test proves nothing";
    // The slow client, reading at last, is told how many it lost once its
    // queue has room again (samples keep coming meanwhile).
    uint64_t told = 0;
    // Bounded by the number of samples published in the batches, so the loop ends even if the
    // notice does not come.
    for (int i = 0; i < BATCH * BATCHES && told == 0; ++i) {
        const json message = slow.read();
        if (message["type"] == "dropped") told = message["total"];
        publish(ground::sample_json(POINT, 1e9 + i, 0, 0.0, "nominal"));
    }
    // At least, not exactly: more samples may be lost between taking the counts and the notice.
    // The fast client is no longer read here, and its counts are not looked at again.
    EXPECT_GE(told, dropped);
}

namespace {

constexpr uint8_t HOUSEKEEPING = 0x02;
// Sent as a code in the reports; the tests expect it back under the name given in the tables.
constexpr uint8_t READ_RTD1 = 0x84;  // "read RTD bank 1" in the fixture's tables

// Builds a STATUS report in which most values follow from the cycle, so that reports differ and
// expectations can be worked out by hand. Cycle 11 gives an uptime of 22 s, 3 accepted, 2 refused
// (11 / 5) and a bridge that is down.
telemetry::Status status_at(uint32_t cycle) {
    telemetry::Status status;
    status.sequence = static_cast<uint16_t>(cycle);
    status.cycles = cycle;
    status.uptime_s = 2 * cycle;
    status.uplink_accepted = cycle / 3;
    // The fourth count is the one the display shows as refused_unknown_command.
    status.uplink_refused = {0, 0, 0, cycle / 5, 0};
    // The bridge goes down at cycle 10 and is back at 12; timepix stays down.
    const bool bridge_up = cycle < 10 || cycle >= 12;
    // At cycle 11 the bridge is down, has been in its state for 11 % 10 = 1 second and counts one
    // failure. From cycle 12 on the last of the changing values is 1 as well.
    status.links.push_back({0, bridge_up, cycle % 10, cycle >= 10 ? 1u : 0u, cycle >= 12 ? 1u : 0u, 0, 0});
    status.links.push_back({2, false, 2 * cycle, 1, 0, 0, 0});
    // The cycle near the end comes back as the system's slices, and the closing 15 as its
    // worst_lateness_ms.
    status.systems.push_back({HOUSEKEEPING, 0, 0, cycle / 4, 1, 0, 2, 0, cycle, 0, 15});
    return status;
}

// Builds a report on one stage of a command. The number serves both as the report's sequence and
// as the command's number, so reports with the same number belong to one command. What detail
// means depends on the stage: the tests pass a system code with ACCEPTED and a reason with
// REFUSED.
telemetry::Verify stage(VERIFY_STAGE kind, uint16_t number, uint8_t detail = 0, std::vector<uint8_t> reply = {}) {
    telemetry::Verify verify;
    verify.sequence = number;
    verify.stage = kind;
    verify.system_code = HOUSEKEEPING;
    verify.command_code = READ_RTD1;
    verify.command_number = number;
    verify.detail = detail;
    // Taken before the reply is moved away on the next line, after which its size could no longer
    // be relied on.
    verify.reply_length = static_cast<uint32_t>(reply.size());
    verify.reply_excerpt = std::move(reply);
    return verify;
}

}  // namespace

// The reports as the recorder hands them on: decoded, systems named, with
// the system they concern.
struct ReportFixture {
    // A reference to the test's setup, which must outlive this object; the names of systems are
    // looked up in it.
    const ground::Setup& setup;
    std::vector<std::pair<double, ground::ReportRecord>> records;

    // Turns a stored entry into the event that display and archive take. A report without a
    // "system" field is put down to the system with code 0x01. The name is also written to the
    // caller's string.
    ground::ReportEvent event(const std::pair<double, ground::ReportRecord>& entry, std::string& concerned) const {
        concerned = entry.second.fields.value("system", ground::system_name(setup, 0x01));
        return {entry.first, concerned, entry.second};
    }
    void add(double t, REPORT_TYPE type, const std::vector<uint8_t>& payload) {
        // Goes through the encoded payload instead of building the record by hand, so the tests
        // also cover the way from bytes to fields.
        records.emplace_back(t, ground::decode_report(static_cast<uint8_t>(type), payload, [this](uint8_t code) {
                                 return ground::system_name(setup, code);
                             }));
    }
};

TEST_F(GroundMct, PayloadReportsBecomeSamplesOfTheObjectsTheTreeDescribes) {
    // Needed for the display object it creates; the samples below are asked of it directly,
    // without a request.
    start(false);
    // Five reports of three types. The STATUS at 1.5 s must yield one sample for each link and
    // each set of counters, all at 1500 ms.
    ReportFixture reports{setup, {}};
    reports.add(1.5, REPORT_TYPE::STATUS, telemetry::status_payload(status_at(11)));
    reports.add(2.0, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::ACCEPTED, 7, HOUSEKEEPING)));
    reports.add(2.5, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::COMPLETED, 7, 0, {0x0a, 0x1b})));
    reports.add(3.0, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::REFUSED, 8, 0x04)));
    reports.add(3.5, REPORT_TYPE::EVENT,
                telemetry::event_payload({0, 5, telemetry::SEVERITY_ERROR, HOUSEKEEPING, "link down"}));
    std::map<std::string, std::vector<json>> by_point;
    for (const auto& entry : reports.records) {
        std::string concerned;
        // One report may give several samples, each naming its own point.
        for (const json& sample : mct->report_samples(reports.event(entry, concerned))) {
            by_point[sample["point"]].push_back(sample);
        }
    }
    // Each link, the program and each system its own object, with the values as sent.
    const std::vector<std::tuple<std::string, std::string, json>> cases = {
        {"link.bridge", "state", 0},
        {"link.bridge", "failures", 1},
        {"link.bridge", "seconds_in_state", 1},
        {"link.timepix", "state", 0},
        {"link.timepix", "seconds_in_state", 22},
        {"counters.formatter", "cycles", 11},
        {"counters.formatter", "uptime_s", 22},
        {"counters.formatter", "refused_unknown_command", 2},
        {"counters.housekeeping", "timeouts", 2},
        {"counters.housekeeping", "slices", 11},
        {"counters.housekeeping", "worst_lateness_ms", 15},
    };
    for (const auto& [point, key, value] : cases) {
        // An assertion and not an expectation, because operator[] adds an empty list for a point
        // that got no sample, and the next lines read its first element.
        ASSERT_EQ(by_point[point].size(), 1u) << point;
        EXPECT_EQ(by_point[point][0][key], value) << point << " " << key;
        EXPECT_EQ(by_point[point][0]["utc"], 1500.0) << point;
    }
    const std::vector<json>& commands = by_point["reports.commands"];
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0]["command"], "read RTD bank 1");
    EXPECT_EQ(commands[0]["system"], "housekeeping");
    // The same two bytes appear twice: spaced for reading in the result, and joined as "0a1b" in
    // the field of their own.
    EXPECT_EQ(commands[1]["result"], "completed: reply 2 bytes 0a 1b");
    EXPECT_EQ(commands[1]["reply"], "0a1b");
    EXPECT_EQ(commands[1]["command_number"], 7);
    EXPECT_EQ(commands[2]["result"], "refused: unknown command");
    EXPECT_FALSE(commands[2].contains("reply_length"));
    ASSERT_EQ(by_point["reports.events"].size(), 1u);
    EXPECT_EQ(by_point["reports.events"][0], json({{"point", "reports.events"}, {"utc", 3500.0}, {"severity", 3},
                                                   {"system", "housekeeping"}, {"text", "link down"}, {"sequence", 5}}));

    // Every sample's point is in the tree and the feed's, and every value it
    // carries is one the object describes (or the display shows nothing of it).
    std::map<std::string, std::set<std::string>> described;
    const json tree = mct->dictionary();
    for (const json& object : tree["objects"]) {
        // Both defaults are empty, so objects without telemetry, such as folders, add nothing.
        for (const json& value : object.value("telemetry", json::object()).value("values", json::array())) {
            described[object["key"]].insert(value["key"]);
        }
    }
    for (const auto& [point, samples] : by_point) {
        EXPECT_TRUE(mct->serves(point)) << point;
        ASSERT_TRUE(described.count(point)) << point << " is no object of the tree";
        for (const auto& [key, value] : samples[0].items()) {
            // The point says which object the sample is for; it is not a value to display.
            if (key != "point") {
                EXPECT_TRUE(described[point].count(key)) << point << " " << key;
            }
        }
    }
    std::string sender;
    EXPECT_TRUE(mct->report_samples(reports.event({0.0, ground::decode_report(0x20, {1, 2})}, sender)).empty())
        << "a report that does not parse shows nothing";
}

TEST_F(GroundMct, ReportHistoryScrollsBackToWhatWasShownLive) {
    ReportFixture reports{setup, {}};
    constexpr uint32_t CYCLES = 40;
    for (uint32_t cycle = 0; cycle < CYCLES; ++cycle) {
        // Reports two seconds apart: cycle 10 is at 1020 s, cycle 11 at 1022 s, and the last,
        // cycle 39, at 1078 s.
        reports.add(1000.0 + 2 * cycle, REPORT_TYPE::STATUS, telemetry::status_payload(status_at(cycle)));
    }
    // Two commands, one completed with a reply and one failed. These follow all STATUS reports in
    // the list though their times are earlier, so the archive receives the types out of time
    // order, while within each point the times still rise.
    reports.add(1001.0, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::ACCEPTED, 1, HOUSEKEEPING)));
    reports.add(1001.1, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::FORWARDED, 1)));
    reports.add(1003.0, REPORT_TYPE::VERIFY,
                telemetry::verify_payload(stage(VERIFY_STAGE::COMPLETED, 1, 0, {0x01, 0x02, 0x03})));
    reports.add(1005.0, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::ACCEPTED, 2, HOUSEKEEPING)));
    reports.add(1007.0, REPORT_TYPE::VERIFY, telemetry::verify_payload(stage(VERIFY_STAGE::FAILED, 2, 0x10)));
    for (uint16_t i = 0; i < 3; ++i) {
        reports.add(1020.0 + i, REPORT_TYPE::EVENT,
                    telemetry::event_payload({0, i, telemetry::SEVERITY_WARNING, HOUSEKEEPING, "event " + std::to_string(i)}));
    }
    // What the feed showed live, by point, and the same reports archived.
    std::map<std::string, std::vector<json>> live;
    {
        // A display without any folders or archive: turning reports into samples takes only the
        // setup.
        ground::Mct display(setup, {});
        ground::Archive archive(archive_path);
        std::string error;
        ASSERT_TRUE(archive.open(dir + "/datagrams.bin", 999.0, &error)) << error;
        for (const auto& entry : reports.records) {
            std::string concerned;
            const ground::ReportEvent report = reports.event(entry, concerned);
            // The same event goes to the display and into the archive, so a later difference can
            // come only from storing it or reading it back.
            for (const json& sample : display.report_samples(report)) live[sample["point"]].push_back(sample);
            archive.add_report(report);
        }
        // Closed before start(), so the server finds a complete file.
        archive.close(2000.0);
    }
    start(false);
    const auto history = [this](const std::string& point, const std::string& range) {
        const Answer answer = http_get(port, "/mct/history?point=" + point + "&" + range);
        // An expectation, since gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(answer.status, 200) << point << ": " << answer.body;
        return answer.status == 200 ? json::parse(answer.body) : json::object();
    };
    const std::string all = "start=1000000&end=1100000";
    for (const char* point : {"link.bridge", "link.timepix", "counters.formatter", "counters.housekeeping",
                              "reports.commands", "reports.events"}) {
        const json answer = history(point, all);
        // The samples must match in content and order, not just in number.
        EXPECT_EQ(answer["samples"], json(live[point])) << point;
        EXPECT_EQ(answer["total"], live[point].size()) << point;
        EXPECT_FALSE(answer["downsampled"] || answer["truncated"]) << point;
    }
    // A window holds what lies in it: the bridge down over its two cycles.
    const json outage = history("link.bridge", "start=1020000&end=1023000")["samples"];
    ASSERT_EQ(outage.size(), 2u);
    EXPECT_EQ(outage[0]["state"], 0);
    EXPECT_EQ(outage[1]["state"], 0);
    EXPECT_EQ(history("link.bridge", all + "&size=1")["samples"], json::array({live["link.bridge"].back()}));

    // Thinned, a STATUS point keeps each bucket's first and last sample: the
    // run's first and last, in time order, within the size asked.
    const json thinned = history("counters.formatter", all + "&size=10");
    EXPECT_TRUE(thinned["downsampled"]);
    const json& kept = thinned["samples"];
    ASSERT_LE(kept.size(), 10u);
    // With fewer than two samples, front() and back() would be the same or not exist, and the
    // checks below would mean nothing.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.front(), live["counters.formatter"].front());
    EXPECT_EQ(kept.back(), live["counters.formatter"].back());
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1]["utc"], kept[i]["utc"]);

    // Records are never thinned: a range holding more gives its latest.
    const json cut = history("reports.events", all + "&size=2");
    EXPECT_TRUE(cut["truncated"]);
    EXPECT_EQ(cut["total"], 3);
    // Of the three events the last two are kept, still oldest first, while "total" counts all
    // three.
    EXPECT_EQ(cut["samples"], json({live["reports.events"][1], live["reports.events"][2]}));
    // A familiar prefix is not enough: a point the display does not serve is refused with 400, not
    // answered with an empty history.
    EXPECT_EQ(http_get(port, "/mct/history?point=link.nowhere&" + all).status, 400);
    EXPECT_EQ(http_get(port, "/mct/history?point=counters.gse&" + all).status, 400);
}

TEST_F(GroundMct, HistoryShowsWhatTheArchiveWriterCommittedWhileTheRunGoesOn) {
    ground::Archive archive(archive_path);
    std::string error;
    ASSERT_TRUE(archive.open(dir + "/datagrams.bin", 999.0, &error)) << error;
    // From here the rows are committed by a writer while the archive stays open, unlike in the
    // other tests, which close it before the server reads.
    archive.start_writer();
    const auto index = *setup.dictionary->find(POINT);
    ground::ParameterSample sample;
    sample.t = 1000.0;
    sample.parameter = index;
    sample.engineering = 21.5;
    archive.add_parameter(sample, setup.dictionary->parameters[index]);
    ReportFixture reports{setup, {}};
    reports.add(1000.5, REPORT_TYPE::STATUS, telemetry::status_payload(status_at(3)));
    std::string sender;
    archive.add_report(reports.event(reports.records[0], sender));
    // The server is started while the archive is still open, so both use the file at the same
    // time.
    start(false);
    // A handful of rows, far below a full batch: they must still be readable
    // within about a batch time (the limit only catches their never coming).
    const auto readable = [&](const std::string& point) {
        // Up to 200 attempts 50 ms apart, about 10 seconds for each point. An answer that is not
        // 200 or holds no samples just leads to another attempt.
        for (int attempt = 0; attempt < 200; ++attempt) {
            const Answer answer = http_get(port, "/mct/history?point=" + point + "&start=999000&end=1001000");
            if (answer.status == 200 && !json::parse(answer.body)["samples"].empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // A parameter and a report are each waited for, as they enter the archive through different
    // calls.
    EXPECT_TRUE(readable(POINT));
    EXPECT_TRUE(readable("link.bridge"));
    // Closed only after both checks, so that closing cannot be what made the rows readable.
    archive.close(1002.0);
}
