// The XTCE export: `ground export` writes a well-formed document (xmllint)
// whose structure carries the configuration's downlink layout and command
// tables: the 8-byte header, each housekeeping reply part at its table
// length, the frame packets, every command with its codes, and no reference
// to a name the document does not define.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "Export.h"
#include "support/Ground.h"

using ground_test::built_ground;
using ground_test::last_json_line;

namespace {

// xmllint's answer to an XPath expression, or "" when it failed.
std::string xpath(const std::string& file, const std::string& expression) {
    // The program is called with the expression as one argument and without a shell, so quotes and
    // brackets in it need no escaping.
    const auto result = test_support::run_program("/usr/bin/xmllint", {"--xpath", expression, file});
    std::string text = result.status == 0 ? result.out : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With the final newlines gone, the callers can compare the answer directly with the expected
    // text.
    return text;
}

// Every value of attribute in the answer text.
std::vector<std::string> values_of(const std::string& text, const std::string& attribute) {
    std::vector<std::string> values;
    // The pattern is not tied to the start of the attribute's name, so it would also match a
    // longer name with the same ending. The callers avoid that by selecting just the one attribute
    // in the XPath expression.
    const std::regex pattern(attribute + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        // Group 1 is the text between the quotes. Order and repeated values are kept, and the
        // tests compare whole lists by relying on that.
        values.push_back((*it)[1]);
    }
    return values;
}

// Any element of that name below (XTCE's namespace is left out of the expressions).
std::string element(const std::string& name) { return "//*[local-name()='" + name + "']"; }
// A child element of the document's root.
std::string top(const std::string& name) { return "/*/*[local-name()='" + name + "']"; }

}  // namespace

// Exports the fixture's configuration once for each test and then asks the written document
// through XPath. The helpers read whatever file xml names at that moment, so a test can turn them
// to another document by assigning to it.
class GroundExport : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("ground-export");
    std::string config = ground_test::write_config(dir);
    std::string xml = dir + "/payload.xml";

    void SetUp() override {
        ASSERT_FALSE(config.empty());
        const auto result = test_support::run_program(built_ground(), {"export", "-c", config, "--xtce", xml});
        // Without a document every query below would be pointless, so a failed export stops the
        // test here.
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // The size in bits of the binary or integer type of parameter name.
    long bits_of(const std::string& name) {
        // A parameter carries no size itself, so its type is looked up first. A name that is not
        // in the document makes at(0) throw, which fails the test.
        const std::string type =
            values_of(xpath(xml, element("Parameter") + "[@name='" + name + "']/@parameterTypeRef"), "parameterTypeRef")
                .at(0);
        // The size stands in one of three places, tried in turn: a fixed value in a binary type,
        // sizeInBits on the type itself, and sizeInBits on the encoding inside it. string() gives
        // an empty text where nothing matches, and that leads on to the next place.
        const std::string fixed = xpath(xml, "string(" + element("BinaryParameterType") + "[@name='" + type + "']" +
                                                 element("FixedValue") + ")");
        if (!fixed.empty()) return std::stol(fixed);
        const std::string integer = xpath(xml, "string(//*[@name='" + type + "']/@sizeInBits)");
        if (!integer.empty()) return std::stol(integer);
        // The last place has no fallback. A type without a fixed size leaves nothing to convert
        // and stol throws, so callers must leave out the counted bytes.
        return std::stol(xpath(xml, "string(//*[@name='" + type + "']" + element("IntegerDataEncoding") + "/@sizeInBits)"));
    }

    // Lists the container's own entries in document order. Entries inherited from a base container
    // and references to other containers are not among them, and an unknown container gives an
    // empty list.
    std::vector<std::string> entries_of(const std::string& container) {
        return values_of(xpath(xml, element("SequenceContainer") + "[@name='" + container + "']" +
                                        element("ParameterRefEntry") + "/@parameterRef"),
                         "parameterRef");
    }
};

