// The telemetry dictionary and what the ground makes of it: the shipped
// dictionary loads against a configuration, a dictionary that does not fit
// is refused with the part named, raw values and calibrations give worked
// values, limits raise and clear alarms only after their persistence, a
// silent stream raises LOS and its next packet clears it, and the archive's
// parameters come out of `ground query --csv parameters` with UTC times.
#include <gtest/gtest.h>

#include <sstream>

#include <sqlite3.h>

#include "Archive.h"
#include "LineInterface.h"
#include "Query.h"
#include "Recorder.h"
#include "Telemetry.h"
#include "support/Ground.h"

using nlohmann::json;

namespace {

constexpr uint8_t BOARD = 0x02;  // the fixture's housekeeping board
constexpr uint8_t RTD = 18;

// One RTD bank 1 packet of the fixture (a 4-byte reply): prefix 01 00, time
// stamp, then readings first and 0x0101.
std::vector<uint8_t> rtd_packet(uint16_t first) {
    // Appended byte by byte: GCC 12 warns, wrongly, about inserting a short
    // constant vector into the header's.
    std::vector<uint8_t> datagram = ground_test::packet(BOARD, 0, 1, RTD, {});
    for (uint8_t byte : {uint8_t{0x01}, uint8_t{0x00}, uint8_t{0x69}, uint8_t{0x4a}, uint8_t{0x00}, uint8_t{0x00},
                         static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), uint8_t{0x01}, uint8_t{0x01}}) {
        datagram.push_back(byte);  // prefix, time stamp, then the two readings
    }
    return datagram;
}

// A small dictionary: RTD bank 1's first reading, calibrated, with limits.
json small_dictionary() {
    // The calibration is -80 + 0.05 x raw, so the limits can be read in counts: yellow lies
    // outside 1000 to 2600 (-30 to 50 degC) and red outside 800 to 2800 (-40 to 60 degC). The
    // offset counts from the first reading, after the prefix and time stamp, so bytes 0..1 are the
    // value handed to rtd_packet.
    return json::parse(R"({"parts": [{"system": "housekeeping", "command": "0x84", "name": "rtd1", "fields": [
        {"name": "t0", "offset": 0, "size": 2, "unit": "degC", "calibration": {"polynomial": [-80.0, 0.05]},
         "limits": {"yellow": {"low": -30, "high": 50}, "red": {"low": -40, "high": 60}, "persistence": 2}}]}]})");
}

}  // namespace

class GroundTelemetry : public ::testing::Test {
protected:
    // Declared before config, whose initializer writes into this directory; members are
    // initialised in the order they are declared.
    std::string dir = test_support::make_temp_dir("ground-telemetry");
    std::string config = ground_test::write_config(dir);
    ground::Setup setup;

    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on a
        // filled setup.
        ASSERT_FALSE(config.empty());
        ASSERT_TRUE(ground::make_setup(LineInterface(config), setup, nullptr));
    }

    // Gives the error text of a refused document, or "(accepted)" for one that loads. A document
    // that loads by mistake therefore shows up as a readable mismatch in the comparison.
    std::string refusal(const json& document) {
        ground::Dictionary dictionary;
        std::string error;
        if (ground::make_dictionary(document, setup.system_names, setup.deck, setup.layouts, dictionary, &error)) {
            return "(accepted)";
        }
        return error;
    }

    ground::Dictionary dictionary(const json& document) {
        ground::Dictionary made;
        std::string error;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. After a failure the caller still gets whatever was made,
        // and the test is already marked as failed.
        EXPECT_TRUE(ground::make_dictionary(document, setup.system_names, setup.deck, setup.layouts, made, &error))
            << error;
        return made;
    }
};

