// Writing the ground definitions as XTCE.
#include "Export.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/fmt/fmt.h>

#include "Buffers.h"
#include "Decode.h"
#include "PayloadTelemetry.h"

namespace ground {

namespace {

constexpr const char* XTCE_NAMESPACE = "http://www.omg.org/spec/XTCE/20180204";
constexpr uint8_t TYPE_HK = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::HK);
constexpr uint8_t TYPE_TPX = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::TPX);

std::string escape(const std::string& text) {
    std::string escaped;
    // Each character is replaced once and the output is not scanned again, so an inserted "&" is
    // not escaped a second time: "A<B & C" becomes "A&lt;B &amp; C". Both quote marks are covered
    // because the result also goes into attribute values.
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default:
                // Control characters have no place in an XML 1.0 document.
                escaped += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? ' ' : c;
        }
    }
    return escaped;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    // The separator depends on text being empty, so there is none at either end: the bytes 1 and 0
    // give "01 00", and no bytes give "".
    for (uint8_t byte : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", byte);
    return text;
}

std::string link_name(COMMAND_TYPE_OPTIONS type) {
    switch (type) {
        case COMMAND_TYPE_OPTIONS::SPW: return "SpaceWire (RMAP through the bridge)";
        case COMMAND_TYPE_OPTIONS::UART: return "serial line";
        case COMMAND_TYPE_OPTIONS::ETHERNET: return "Ethernet (TCP)";
        case COMMAND_TYPE_OPTIONS::SPI: return "SPI";
        default: return "none";
    }
}

// Builds the document in three growing parts, which XTCE keeps apart:
// parameter types, parameters and containers.
class Writer {
public:
    // With separate streams a type, its parameter and the container using them can be written in
    // whatever order is handy; write_telemetry joins them at the end. The methods insert names as
    // they are and escape only descriptions and labels, so a name has to be a plain literal or
    // come from xtce_name.
    std::ostringstream types, parameters, containers;

    void integer_type(const std::string& name, unsigned bits, const std::string& description) {
        types << fmt::format("      <xtce:IntegerParameterType name=\"{}\" shortDescription=\"{}\" signed=\"false\" "
                             "sizeInBits=\"{}\">\n"
                             "        <xtce:IntegerDataEncoding sizeInBits=\"{}\" encoding=\"unsigned\" "
                             "byteOrder=\"mostSignificantByteFirst\"/>\n"
                             "      </xtce:IntegerParameterType>\n",
                             name, escape(description), bits, bits);
    }

    void enumerated_type(const std::string& name, unsigned bits, const std::string& description,
                         const std::map<unsigned, std::string>& labels) {
        // No byte order is given: the enumerated types made in write_telemetry are one byte wide.
        // A wider one would need it stated as in integer_type.
        types << fmt::format("      <xtce:EnumeratedParameterType name=\"{}\" shortDescription=\"{}\">\n"
                             "        <xtce:IntegerDataEncoding sizeInBits=\"{}\" encoding=\"unsigned\"/>\n"
                             "        <xtce:EnumerationList>\n",
                             name, escape(description), bits);
        // The map gives the labels in rising order of value, so the same configuration yields the
        // same text.
        for (const auto& [value, label] : labels) {
            types << fmt::format("          <xtce:Enumeration value=\"{}\" label=\"{}\"/>\n", value, escape(label));
        }
        types << "        </xtce:EnumerationList>\n      </xtce:EnumeratedParameterType>\n";
    }