TEST_F(GroundExport, IsWellFormedAndEveryReferenceResolves) {
    const auto lint = test_support::run_program("/usr/bin/xmllint", {"--noout", xml});
    EXPECT_EQ(lint.status, 0) << lint.err;
    // Checked once here, because the other expressions match local names and would accept any
    // namespace.
    EXPECT_EQ(xpath(xml, "namespace-uri(/*)"), "http://www.omg.org/spec/XTCE/20180204");

    const std::string all = xpath(xml, "//@name");
    const auto names = values_of(all, "name");
    for (const std::string& name : names) {
        // The match must cover the whole name, so a single forbidden character is enough to fail
        // it, and so is an empty name.
        EXPECT_TRUE(std::regex_match(name, std::regex("[^ ./:\\[\\]]+"))) << "not an XTCE name: " << name;
    }
    // Names of all kinds of element go into one set, so a reference is checked for existence and
    // not for the kind of thing it leads to.
    const std::set<std::string> defined(names.begin(), names.end());
    for (const auto& [element_name, attribute] : std::vector<std::pair<std::string, std::string>>{
             {"ParameterRefEntry", "parameterRef"}, {"Comparison", "parameterRef"},
             {"Parameter", "parameterTypeRef"}, {"BaseContainer", "containerRef"},
             {"ContainerRefEntry", "containerRef"}, {"ParameterInstanceRef", "parameterRef"}}) {
        const auto refs = values_of(xpath(xml, element(element_name) + "/@" + attribute), attribute);
        // A kind of reference that does not occur at all would pass the loop below without
        // checking anything.
        EXPECT_FALSE(refs.empty()) << element_name;
        for (const std::string& ref : refs) EXPECT_TRUE(defined.count(ref)) << element_name << " " << ref;
    }
}

TEST_F(GroundExport, CarriesTheHeaderAndTheHousekeepingLayoutsOfTheTables) {
    // The header: code, count, index, type, spare: 8 bytes.
    const auto header = entries_of("downlink_packet");
    ASSERT_EQ(header, (std::vector<std::string>{"system_code", "packets_per_frame", "packet_index", "packet_type",
                                                "header_spare"}));
    long header_bits = 0;
    // The sizes of the single fields are summed, so the header is tied to its total of 8 * 8 = 64
    // bits however that is shared out.
    for (const auto& name : header) header_bits += bits_of(name);
    EXPECT_EQ(header_bits, 64);
    // This container holds what the intro packets have in common. The one with 07 in its name,
    // checked next, adds the replies that follow this prefix.
    EXPECT_EQ(entries_of("intro_packet"), (std::vector<std::string>{"prefix_code", "prefix_spare", "time_stamp"}));

    // The fixture's tables: clock 4 bytes, board status 2, error count 1 (intro); hit rates 8 (tpx).
    const auto intro = entries_of("intro_packet_07");
    ASSERT_EQ(intro.size(), 3u);
    // Table lengths are in bytes and the document's sizes in bits: 4, 2 and 1 bytes become 32, 16
    // and 8.
    EXPECT_EQ(bits_of(intro[0]), 32);
    EXPECT_EQ(bits_of(intro[1]), 16);
    EXPECT_EQ(bits_of(intro[2]), 8);
    // The name in the command table survives as the short description, while the parameter's own
    // name has to keep to XTCE's characters.
    EXPECT_EQ(xpath(xml, "string(" + element("Parameter") + "[@name='" + intro[2] + "']/@shortDescription)"),
              "read error count");
    const auto timepix = entries_of("tpx_packet_0a");
    ASSERT_EQ(timepix.size(), 3u);
    EXPECT_EQ(bits_of(timepix[1]), 64);
    // Restricted by the system code and type of the housekeeping board, then the prefix.
    EXPECT_EQ(xpath(xml, "string(" + element("SequenceContainer") + "[@name='intro_packet']" + element("Comparison") +
                             "[@parameterRef='system_code']/@value)"),
              "2");
    EXPECT_EQ(xpath(xml, "string(" + element("SequenceContainer") + "[@name='rtd_packet_02']" + element("Comparison") +
                             "/@value)"),
              "2");
    const auto cdte1_reply = entries_of("cdte1_hk_reply");
    ASSERT_EQ(cdte1_reply.size(), 1u);
    EXPECT_EQ(bits_of(cdte1_reply[0]), 64);
    // Frame packets of a ring buffer carry at most the gse datagram less the header.
    EXPECT_FALSE(entries_of("cdte1_pc_frame_packet").empty());
    // With the fixture's datagram of 1000 bytes, 992 are left after the header, which is 7936
    // bits.
    EXPECT_EQ(bits_of(entries_of("cdte1_pc_frame_packet")[0]), (1000 - 8) * 8);
}