// The same file is tried against two configurations. The fixture's short replies must refuse it,
// and the configuration that sim-config derives from the example payload must take it, so an edit
// to either the dictionary or the example that breaks their fit fails here.
TEST_F(GroundTelemetry, TheShippedDictionaryMatchesTheExampleAndNotAnotherConfiguration) {
    const std::string shipped = std::string(FORMATTER_SOURCE_DIR) + "/config/telemetry.json";
    std::string error;
    // The fixture's RTD replies are 4 bytes long.
    EXPECT_FALSE(ground::use_dictionary(setup, shipped, &error));
    // Readings are two bytes each: t0 takes bytes 0..1 and t1 bytes 2..3 of the 4-byte reply, so
    // t2 at 4..5 is the first field that does not fit and the one the error has to name.
    EXPECT_NE(error.find("part housekeeping.rtd1: field t2: bytes 4..5 pass the reply's 4 bytes"), std::string::npos)
        << error;
    const std::string source = FORMATTER_SOURCE_DIR;
    const std::string example = dir + "/example.json";
    const auto derived = test_support::run_program(
        std::string(FORMATTER_BIN_DIR) + "/sim/sim-config",
        {"--example", source + "/config/payload.json", "--repo", source, "--run-dir", dir, "--out", example,
         "--port-offset", "auto"});
    ASSERT_EQ(derived.status, 0) << derived.err;
    // Starts again from an empty Setup, so that nothing of the fixture's configuration is left
    // when the derived one is loaded.
    setup = ground::Setup{};
    ASSERT_TRUE(ground::make_setup(LineInterface(example), setup, nullptr));
    ASSERT_TRUE(ground::use_dictionary(setup, shipped, &error)) << error;
    const auto& parameters = setup.dictionary->parameters;
    // find gives an optional index into parameters. It is asserted before the next line
    // dereferences it, since an empty one would be undefined behaviour.
    ASSERT_TRUE(setup.dictionary->find("housekeeping.rtd1.t15"));
    const auto& t15 = parameters[*setup.dictionary->find("housekeeping.rtd1.t15")];
    // Sixteen 2-byte readings put t15 at 2 x 15 = 30, the last one in the part.
    EXPECT_EQ(t15.offset, 30u);
    EXPECT_EQ(t15.unit, "degC");
    EXPECT_TRUE(t15.limits);
    EXPECT_TRUE(setup.dictionary->find("timepix.temperature.sensor"));
    EXPECT_TRUE(setup.dictionary->find("cdte1.hk.w15"));
}

TEST_F(GroundTelemetry, RefusesADictionaryThatDoesNotFitWithThePartNamed) {
    // One way to spoil a good document: what labels the failure message, spoil edits the document
    // in place, and expected is a piece of the error that must come back.
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
        const char* expected;
    };
    // The return type is spelled out as a reference. Without it the lambda would return a copy,
    // and the edits made through field(d) would be lost before the document is checked.
    const auto field = [](json& document) -> json& { return document["parts"][0]["fields"][0]; };
    // Each edit is meant to break one rule. Offset 31 with size 2 gives bytes 31..32 of a 4-byte
    // reply; a red high of 40 falls below the yellow high of 50; the table repeats raw value 0.
    // The part given twice is renamed "again", so that the repeated command is what gets refused
    // and not a repeated name.
    const Case cases[] = {
        {"unknown system", [](json& d) { d["parts"][0]["system"] = "nosuch"; },
         "part nosuch.rtd1: the configuration has no system nosuch"},
        {"command not in the table", [](json& d) { d["parts"][0]["command"] = "0x99"; },
         "part housekeeping.rtd1: command 0x99 is not in the command table of housekeeping"},
        {"a write, whose reply the downlink does not carry", [](json& d) { d["parts"][0]["command"] = "0x04"; },
         "the downlink carries no reply of housekeeping command 0x04"},
        {"field past the reply", [&](json& d) { field(d)["offset"] = 31; },
         "part housekeeping.rtd1: field t0: bytes 31..32 pass the reply's 4 bytes"},
        {"size of 3 bytes", [&](json& d) { field(d)["size"] = 3; }, "size is not 1, 2, 4 or 8"},
        {"byte order", [&](json& d) { field(d)["byte_order"] = "middle"; }, "byte_order is not"},
        {"name with a space", [&](json& d) { field(d)["name"] = "t 0"; }, "letters, digits and '_' only"},
        {"no fields", [](json& d) { d["parts"][0]["fields"] = json::array(); }, "part housekeeping.rtd1 has no fields"},
        {"part twice", [](json& d) { d["parts"].push_back(d["parts"][0]); d["parts"][1]["name"] = "again"; },
         "command 0x84 of housekeeping is described twice"},
        {"field twice", [&](json& d) { d["parts"][0]["fields"].push_back(field(d)); },
         "parameter housekeeping.rtd1.t0 is defined twice"},
        {"table not increasing", [&](json& d) { field(d)["calibration"] = {{"table", {{0, 0}, {0, 1}}}}; },
         "calibration table raw values are not increasing"},
        {"empty polynomial", [&](json& d) { field(d)["calibration"] = {{"polynomial", json::array()}}; },
         "polynomial needs at least one coefficient"},
        {"limits out of order", [&](json& d) { field(d)["limits"]["red"]["high"] = 40; },
         "limits are not in order"},
        {"persistence 0", [&](json& d) { field(d)["limits"]["persistence"] = 0; }, "limits.persistence"},
        {"not an object", [](json& d) { d = json::array(); }, "not an object with a \"parts\" list"},
    };
    // The unspoiled document must load first; otherwise the refusals below could come from a fault
    // common to all of them.
    EXPECT_EQ(refusal(small_dictionary()), "(accepted)");
    for (const Case& c : cases) {
        // A fresh document for each case, so that one edit does not carry over into the next.
        json document = small_dictionary();
        c.spoil(document);
        const std::string error = refusal(document);
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
        // rfind with position 0 can match only at the start, so this checks that the error begins
        // with the prefix.
        EXPECT_EQ(error.rfind("telemetry dictionary: ", 0), 0u) << error;
    }
}