    // A dictionary field: its integer encoding, unit, calibration and alarm ranges.
    void field_type(const std::string& name, const Parameter& field) {
        // Field sizes are in bytes and XTCE counts bits: a field of 2 bytes is written with 16 in
        // both the type and its encoding.
        const unsigned bits = 8u * field.size;
        types << fmt::format("      <xtce:IntegerParameterType name=\"{}\" shortDescription=\"{}\" signed=\"{}\" "
                             "sizeInBits=\"{}\">\n",
                             name, escape(field.id), field.is_signed ? "true" : "false", bits);
        if (!field.unit.empty()) {
            types << fmt::format("        <xtce:UnitSet><xtce:Unit>{}</xtce:Unit></xtce:UnitSet>\n", escape(field.unit));
        }
        // The element is left open here, since the calibrator, if there is one, belongs inside the
        // encoding; the branches below close it.
        types << fmt::format("        <xtce:IntegerDataEncoding sizeInBits=\"{}\" encoding=\"{}\" byteOrder=\"{}\"",
                             bits, field.is_signed ? "twosComplement" : "unsigned",
                             field.big_endian ? "mostSignificantByteFirst" : "leastSignificantByteFirst");
        // Without a calibrator the engineering value is the raw one, the same as
        // Calibration::apply returns when both lists are empty.
        if (field.calibration.identity()) {
            types << "/>\n";
        } else {
            types << ">\n          <xtce:DefaultCalibrator>\n";
            // Tested in the same order as in Calibration::apply, so the export describes the
            // conversion that the station itself computes.
            if (!field.calibration.polynomial.empty()) {
                types << "            <xtce:PolynomialCalibrator>\n";
                // A coefficient's index is its exponent: coefficients -50 and 0.1 become a term
                // -50 with exponent 0 and a term 0.1 with exponent 1.
                for (std::size_t power = 0; power < field.calibration.polynomial.size(); ++power) {
                    types << fmt::format("              <xtce:Term coefficient=\"{}\" exponent=\"{}\"/>\n",
                                         field.calibration.polynomial[power], power);
                }
                types << "            </xtce:PolynomialCalibrator>\n";
            } else {
                // Order 1 asks for straight lines between the points, which is the interpolation
                // Calibration::apply does.
                types << "            <xtce:SplineCalibrator order=\"1\">\n";
                for (const auto& [raw, value] : field.calibration.table) {
                    types << fmt::format("              <xtce:SplinePoint raw=\"{}\" calibrated=\"{}\"/>\n", raw, value);
                }
                types << "            </xtce:SplineCalibrator>\n";
            }
            types << "          </xtce:DefaultCalibrator>\n        </xtce:IntegerDataEncoding>\n";
        }
        if (field.limits) {
            // An XTCE range is where the value is not in that alarm: yellow's
            // range is the warning range, red's the critical one.
            types << fmt::format("        <xtce:DefaultAlarm minViolations=\"{}\">\n          <xtce:StaticAlarmRanges>\n",
                                 field.limits->persistence);
            // A missing side leaves out its attribute, and a level with neither side leaves out
            // its element. Yellow low 10 with no yellow high gives a warning range with
            // minInclusive 10 alone. The bounds are inclusive, so a value equal to one is still
            // within the range.
            const auto range = [&](const char* element, const std::optional<double>& low,
                                   const std::optional<double>& high) {
                if (!low && !high) return;
                types << "            <xtce:" << element;
                if (low) types << fmt::format(" minInclusive=\"{}\"", *low);
                if (high) types << fmt::format(" maxInclusive=\"{}\"", *high);
                types << "/>\n";
            };
            range("WarningRange", field.limits->yellow_low, field.limits->yellow_high);
            range("CriticalRange", field.limits->red_low, field.limits->red_high);
            types << "          </xtce:StaticAlarmRanges>\n        </xtce:DefaultAlarm>\n";
        }
        types << "      </xtce:IntegerParameterType>\n";
    }

    void binary_type(const std::string& name, uint64_t bytes, const std::string& description) {
        // bytes is 64 bits wide so that the multiplication by 8 holds for 32-bit lengths: a reply
        // of 4 bytes is written as 32 bits.
        types << fmt::format("      <xtce:BinaryParameterType name=\"{}\" shortDescription=\"{}\">\n"
                             "        <xtce:BinaryDataEncoding>\n"
                             "          <xtce:SizeInBits><xtce:FixedValue>{}</xtce:FixedValue></xtce:SizeInBits>\n"
                             "        </xtce:BinaryDataEncoding>\n"
                             "      </xtce:BinaryParameterType>\n",
                             name, escape(description), bytes * 8);
    }

    void parameter(const std::string& name, const std::string& type, const std::string& short_description,
                   const std::string& long_description = "") {
        parameters << fmt::format("      <xtce:Parameter name=\"{}\" parameterTypeRef=\"{}\" shortDescription=\"{}\"",
                                  name, type, escape(short_description));
        // An empty long description closes the element at once, so no empty LongDescription is
        // written.
        if (long_description.empty()) {
            parameters << "/>\n";
        } else {
            parameters << fmt::format(">\n        <xtce:LongDescription>{}</xtce:LongDescription>\n"
                                      "      </xtce:Parameter>\n",
                                      escape(long_description));
        }
    }

    // Bytes whose count is the value of the parameter length (a byte count).
    void counted_binary_type(const std::string& name, const std::string& length, const std::string& description) {
        // The slope of 8 turns the byte count into the bits XTCE expects: a count of 5 gives 40
        // bits. The count has to be decoded before the bytes, so its parameter must stand earlier
        // in the container, as verify_reply_count does before verify_reply.
        types << fmt::format("      <xtce:BinaryParameterType name=\"{}\" shortDescription=\"{}\">\n"
                             "        <xtce:BinaryDataEncoding>\n"
                             "          <xtce:SizeInBits><xtce:DynamicValue>"
                             "<xtce:ParameterInstanceRef parameterRef=\"{}\"/>"
                             "<xtce:LinearAdjustment slope=\"8\"/></xtce:DynamicValue></xtce:SizeInBits>\n"
                             "        </xtce:BinaryDataEncoding>\n"
                             "      </xtce:BinaryParameterType>\n",
                             name, escape(description), length);
    }

