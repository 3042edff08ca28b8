// The SQLite archive: what the recorder sees ends up in its tables, runs
// append, rows are committed in batches and on time, and `ground query`
// summarises and exports them, chosen by system, type and time.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "Archive.h"
#include "LineInterface.h"
#include "PackedSamples.h"
#include "Query.h"
#include "Recorder.h"
#include "SimContentCheck.h"
#include "support/Ground.h"

using ground_test::frame_packets;
using ground_test::packet;

namespace {

// System codes first, then packet types, in the order packet() and frame_packets() take them. With
// CHUNK at 992 a full datagram is 1000 bytes, as packet() puts an 8-byte header in front. A
// 2048-byte frame is therefore cut into payloads of 992, 992 and 64 bytes, which travel as
// datagrams of 1000, 1000 and 72. The offsets expected below are sums of these sizes.
constexpr uint8_t CDTE1 = 0x04;
constexpr uint8_t BOARD = 0x02;
constexpr uint8_t PC = 0;
constexpr uint8_t HK = 16;
constexpr uint8_t POW = 17;
constexpr uint8_t INTRO = 19;
constexpr std::size_t CHUNK = 992;

// A final newline adds no empty line, so a CSV export gives one entry for its header and one per
// row. The tests count on that: row n of an unfiltered export sits at index n.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts through a connection of its own, so rows in a transaction the archive has not yet
// committed do not show. The result is -1, not 0, when the statement cannot be prepared, as for a
// table that does not exist. The table name goes into the SQL text because SQLite binds values,
// not names.
int64_t count_rows(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    int64_t rows = -1;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// A failed export is reported with its error but does not end the test; the caller then gets
// whatever was written up to that point. The filter's fields are system, type, start and end of
// the time window, in that order.
std::string csv(const std::string& path, const std::string& table, const ground::QueryFilter& filter = {}) {
    std::ostringstream out;
    std::string error;
    EXPECT_TRUE(ground::export_csv(path, table, filter, out, &error)) << error;
    return out.str();
}

}  // namespace

// A temporary directory per test, holding a configuration with free ports and the archive. The
// members are initialised in the order they are declared, and archive_path and config are both
// built from dir, so dir has to stay first.
class GroundArchive : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-archive");
    std::string archive_path = dir + "/pass.sqlite";
    std::string config = ground_test::write_config(dir);
    ground::Setup setup;

    void SetUp() override {
        // write_config gives an empty path when it finds no free ports or cannot write the file. A
        // fatal failure in SetUp keeps the test body from running without a setup.
        ASSERT_FALSE(config.empty());
        ASSERT_TRUE(ground::make_setup(LineInterface(config), setup, nullptr));
    }

    // Records stream, one datagram a second from t = 100, into a new run of the archive.
    void record(const std::vector<std::vector<uint8_t>>& stream, const std::string& out) {
        // The archive's hooks join the recorder after both are open and before the first datagram,
        // so the archive sees the stream from its start. The run starts at 99.0, a second before
        // the first datagram, which lets a test tell the two times apart.
        ground::Recorder recorder(setup, out);
        recorder.content_check = sim::ground_content_check();
        ground::Archive archive(archive_path);
        std::string error;
        ASSERT_TRUE(recorder.open(&error)) << error;
        ASSERT_TRUE(archive.open(out + "/datagrams.bin", 99.0, &error)) << error;
        recorder.hooks.push_back(archive.hooks());
        double t = 100;
        for (const auto& datagram : stream) recorder.record_datagram(datagram, t++);
        // By now t is one second past the last datagram: 111 after a stream of eleven. The
        // recorder finishes while the archive is still open, so anything it passes to the hooks at
        // the end can still be stored.
        recorder.finish(t);
        archive.close(t);
        EXPECT_EQ(archive.rows_failed, 0u);
    }
};