TEST_F(GroundExport, WithADictionaryGivesIntegerFieldsWithUnitsCalibratorsAndAlarmRanges) {
    // RTD bank 1's reply is 4 bytes in the fixture: one described field, then 2 spare bytes.
    const std::string dictionary = dir + "/telemetry.json";
    // Written through a temporary stream, which closes the file at the end of the statement,
    // before the tool reads it.
    std::ofstream(dictionary) << R"({"parts": [{"system": "housekeeping", "command": "0x84", "name": "rtd1", "fields": [
        {"name": "t0", "offset": 0, "size": 2, "signed": true, "unit": "degC",
         "calibration": {"polynomial": [-80, 0.05]},
         "limits": {"yellow": {"low": -30, "high": 50}, "red": {"high": 60}, "persistence": 2}}]}]})";
    const std::string described = dir + "/described.xml";
    const auto result = test_support::run_program(
        built_ground(), {"export", "-c", config, "--telemetry", dictionary, "--xtce", described});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test_support::run_program("/usr/bin/xmllint", {"--noout", described}).status, 0);
    // Turns the helpers to the new document. The one written in SetUp has no dictionary behind it.
    xml = described;
    EXPECT_EQ(entries_of("rtd_packet_01"), (std::vector<std::string>{"housekeeping_rtd1_t0", "housekeeping_rtd1_spare_2"}));
    // The field and the spare bytes together must fill the reply exactly: 16 + 16 = 32 bits.
    EXPECT_EQ(bits_of("housekeeping_rtd1_t0") + bits_of("housekeeping_rtd1_spare_2"), 32);
    const std::string type = element("IntegerParameterType") + "[@name='housekeeping_rtd1_t0_type']";
    EXPECT_EQ(xpath(xml, "string(" + type + "/@signed)"), "true");
    EXPECT_EQ(xpath(xml, "string(" + type + element("IntegerDataEncoding") + "/@encoding)"), "twosComplement");
    EXPECT_EQ(xpath(xml, "string(" + type + element("Unit") + ")"), "degC");
    // The polynomial's coefficients are listed from exponent 0 upwards, so 0.05 belongs to
    // exponent 1. A raw value of 1000 gives -80 + 0.05 * 1000 = -30 degC, just at the lower yellow
    // limit.
    EXPECT_EQ(xpath(xml, "string(" + type + element("PolynomialCalibrator") + element("Term") + "[@exponent='1']/@coefficient)"),
              "0.05");
    // The persistence of the limits becomes the number of violations needed before the alarm is
    // raised.
    EXPECT_EQ(xpath(xml, "string(" + type + element("DefaultAlarm") + "/@minViolations)"), "2");
    // Yellow limits become the warning range and red ones the critical range.
    EXPECT_EQ(xpath(xml, "string(" + type + element("WarningRange") + "/@minInclusive)"), "-30");
    EXPECT_EQ(xpath(xml, "string(" + type + element("CriticalRange") + "/@maxInclusive)"), "60");
    // The dictionary gives no lower red limit, so the attribute has to be missing; a 0 in its
    // place would raise alarms on every negative temperature.
    EXPECT_EQ(xpath(xml, "string(" + type + element("CriticalRange") + "/@minInclusive)"), "");

    // One that does not fit is refused, the part named, and nothing is written.
    std::ofstream(dictionary) << R"({"parts": [{"system": "housekeeping", "command": "0x84", "name": "rtd1", "fields": [
        {"name": "t0", "offset": 3, "size": 2}]}]})";
    const auto refused = test_support::run_program(
        built_ground(), {"export", "-c", config, "--telemetry", dictionary, "--xtce", dir + "/refused.xml"});
    // The reply has bytes 0 to 3, and a field of two bytes at offset 3 would need byte 4.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("part housekeeping.rtd1: field t0: bytes 3..4 pass the reply's 4 bytes"), std::string::npos)
        << refused.err;
    // The layout has to be checked before the output file is opened, or a refused export would
    // leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/refused.xml"));
}