    // restrictions: (parameter, raw value, operator) on the base container's parameters;
    // blocks: (container, parameter) entries of that container repeated the parameter's value times.
    void container(const std::string& name, const std::string& description, bool abstract,
                   const std::vector<std::string>& entries, const std::string& base,
                   const std::vector<std::tuple<std::string, unsigned, std::string>>& restrictions,
                   const std::vector<std::pair<std::string, std::string>>& blocks = {}) {
        // An abstract container holds what its children share and is not a packet by itself;
        // downlink_packet, report_packet and the stamped bases are written that way.
        containers << fmt::format("      <xtce:SequenceContainer name=\"{}\"{}>\n"
                                  "        <xtce:LongDescription>{}</xtce:LongDescription>\n"
                                  "        <xtce:EntryList>\n",
                                  name, abstract ? " abstract=\"true\"" : "", escape(description));
        // An entry carries no offset, so its place follows from the sizes of those before it. The
        // order of the list is therefore the order of the bytes, and a skipped byte would shift
        // what comes after it.
        for (const std::string& entry : entries) {
            containers << fmt::format("          <xtce:ParameterRefEntry parameterRef=\"{}\"/>\n", entry);
        }
        // The blocks follow the plain entries, so the parameters that hold their counts have been
        // decoded by the time the repetition needs them.
        for (const auto& [block, count] : blocks) {
            containers << fmt::format("          <xtce:ContainerRefEntry containerRef=\"{}\">\n"
                                      "            <xtce:RepeatEntry><xtce:Count><xtce:DynamicValue>"
                                      "<xtce:ParameterInstanceRef parameterRef=\"{}\"/>"
                                      "</xtce:DynamicValue></xtce:Count></xtce:RepeatEntry>\n"
                                      "          </xtce:ContainerRefEntry>\n",
                                      block, count);
        }
        containers << "        </xtce:EntryList>\n";
        // A container without a base is either the root, downlink_packet, or a block that is
        // reached through a repeat entry; neither has anything to be matched against.
        if (!base.empty()) {
            containers << fmt::format("        <xtce:BaseContainer containerRef=\"{}\">\n"
                                      "          <xtce:RestrictionCriteria>\n"
                                      "            <xtce:ComparisonList>\n",
                                      base);
            // The comparisons in a list must hold together. They use raw values because
            // system_code and packet_type are enumerated, and a calibrated comparison would be
            // against the label. The operator needs escaping: "<=" has to appear as "&lt;=" in the
            // attribute.
            for (const auto& [parameter, value, comparison] : restrictions) {
                containers << fmt::format("              <xtce:Comparison parameterRef=\"{}\" value=\"{}\" "
                                          "comparisonOperator=\"{}\" useCalibratedValue=\"false\"/>\n",
                                          parameter, value, escape(comparison));
            }
            containers << "            </xtce:ComparisonList>\n"
                          "          </xtce:RestrictionCriteria>\n"
                          "        </xtce:BaseContainer>\n";
        }
        containers << "      </xtce:SequenceContainer>\n";
    }
};

// A dictionary's part as its fields in offset order, the bytes between them
// as spare binary parameters, so the entries still span the whole reply.
// False (nothing written) when its fields overlap: the reply is then one
// binary parameter as without a dictionary.
bool field_entries(Writer& writer, const Dictionary& dictionary, const PartDefinition& part,
                   std::vector<std::string>& entries, std::set<std::string>& defined) {
    // Pointers are enough, as dictionary is const here and its vector does not move while they are
    // used.
    std::vector<const Parameter*> fields;
    for (uint32_t index : part.parameters) fields.push_back(&dictionary.parameters[index]);
    std::sort(fields.begin(), fields.end(), [](const Parameter* a, const Parameter* b) { return a->offset < b->offset; });
    // Runs before anything is written, so a return of false leaves writer and entries untouched
    // and reply_entries can fall back. With the fields sorted, comparing neighbours suffices: one
    // at offset 0 with 4 bytes followed by one at offset 2 fails, as 2 < 4.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (fields[i]->offset < fields[i - 1]->offset + fields[i - 1]->size) return false;
    }
    // The first byte of the reply not yet covered by an entry.
    uint32_t at = 0;
    // Fills the bytes from at to up_to, if there are any. In an 8-byte reply with 2-byte fields at
    // 0 and 4, the first call does nothing, the second writes bytes 2..3 and the last one, after
    // the loop, bytes 6..7. The start offset in the name keeps the gaps of one part apart.
    const auto spare = [&](uint32_t up_to) {
        if (up_to <= at) return;
        const std::string name = xtce_name(fmt::format("{}_{}_spare_{}", part.system, part.name, at));
        writer.binary_type(name + "_type", up_to - at, fmt::format("{} bytes", up_to - at));
        writer.parameter(name, name + "_type", "spare", fmt::format("Bytes {}..{} of the reply, not described.", at, up_to - 1));
        entries.push_back(name);
        at = up_to;
    };
    for (const Parameter* field : fields) {
        spare(field->offset);
        const std::string name = xtce_name(field->id);
        entries.push_back(name);
        at = field->offset + field->size;
        // The entry is listed and at moved on before this test, so a field met again in another
        // container still takes its place there and merely skips a second definition.
        if (!defined.insert(name).second) continue;
        writer.field_type(name + "_type", *field);
        // A described field without a unit is marked as raw counts; without a description no long
        // text is written.
        writer.parameter(name, name + "_type", field->id,
                         field->description.empty() ? "" : field->description + (field->unit.empty() ? " (raw)" : ""));
    }
    // Covers the tail behind the last field. Without it, the entries of the next reply in the same
    // packet would start too early.
    spare(part.reply_length);
    return true;
}