// Works on bytes and calibrations directly, without a configuration or a recorder, so a wrong
// number here points at the arithmetic itself.
TEST(GroundCalibration, RawValuesAndCalibrationsGiveWorkedValues) {
    const uint8_t bytes[] = {0xFF, 0xFE, 0x00, 0x01};
    struct Case {
        uint32_t offset;
        uint8_t size;
        bool is_signed;
        bool big_endian;
        int64_t expected;
    };
    // The same bytes read in different ways. FF FE is 0xFFFE big-endian, -2 when signed, and
    // 0xFEFF little-endian. All four bytes give 0xFFFE0001, which needs more than 32 signed bits
    // when taken as unsigned and is -131071 when signed. Offset 2 little-endian reads 00 01 as
    // 0x0100.
    const Case cases[] = {
        {0, 2, false, true, 0xFFFE}, {0, 2, true, true, -2},     {0, 2, false, false, 0xFEFF},
        {0, 4, false, true, 0xFFFE0001}, {0, 4, true, true, -131071}, {2, 2, true, false, 0x0100},
        {0, 1, true, true, -1},
    };
    for (const Case& c : cases) {
        ground::Parameter parameter;
        parameter.offset = c.offset;
        parameter.size = c.size;
        parameter.is_signed = c.is_signed;
        parameter.big_endian = c.big_endian;
        // int{c.size} makes the size print as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(ground::raw_value(parameter, bytes), c.expected) << c.offset << " " << int{c.size};
    }

    ground::Calibration rtd;
    // Coefficients run from the constant term upwards: -80 + 0.05 x 3000 = 70. The comparison
    // allows a small error because 0.05 has no exact binary form.
    rtd.polynomial = {-80.0, 0.05};
    EXPECT_NEAR(rtd.apply(3000), 70.0, 1e-9);
    ground::Calibration quadratic;
    // 1 + 2 x 2 + 3 x 2 x 2 = 17. Reading the coefficients in the opposite order would give 3 + 4
    // + 4 = 11.
    quadratic.polynomial = {1, 2, 3};
    EXPECT_DOUBLE_EQ(quadratic.apply(2), 17.0);
    ground::Calibration table;
    // Between two points the table is interpolated in a straight line: 150 is halfway from 100 to
    // 200, so the result is halfway from 50 to 60. A raw value that is itself a point gives that
    // point's value.
    table.table = {{0, 0}, {100, 50}, {200, 60}};
    EXPECT_DOUBLE_EQ(table.apply(150), 55.0);
    EXPECT_DOUBLE_EQ(table.apply(100), 50.0);
    EXPECT_DOUBLE_EQ(table.apply(-5), 0.0);  // held at the end points
    EXPECT_DOUBLE_EQ(table.apply(300), 60.0);
    // With neither a polynomial nor a table the raw value passes through unchanged, which is how
    // parameters without a calibration get their engineering value.
    EXPECT_DOUBLE_EQ(ground::Calibration{}.apply(1234), 1234.0);
}