// One stream with a case of each kind, then the same archive read back through the summary, the
// three CSV exports and the raw capture. The times in the comments on the stream are the t values
// expected in the rows.
TEST_F(GroundArchive, HoldsEveryPacketFrameAndHousekeepingPart) {
    std::vector<std::vector<uint8_t>> stream = frame_packets(CDTE1, PC, 1, 2048, CHUNK);  // t 100-102, good
    const auto lost = frame_packets(CDTE1, PC, 2, 2048, CHUNK);
    stream.push_back(lost[0]);                                                     // 103, closed incomplete by 104
    for (const auto& datagram : frame_packets(CDTE1, PC, 3, 2048, CHUNK)) stream.push_back(datagram);  // 104-106
    stream.push_back(packet(CDTE1, 1, 1, HK, {1, 2, 3, 4, 5, 6, 7, 8}));           // 107: the 0xBF reply
    // 108: clock (4 bytes), board status (2), error count (1), behind prefix and time stamp 0x01020304.
    stream.push_back(packet(BOARD, 1, 1, INTRO, {0x07, 0x00, 1, 2, 3, 4, 0xC1, 0xC2, 0xC3, 0xC4, 0x5A, 0x5B, 0xEE}));
    stream.push_back(packet(BOARD, 1, 1, POW, {0x04, 0x00, 0, 0, 0, 9, 0xAB}));   // 109: short reply, not cut
    stream.push_back({0x01, 0x02, 0x03});                                          // 110: no header
    record(stream, dir + "/out");

    std::string error;
    const auto summary = ground::query_summary(archive_path, {}, &error);
    ASSERT_TRUE(summary) << error;
    ASSERT_EQ((*summary)["runs"].size(), 1u);
    EXPECT_EQ((*summary)["runs"][0]["capture"], dir + "/out/datagrams.bin");
    EXPECT_EQ((*summary)["runs"][0]["started"], 99.0);
    // Datagrams that belong to no good frame count too: 3 + 1 + 3 for the frames, then the two
    // replies, the short one and the one without a header make 11, at t 100 to 110.
    EXPECT_EQ((*summary)["packets"]["rows"], stream.size());
    EXPECT_EQ((*summary)["packets"]["from"], 100.0);
    EXPECT_EQ((*summary)["packets"]["to"], 110.0);
    EXPECT_EQ((*summary)["frames"]["streams"]["cdte1/pc"],
              (nlohmann::json{{"good", 2}, {"bad", 0}, {"incomplete", 1}}));
    // The CDTE1 reply is one row, the INTRO reply is cut into three parts, and the short POW reply
    // is kept whole as one row with its problem.
    EXPECT_EQ((*summary)["housekeeping"]["rows"], 1 + 3 + 1);
    EXPECT_EQ((*summary)["housekeeping"]["streams"]["housekeeping/intro"]["parts"],
              (nlohmann::json{"read clock", "read board status", "read error count"}));
    EXPECT_EQ((*summary)["housekeeping"]["streams"]["housekeeping/pow"]["with_problem"], 1);
    EXPECT_EQ((*summary)["packets_per_system"]["(no header)"], 1);
    EXPECT_NE(ground::render_query_summary(archive_path, *summary).find("good       2  bad     0  incomplete     1"),
              std::string::npos)
        << ground::render_query_summary(archive_path, *summary);

    // Choosing the housekeeping system leaves out the reply that came from cdte1, so four of the
    // five rows remain behind the header.
    const auto housekeeping = lines_of(csv(archive_path, "housekeeping", {"housekeeping", "", {}, {}}));
    ASSERT_EQ(housekeeping.size(), 5u) << csv(archive_path, "housekeeping");
    EXPECT_EQ(housekeeping[0], "run,t,system,type,timestamp,part,position,bytes,problem");
    // The time stamp bytes 01 02 03 04 are read big-endian: 0x01020304 is 16909060. The two prefix
    // bytes before them are in no column, and position counts the parts from 0.
    EXPECT_EQ(housekeeping[1], "1,108.000000,housekeeping,intro,16909060,read clock,0,c1c2c3c4,");
    EXPECT_EQ(housekeeping[2], "1,108.000000,housekeeping,intro,16909060,read board status,1,5a5b,");
    EXPECT_EQ(housekeeping[3], "1,108.000000,housekeeping,intro,16909060,read error count,2,ee,");
    // A reply that does not fit the table has no part name and no position, but its one byte is
    // kept. The problem text holds a comma, which is why the field is quoted.
    EXPECT_EQ(housekeeping[4], "1,109.000000,housekeeping,pow,9,,,ab,\"reply part of 1 bytes, the table gives 6\"");

    // Frames of one stream within a time window: the incomplete one and the last good one.
    const auto frames = lines_of(csv(archive_path, "frames", {"cdte1", "pc", 103.5, 110.0}));
    // The first frame was complete at 102 and falls before the window. The incomplete one has a
    // single packet, from 103, yet its row carries 104, when the next counter closed it, and so it
    // falls inside.
    ASSERT_EQ(frames.size(), 3u) << csv(archive_path, "frames");
    EXPECT_EQ(frames[0], "run,t,system,type,counter,status,problem,size,packets,packet_count,path,path_offset");
    EXPECT_EQ(frames[1].rfind("1,104.000000,cdte1,pc,2,incomplete,", 0), 0u) << frames[1];
    // The last two columns are path and path_offset; both being empty leaves the row ending in two
    // commas. As this frame takes no room in frames.bin, the third frame starts at 2048 and not at
    // 4096.
    EXPECT_EQ(frames[1].substr(frames[1].size() - 2), ",,") << "an incomplete frame is not saved";
    // The second saved frame of the stream, behind the first.
    EXPECT_EQ(frames[2], "1,106.000000,cdte1,pc,3,good,,2048,3,3,cdte1/pc/frames.bin,2048");

    // Each packet row points at its datagram in the capture (4-byte length, then the bytes):
    // frames of 1000, 1000, 72 bytes, then the 16-byte reply, 21 (intro), 15 (pow).
    const auto packets = lines_of(csv(archive_path, "packets"));
    ASSERT_EQ(packets.size(), stream.size() + 1);
    EXPECT_EQ(packets[0], "run,t,system,type,packet_index,packet_count,length,offset,kind");
    // An offset is that of the length field, not of the bytes behind it. The second datagram
    // starts after 4 + 1000 bytes, at 1004. The seven frame datagrams take 2084 + 1004 + 2084 =
    // 5172, where the reply begins; adding 20, 25 and 19 for the next three gives 5236 for the
    // last.
    EXPECT_EQ(packets[2], "1,101.000000,cdte1,pc,2,3,1000,1004,frame");
    EXPECT_EQ(packets[8], "1,107.000000,cdte1,hk,1,1,16,5172,hk-reply");
    // Without a header there is nothing to fill system, type, index and count with, so they stay
    // empty. Length and offset are still there, and the bytes can be found in the capture.
    EXPECT_EQ(packets.back(), "1,110.000000,,,,,3,5236,bad");
    const auto raw = ground_test::read_file(dir + "/out/datagrams.bin");
    // Fatal, because the next check forms an iterator 5240 bytes in: 5236 plus the 4 bytes of
    // length.
    ASSERT_EQ(raw.size(), 5236u + 4 + 3);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 5240, raw.end()), stream.back());
}