// One parameter (and its type) per reply part, or per field where the
// dictionary describes the part; their names, in order.
std::vector<std::string> reply_entries(Writer& writer, const Setup& setup, uint8_t system_code,
                                       const std::vector<ReplyPart>& parts, std::set<std::string>& defined) {
    const std::string system = system_name(setup, system_code);
    std::vector<std::string> entries;
    for (const ReplyPart& part : parts) {
        if (setup.dictionary) {
            // Looked up by the command name from the layout, which is the name make_dictionary
            // stored in by_part.
            const auto described = setup.dictionary->by_part.find({system_code, part.name});
            // When the fields overlap, field_entries has written nothing and the code falls
            // through to the single binary parameter below, so the reply is still covered.
            if (described != setup.dictionary->by_part.end() &&
                field_entries(writer, *setup.dictionary, setup.dictionary->parts[described->second], entries,
                              defined)) {
                continue;
            }
        }
        // The command code in the name keeps apart two replies of one system whose names are equal
        // or become equal in xtce_name.
        const std::string name = xtce_name(fmt::format("{}_{:02X}_{}", system, part.command_code, part.name));
        entries.push_back(name);
        // As with the fields, a reply carried by several packets is listed in each of them but
        // defined once; a second definition would give the document two parameters of the same
        // name.
        if (!defined.insert(name).second) continue;
        writer.binary_type(name + "_type", part.length, fmt::format("{} bytes", part.length));
        writer.parameter(name, name + "_type", part.name,
                         fmt::format("Raw reply of {} to command 0x{:02X} ({}), {} bytes{}.", system,
                                     part.command_code, part.name, part.length,
                                     part.name == "?" ? "; the command is not in the table" : ""));
    }
    return entries;
}

std::string stamped_name(uint8_t type) { return type_name(type) + "_packet"; }

void write_housekeeping(Writer& writer, const Setup& setup, std::set<std::string>& defined) {
    for (const auto& [type, layouts] : setup.layouts.stamped) {
        // A type without layouts would yield an abstract base with no child, so it is left out.
        if (layouts.empty()) continue;
        const bool timepix = type == TYPE_TPX;
        const std::string system = timepix ? "timepix" : "housekeeping";
        // Stays 0xFF when the configuration has no system of that name.
        uint8_t code = 0xFF;
        for (const auto& [candidate, name] : setup.system_names) {
            if (name == system) code = candidate;
        }
        const std::string base = stamped_name(type);
        // The three entries are the 6 bytes that stamped packets share: 1 + 1 for the prefix and 4
        // for the time stamp. The children written below extend this base with their replies, and
        // the restrictions here apply to them as well.
        writer.container(base,
                         fmt::format("{} packet of {}: prefix (2 bytes), time stamp (4), then the replies{}.",
                                     type_name(type), system,
                                     timepix ? ", each cut or zero-padded to its table length" : ""),
                         true, {"prefix_code", "prefix_spare", "time_stamp"}, "downlink_packet",
                         {{"system_code", code, "=="}, {"packet_type", type, "=="}});
        // One child per prefix, told apart by the prefix's first byte alone, which also ends its
        // name: prefix 02 00 of a type gives a name ending in "_packet_02". A layout must
        // therefore have a non-empty prefix, and the first bytes must differ within a type.
        for (const StampedLayout& layout : layouts) {
            const std::vector<std::string> entries = reply_entries(writer, setup, code, layout.parts, defined);
            std::string names;
            for (const ReplyPart& part : layout.parts) names += (names.empty() ? "" : ", ") + part.name;
            writer.container(fmt::format("{}_{:02x}", base, layout.prefix[0]),
                             fmt::format("Prefix {}: {}.", hex_bytes(layout.prefix), names), false, entries, base,
                             {{"prefix_code", layout.prefix[0], "=="}});
        }
    }
}

void write_detector_replies(Writer& writer, const Setup& setup, std::set<std::string>& defined) {
    // The reply has no prefix and no time stamp, so the container extends downlink_packet
    // directly. The single part goes through reply_entries as a list of one, which gives it the
    // dictionary's fields where it is described. The packet count of at most 1 tells it from an HK
    // frame cut into several packets.
    for (const auto& [code, part] : setup.layouts.detector_hk) {
        const std::string system = system_name(setup, code);
        // A reply goes down in a packet of its own, whose header counts it as 0 or 1 packets.
        writer.container(xtce_name(system + "_hk_reply"),
                         fmt::format("Reply of {} to command 0x{:02X} ({}), the payload alone.", system,
                                     part.command_code, part.name),
                         false, reply_entries(writer, setup, code, {part}, defined), "downlink_packet",
                         {{"system_code", code, "=="}, {"packet_type", TYPE_HK, "=="}, {"packets_per_frame", 1, "<="}});
    }
}

