// The quick-look page's server in process: what it serves, what it refuses
// (methods, paths, hosts, origins, sizes, malformed requests, names outside
// the command tables), and the data behind the page.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "PayloadTelemetry.h"
#include "Setup.h"
#include "LineInterface.h"
#include "Recorder.h"
#include "TelemetryWeb.h"
#include "Web.h"
#include "WebData.h"
#include "support/Ground.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Answer = ground_test::HttpAnswer;
using ground_test::http_exchange;

// Builds a whole request. extra goes between the headers, so it must be complete header lines,
// each with its own line ending. Content-Length is taken from the body, so a request is refused
// for what a case changes and not for a length that does not match.
std::string post(const std::string& host, const std::string& body, const std::string& extra = "",
                 const std::string& type = "application/json", const std::string& path = "/command") {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + type + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Runs the server on its own thread against a recorder that receives nothing, and lets the tests
// talk to it over real loopback connections. The command handler just notes its text, so the tests
// can see what would have gone out. The members are declared so that what the server refers to is
// built before it and destroyed after it.
class GroundWeb : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-web");
    std::string config = ground_test::write_config(dir);
    ground::Setup setup;
    std::unique_ptr<ground::Recorder> recorder;
    std::unique_ptr<ground::WebData> data;
    asio::io_context context;
    std::unique_ptr<ground::WebServer> server;
    std::unique_ptr<ground::Telemetry> telemetry;
    std::unique_ptr<ground::TelemetryWeb> telemetry_web;
    // Written on the server's thread and read by the test. The handler adds its entry before the
    // answer is returned, so the tests look here after the exchange has finished.
    std::vector<std::string> sent;
    std::thread runner;
    std::string host;
    uint16_t port = 0;

    void SetUp() override {
        ASSERT_FALSE(config.empty());
        ASSERT_TRUE(ground::make_setup(LineInterface(config), setup, nullptr));
        // The Timepix "open shutter" (0x01) marked hazardous.
        for (const System& system : setup.deck.systems) {
            // The mark is a pair of system code and command code. The same command code in another
            // system stays unmarked, which the check of /commands.json relies on.
            if (system.name == "timepix") setup.hazardous = {{system.hex, 0x01}};
        }
        recorder = std::make_unique<ground::Recorder>(setup, dir + "/out");
        data = std::make_unique<ground::WebData>(*recorder, setup);
        // Port 0 lets the operating system choose a free port, so tests can run side by side. The
        // chart path names a file that is not there, which gives the 404 case for /chart.js.
        ground::WebOptions options{"127.0.0.1", 0, std::string(FORMATTER_SOURCE_DIR) + "/ground/web",
                                   dir + "/no-chart.js"};
        // The server gets two callbacks: one that makes the status document with a fixed time, and
        // one that takes a command line and returns the text shown as its answer.
        server = std::make_unique<ground::WebServer>(
            context, options, *data, [this] { return data->status("test", 1.0, ""); },
            [this](const std::string& text) {
                sent.push_back(text);
                return std::string("ok 0a01");
            });
        telemetry = std::make_unique<ground::Telemetry>(nullptr, setup, 0);
        // The clock is a function that stands still at 10.0, so what the routes report does not
        // depend on when the test runs.
        telemetry_web = std::make_unique<ground::TelemetryWeb>(*telemetry, "", [] { return 10.0; });
        // The telemetry routes are added before the server is opened and started, so no request
        // can arrive ahead of them.
        telemetry_web->add_routes(*server);
        std::string error;
        ASSERT_TRUE(server->open(&error)) << error;
        const std::string url = server->url();
        // The port chosen by the system is known only from the URL. Reading starts after the last
        // colon, and stoi stops at the first character that is not a digit.
        port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        host = "127.0.0.1:" + std::to_string(port);
        server->start();
        // start() comes first because run() returns as soon as the context has no work to wait
        // for.
        runner = std::thread([this] { context.run(); });
    }

    void TearDown() override {
        // stop is posted to the context, so it runs on the thread that handles the connections and
        // not beside it. Once the server has ended its work run() returns and the join succeeds.
        // TearDown also runs after a SetUp that failed, hence the checks for a missing server and
        // a thread that was not started.
        if (server) asio::post(context, [this] { server->stop(); });
        if (runner.joinable()) runner.join();
    }

    // A GET addressed to the server's own host and port. extra, when given, must be whole header
    // lines, as the blank line that ends the request follows it directly.
    std::string get(const std::string& target, const std::string& extra = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    }
};