// Nine packets are run through recorder and telemetry, and two things are watched: the state
// attached to each sample and the calls made when an alarm opens, changes or clears. A state has
// to be seen on two samples running before it is taken over, on the way up and on the way down.
TEST_F(GroundTelemetry, LimitsRaiseChangeAndClearAnAlarmOnlyAfterTheirPersistence) {
    setup.dictionary = dictionary(small_dictionary());
    ground::Telemetry telemetry(&*setup.dictionary, setup, 0);
    std::vector<std::pair<std::string, std::string>> told;  // state, acknowledged
    // The second string follows alarm.cleared, so the call that ends an alarm can be told from
    // those that open or change it.
    telemetry.on_alarm.push_back([&](const ground::Alarm& alarm) {
        told.emplace_back(ground::state_name(alarm.state), alarm.cleared ? "cleared" : "open");
    });
    std::vector<std::string> states;
    telemetry.on_sample.push_back([&](const ground::ParameterSample& sample) {
        states.push_back(ground::state_name(sample.state));
    });
    ground::Recorder recorder(setup, "");
    // Telemetry sees packets through the recorder's hooks; without this line the callbacks above
    // would stay silent.
    recorder.hooks.push_back(telemetry.hooks());
    // Counts: 1700 (5 degC), 2200 (30... no: 2200 x 0.05 - 80 = 30), 2700 (55, yellow), 3000 (70, red).
    const uint16_t counts[] = {1700, 2700, 1700, 2700, 2700, 3000, 3000, 1700, 1700};
    double t = 100;
    // The times go up by one second from 100, the value before the increment being used for the
    // packet.
    for (uint16_t count : counts) recorder.record_datagram(rtd_packet(count), t++);
    // The lone 2700 in second place changes nothing, and the 1700 after it starts the count again.
    // The fourth and fifth samples are both yellow, so the fifth turns yellow_high. The first 3000
    // still shows yellow_high and the second red_high; the first 1700 after that still shows
    // red_high and the second nominal.
    EXPECT_EQ(states, (std::vector<std::string>{"nominal", "nominal", "nominal", "nominal", "yellow_high", "yellow_high",
                                                 "red_high", "red_high", "nominal"}));
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                        {"yellow_high", "open"}, {"red_high", "open"}, {"nominal", "cleared"}}));
    // Yellow, red and nominal were three calls about one alarm: going from yellow to red changes
    // the open alarm instead of opening a second, so a single cleared alarm remains.
    ASSERT_EQ(telemetry.cleared_alarms.size(), 1u);
    EXPECT_EQ(telemetry.cleared_alarms.front().subject, "housekeeping.rtd1.t0");
    EXPECT_TRUE(telemetry.open_alarms.empty());

    // evaluate judges one value without any persistence. The limits themselves still count as
    // inside: exactly -30 and exactly 50 are nominal, and 50.1 is the first value here to be
    // yellow on the high side.
    const std::pair<double, ground::AlarmState> worked[] = {
        {-40.5, ground::AlarmState::red_low},    {-35, ground::AlarmState::yellow_low}, {-30, ground::AlarmState::nominal},
        {50, ground::AlarmState::nominal},       {50.1, ground::AlarmState::yellow_high},
        {60.1, ground::AlarmState::red_high},
    };
    for (const auto& [value, state] : worked) {
        EXPECT_EQ(ground::evaluate(*setup.dictionary->parameters[0].limits, value), state) << value;
    }
}