void write_frames(Writer& writer, const Setup& setup) {
    // The lookup hands out a System& that can be modified, and setup is const, so a copy of the
    // deck is used.
    CommandDeck deck = setup.deck;
    System& gse = deck.get_sys_for_name("gse");
    // Without room behind the packet header there is no frame data to describe, and the
    // subtraction below would give zero or wrap round.
    if (!gse.ethernet || gse.ethernet->max_payload_bytes <= DownlinkBufferElement::HEADER_SIZE) return;
    const uint32_t payload = gse.ethernet->max_payload_bytes - DownlinkBufferElement::HEADER_SIZE;
    for (System& system : deck.systems) {
        std::map<uint8_t, RING_BUFFER_TYPE_OPTIONS> types;
        // Keyed by the numeric value, so the containers come out in a fixed order whatever order
        // ring_params has.
        for (const auto& [type, parameters] : system.ring_params) types[static_cast<uint8_t>(type)] = type;
        for (const auto& [value, type] : types) {
            // The program's own packetizer says how it cuts this stream's frames.
            const FramePacketizer packetizer(system, gse, type);
            const uint32_t frame = system.get_frame_size(type);
            // Zero means there is nothing to describe for this stream. It must be skipped before
            // last is computed, where packets_per_frame - 1 would wrap.
            if (packetizer.packets_per_frame == 0) continue;
            const std::string name = xtce_name(system.name + "_" + type_name(value) + "_frame_packet");
            // With 1000 bytes of payload, a frame of 2500 bytes goes in 3 packets: bytes is 1000
            // and last is 2500 - 2 * 1000 = 500. A frame of 600 bytes goes in one, and bytes is
            // then the frame's own 600.
            const uint64_t bytes = std::min<uint64_t>(payload, frame);
            const uint64_t last = frame - uint64_t{packetizer.packets_per_frame - 1} * payload;
            // The type has one fixed size, that of a full packet, although the last packet of a
            // frame can be shorter; the parameter's long description says where that one ends.
            writer.binary_type(name + "_data_type", bytes, fmt::format("up to {} bytes", bytes));
            writer.parameter(name + "_data", name + "_data_type", "frame bytes",
                             packetizer.packets_per_frame == 1
                                 ? fmt::format("The whole {}-byte frame.", frame)
                                 : fmt::format("{} bytes of a {}-byte frame; the last of its {} packets carries {} "
                                               "bytes (the datagram ends there).",
                                               bytes, frame, packetizer.packets_per_frame, last));
            // The exact packet count is part of the match, so frames of this system and type are
            // told from packets that announce another count.
            writer.container(name,
                             fmt::format("One packet of a {} {} ring-buffer frame of {} bytes, cut into {} packets "
                                         "(index 1 to {}).",
                                         system.name, type_name(value), frame, packetizer.packets_per_frame,
                                         packetizer.packets_per_frame),
                             false, {name + "_data"}, "downlink_packet",
                             {{"system_code", system.hex, "=="},
                              {"packet_type", value, "=="},
                              {"packets_per_frame", packetizer.packets_per_frame, "=="}});
        }
    }
}

