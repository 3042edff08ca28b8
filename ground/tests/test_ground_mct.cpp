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

struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
};

Answer http_get(uint16_t port, const std::string& target) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string text;
    char chunk[65536];
    boost::system::error_code code;
    while (!code) text.append(chunk, socket.read_some(asio::buffer(chunk), code));
    Answer answer;
    if (text.size() >= 12) answer.status = std::stoi(text.substr(9, 3));
    const auto split = text.find("\r\n\r\n");
    answer.headers = text.substr(0, split);
    if (split != std::string::npos) answer.body = text.substr(split + 4);
    return answer;
}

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

class GroundMct : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-mct");
    std::string config = ground_test::write_config(dir);
    std::string openmct_dir = dir + "/openmct";
    std::string archive_path = dir + "/archive.sqlite";
    ground::Setup setup;
    std::unique_ptr<ground::Recorder> recorder;
    std::unique_ptr<ground::WebData> data;
    asio::io_context context;
    std::unique_ptr<ground::WebServer> server;
    std::unique_ptr<ground::Mct> mct;
    std::unique_ptr<ground::SampleFeed> feed;
    std::thread runner;
    uint16_t port = 0;

    void SetUp() override {
        ASSERT_FALSE(config.empty());
        ASSERT_TRUE(ground::make_setup(LineInterface(config), setup, nullptr));
        std::string error;
        std::ofstream(dir + "/telemetry.json") << DICTIONARY;
        ASSERT_TRUE(ground::use_dictionary(setup, dir + "/telemetry.json", &error)) << error;
    }

    void start(bool with_openmct) {
        if (with_openmct) {
            std::filesystem::create_directories(openmct_dir);
            std::ofstream(openmct_dir + "/openmct.js") << "window.openmct = {};\n";
        }
        recorder = std::make_unique<ground::Recorder>(setup, dir + "/out");
        data = std::make_unique<ground::WebData>(*recorder, setup);
        const std::string web = std::string(FORMATTER_SOURCE_DIR) + "/ground/web";
        server = std::make_unique<ground::WebServer>(
            context, ground::WebOptions{"127.0.0.1", 0, web, dir + "/no-chart.js"}, *data,
            [] { return json::object(); }, [](const std::string&) { return std::string("ok"); });
        mct = std::make_unique<ground::Mct>(setup, ground::MctOptions{web + "/mct", openmct_dir, archive_path});
        mct->attach(*server);
        feed = std::make_unique<ground::SampleFeed>(
            context, [this](const std::string& point) { return setup.dictionary->find(point).has_value(); });
        server->add_upgrade("/mct/feed", [this](tcp::socket socket, ground::WebServer::UpgradeRequest request) {
            feed->accept(std::move(socket), std::move(request));
        });
        std::string error;
        ASSERT_TRUE(server->open(&error)) << error;
        const std::string url = server->url();
        port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        server->start();
        runner = std::thread([this] { context.run(); });
    }

    void TearDown() override {
        if (server) {
            asio::post(context, [this] {
                feed->stop();
                server->stop();
            });
        }
        if (runner.joinable()) runner.join();
    }

    // Samples of POINT at t = 1000 + i seconds, value i (one spike of 500 at i = 437).
    void archive_samples(int count) {
        ground::Archive archive(archive_path);
        std::string error;
        ASSERT_TRUE(archive.open(dir + "/datagrams.bin", 999.0, &error)) << error;
        const auto index = *setup.dictionary->find(POINT);
        for (int i = 0; i < count; ++i) {
            ground::ParameterSample sample;
            sample.t = 1000.0 + i;
            sample.parameter = index;
            sample.raw = i;
            sample.engineering = i == 437 ? 500.0 : i;
            sample.state = i == 437 ? ground::AlarmState::red_high : ground::AlarmState::nominal;
            archive.add_parameter(sample, setup.dictionary->parameters[index]);
        }
        archive.close(2000.0);
    }

    void publish(const json& sample) {
        asio::post(context, [this, sample] { feed->publish(sample); });
    }

    std::vector<ground::SampleFeed::ClientCounts> client_counts() {
        std::promise<std::vector<ground::SampleFeed::ClientCounts>> counts;
        asio::post(context, [&] { counts.set_value(feed->clients()); });
        return counts.get_future().get();
    }
};

// A WebSocket client of the feed, blocking, its reads bounded.
struct FeedClient {
    asio::io_context context;
    websocket::stream<beast::tcp_stream> socket{context};