// Time is passed in by hand, so the thresholds are tested without waiting: a stream is stale after
// two cycle periods without a packet and lost after three. No dictionary is given, since the
// stream watch does not need one.
TEST_F(GroundTelemetry, ASilentStreamRaisesLossOfSignalAndItsNextPacketClearsIt) {
    ground::Telemetry telemetry(nullptr, setup, 1000);
    ground::Recorder recorder(setup, "");
    recorder.hooks.push_back(telemetry.hooks());
    const double period = setup.cycle_period_s;
    ASSERT_GT(period, 0);
    // Looks for subject and state together, because open_alarms can also hold alarms raised by
    // limits.
    const auto los_of = [&](const std::string& stream) {
        for (const auto& alarm : telemetry.open_alarms) {
            if (alarm.subject == stream && alarm.state == ground::AlarmState::los) return true;
        }
        return false;
    };
    // Asks for the state at any chosen time, apart from check_streams, which is what raises the
    // alarms. The fallback text shows a misspelt stream name in the failure message.
    const auto state_of = [&](const std::string& stream, double now) {
        for (const auto& watch : telemetry.streams) {
            if (watch.key == stream) return telemetry.stream_state(watch, now);
        }
        return std::string("(not watched)");
    };
    recorder.record_datagram(rtd_packet(1700), 1001);
    // A tenth of a second short of three periods after the packet at 1001, so the RTD stream must
    // not be lost yet.
    telemetry.check_streams(1001 + 3 * period - 0.1);
    EXPECT_FALSE(los_of("housekeeping/rtd"));
    EXPECT_EQ(state_of("housekeeping/rtd", 1001 + 2 * period), "stale");
    // Never heard since the start: the Timepix stream is lost too.
    EXPECT_TRUE(los_of("timepix/tpx"));
    telemetry.check_streams(1001 + 3 * period + 0.1);
    EXPECT_TRUE(los_of("housekeeping/rtd"));
    EXPECT_EQ(state_of("housekeeping/rtd", 1001 + 3 * period + 0.1), "los");
    // The count is kept so that a much later check can show that streams already lost do not raise
    // a second alarm.
    const std::size_t open = telemetry.open_alarms.size();
    telemetry.check_streams(1001 + 10 * period);
    EXPECT_EQ(telemetry.open_alarms.size(), open) << "LOS is raised once per loss";

    recorder.record_datagram(rtd_packet(1700), 1001 + 10 * period);
    // The packet alone clears the alarm; check_streams is not called in between.
    EXPECT_FALSE(los_of("housekeeping/rtd"));
    EXPECT_EQ(state_of("housekeeping/rtd", 1001 + 10 * period + 0.5), "ok");
    ASSERT_FALSE(telemetry.cleared_alarms.empty());
    EXPECT_EQ(telemetry.cleared_alarms.front().subject, "housekeeping/rtd");
    // Frame streams are shown, never alarmed: their rate is the detector's.
    EXPECT_EQ(state_of("cdte1/pc", 1001 + 10 * period), "stale");
    EXPECT_FALSE(los_of("cdte1/pc"));
}