// The payload's reports on itself (docs/downlink.md), from the program's
// own system code: STATUS with its link and system blocks, VERIFY, EVENT.
void write_reports(Writer& writer, const Setup& setup) {
    // Found by name, as in write_housekeeping; it stays 0xFF when no configured system is called
    // "formatter".
    uint8_t own = 0xFF;
    for (const auto& [code, name] : setup.system_names) {
        if (name == "formatter") own = code;
    }
    using Fields = std::vector<std::tuple<std::string, std::string, std::string>>;  // name, type, description
    // Defines the listed parameters and returns their names in the same order, so one table gives
    // both the definitions and the container's entries. The order of a table is the byte order of
    // the report: moving a line moves the field.
    const auto fields = [&](const Fields& list) {
        std::vector<std::string> names;
        for (const auto& [name, type, description] : list) {
            writer.parameter(name, type, description);
            names.push_back(name);
        }
        return names;
    };
    writer.parameter("report_time_stamp", "time_stamp_type", "time stamp",
                     "Report payload bytes 0-3: when the slice that sent it began.");
    writer.parameter("report_sequence", "uint16_type", "sequence count",
                     "Report payload bytes 4-5: this report type's own count, wrapping at 65536; a gap is a lost report.");
    // Restricted by the system code alone; the report containers below extend it and add their
    // packet type. Its entries take 4 + 2 bytes, so a report's own fields start at payload byte 6.
    writer.container("report_packet", "A report of the payload on itself: time stamp and its type's sequence count.",
                     true, {"report_time_stamp", "report_sequence"}, "downlink_packet", {{"system_code", own, "=="}});

    // The block has no base and no restrictions: it is reached through the repeat entry in
    // status_packet. The size in the text follows from the table, 2 single bytes and 5 four-byte
    // counters, 2 + 20 = 22, and must be changed along with it.
    writer.container("status_link_block", "One link in STATUS (22 bytes).", false,
                     fields({{"status_link_id", "uint8_type", "link: 0 bridge, 1 housekeeping, 2 timepix, 3 uplink, 4 downlink"},
                             {"status_link_up", "uint8_type", "1 up, 0 down"},
                             {"status_link_seconds", "uint32_type", "seconds in that state"},
                             {"status_link_failures", "uint32_type", "times it went down"},
                             {"status_link_reconnects", "uint32_type", "times it came back"},
                             {"status_link_refused", "uint32_type", "datagrams the socket layer refused"},
                             {"status_link_dropped", "uint32_type", "packets dropped"}}),
                     "", {});
    // Here too the size follows from the table: 1 byte of code, 9 four-byte counters and a
    // two-byte lateness, 1 + 36 + 2 = 39.
    writer.container("status_system_block", "One system in STATUS (39 bytes).", false,
                     fields({{"status_system_code", "system_code_type", "system"},
                             {"status_frames_read", "uint32_type", "frames read"},
                             {"status_frames_dropped", "uint32_type", "frames dropped"},
                             {"status_timeouts", "uint32_type", "read time-outs"},
                             {"status_refused_replies", "uint32_type", "replies refused"},
                             {"status_stale_replies", "uint32_type", "stale replies drained"},
                             {"status_missing_replies", "uint32_type", "replies that never came"},
                             {"status_skipped_commands", "uint32_type", "commands skipped, link down"},
                             {"status_slices", "uint32_type", "slices run"},
                             {"status_overruns", "uint32_type", "overruns"},
                             {"status_worst_lateness", "uint16_type", "worst lateness of the last minute, ms"}}),
                     "", {});
    // These fields take 24 bytes: six single bytes, then 4 + 4 + 2 + 4 + 4. The two block counts
    // are among them, ahead of the blocks they govern. The refusal and log counters are appended
    // below, so the list is complete only after the loop.
    Fields status = {{"status_version_major", "uint8_type", "major version"},
                     {"status_version_minor", "uint8_type", "minor version"},
                     {"status_version_patch", "uint8_type", "patch version"},
                     {"status_link_count", "uint8_type", "link blocks"},
                     {"status_system_count", "uint8_type", "system blocks"},
                     {"status_spare", "uint8_type", "00"},
                     {"status_uptime", "uint32_type", "seconds since start"},
                     {"status_cycles", "uint32_type", "cycles completed"},
                     {"status_queue_depth", "uint16_type", "downlink queue depth"},
                     {"status_downlink_dropped", "uint32_type", "downlink packets dropped"},
                     {"status_uplink_accepted", "uint32_type", "ground datagrams accepted"}};
    // One four-byte counter per refusal reason, numbered from 1. They stand before the log
    // counters, so one more kind of refusal moves those and the blocks behind them by 4 bytes.
    // xtce_name makes the reason's text fit for a parameter name.
    for (uint8_t reason = 1; reason <= REFUSAL_KINDS; ++reason) {
        status.emplace_back(xtce_name("status_refused_" + reason_text(reason)), "uint32_type",
                            "ground datagrams refused: " + reason_text(reason));
    }
    status.emplace_back("status_log_written", "uint32_type", "log records written");
    status.emplace_back("status_log_lost", "uint32_type", "log records lost");
    // The link blocks come first, then the system blocks, each repeated as often as its count
    // field says. With 5 links and 4 systems that is 5 * 22 + 4 * 39 = 266 bytes behind the
    // counters.
    writer.container("status_packet", "STATUS: the payload's housekeeping, once per cycle.", false, fields(status),
                     "report_packet", {{"packet_type", static_cast<unsigned>(REPORT_TYPE::STATUS), "=="}},
                     {{"status_link_block", "status_link_count"}, {"status_system_block", "status_system_count"}});

    // Sized by verify_reply_count and not by verify_reply_length: for a reply of 200 bytes the
    // length says 200 while the count, and so the bytes present, is 64.
    writer.counted_binary_type("verify_reply_type", "verify_reply_count", "the first bytes of the reply");
    writer.container(
        "verify_packet", "VERIFY: one stage of one ground command.", false,
        fields({{"verify_stage", "verify_stage_type", "stage"},
                {"verify_system_code", "system_code_type", "the command's system code"},
                {"verify_command_code", "uint8_type", "the command's command code"},
                {"verify_command_number", "uint16_type", "command number given at acceptance or refusal"},
                {"verify_detail", "uint8_type", "accepted: queue's system code; refused, failed: reason"},
                {"verify_reply_length", "uint32_type", "completed: the reply's whole length"},
                {"verify_reply_count", "uint8_type", "reply bytes that follow, at most 64"},
                {"verify_reply", "verify_reply_type", "the first bytes of the reply"}}),
        "report_packet", {{"packet_type", static_cast<unsigned>(REPORT_TYPE::VERIFY), "=="}});

    // The text has no terminator in this description; its end follows from event_text_length,
    // which comes just before it.
    writer.counted_binary_type("event_text_type", "event_text_length", "ASCII text");
    writer.container("event_packet", "EVENT: one fault report of the payload, flood-limited per cycle.", false,
                     fields({{"event_severity", "uint8_type", "3 error, 4 warning, 6 notice"},
                             {"event_system_code", "system_code_type", "the system it concerns"},
                             {"event_text_length", "uint8_type", "bytes of text, at most 200"},
                             {"event_text", "event_text_type", "the report's text"}}),
                     "report_packet", {{"packet_type", static_cast<unsigned>(REPORT_TYPE::EVENT), "=="}});
}