// The second record opens the file the first one left, so its rows must be added under run 2 and
// not replace those of run 1. The summary takes both runs together, which is why one good frame
// from each gives 2.
TEST_F(GroundArchive, EachListenAddsARun) {
    record(frame_packets(CDTE1, PC, 1, 2048, CHUNK), dir + "/first");
    record(frame_packets(CDTE1, PC, 2, 2048, CHUNK), dir + "/second");
    std::string error;
    const auto summary = ground::query_summary(archive_path, {}, &error);
    ASSERT_TRUE(summary) << error;
    ASSERT_EQ((*summary)["runs"].size(), 2u);
    EXPECT_EQ((*summary)["runs"][1]["capture"], dir + "/second/datagrams.bin");
    EXPECT_EQ((*summary)["frames"]["streams"]["cdte1/pc"]["good"], 2);
    const auto frames = lines_of(csv(archive_path, "frames"));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].substr(0, 2), "1,");
    EXPECT_EQ(frames[2].substr(0, 2), "2,");
}

// A reader sees rows once their batch is committed: at BATCH_ROWS rows, or
// once the oldest has waited BATCH_SECONDS and the station's timer asks.
TEST_F(GroundArchive, CommitsInBatchesAndOnTime) {
    ground::Archive archive(archive_path);
    std::string error;
    ASSERT_TRUE(archive.open("capture", 1.0, &error)) << error;
    const auto add = [&archive](uint64_t rows) {
        // The offsets step by 12, the 4-byte length plus a datagram of 8 bytes, as they would in a
        // real capture.
        for (uint64_t i = 0; i < rows; ++i) archive.add_packet({1.0, "cdte1", "pc", 1, 1, 8, i * 12, "frame"});
    };
    add(ground::Archive::BATCH_ROWS - 1);
    // Zero and not -1: opening the archive has already committed its tables, while the rows are
    // still held back, one short of a full batch.
    EXPECT_EQ(count_rows(archive_path, "packets"), 0);
    add(1);
    EXPECT_EQ(count_rows(archive_path, "packets"), static_cast<int64_t>(ground::Archive::BATCH_ROWS));
    add(5);
    // Called straight after the rows were added, this must leave them waiting, because the oldest
    // of them is not yet BATCH_SECONDS old.
    archive.commit_if_due();
    EXPECT_EQ(count_rows(archive_path, "packets"), static_cast<int64_t>(ground::Archive::BATCH_ROWS));
    // The wait is in real time, since the age of a batch does not come from the rows' own t, which
    // is 1.0 throughout. The extra 0.1 s puts the next call clearly past the limit.
    std::this_thread::sleep_for(std::chrono::duration<double>(ground::Archive::BATCH_SECONDS + 0.1));
    archive.commit_if_due();
    EXPECT_EQ(count_rows(archive_path, "packets"), static_cast<int64_t>(ground::Archive::BATCH_ROWS + 5));
    EXPECT_EQ(archive.rows_written, ground::Archive::BATCH_ROWS + 5);
}