// Records three packets into an archive and reads them back through export_csv, as rows and as a
// table with a column per parameter. The inner block ends before the first query, so the archive
// is closed and its writer gone by then.
TEST_F(GroundTelemetry, TheArchiveKeepsEverySampleAndQueryPrintsThemWithUtcTimes) {
    setup.dictionary = dictionary(small_dictionary());
    const std::string archive_path = dir + "/pass.sqlite";
    {
        ground::Telemetry telemetry(&*setup.dictionary, setup, 0);
        ground::Recorder recorder(setup, dir + "/out");
        // The recorder is opened first, in the directory whose datagrams.bin is then named to the
        // archive.
        ASSERT_TRUE(recorder.open(nullptr));
        ground::Archive archive(archive_path);
        std::string error;
        ASSERT_TRUE(archive.open(dir + "/out/datagrams.bin", 1766318400, &error)) << error;
        recorder.hooks.push_back(telemetry.hooks());
        recorder.hooks.push_back(archive.hooks());
        // The archive has two sources: the recorder's hooks, and the samples and alarms it gets
        // from telemetry through this call. Without it the parameters and alarms queries would
        // have nothing to print.
        archive.subscribe(telemetry);
        // 2025-12-21T12:00:00.25Z and a second later, the second one yellow... after persistence 2: still nominal.
        recorder.record_datagram(rtd_packet(1700), 1766318400.25);
        recorder.record_datagram(rtd_packet(2700), 1766318401.25);
        recorder.record_datagram(rtd_packet(2700), 1766318402.25);
        recorder.finish(1766318403);
        archive.close(1766318403);
    }
    std::ostringstream csv;
    std::string error;
    ASSERT_TRUE(ground::export_csv(archive_path, "parameters", {}, csv, &error)) << error;
    // Both 2700 rows have the same engineering value but different states: the state stored is the
    // one after persistence, not a fresh look at the value. Quarter seconds are exact in binary,
    // so the microseconds print without rounding.
    EXPECT_EQ(csv.str(),
              "run,t,name,raw,engineering,state\n"
              "1,2025-12-21T12:00:00.250000Z,housekeeping.rtd1.t0,1700,5.000000,nominal\n"
              "1,2025-12-21T12:00:01.250000Z,housekeeping.rtd1.t0,2700,55.000000,nominal\n"
              "1,2025-12-21T12:00:02.250000Z,housekeeping.rtd1.t0,2700,55.000000,yellow_high\n");
    std::ostringstream wide;
    // The first filter entry is the system, and the final true asks for the wide form: one line
    // per time, with the parameter's full name as the column heading.
    ASSERT_TRUE(ground::export_csv(archive_path, "parameters", {"housekeeping", "", {}, {}}, wide, &error, true))
        << error;
    EXPECT_EQ(wide.str(),
              "t,housekeeping.rtd1.t0\n2025-12-21T12:00:00.250000Z,5\n2025-12-21T12:00:01.250000Z,55\n"
              "2025-12-21T12:00:02.250000Z,55\n");
    std::ostringstream alarms;
    ASSERT_TRUE(ground::export_csv(archive_path, "alarms", {}, alarms, &error)) << error;
    // The alarm carries the time of the second yellow sample, when persistence was met, and not
    // that of the first one a second earlier.
    EXPECT_NE(alarms.str().find("2025-12-21T12:00:02.250000Z,1,housekeeping.rtd1.t0,yellow_high,"), std::string::npos)
        << alarms.str();
    std::ostringstream other_system;
    ASSERT_TRUE(ground::export_csv(archive_path, "parameters", {"timepix", "", {}, {}}, other_system, &error));
    // A system without samples is not an error: the export succeeds and gives just the heading
    // line.
    EXPECT_EQ(other_system.str(), "run,t,name,raw,engineering,state\n");
}