void write_telemetry(std::ostream& out, const Setup& setup) {
    Writer writer;
    std::map<unsigned, std::string> systems;
    for (const auto& [code, name] : setup.system_names) systems[code] = name;
    std::map<unsigned, std::string> types;
    // Ring-buffer types and report types share the packet type byte of the header, so both go into
    // one enumeration. The reports are entered second and would replace a ring-buffer label of
    // equal value.
    for (const auto& [type, name] : RING_BUFFER_TYPE_OPTIONS_NAMES) types[static_cast<unsigned>(type)] = name;
    for (const REPORT_TYPE type : {REPORT_TYPE::STATUS, REPORT_TYPE::VERIFY, REPORT_TYPE::EVENT}) {
        types[static_cast<unsigned>(type)] = report_type_name(static_cast<uint8_t>(type));
    }
    std::map<unsigned, std::string> stages;
    // Stages are numbered from 1, with labels for 1 to 5; a further stage needs this bound raised,
    // or its value is left without a label.
    for (unsigned stage = 1; stage <= 5; ++stage) stages[stage] = verify_stage_name(static_cast<uint8_t>(stage));
    writer.enumerated_type("system_code_type", 8, "configured system code", systems);
    writer.enumerated_type("packet_type_type", 8, "kind of data", types);
    writer.enumerated_type("verify_stage_type", 8, "verification stage", stages);
    writer.integer_type("uint8_type", 8, "unsigned byte");
    writer.integer_type("uint16_type", 16, "unsigned, big-endian");
    writer.integer_type("uint32_type", 32, "unsigned, big-endian");
    writer.integer_type("time_stamp_type", 32, "seconds since 1970, low 32 bits, big-endian");

    // The header parameters are used by downlink_packet below and by the restrictions of the
    // containers built on it. Their types add up to 1 + 2 + 2 + 1 + 2 = 8 bytes, the size of the
    // header.
    writer.parameter("system_code", "system_code_type", "source system", "Header byte 0: code of the source system.");
    writer.parameter("packets_per_frame", "uint16_type", "packets per frame",
                     "Header bytes 1-2: packets of the frame this packet belongs to.");
    writer.parameter("packet_index", "uint16_type", "packet index", "Header bytes 3-4: this packet's place, from 1.");
    writer.parameter("packet_type", "packet_type_type", "type", "Header byte 5: kind of data.");
    writer.parameter("header_spare", "uint16_type", "spare", "Header bytes 6-7: always 00 00.");
    writer.parameter("prefix_code", "uint8_type", "prefix",
                     "Payload byte 0 of housekeeping packets: 01, 02, 04, 07, or the Timepix system code.");
    writer.parameter("prefix_spare", "uint8_type", "prefix spare", "Payload byte 1: 00.");
    writer.parameter("time_stamp", "time_stamp_type", "time stamp", "Payload bytes 2-5: when the slice began.");
    // The root of the packet descriptions: the other packet containers extend it directly or
    // through an abstract base, so the header is decoded first and its values choose the child.
    writer.container("downlink_packet", "One UDP datagram to the ground: the 8-byte header, then the payload.", true,
                     {"system_code", "packets_per_frame", "packet_index", "packet_type", "header_spare"}, "", {});

    // Shared by the two calls that write replies, so a reply or field that occurs both in a
    // stamped packet and as a detector reply is defined once.
    std::set<std::string> defined;
    write_housekeeping(writer, setup, defined);
    write_detector_replies(writer, setup, defined);
    write_frames(writer, setup);
    write_reports(writer, setup);

    // Joined only now, when the writers above have filled the three streams. The order is that of
    // the XTCE schema: types, then the parameters that refer to them, then the containers that
    // list the parameters.
    out << "  <xtce:TelemetryMetaData>\n    <xtce:ParameterTypeSet>\n"
        << writer.types.str() << "    </xtce:ParameterTypeSet>\n    <xtce:ParameterSet>\n"
        << writer.parameters.str() << "    </xtce:ParameterSet>\n    <xtce:ContainerSet>\n"
        << writer.containers.str() << "    </xtce:ContainerSet>\n  </xtce:TelemetryMetaData>\n";
}