TEST_F(GroundWeb, ServesItsOwnPathsAndRefusesTheRest) {
    // One byte over the limit, the smallest body that has to be refused.
    const std::string big(ground::WebServer::BODY_LIMIT + 1, 'x');
    const std::string wanted = R"({"system": "timepix", "command": "open shutter", "confirm": true})";
    const std::string unconfirmed = R"({"system": "timepix", "command": "open shutter"})";
    const auto acknowledge = [this](const std::string& body, const std::string& extra = "") {
        return post(host, body, extra, "application/json", "/acknowledge");
    };
    // Each case is a name, the raw request and the status it must get. Those that spoil a command
    // mostly change one thing about an acceptable request, so the status shows which check refused
    // it: 421 for the Host, 403 for the Origin, 415 for the content type, 409 for a hazardous
    // command whose confirm is not exactly true. The number 1 does not count as true.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"page", get("/"), 200},
        {"script", get("/app.js"), 200},
        {"status", get("/status.json"), 200},
        {"tables", get("/commands.json"), 200},
        {"history", get("/housekeeping.json?after=0"), 200},
        {"localhost names loopback", "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 200},
        {"chart.js not installed", get("/chart.js"), 404},
        {"unknown path", get("/etc/passwd"), 404},
        {"climbing out", get("/../web/index.html"), 404},
        {"bad history query", get("/housekeeping.json?after=-1"), 400},
        {"other method", "DELETE / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
        {"HEAD", "HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
        {"GET of the command", get("/command"), 405},
        {"POST elsewhere", "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n", 405},
        {"another host name", "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", 421},
        {"no host", "GET / HTTP/1.0\r\n\r\n", 421},
        {"form post", post(host, "system=timepix&command=open+shutter", "", "application/x-www-form-urlencoded"), 415},
        {"other origin", post(host, wanted, "Origin: http://attacker.example\r\n"), 403},
        {"opaque origin", post(host, wanted, "Origin: null\r\n"), 403},
        {"other scheme", post(host, wanted, "Origin: https://" + host + "\r\n"), 403},
        {"name outside the tables", post(host, R"({"system": "timepix", "command": "self destruct"})"), 400},
        {"system outside the tables", post(host, R"({"system": "nobody", "command": "open shutter"})"), 400},
        {"a code, not a name", post(host, R"({"system": "timepix", "command": "0x01"})"), 400},
        {"not an object", post(host, R"(["timepix", "open shutter"])"), 400},
        {"body too large", post(host, big), 413},
        {"headers too large", get("/", "X-Filler: " + std::string(ground::WebServer::HEADER_LIMIT, 'y') + "\r\n"), 431},
        {"not http", "HELLO THERE\r\n\r\n", 400},
        {"body on a GET", "GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"hazardous, not confirmed", post(host, unconfirmed), 409},
        {"confirmation not true", post(host, R"({"system": "timepix", "command": "open shutter", "confirm": 1})"), 409},
        {"telemetry", get("/telemetry.json"), 200},
        {"dictionary", get("/dictionary.json"), 200},
        {"live samples", get("/parameters.json?after=0"), 200},
        {"bad samples query", get("/parameters.json?after=x"), 400},
        {"history without a range", get("/history.json?name=a.b.c"), 400},
        {"history of no parameter", get("/history.json?name=a.b.c&since=1&until=2"), 404},
        {"GET of acknowledge", get("/acknowledge"), 405},
        {"acknowledge no alarm", acknowledge(R"({"alarm": 7})"), 404},
        {"acknowledge without an id", acknowledge(R"({"alarm": "7"})"), 400},
        {"acknowledge from another origin", acknowledge(R"({"alarm": 7})", "Origin: http://attacker.example\r\n"), 403},
    };
    for (const auto& [name, request, status] : cases) {
        const Answer answer = http_exchange(port, request);
        EXPECT_EQ(answer.status, status) << name << "\n" << answer.headers << "\n" << answer.body;
    }
    // Only the one command named in the tables went out, and only from the page's own origin.
    EXPECT_TRUE(sent.empty());
    const Answer accepted = http_exchange(port, post(host, wanted, "Origin: http://" + host + "\r\n"));
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(nlohmann::json::parse(accepted.body)["answer"], "ok 0a01");
    // The handler gets the names as one line of text, and the confirm field of the request becomes
    // the --confirm in front.
    EXPECT_EQ(sent, std::vector<std::string>{"--confirm timepix open shutter"});
    const auto tables = nlohmann::json::parse(http_exchange(port, get("/commands.json")).body);
    for (const auto& system : tables["systems"]) {
        for (const auto& command : system["commands"]) {
            // Goes through every command of every system, so a mark that was matched by code
            // alone, without the system, would show up here.
            EXPECT_EQ(command["hazardous"], system["name"] == "timepix" && command["code"] == 1) << command;
        }
    }

    const Answer page = http_exchange(port, get("/"));
    EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos) << page.headers;
    EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.headers;
    EXPECT_NE(page.body.find("raw counts"), std::string::npos);
}

// One connection is left in the middle of its Host line while another asks for the status. A
// server that finished one client before turning to the next would leave the second without an
// answer.
TEST_F(GroundWeb, ASilentClientDoesNotHoldTheOthersUp) {
    // Only blocking calls are made on this socket, so it does not matter that the fixture's thread
    // is running the same context. It closes at the end of the test body, before TearDown.
    tcp::socket silent(context);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(silent, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ")));  // and nothing more
    EXPECT_EQ(http_exchange(port, get("/status.json")).status, 200);
}

TEST(GroundWebAddress, TakesAnAddressAndPortOrAPort) {
    // The cases sit at the edges: 65536 is one more than a 16-bit port can hold, 8o ends in a
    // letter, one text has an empty port, and a host name is refused even where it would resolve.
    // A port by itself stands for 127.0.0.1.
    const std::vector<std::tuple<std::string, bool, std::string, uint16_t>> cases = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"8080", true, "127.0.0.1", 8080},
        {"127.0.0.9:0", true, "127.0.0.9", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"localhost:80", false, "", 0},
        {"127.0.0.1:8o", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& [text, ok, address, port] : cases) {
        std::string parsed_address;
        // Starts at 1 so that the case with port 0 shows that the port was really written.
        uint16_t parsed_port = 1;
        EXPECT_EQ(ground::parse_http_address(text, parsed_address, parsed_port), ok) << text;
        // The outputs are compared only after a success; what they hold after a refusal is not
        // checked here.
        if (ok) {
            EXPECT_EQ(parsed_address, address) << text;
            EXPECT_EQ(parsed_port, port) << text;
        }
    }
}

// The plotted values: named reply parts as 16-bit big-endian raw counts,
// handed out after a sequence number, the oldest dropped past the bound.
TEST(GroundWebData, HousekeepingPartsBecomeRawCountsOverTime) {
    EXPECT_EQ(ground::raw_counts({0x01, 0x02, 0xFF, 0xFE}), (std::vector<uint32_t>{0x0102, 0xFFFE}));
    // A last byte without a partner becomes a count of its own, 0x7F, and is neither dropped nor
    // padded to 0x7F00.
    EXPECT_EQ(ground::raw_counts({0x01, 0x02, 0x7F}), (std::vector<uint32_t>{0x0102, 0x7F}));
    EXPECT_TRUE(ground::raw_counts({}).empty());

    ground::Setup setup;
    ground::Recorder recorder(setup, "");
    ground::WebData data(recorder, setup);
    // The hook is called directly with made-up records, so neither packets nor a configuration are
    // needed and the recorder stays idle.
    const auto hooks = data.hooks();
    ground::HousekeepingRecord record;
    // Each part becomes one sample, so a payload with this record adds two: the first with counts
    // 1 and 2, the second with the single count 0xABCD.
    record.parts = {{"read clock", {0x00, 0x01, 0x00, 0x02}}, {"read board status", {0xAB, 0xCD}}};
    ground::HousekeepingRecord uncut;
    // A reply that could not be cut into parts has none to plot, so the payload at 11.0 adds no
    // samples. Of the three calls two count, which gives the four samples below.
    uncut.reply = {0x01};
    uncut.problem = "reply part of 1 bytes, the table gives 7";
    hooks.housekeeping({10.0, "housekeeping", "intro", record});
    hooks.housekeeping({11.0, "housekeeping", "intro", uncut});
    hooks.housekeeping({12.0, "housekeeping", "intro", record});

    const auto all = data.housekeeping_since(0);
    ASSERT_EQ(all["samples"].size(), 4u);
    EXPECT_EQ(all["samples"][0]["part"], "read clock");
    EXPECT_EQ(all["samples"][0]["counts"], (nlohmann::json{1, 2}));
    EXPECT_EQ(all["samples"][1]["counts"], nlohmann::json::array({0xABCD}));
    EXPECT_EQ(all["samples"][3]["t"], 12.0);
    // next is the number of the last sample handed out and is meant to be passed back as the
    // following after. Asking after 3 gives sample 4 alone; asking after 4 gives nothing and
    // leaves next at 4, so a reader that is up to date stays where it is.
    EXPECT_EQ(all["next"], 4);
    EXPECT_EQ(data.housekeeping_since(3)["samples"].size(), 1u);
    EXPECT_EQ(data.housekeeping_since(4)["samples"].size(), 0u);
    EXPECT_EQ(data.housekeeping_since(4)["next"], 4);

    // Two samples a payload: past the bound by 6, the oldest 6 are gone.
    const std::size_t payloads = ground::WebData::HISTORY_SAMPLES / 2 + 1;
    for (std::size_t i = 0; i < payloads; ++i) hooks.housekeeping({13.0, "h", "pow", record});
    const auto late = data.housekeeping_since(0);
    // One answer is capped, so a reader far behind has to ask several times. It starts at 7, the
    // oldest sample still held: numbers are not given out again when old samples are dropped.
    EXPECT_EQ(late["samples"].size(), ground::WebData::SAMPLES_PER_ANSWER);
    EXPECT_EQ(late["samples"][0]["seq"], 7);
    uint64_t after = 0;
    std::size_t handed = 0;
    // Reads on as the page would, passing next back until an answer comes empty. The loop relies
    // on next moving forward with each answer that holds samples.
    for (auto answer = data.housekeeping_since(after); !answer["samples"].empty();
         answer = data.housekeeping_since(after)) {
        handed += answer["samples"].size();
        after = answer["next"];
    }
    // The total equals the bound, so the capped answers joined up without leaving a sample out or
    // giving one twice.
    EXPECT_EQ(handed, ground::WebData::HISTORY_SAMPLES);
}

TEST(GroundWebData, RatesAreFramesPerSecondOverTheWindow) {
    ground::Setup setup;
    ground::Recorder recorder(setup, "");
    ground::WebData data(recorder, setup);
    // The times are passed in, so the window is exactly two seconds and the test need not wait.
    // Starting an hour after the clock's zero keeps the first time apart from a
    // default-constructed one.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    recorder.frames["cdte1/pc"] = {10, 0, 0};
    data.sample_counts(start);
    // The three counts are added up for the rate: from 10 to 14 + 1 + 1 = 16 is 6 frames in 2
    // seconds, or 3.0. The first count alone would give 2.0.
    recorder.frames["cdte1/pc"] = {14, 1, 1};
    data.sample_counts(start + std::chrono::seconds(2));
    const auto status = data.status("here", 2.0, "");
    ASSERT_EQ(status["frames"].size(), 1u);
    // The recorder's key "cdte1/pc" is split at the slash into system and type.
    EXPECT_EQ(status["frames"][0]["system"], "cdte1");
    EXPECT_EQ(status["frames"][0]["type"], "pc");
    EXPECT_DOUBLE_EQ(status["frames"][0]["rate"].get<double>(), 3.0);
}

// The program: the page is announced, a client that never finishes its
// request does not keep the listener from ending on SIGTERM.
TEST(GroundWebProgram, StopsWithAClientStillConnected) {
    const std::string dir = test_support::make_temp_dir("ground-web-program");
    const std::string config = ground_test::write_config(dir);
    ASSERT_FALSE(config.empty());
    ground_test::Child listener(std::string(FORMATTER_BIN_DIR) + "/ground/ground",
                                {"listen", "-c", config, "--out", dir + "/out", "--quiet", "--http", "127.0.0.1:0"});
    // The line is printed with the real port, so waiting for it both shows that the program is up
    // and tells where to connect.
    ASSERT_TRUE(listener.wait_for_line("ground: quick-look page at http://127.0.0.1:")) << listener.out;
    // 25 is the length of the text searched for, so rest begins with the first digit of the port.
    const std::string rest = listener.out.substr(listener.out.find("page at http://127.0.0.1:") + 25);
    const uint16_t port = static_cast<uint16_t>(std::stoi(rest));
    asio::io_context context;
    tcp::socket silent(context);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});
    // The line that would end the headers is left out, so this request stays open until the
    // program goes away.
    asio::write(silent, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    // Shows that the program still serves others while the silent client is connected, so the stop
    // below is tested on a working server.
    EXPECT_EQ(http_exchange(port, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")
                  .status,
              200);
    // Well before the connection's own 10 s would run out.
    EXPECT_EQ(listener.stop(std::chrono::seconds(5)), 0) << listener.out;
}

// The listener's page shows the payload's reports within a poll of their
// arrival, and says so while none has come.
TEST(GroundWebProgram, StatusCarriesThePayloadsLatestReports) {
    const std::string dir = test_support::make_temp_dir("ground-web-reports");
    nlohmann::json document;
    const std::string config = ground_test::write_config(dir, &document);
    ASSERT_FALSE(config.empty());
    // write_config also hands back the document it wrote, and from that comes the address at which
    // the listener expects the payload's packets.
    const auto gse = ground_test::endpoint_of(document, "gse");
    ground_test::Child listener(std::string(FORMATTER_BIN_DIR) + "/ground/ground",
                                {"listen", "-c", config, "--out", dir + "/out", "--quiet", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(listener.wait_for_line("ground: quick-look page at http://127.0.0.1:")) << listener.out;
    const uint16_t port =
        static_cast<uint16_t>(std::stoi(listener.out.substr(listener.out.find("page at http://127.0.0.1:") + 25)));
    // Makes a new request at each call and returns the payload part of the status; the polling
    // loop below depends on it not keeping an earlier answer.
    const auto payload = [port] {
        const Answer answer =
            http_exchange(port, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        return nlohmann::json::parse(answer.body, nullptr, false)["payload"];
    };
    const nlohmann::json before = payload();
    EXPECT_TRUE(before["status"].is_null());
    // Without a report the status is null and a note says why, so the page can tell "nothing
    // received" from a status full of zeros.
    EXPECT_NE(before["status_note"].get<std::string>().find("send none"), std::string::npos) << before.dump();

    telemetry::Status status;
    status.sequence = 9;
    // The values differ so that a mix-up would show: link 0 is down and must come back as
    // "bridge", and the last number of the second link, 3, is its packets_dropped.
    status.links = {{0, false, 5, 1, 0, 0, 0}, {4, true, 60, 0, 0, 0, 3}};
    ground_test::UdpPeer program("127.0.0.1");
    program.send_to(telemetry::report_packet(0x01, REPORT_TYPE::STATUS, telemetry::status_payload(status)), gse.first,
                    gse.second);
    // The event is sent after the status, from the same socket. The loop below waits for the event
    // alone, and by then the status should have arrived as well. Its severity 3 must come back as
    // "error".
    program.send_to(telemetry::report_packet(0x01, REPORT_TYPE::EVENT,
                                             telemetry::event_payload({0, 0, 3, 0x01, "bridge link down"})),
                    gse.first, gse.second);
    nlohmann::json after;
    // Tries up to 100 times with 50 ms between, about five seconds, and stops at the first answer
    // that has an event. UDP gives no sign of arrival, so the page has to be asked again and
    // again.
    for (int i = 0; i < 100 && (after = payload())["events"].empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asserted because the checks that follow index into the status; the dump shows what the page
    // held when the tries ran out.
    ASSERT_FALSE(after["status"].is_null()) << after.dump();
    EXPECT_EQ(after["status"]["sequence"], 9);
    EXPECT_EQ(after["status"]["links"][0]["link"], "bridge");
    EXPECT_EQ(after["status"]["links"][0]["up"], false);
    EXPECT_EQ(after["status"]["links"][1]["packets_dropped"], 3);
    ASSERT_EQ(after["events"].size(), 1u);
    EXPECT_EQ(after["events"][0]["text"], "bridge link down");
    EXPECT_EQ(after["events"][0]["severity_name"], "error");
    EXPECT_EQ(listener.stop(), 0) << listener.out;
}