// Datagram and sample rows go in several to an INSERT, the last few of a
// batch one by one: every row keeps its own values and its place, whether
// written at once or through the writer's thread, and a NULL stays NULL.
TEST_F(GroundArchive, WritesGatheredRowsInOrderWithTheirValues) {
    ground::Parameter parameter;
    parameter.id = "housekeeping.rtd1.t0";
    constexpr int ROWS = 203;  // several whole INSERTs and a remainder
    // The same rows go through both ways of writing, into a file each, and must read back alike.
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "writer thread" : "caller's thread");
        const std::string path = dir + (threaded ? "/threaded.sqlite" : "/direct.sqlite");
        ground::Archive archive(path);
        std::string error;
        ASSERT_TRUE(archive.open("capture", 1.0, &error)) << error;
        if (threaded) archive.start_writer();
        for (int i = 0; i < ROWS; ++i) {
            // Index 0, 7, 14 and so on are left out, so rows with and without a value are mixed
            // within one gathered INSERT. A value bound to the wrong row or column would show.
            const std::optional<uint16_t> index = i % 7 == 0 ? std::nullopt : std::optional<uint16_t>(i);
            archive.add_packet({10.0 + i, i % 2 ? "cdte1" : "timepix", "pc", index, 3, 100u + i,
                                static_cast<uint64_t>(i) * 12, "frame"});
            ground::ParameterSample sample;
            sample.t = 10.0 + i;
            // The negative raw values check that the sign survives, and halves such as 0.5 or 1.5
            // are exact in binary, so the engineering values can be compared with == later.
            sample.raw = -i;
            sample.engineering = i * 0.5;
            sample.state = i % 3 ? ground::AlarmState::nominal : ground::AlarmState::red_high;
            archive.add_parameter(sample, parameter);
        }
        // Closing comes before the counters are read: rows may still be waiting in a batch or with
        // the writer's thread until then. A sample counts as one row, as a datagram does, so 203
        // of each make 406.
        archive.close(20.0);
        EXPECT_EQ(archive.rows_failed, 0u);
        EXPECT_EQ(archive.rows_written, 2u * ROWS);

        sqlite3* db = ground::open_archive_reading(path, &error);
        ASSERT_TRUE(db) << error;
        sqlite3_stmt* packets = nullptr;
        sqlite3_stmt* samples = nullptr;
        // rowid gives the datagrams in the order they were inserted. The samples need part_row and
        // then position, because a stored part can hold several of them.
        sqlite3_prepare_v2(db, "SELECT t, system, packet_index, length, offset FROM packets ORDER BY rowid", -1,
                           &packets, nullptr);
        sqlite3_prepare_v2(db, "SELECT t, name, raw, engineering, state FROM parameters ORDER BY part_row, position",
                           -1, &samples, nullptr);
        int i = 0;
        // Both statements advance together, so row i of one is checked beside row i of the other.
        // The loop ends when either runs out, and the count after it catches a table that is too
        // short.
        for (; sqlite3_step(packets) == SQLITE_ROW && sqlite3_step(samples) == SQLITE_ROW; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sqlite3_column_double(packets, 0), 10.0 + i);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(packets, 1)), i % 2 ? "cdte1" : "timepix");
            // The column type has to be asked for: SQLite reads a NULL as the integer 0, so at i =
            // 0 a check of the value alone could not tell a NULL from a stored 0.
            if (i % 7 == 0) {
                EXPECT_EQ(sqlite3_column_type(packets, 2), SQLITE_NULL);
            } else {
                EXPECT_EQ(sqlite3_column_int(packets, 2), i);
            }
            EXPECT_EQ(sqlite3_column_int(packets, 3), 100 + i);
            EXPECT_EQ(sqlite3_column_int64(packets, 4), i * 12);
            EXPECT_EQ(sqlite3_column_double(samples, 0), 10.0 + i);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(samples, 1)), "housekeeping.rtd1.t0");
            EXPECT_EQ(sqlite3_column_int64(samples, 2), -i);
            EXPECT_EQ(sqlite3_column_double(samples, 3), i * 0.5);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(samples, 4)),
                         i % 3 ? "nominal" : "red_high");
        }
        EXPECT_EQ(i, ROWS);
        sqlite3_finalize(packets);
        sqlite3_finalize(samples);
        sqlite3_close(db);
    }
}

