// Writing the ground definitions as XTCE.
#include "Export.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/fmt/fmt.h>

#include "Buffers.h"

namespace ground {

namespace {

constexpr const char* XTCE_NAMESPACE = "http://www.omg.org/spec/XTCE/20180204";
constexpr uint8_t TYPE_HK = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::HK);
constexpr uint8_t TYPE_TPX = static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::TPX);

std::string escape(const std::string& text) {
    std::string escaped;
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

uint32_t reply_length(const Command& command) {
    switch (command.type) {
        case COMMAND_TYPE_OPTIONS::UART: return command.uart_reply_length;
        case COMMAND_TYPE_OPTIONS::ETHERNET: return command.eth_reply_length;
        case COMMAND_TYPE_OPTIONS::SPW: return command.spw_reply_length;
        default: return 0;
    }
}

// Builds the document in three growing parts, which XTCE keeps apart:
// parameter types, parameters and containers.
class Writer {
public:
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
        types << fmt::format("      <xtce:EnumeratedParameterType name=\"{}\" shortDescription=\"{}\">\n"
                             "        <xtce:IntegerDataEncoding sizeInBits=\"{}\" encoding=\"unsigned\"/>\n"
                             "        <xtce:EnumerationList>\n",
                             name, escape(description), bits);
        for (const auto& [value, label] : labels) {
            types << fmt::format("          <xtce:Enumeration value=\"{}\" label=\"{}\"/>\n", value, escape(label));
        }
        types << "        </xtce:EnumerationList>\n      </xtce:EnumeratedParameterType>\n";
    }

    void binary_type(const std::string& name, uint64_t bytes, const std::string& description) {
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
        if (long_description.empty()) {
            parameters << "/>\n";
        } else {
            parameters << fmt::format(">\n        <xtce:LongDescription>{}</xtce:LongDescription>\n"
                                      "      </xtce:Parameter>\n",
                                      escape(long_description));
        }
    }

    // restrictions: (parameter, raw value, operator) on the base container's parameters.
    void container(const std::string& name, const std::string& description, bool abstract,
                   const std::vector<std::string>& entries, const std::string& base,
                   const std::vector<std::tuple<std::string, unsigned, std::string>>& restrictions) {
        containers << fmt::format("      <xtce:SequenceContainer name=\"{}\"{}>\n"
                                  "        <xtce:LongDescription>{}</xtce:LongDescription>\n"
                                  "        <xtce:EntryList>\n",
                                  name, abstract ? " abstract=\"true\"" : "", escape(description));
        for (const std::string& entry : entries) {
            containers << fmt::format("          <xtce:ParameterRefEntry parameterRef=\"{}\"/>\n", entry);
        }
        containers << "        </xtce:EntryList>\n";
        if (!base.empty()) {
            containers << fmt::format("        <xtce:BaseContainer containerRef=\"{}\">\n"
                                      "          <xtce:RestrictionCriteria>\n"
                                      "            <xtce:ComparisonList>\n",
                                      base);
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

// One parameter (and its type) per reply part; their names, in order.
std::vector<std::string> reply_entries(Writer& writer, const std::string& system, const std::vector<ReplyPart>& parts,
                                       std::set<std::string>& defined) {
    std::vector<std::string> entries;
    for (const ReplyPart& part : parts) {
        const std::string name = xtce_name(fmt::format("{}_{:02X}_{}", system, part.command_code, part.name));
        entries.push_back(name);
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
        if (layouts.empty()) continue;
        const bool timepix = type == TYPE_TPX;
        const std::string system = timepix ? "timepix" : "housekeeping";
        uint8_t code = 0xFF;
        for (const auto& [candidate, name] : setup.system_names) {
            if (name == system) code = candidate;
        }
        const std::string base = stamped_name(type);
        writer.container(base,
                         fmt::format("{} packet of {}: prefix (2 bytes), time stamp (4), then the replies{}.",
                                     type_name(type), system,
                                     timepix ? ", each cut or zero-padded to its table length" : ""),
                         true, {"prefix_code", "prefix_spare", "time_stamp"}, "downlink_packet",
                         {{"system_code", code, "=="}, {"packet_type", type, "=="}});
        for (const StampedLayout& layout : layouts) {
            const std::vector<std::string> entries = reply_entries(writer, system, layout.parts, defined);
            std::string names;
            for (const ReplyPart& part : layout.parts) names += (names.empty() ? "" : ", ") + part.name;
            writer.container(fmt::format("{}_{:02x}", base, layout.prefix[0]),
                             fmt::format("Prefix {}: {}.", hex_bytes(layout.prefix), names), false, entries, base,
                             {{"prefix_code", layout.prefix[0], "=="}});
        }
    }
}

void write_detector_replies(Writer& writer, const Setup& setup, std::set<std::string>& defined) {
    for (const auto& [code, part] : setup.layouts.detector_hk) {
        const std::string system = system_name(setup, code);
        // A reply goes down in a packet of its own, whose header counts it as 0 or 1 packets.
        writer.container(xtce_name(system + "_hk_reply"),
                         fmt::format("Reply of {} to command 0x{:02X} ({}), the payload alone.", system,
                                     part.command_code, part.name),
                         false, reply_entries(writer, system, {part}, defined), "downlink_packet",
                         {{"system_code", code, "=="}, {"packet_type", TYPE_HK, "=="}, {"packets_per_frame", 1, "<="}});
    }
}

void write_frames(Writer& writer, const Setup& setup) {
    CommandDeck deck = setup.deck;
    System& gse = deck.get_sys_for_name("gse");
    if (!gse.ethernet || gse.ethernet->max_payload_bytes <= DownlinkBufferElement::HEADER_SIZE) return;
    const uint32_t payload = gse.ethernet->max_payload_bytes - DownlinkBufferElement::HEADER_SIZE;
    for (System& system : deck.systems) {
        std::map<uint8_t, RING_BUFFER_TYPE_OPTIONS> types;
        for (const auto& [type, parameters] : system.ring_params) types[static_cast<uint8_t>(type)] = type;
        for (const auto& [value, type] : types) {
            // The program's own packetizer says how it cuts this stream's frames.
            const FramePacketizer packetizer(system, gse, type);
            const uint32_t frame = system.get_frame_size(type);
            if (packetizer.packets_per_frame == 0) continue;
            const std::string name = xtce_name(system.name + "_" + type_name(value) + "_frame_packet");
            const uint64_t bytes = std::min<uint64_t>(payload, frame);
            const uint64_t last = frame - uint64_t{packetizer.packets_per_frame - 1} * payload;
            writer.binary_type(name + "_data_type", bytes, fmt::format("up to {} bytes", bytes));
            writer.parameter(name + "_data", name + "_data_type", "frame bytes",
                             packetizer.packets_per_frame == 1
                                 ? fmt::format("The whole {}-byte frame.", frame)
                                 : fmt::format("{} bytes of a {}-byte frame; the last of its {} packets carries {} "
                                               "bytes (the datagram ends there).",
                                               bytes, frame, packetizer.packets_per_frame, last));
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

void write_telemetry(std::ostream& out, const Setup& setup) {
    Writer writer;
    std::map<unsigned, std::string> systems;
    for (const auto& [code, name] : setup.system_names) systems[code] = name;
    std::map<unsigned, std::string> types;
    for (const auto& [type, name] : RING_BUFFER_TYPE_OPTIONS_NAMES) types[static_cast<unsigned>(type)] = name;
    writer.enumerated_type("system_code_type", 8, "configured system code", systems);
    writer.enumerated_type("packet_type_type", 8, "kind of data", types);
    writer.integer_type("uint8_type", 8, "unsigned byte");
    writer.integer_type("uint16_type", 16, "unsigned, big-endian");
    writer.integer_type("time_stamp_type", 32, "seconds since 1970, low 32 bits, big-endian");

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
    writer.container("downlink_packet", "One UDP datagram to the ground: the 8-byte header, then the payload.", true,
                     {"system_code", "packets_per_frame", "packet_index", "packet_type", "header_spare"}, "", {});

    std::set<std::string> defined;
    write_housekeeping(writer, setup, defined);
    write_detector_replies(writer, setup, defined);
    write_frames(writer, setup);

    out << "  <xtce:TelemetryMetaData>\n    <xtce:ParameterTypeSet>\n"
        << writer.types.str() << "    </xtce:ParameterTypeSet>\n    <xtce:ParameterSet>\n"
        << writer.parameters.str() << "    </xtce:ParameterSet>\n    <xtce:ContainerSet>\n"
        << writer.containers.str() << "    </xtce:ContainerSet>\n  </xtce:TelemetryMetaData>\n";
}

void write_commands(std::ostream& out, const Setup& setup) {
    CommandDeck deck = setup.deck;
    for (const System& system : setup.deck.systems) {
        const auto table = deck.commands.find(system.hex);
        if (table == deck.commands.end()) continue;
        std::map<uint8_t, Command> by_code(table->second.begin(), table->second.end());
        out << fmt::format("  <xtce:SpaceSystem name=\"{}\" shortDescription=\"{}\">\n"
                           "    <xtce:LongDescription>Commands of {} (system code 0x{:02X}, link: {}). From the "
                           "ground each is the two-byte uplink message: system code, command code.</xtce:LongDescription>\n"
                           "    <xtce:CommandMetaData>\n      <xtce:MetaCommandSet>\n",
                           xtce_name(system.name), escape(system.name), escape(system.name), system.hex,
                           link_name(system.type));
        std::set<std::string> names;
        for (const auto& [code, command] : by_code) {
            std::string name = xtce_name(command.name);
            // Two table names that differ only in refused characters stay apart.
            if (name.empty() || !names.insert(name).second) name += fmt::format("_{:02X}", code);
            names.insert(name);
            const std::vector<uint8_t> bytes = deck.get_command_bytes_for_sys_for_code(system.hex, code);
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
    write_telemetry(out, setup);
    write_commands(out, setup);
    out << "</xtce:SpaceSystem>\n";
    return out.str();
}

}  // namespace ground