// A part's samples are one archive row, read back one row per sample in the
// part's order. A later run whose dictionary orders the part otherwise
// appends under a part of its own, and each run's rows keep their names.
TEST_F(GroundTelemetry, ArchivedPartsKeepTheirParametersOrderAcrossRunsOfAnotherDictionary) {
    const std::string archive_path = dir + "/pass.sqlite";
    // One complete run into the same archive file: its own dictionary, telemetry, recorder and
    // archive, then two packets at t + 0.25 and t + 1.25. Replacing the fields drops the
    // calibration and limits, so engineering equals raw and each state is nominal.
    const auto record_run = [&](const json& fields, double t) {
        json document = small_dictionary();
        document["parts"][0]["fields"] = fields;
        // Declared before telemetry, which is given its address, and so destroyed after it.
        const ground::Dictionary made = dictionary(document);
        ground::Telemetry telemetry(&made, setup, 0);
        ground::Recorder recorder(setup, dir + "/out");
        ASSERT_TRUE(recorder.open(nullptr));
        ground::Archive archive(archive_path);
        std::string error;
        ASSERT_TRUE(archive.open(dir + "/out/datagrams.bin", t, &error)) << error;
        // The previous archive test records without this call; here it comes after open and before
        // the first packet, and closing must still leave the rows complete.
        archive.start_writer();
        recorder.hooks.push_back(telemetry.hooks());
        recorder.hooks.push_back(archive.hooks());
        archive.subscribe(telemetry);
        recorder.record_datagram(rtd_packet(1700), t + 0.25);
        recorder.record_datagram(rtd_packet(1800), t + 1.25);
        recorder.finish(t + 2);
        archive.close(t + 2);
    };
    const json t0 = {{"name", "t0"}, {"offset", 0}, {"size", 2}, {"unit", "degC"}};
    // The second reading of the packet is 01 01, which is 257 in either byte order, so a row with
    // its name and value swapped is easy to see beside 1700 and 1800.
    const json t1 = {{"name", "t1"}, {"offset", 2}, {"size", 2}, {"signed", true}, {"byte_order", "little"}};
    record_run({t0, t1}, 1766318400);
    record_run({t1, t0}, 1766318500);
    record_run({t1, t0}, 1766318600);
    std::ostringstream csv;
    std::string error;
    // The time range cuts into the first and last runs: the sample of run 1 at 400.25 lies before
    // 401 and that of run 3 at 601.25 lies after 601, so one packet of each is left, with both of
    // run 2.
    ASSERT_TRUE(ground::export_csv(archive_path, "parameters", {"", "", 1766318401.0, 1766318601.0}, csv, &error))
        << error;
    EXPECT_EQ(csv.str(),
              "run,t,name,raw,engineering,state\n"
              "1,2025-12-21T12:00:01.250000Z,housekeeping.rtd1.t0,1800,1800.000000,nominal\n"
              "1,2025-12-21T12:00:01.250000Z,housekeeping.rtd1.t1,257,257.000000,nominal\n"
              "2,2025-12-21T12:01:40.250000Z,housekeeping.rtd1.t1,257,257.000000,nominal\n"
              "2,2025-12-21T12:01:40.250000Z,housekeeping.rtd1.t0,1700,1700.000000,nominal\n"
              "2,2025-12-21T12:01:41.250000Z,housekeeping.rtd1.t1,257,257.000000,nominal\n"
              "2,2025-12-21T12:01:41.250000Z,housekeeping.rtd1.t0,1800,1800.000000,nominal\n"
              "3,2025-12-21T12:03:20.250000Z,housekeeping.rtd1.t1,257,257.000000,nominal\n"
              "3,2025-12-21T12:03:20.250000Z,housekeeping.rtd1.t0,1700,1700.000000,nominal\n");
    // Ending at 401 leaves just the first packet, whose two samples share a time and so become one
    // line.
    std::ostringstream wide;
    ASSERT_TRUE(ground::export_csv(archive_path, "parameters", {"housekeeping", "", {}, 1766318401.0}, wide, &error,
                                   true))
        << error;
    EXPECT_EQ(wide.str(), "t,housekeeping.rtd1.t0,housekeeping.rtd1.t1\n2025-12-21T12:00:00.250000Z,1700,257\n");
    // Runs 2 and 3 share their part.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(archive_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* parts = nullptr;
    // Joins the table into a single row, so one step is enough to compare it whole. Were the
    // statement not prepared, the step on a null statement would not return a row and the
    // assertion would fail.
    sqlite3_prepare_v2(db, "SELECT group_concat(part || ':' || name, ' ') FROM parts", -1, &parts, nullptr);
    ASSERT_EQ(sqlite3_step(parts), SQLITE_ROW);
    // Compared before sqlite3_finalize, because the text belongs to the statement and is gone once
    // that is finalised.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(parts, 0)),
                 "1:housekeeping.rtd1 2:housekeeping.rtd1");
    sqlite3_finalize(parts);
    sqlite3_close(db);
}