// Covers a file that is not a database, a database that is not an archive, a time beyond the
// calendar, an unknown table name and a path that cannot be created.
TEST_F(GroundArchive, RefusesWhatIsNoArchive) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the file is queried.
    std::ofstream(dir + "/text.sqlite") << "not a database\n";
    sqlite3* other = nullptr;
    sqlite3_open((dir + "/other.sqlite").c_str(), &other);
    // A table with an archive's table name is not enough to pass for an archive.
    sqlite3_exec(other, "CREATE TABLE frames (t REAL)", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    std::string error;
    for (const std::string& path : {dir + "/text.sqlite", dir + "/other.sqlite"}) {
        EXPECT_FALSE(ground::query_summary(path, {}, &error)) << path;
        std::ostringstream out;
        EXPECT_FALSE(ground::export_csv(path, "frames", {}, out, &error)) << path;
    }
    // An empty stream still makes a valid archive with one run, to which the odd packet row is
    // then added by hand.
    record({}, dir + "/out");
    // Times no calendar holds still give a summary.
    sqlite3* db = nullptr;
    sqlite3_open(archive_path.c_str(), &db);
    sqlite3_exec(db, "INSERT INTO packets VALUES (1, 1e300, NULL, NULL, NULL, NULL, 3, 0, 'bad')", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
    const auto odd = ground::query_summary(archive_path, {}, &error);
    ASSERT_TRUE(odd) << error;
    // A time that cannot be turned into a date is shown as a plain number.
    EXPECT_NE(ground::render_query_summary(archive_path, *odd).find("1e+300"), std::string::npos);
    std::ostringstream out;
    // The table name is matched against a list of known ones and refused with that list. The count
    // of 0 afterwards, not -1, shows that the frames table is still there.
    EXPECT_FALSE(ground::export_csv(archive_path, "runs; DROP TABLE frames", {}, out, &error));
    EXPECT_NE(error.find("frames, housekeeping, packets, parameters, alarms, status, events or"), std::string::npos) << error;
    EXPECT_EQ(count_rows(archive_path, "frames"), 0);

    ground::Archive unwritable(dir + "/no/such/dir/pass.sqlite");
    EXPECT_FALSE(unwritable.open("capture", 1.0, &error));
    EXPECT_NE(error.find("cannot open the archive"), std::string::npos) << error;
}

// An archive is appended to only by the layout that wrote it: one of the
// first layout (no version, a row per sample) or of a later one is refused
// with the file and both layouts named and left as it was, and `ground
// query` still reads the first layout's samples.
TEST_F(GroundArchive, RefusesToAppendToAnotherLayoutAndStillReadsTheFirst) {
    const std::string first = dir + "/first.sqlite";
    const std::string later = dir + "/later.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(first.c_str(), &db);
    // No user_version is set here, and the file must be reported as layout 1. The later sample is
    // inserted first, so the export below cannot pass by giving rows in the order they were
    // stored.
    sqlite3_exec(db,
                 "CREATE TABLE runs (run INTEGER PRIMARY KEY, started REAL, ended REAL, capture TEXT);"
                 "CREATE TABLE packets (run, t, system, type, packet_index, packet_count, length, offset, kind);"
                 "CREATE TABLE frames (run, t, system, type, counter, status, problem, size, packets, packet_count,"
                 " path, path_offset);"
                 "CREATE TABLE housekeeping (run, t, system, type, timestamp, part, position, bytes, problem);"
                 "CREATE TABLE parameters (run, t, name, raw, engineering, state);"
                 "INSERT INTO parameters VALUES (1, 1766318400.5, 'housekeeping.rtd1.t1', 7, 1.5, 'nominal');"
                 "INSERT INTO parameters VALUES (1, 1766318400.25, 'housekeeping.rtd1.t0', -3, -0.25, 'red_low');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    sqlite3_open(later.c_str(), &db);
    // The version number alone marks this file as layout 3; it has none of the other tables.
    sqlite3_exec(db, "CREATE TABLE runs (run INTEGER PRIMARY KEY); PRAGMA user_version=3;", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    const struct {
        std::string path, layout;
    } cases[] = {{first, "layout 1"}, {later, "layout 3"}};
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.path);
        ground::Archive archive(refused.path);
        std::string error;
        EXPECT_FALSE(archive.open("capture", 1.0, &error));
        for (const std::string& named : {refused.path, refused.layout, std::string("writes layout 2")}) {
            EXPECT_NE(error.find(named), std::string::npos) << error;
        }
        // -1 says there is no part_samples table, so the refused open did not add the current
        // layout's tables to the file.
        EXPECT_EQ(count_rows(refused.path, "part_samples"), -1);
    }
    // Times of this size are written as UTC dates, while the small ones in the tests above, such
    // as 108, come out as plain seconds.
    EXPECT_EQ(csv(first, "parameters"),
              "run,t,name,raw,engineering,state\n"
              "1,2025-12-21T12:00:00.250000Z,housekeeping.rtd1.t0,-3,-0.250000,red_low\n"
              "1,2025-12-21T12:00:00.500000Z,housekeeping.rtd1.t1,7,1.500000,nominal\n");
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(ground::export_csv(later, "parameters", {}, out, &error));
    EXPECT_NE(error.find("layout 3, newer than this ground station's 2"), std::string::npos) << error;
}

// A part's samples in one BLOB, 17 bytes each: raw, engineering, state.
TEST(GroundPackedSamples, BuildAndReadTheWorkedExample) {
    // Numbers are big-endian, raw in two's complement and engineering as an IEEE 754 double, so -2
    // ends in fe and 1.5 begins 3f f8. Sample n starts at byte 17 * n: the second one takes bytes
    // 17 to 33.
    const std::vector<uint8_t> expected = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,  // 0: raw -2
        0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0: engineering 1.5
        0x04,                                            // 0: red_high
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 1: raw 0x0102030405060708
        0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1: engineering -2.0
        0x01,                                            // 1: yellow_low
    };
    ground::ParameterSample samples[2];
    samples[0].raw = -2;
    samples[0].engineering = 1.5;
    samples[0].state = ground::AlarmState::red_high;
    samples[1].raw = 0x0102030405060708;
    samples[1].engineering = -2.0;
    samples[1].state = ground::AlarmState::yellow_low;
    std::vector<uint8_t> bytes;
    ground::pack_samples(samples, 2, bytes);
    EXPECT_EQ(bytes, expected);

    for (int position = 0; position < 2; ++position) {
        const auto sample = ground::unpack_sample(expected.data(), expected.size(), position);
        ASSERT_TRUE(sample) << position;
        EXPECT_EQ(sample->raw, samples[position].raw);
        EXPECT_EQ(sample->engineering, samples[position].engineering);
        EXPECT_EQ(sample->state, samples[position].state);
    }
    std::vector<uint8_t> bad_state = expected;
    // Byte 33 is the state of the second sample, at 17 + 16. The value 5 is one above red_high and
    // names no state.
    bad_state[33] = 0x05;
    // bytes is a reference, so expected and bad_state must outlive this table. size is given apart
    // from the vector so that a case can claim fewer bytes: with 33, the second sample lacks its
    // state byte. Position 2 would start at 34, right at the end.
    const struct {
        const char* what;
        const std::vector<uint8_t>& bytes;
        std::size_t size;
        int64_t position;
    } refused[] = {
        {"past the end", expected, expected.size(), 2},
        {"negative", expected, expected.size(), -1},
        {"truncated", expected, expected.size() - 1, 1},
        {"no such state", bad_state, bad_state.size(), 1},
    };
    for (const auto& bad : refused) {
        EXPECT_FALSE(ground::unpack_sample(bad.bytes.data(), bad.size, bad.position)) << bad.what;
    }
    // A bad state spoils its own sample and not the one before it in the same bytes.
    EXPECT_TRUE(ground::unpack_sample(bad_state.data(), bad_state.size(), 0));
}