void write_commands(std::ostream& out, const Setup& setup) {
    // A copy that can be modified, for the lookup of the command bytes; setup itself is const.
    CommandDeck deck = setup.deck;
    for (const System& system : setup.deck.systems) {
        const auto table = deck.commands.find(system.hex);
        // A system without a command table gets no SpaceSystem of its own.
        if (table == deck.commands.end()) continue;
        // Sorted by code, so the order of the output does not depend on how the deck stores its
        // table.
        std::map<uint8_t, Command> by_code(table->second.begin(), table->second.end());
        out << fmt::format("  <xtce:SpaceSystem name=\"{}\" shortDescription=\"{}\">\n"
                           "    <xtce:LongDescription>Commands of {} (system code 0x{:02X}, link: {}). From the "
                           "ground each is the two-byte uplink message: system code, command code.</xtce:LongDescription>\n"
                           "    <xtce:CommandMetaData>\n      <xtce:MetaCommandSet>\n",
                           xtce_name(system.name), escape(system.name), escape(system.name), system.hex,
                           link_name(system.type));
        // Starts afresh for each system: the commands stand in that system's own SpaceSystem, so
        // equal names in two systems do not clash.
        std::set<std::string> names;
        for (const auto& [code, command] : by_code) {
            std::string name = xtce_name(command.name);
            // Two table names that differ only in refused characters stay apart.
            if (name.empty() || !names.insert(name).second) name += fmt::format("_{:02X}", code);
            // Enters the suffixed name as well, so a later command whose own name equals it gets a
            // suffix too. For a name without a suffix this changes nothing.
            names.insert(name);
            const std::vector<uint8_t> bytes = deck.get_command_bytes_for_sys_for_code(system.hex, code);
            // The container describes the two bytes sent from the ground, system code and command
            // code. What the program then sends to the device stands only in the text and in
            // device_bytes, which stays empty where the text says "nothing".
            out << fmt::format(
                "        <xtce:MetaCommand name=\"{}\" shortDescription=\"{}\">\n"
                "          <xtce:LongDescription>Command 0x{:02X} of {}, a {} command; the program sends {} to the "
                "device and takes a reply of {} bytes.</xtce:LongDescription>\n"
                "          <xtce:AncillaryDataSet>\n"
                "            <xtce:AncillaryData name=\"command_code\">0x{:02X}</xtce:AncillaryData>\n"
                "            <xtce:AncillaryData name=\"device_bytes\">{}</xtce:AncillaryData>\n"
                "            <xtce:AncillaryData name=\"reply_length\">{}</xtce:AncillaryData>\n"
                "          </xtce:AncillaryDataSet>\n"
                "          <xtce:CommandContainer name=\"{}_uplink\">\n"
                "            <xtce:EntryList>\n"
                "              <xtce:FixedValueEntry name=\"system_code\" binaryValue=\"{:02X}\" sizeInBits=\"8\"/>\n"
                "              <xtce:FixedValueEntry name=\"command_code\" binaryValue=\"{:02X}\" sizeInBits=\"8\"/>\n"
                "            </xtce:EntryList>\n"
                "          </xtce:CommandContainer>\n"
                "        </xtce:MetaCommand>\n",
                name, escape(command.name), code, escape(system.name), command.read ? "read" : "write",
                bytes.empty() ? "nothing" : hex_bytes(bytes), reply_length(command), code, hex_bytes(bytes),
                reply_length(command), name, system.hex, code);
        }
        out << "      </xtce:MetaCommandSet>\n    </xtce:CommandMetaData>\n  </xtce:SpaceSystem>\n";
    }
}

}  // namespace

std::string xtce_name(const std::string& name) {
    std::string cleaned;
    for (char c : name) {
        // Each refused character becomes one underscore: "housekeeping.rtd1.t0" gives
        // "housekeeping_rtd1_t0". Different names can end up equal, as "a.b" and "a_b" do, so a
        // caller that needs them distinct has to see to it, as write_commands does. Other
        // characters, "?" among them, are kept.
        const bool refused = c == ' ' || c == '/' || c == '.' || c == ':' || c == '[' || c == ']' || c == '"' ||
                             c == '\'' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20;
        cleaned += refused ? '_' : c;
    }
    return cleaned;
}

std::string make_xtce(const Setup& setup, const std::string& source) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << fmt::format("<xtce:SpaceSystem xmlns:xtce=\"{}\" name=\"payload\">\n", XTCE_NAMESPACE)
        << fmt::format("  <xtce:LongDescription>Downlink packets of formatter to the ground station and the ground "
                       "commands it forwards, written by ground export from {}.</xtce:LongDescription>\n",
                       escape(source))
        << fmt::format("  <xtce:Header validationStatus=\"Working\" version=\"{}.{}.{}\"/>\n", MAJOR_VERSION,
                       MINOR_VERSION, PATCH_VERSION);
    // Telemetry has to come first: in the XTCE schema the nested SpaceSystem elements, which
    // write_commands adds one per system, follow the metadata of the enclosing one.
    write_telemetry(out, setup);
    write_commands(out, setup);
    out << "</xtce:SpaceSystem>\n";
    return out.str();
}

}  // namespace ground