TEST_F(GroundExport, CarriesThePayloadsReportsWithTheirBlocksAndCountedBytes) {
    // Common to all three: from the program's own system code (0x01 in the fixture).
    EXPECT_EQ(entries_of("report_packet"), (std::vector<std::string>{"report_time_stamp", "report_sequence"}));
    EXPECT_EQ(xpath(xml, "string(" + element("SequenceContainer") + "[@name='report_packet']" + element("Comparison") +
                             "[@parameterRef='system_code']/@value)"),
              "1");
    // The type is kept as text because it is compared with an attribute value.
    struct Layout {
        const char* container;
        const char* type;
        long fixed_bits;  // after the common 6 bytes
    };
    // The sizes are those of the report payloads in bytes, less the 6 of time stamp and sequence
    // that the common container already holds. For the verify packet that leaves 17 - 6 = 11
    // bytes, or 88 bits.
    for (const Layout& layout : {Layout{"status_packet", "32", (58 - 6) * 8}, Layout{"verify_packet", "33", (17 - 6) * 8},
                                 Layout{"event_packet", "34", (9 - 6) * 8}}) {
        EXPECT_EQ(xpath(xml, "string(" + element("SequenceContainer") + "[@name='" + layout.container + "']" +
                                 element("Comparison") + "[@parameterRef='packet_type']/@value)"),
                  layout.type)
            << layout.container;
        long bits = 0;
        for (const auto& name : entries_of(layout.container)) {
            // The counted bytes at the end have no fixed size.
            if (name != "verify_reply" && name != "event_text") bits += bits_of(name);
        }
        EXPECT_EQ(bits, layout.fixed_bits) << layout.container;
    }
    // The repeated blocks are containers of their own, so the fixed part summed above does not
    // include them.
    long link_bits = 0, system_bits = 0;
    for (const auto& name : entries_of("status_link_block")) link_bits += bits_of(name);
    for (const auto& name : entries_of("status_system_block")) system_bits += bits_of(name);
    EXPECT_EQ(link_bits, 22 * 8);
    EXPECT_EQ(system_bits, 39 * 8);
    // The blocks repeat as often as the packet's counts say.
    EXPECT_EQ(values_of(xpath(xml, element("SequenceContainer") + "[@name='status_packet']" +
                                       element("ContainerRefEntry") + "/@containerRef"),
                        "containerRef"),
              (std::vector<std::string>{"status_link_block", "status_system_block"}));
    // The counts must come in the same order as the blocks, or links would be repeated by the
    // number of systems.
    EXPECT_EQ(values_of(xpath(xml, element("SequenceContainer") + "[@name='status_packet']" +
                                       element("ParameterInstanceRef") + "/@parameterRef"),
                        "parameterRef"),
              (std::vector<std::string>{"status_link_count", "status_system_count"}));
    // The length of the text is not fixed in the type but read from another field of the same
    // packet.
    EXPECT_EQ(xpath(xml, "string(" + element("BinaryParameterType") + "[@name='event_text_type']" +
                             element("ParameterInstanceRef") + "/@parameterRef)"),
              "event_text_length");
    // The label belongs to the same value, 33, that restricts the verify packet above.
    EXPECT_EQ(xpath(xml, "string(" + element("Enumeration") + "[@value='33']/@label)"), "verify");
}

TEST_F(GroundExport, ListsEveryCommandOfEveryTableWithItsCodes) {
    // The number of commands in each table of the fixture's configuration. A command added there
    // has to be counted here too.
    const std::map<std::string, std::size_t> tables = {{"cdte1", 2}, {"cmos1", 2}, {"housekeeping", 7}, {"timepix", 4}};
    for (const auto& [system, count] : tables) {
        // The search starts at the system's own element below the root, so commands of other
        // systems are not counted.
        EXPECT_EQ(xpath(xml, "count(" + top("SpaceSystem") + "[@name='" + system + "']" + element("MetaCommand") +
                                 ")"),
                  std::to_string(count))
            << system;
    }
    // Found by its description, which keeps the name as the table has it, so that the changed name
    // can be checked separately.
    const std::string shutter = top("SpaceSystem") + "[@name='timepix']" + element("MetaCommand") +
                                "[@shortDescription='open shutter']";
    EXPECT_EQ(xpath(xml, "string(" + shutter + "/@name)"), "open_shutter");
    // The fixed values are the uplink message itself in hexadecimal: first the system code 0A,
    // then the command code 01.
    EXPECT_EQ(values_of(xpath(xml, shutter + element("FixedValueEntry") + "/@binaryValue"), "binaryValue"),
              (std::vector<std::string>{"0A", "01"}));
    EXPECT_EQ(xpath(xml, "string(" + shutter + element("AncillaryData") + "[@name='command_code'])"), "0x01");
}

TEST(GroundExportNames, RefusedCharactersBecomeUnderscores) {
    EXPECT_EQ(ground::xtce_name("read RTD bank 1"), "read_RTD_bank_1");
    // Each refused character gives one underscore, at the end of the name too, and neighbours are
    // not merged.
    EXPECT_EQ(ground::xtce_name("a/b.c:d[e]"), "a_b_c_d_e_");
    EXPECT_EQ(ground::xtce_name("plain"), "plain");
}

TEST(GroundExportProgram, RefusesWhatItCannotDo) {
    const std::string dir = test_support::make_temp_dir("ground-export-refusals");
    const std::string config = ground_test::write_config(dir);
    // A call without an output is a mistake in the usage and gives 2. The calls below are complete
    // but cannot be carried out, and those give 1.
    EXPECT_EQ(test_support::run_program(built_ground(), {"export", "-c", config}).status, 2);
    // The directories in this path do not exist, and the tool must fail rather than create them.
    EXPECT_EQ(test_support::run_program(built_ground(), {"export", "-c", config, "--xtce", dir + "/no/such/x.xml"})
                  .status,
              1);
    EXPECT_EQ(test_support::run_program(built_ground(), {"export", "-c", dir + "/none.json", "--xtce", dir + "/x.xml"})
                  .status,
              1);
    // The configuration could not be read, so no output file may be left behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.xml"));
}