    FeedClient(uint16_t port, const std::string& origin, int receive_buffer = 0) {
        auto& tcp_socket = beast::get_lowest_layer(socket).socket();
        tcp_socket.open(tcp::v4());
        if (receive_buffer) tcp_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        beast::get_lowest_layer(socket).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
        socket.handshake("127.0.0.1:" + std::to_string(port), "/mct/feed");
    }
    void send(const json& message) { socket.write(asio::buffer(message.dump())); }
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
        if (key == tree["root"] || key == "display.layout") continue;
        EXPECT_TRUE(placed.count(key)) << key << " is in no folder";
        EXPECT_TRUE(objects.count(object["location"])) << key;
    }
    for (const ground::Parameter& parameter : setup.dictionary->parameters) {
        ASSERT_TRUE(objects.count(parameter.id)) << parameter.id;
        const json& values = objects[parameter.id]["telemetry"]["values"];
        const json& value = values[1];
        EXPECT_EQ(values[0]["key"], "utc");
        EXPECT_EQ(value["key"], "value");
        EXPECT_EQ(value.value("unit", ""), parameter.unit) << parameter.id;
        EXPECT_EQ(value.contains("limits"), parameter.limits.has_value()) << parameter.id;
        if (parameter.limits && parameter.limits->red_high) {
            EXPECT_EQ(value["limits"]["red_high"], *parameter.limits->red_high) << parameter.id;
            EXPECT_EQ(value["limits"]["yellow_low"], *parameter.limits->yellow_low) << parameter.id;
        }
    }
    EXPECT_EQ(objects["system.housekeeping"]["composition"].size(), 4u);
    EXPECT_EQ(objects["system.timepix"]["composition"], json({"timepix.frames.count"}));
    for (const std::string& stream : setup.frame_streams) EXPECT_TRUE(objects.count("stream." + stream)) << stream;
}

TEST_F(GroundMct, HistoryAnswersRangesWithinBoundsAndKeepsPeaksWhenDownsampling) {
    archive_samples(1000);
    start(false);
    struct Case {
        const char* name;
        std::string query;
        int status;
        std::size_t samples;  // exact, or at most when downsampled
        bool downsampled;
    };
    const std::string all = std::string("point=") + POINT + "&start=1000000&end=1999000";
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
        if (c.status != 200) continue;
        const json body = json::parse(answer.body);
        EXPECT_EQ(body["downsampled"], c.downsampled) << c.name;
        const json& samples = body["samples"];
        if (c.downsampled) {
            EXPECT_LE(samples.size(), c.samples) << c.name;
            EXPECT_EQ(body["total"], 1000) << c.name;
        } else {
            EXPECT_EQ(samples.size(), c.samples) << c.name;
        }
        for (std::size_t i = 1; i < samples.size(); ++i) {
            EXPECT_LT(samples[i - 1]["utc"].get<double>(), samples[i]["utc"].get<double>()) << c.name;
        }
    }
    // Downsampled, the spike and the extremes survive, with their states.
    const json reduced = json::parse(http_get(port, "/mct/history?" + all + "&size=20").body)["samples"];
    bool spike = false, lowest = false, highest = false;
    for (const json& sample : reduced) {
        spike |= sample["value"] == 500.0 && sample["state"] == "red_high" && sample["utc"] == 1437000.0;
        lowest |= sample["value"] == 0.0;
        highest |= sample["value"] == 999.0;
    }
    EXPECT_TRUE(spike && lowest && highest) << reduced.dump();
    const json latest = json::parse(http_get(port, "/mct/history?" + all + "&size=1").body)["samples"];
    EXPECT_EQ(latest[0]["raw"], 999);
}

TEST_F(GroundMct, HistoryWithoutAnArchiveIsEmpty) {
    start(false);
    const Answer answer = http_get(port, std::string("/mct/history?point=") + POINT + "&start=0&end=1");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(json::parse(answer.body)["samples"].empty());
}

TEST_F(GroundMct, ServesTheDisplayOnlyFromItsFoldersAndSaysWhenOpenMctIsMissing) {
    start(false);
    const Answer missing = http_get(port, "/mct/");
    EXPECT_EQ(missing.status, 503);
    EXPECT_NE(missing.body.find("Open MCT is not installed"), std::string::npos);
    EXPECT_NE(missing.body.find(openmct_dir), std::string::npos);
    EXPECT_EQ(http_get(port, "/mct/plugin.js").status, 200) << "our plugin is served without Open MCT";
}

TEST_F(GroundMct, ServesOpenMctAndThePluginUnderAStrictPolicy) {
    start(true);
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
    EXPECT_EQ(page.headers.find("http:"), std::string::npos) << "the policy names no other site";
    EXPECT_NE(http_get(port, "/mct/plugin.js").headers.find("text/javascript"), std::string::npos);
}