TEST(GroundQueryTime, ReadsSecondsOrUtcTimes) {
    // A date may have a T or a space, a fraction and a Z or nothing, and is read as UTC in each
    // form. An offset such as +02:00 is refused, not converted, and so is a number with text
    // behind it. The fractions .25 and .5 are exact in binary, which allows the comparison with
    // ==.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1766318400", 1766318400.0},
        {"1766318400.25", 1766318400.25},
        {"2025-12-21T12:00:00Z", 1766318400.0},
        {"2025-12-21T12:00:00.5", 1766318400.5},
        {"2025-12-21 12:00:00", 1766318400.0},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2025-12-21T12:00:00+02:00", std::nullopt},
        {"12abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ground::parse_time(text), expected) << text;
}

// The program: listen with --archive, stopped by SIGTERM, then query it.
TEST_F(GroundArchive, ListenWritesItAndQueryReadsIt) {
    nlohmann::json document = nlohmann::json::parse(std::ifstream(config));
    const auto gse = ground_test::endpoint_of(document, "gse");
    const std::string ground = std::string(FORMATTER_BIN_DIR) + "/ground/ground";
    ground_test::Child listener(ground, {"listen", "-c", config, "--out", dir + "/out", "--quiet", "--archive",
                                         archive_path});
    // UDP does not keep a datagram for a port nobody has bound yet, so nothing may be sent before
    // this line appears.
    ASSERT_TRUE(listener.wait_for_line("ground: listening on")) << listener.out;
    // Bound to the formatter's address with the ground's port number, so the datagrams arrive with
    // that as their source.
    ground_test::UdpPeer program(ground_test::endpoint_of(document, "formatter").first, gse.second);
    for (const auto& datagram : frame_packets(CDTE1, PC, 5, 2048, CHUNK)) program.send_to(datagram, gse.first, gse.second);
    program.send_to(packet(CDTE1, 1, 1, HK, {1, 2, 3, 4, 5, 6, 7, 8}), gse.first, gse.second);
    // The listener has taken them once its JSON-lines record shows them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Four records are due: three packets of the frame and one reply. Stopping earlier could cut
    // the run off before the last of them was taken; the time limit turns a lost datagram into a
    // failed check instead of an endless loop.
    while (ground_test::read_jsonl(dir + "/out/packets.jsonl").size() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(listener.stop(), 0);

    const auto summary = test_support::run_program(ground, {"query", archive_path, "--json"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const auto parsed = nlohmann::json::parse(summary.out);
    EXPECT_EQ(parsed["frames"]["streams"]["cdte1/pc"]["good"], 1);
    EXPECT_EQ(parsed["packets"]["rows"], 4);
    // The end time must be in the file after a stop by SIGTERM, so the run was closed and not just
    // broken off.
    EXPECT_TRUE(parsed["runs"][0]["ended"].is_number());

    // The listener stamps its rows with the current time, so a start in the year 2000 keeps them
    // all and tests that the option is accepted.
    const auto exported = test_support::run_program(ground, {"query", archive_path, "--csv", "housekeeping",
                                                             "--system", "cdte1", "--since", "2000-01-01T00:00:00Z"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto rows = lines_of(exported.out);
    ASSERT_EQ(rows.size(), 2u) << exported.out;
    // The empty field after hk is the time stamp: this reply carries none, and all eight bytes
    // belong to the part.
    EXPECT_NE(rows[1].find(",cdte1,hk,,read housekeeping,0,0102030405060708,"), std::string::npos) << rows[1];

    const auto text = test_support::run_program(ground, {"query", archive_path});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("frames cdte1/pc"), std::string::npos) << text.out;

    // A file that does not exist, a table that cannot be exported and a time that cannot be read
    // must each end in a non-zero status.
    const std::vector<std::vector<std::string>> refused = {
        {"query", dir + "/none.sqlite"},
        {"query", archive_path, "--csv", "runs"},
        {"query", archive_path, "--since", "soon"},
    };
    for (const auto& args : refused) EXPECT_NE(test_support::run_program(ground, args).status, 0) << args.back();
    // A query must not leave an empty database behind where there was no file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.sqlite"));
}

// STATUS, VERIFY and EVENT reports go through the recorder as packets of type 0x20, 0x21 and 0x22,
// and each kind must come out in its own export. The fifth packet is an event too short to parse.
TEST_F(GroundArchive, HoldsThePayloadsReportsInTheirOwnTables) {
    constexpr uint8_t FORMATTER = 0x01;
    telemetry::Status status;
    status.cycles = 12;
    // The second field says whether the link is up. Links 0 and 4 are down, which the status row
    // gives as "bridge downlink".
    status.links = {{0, false, 30, 1, 0, 0, 0}, {1, true, 40, 0, 0, 0, 0}, {4, false, 2, 1, 0, 3, 5}};
    telemetry::Verify accepted;
    accepted.stage = VERIFY_STAGE::ACCEPTED;
    accepted.system_code = BOARD;
    accepted.command_code = 0x84;
    accepted.command_number = 9;
    accepted.detail = BOARD;
    // Both stages belong to the same command, so the second starts as a copy and differs in
    // sequence, stage, detail and reply.
    telemetry::Verify completed = accepted;
    completed.sequence = 1;
    completed.stage = VERIFY_STAGE::COMPLETED;
    completed.detail = 0;
    completed.reply_length = 2;
    completed.reply_excerpt = {0x0A, 0x1B};
    // In order: time stamp 5, sequence 0, severity 3, the system concerned and the text. The row
    // is filed under cdte1, not under the formatter that sent the packet.
    const telemetry::Event event{5, 0, 3, CDTE1, "bridge 127.0.0.1:1: Connection refused; link down"};
    record({packet(FORMATTER, 1, 1, 0x20, telemetry::status_payload(status)),   // 100
            packet(FORMATTER, 1, 1, 0x21, telemetry::verify_payload(accepted)),  // 101
            packet(FORMATTER, 1, 1, 0x21, telemetry::verify_payload(completed)), // 102
            packet(FORMATTER, 1, 1, 0x22, telemetry::event_payload(event)),      // 103
            packet(FORMATTER, 1, 1, 0x22, {0x00})},                              // 104: does not parse
           dir + "/out");

    const auto statuses = lines_of(csv(archive_path, "status"));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "run,t,system,type,sequence,timestamp,uptime_s,cycles,links_down,report");
    // The report's JSON is one quoted field, its quotes doubled.
    EXPECT_EQ(statuses[1].rfind("1,100.000000,formatter,status,0,0,0,12,bridge downlink,\"{", 0), 0u) << statuses[1];
    EXPECT_NE(statuses[1].find("\"\"link\"\":\"\"downlink\"\""), std::string::npos) << statuses[1];
    const auto commands = lines_of(csv(archive_path, "commands", {"housekeeping", "verify", {}, {}}));
    // The rows are found under housekeeping because BOARD is the system the command went to. Code
    // 0x84 is written as 132. At the accepted stage there is no reply yet, so its length and bytes
    // stay empty.
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "run,t,system,type,sequence,command_code,command_number,stage,result,reply_length,reply",
                            "1,101.000000,housekeeping,verify,0,132,9,accepted,accepted,,",
                            "1,102.000000,housekeeping,verify,1,132,9,completed,completed: reply 2 bytes 0a 1b,2,0a1b",
                        }));
    EXPECT_EQ(lines_of(csv(archive_path, "events")),
              (std::vector<std::string>{"run,t,system,type,sequence,timestamp,severity,text",
                                        "1,103.000000,cdte1,event,0,5,3,bridge 127.0.0.1:1: Connection refused; link down"}));
    // The packets table has all five; the one that did not parse is in no report table.
    EXPECT_EQ(count_rows(archive_path, "packets"), 5);
    EXPECT_EQ(count_rows(archive_path, "events"), 1);
}