TEST_F(GroundMct, FeedSendsSubscribedSamplesUntilUnsubscribed) {
    start(false);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    FeedClient client(port, origin);
    client.send({{"subscribe", {POINT, "housekeeping.power.v0", "no.such.point"}}});
    EXPECT_EQ(client.read()["type"], "error");
    // Told in order: subscription taken before the samples are published.
    while (client_counts().empty() || client_counts()[0].subscribed != 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    publish(ground::sample_json("housekeeping.rtd2.t0", 1.0, 1, 1.0, "nominal"));  // not subscribed
    publish(ground::sample_json(POINT, 2000.5, 1500, 10.0, "nominal"));
    const json sample = client.read();
    EXPECT_EQ(sample, json({{"type", "sample"}, {"point", POINT}, {"utc", 2000.5}, {"raw", 1500}, {"value", 10.0},
                            {"state", "nominal"}}));
    client.send({{"unsubscribe", {POINT}}});
    while (client_counts()[0].subscribed != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    publish(ground::sample_json(POINT, 3000.0, 1, 1.0, "nominal"));
    publish(ground::sample_json("housekeeping.power.v0", 3001.0, 1600, 4.0, "yellow_high"));
    EXPECT_EQ(client.read()["point"], "housekeeping.power.v0");
}

TEST_F(GroundMct, FeedRefusesPagesOfOtherSites) {
    start(false);
    EXPECT_THROW(FeedClient(port, "http://example.org"), beast::system_error);
}

TEST_F(GroundMct, SlowClientIsDroppedAloneAndTheOthersGetEverySample) {
    start(false);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    FeedClient slow(port, origin, 4096);
    FeedClient fast(port, origin);
    slow.send({{"subscribe", {POINT}}});
    fast.send({{"subscribe", {POINT}}});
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
        asio::post(context, [&, batch] {
            for (int i = 0; i < BATCH; ++i) {
                json sample = ground::sample_json(POINT, batch * BATCH + i, i, 0.0, padding);
                feed->publish(sample);
            }
        });
        for (int i = 0; i < BATCH; ++i) {
            const json message = fast.read();
            ASSERT_EQ(message["type"], "sample") << message.dump();
            ASSERT_EQ(message["utc"].get<double>(), received++);
        }
    }
    const auto counts = client_counts();
    ASSERT_EQ(counts.size(), 2u);
    const uint64_t dropped = std::max(counts[0].dropped, counts[1].dropped);
    EXPECT_EQ(std::min(counts[0].dropped, counts[1].dropped), 0u);
    EXPECT_GT(dropped, 0u) << "the slow client never fell behind: the test proves nothing";
    // The slow client, reading at last, is told how many it lost once its
    // queue has room again (samples keep coming meanwhile).
    uint64_t told = 0;
    for (int i = 0; i < BATCH * BATCHES && told == 0; ++i) {
        const json message = slow.read();
        if (message["type"] == "dropped") told = message["total"];
        publish(ground::sample_json(POINT, 1e9 + i, 0, 0.0, "nominal"));
    }
    EXPECT_GE(told, dropped);
}

TEST(GroundMctReports, PayloadReportsBecomeTheirPointsSamples) {
    using namespace telemetry;
    ground::ReportRecord verify_record;
    verify_record.verify = Verify{};
    verify_record.verify->stage = VERIFY_STAGE::ACCEPTED;
    verify_record.verify->command_code = 0x84;
    verify_record.verify->command_number = 12;
    ground::ReportRecord event_record;
    event_record.event = Event{};
    event_record.event->sequence = 7;
    event_record.event->severity = 2;
    event_record.event->text = "timepix link down";
    ground::ReportRecord status_record;
    status_record.status = Status{};
    status_record.status->cycles = 40;
    status_record.status->links = {StatusLink{}, StatusLink{}};
    status_record.status->links[0].id = 0;
    status_record.status->links[0].up = true;
    status_record.status->links[1].id = 2;
    const ground::ReportRecord unparsed;
    const std::vector<std::tuple<const ground::ReportRecord*, json>> cases = {
        {&verify_record, ground::sample_json("reports.commands", 1500.0, 0x84, 12, "housekeeping: accepted")},
        {&event_record, ground::sample_json("reports.events", 1500.0, 7, 2, "housekeeping: timepix link down")},
        {&status_record, ground::sample_json("reports.links", 1500.0, 40, 1, "bridge up, timepix down")},
        {&unparsed, nullptr},
    };
    for (const auto& [record, expected] : cases) {
        const auto sample = ground::report_sample({1.5, "housekeeping", *record});
        EXPECT_EQ(sample.value_or(nullptr), expected);
        if (sample) EXPECT_TRUE(ground::is_report_point((*sample)["point"]));
    }
}
