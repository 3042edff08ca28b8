// The command line and the configuration file: what main is given before
// anything else starts.
#pragma once

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "Commanding.h"
#include "ConfigSchema.h"
#include "PayloadTelemetry.h"
#include "Systems.h"
#include "Timing.h"

class LineInterface {
public:
    std::string version;
    std::string usage;
    bool verbose = false;
    bool do_uart = false;
    std::string test_system;
    std::string config_path;

    // One entry per system object, in file order (duplicates included).
    std::vector<System> systems;
    // Only systems whose timing object was complete. Node-based, so the
    // managers' pointers to the values stay valid as entries are added.
    std::unordered_map<System, Timing> system_timing;
    // Keyed by the system as it stood before its descriptors were attached.
    std::unordered_map<System, std::string> command_files;
    // The program's own end; empty when the file names none.
    std::string local_address;
    // The formatter entry's optional "realtime" object; off without it.
    RealtimeSettings realtime;
    // The formatter entry's optional "telemetry" object; all off without it.
    TelemetrySettings telemetry;
    // The entry named "formatter" as read (null when absent): the home of
    // the program's own optional settings, such as "log_files".
    nlohmann::json program_entry;
    CommandDeck command_deck;
    // What keeps the configuration from running, one line each naming the
    // system and the key (the command deck's table faults included); main
    // refuses to start while any is here. Values the loader only reports
    // go to warnings.
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    // Where the document breaks config/config.schema.json. Kept apart from
    // problems, so that a fault the lines above already name is not named
    // twice (assembly::configuration_refusals merges them).
    std::vector<config_schema::Fault> schema_faults;

    // Parses the command line and answers --help and --version by ending the
    // process with status 0. A rejected command line ends it with a message
    // on standard error and status 2. Then loads the configuration; without
    // --config, or with an unusable file, the process ends with status 1.
    LineInterface(int argc, char** argv, boost::asio::io_context& context);
    // Loads config_path as the command-line form does, with no command line
    // and none of its prints. An unusable file ends the process with status 1.
    explicit LineInterface(const std::string& config_path, bool verbose = false);
    // Nothing loaded; load_configuration_text() fills it.
    LineInterface() = default;

    // Loads a configuration document held in memory; throws
    // UnusableConfiguration when it is not one the loader can read at all
    // (not JSON, too deep, not systems, a system without "name" or "hex").
    void load_configuration_text(const std::string& text);
    struct UnusableConfiguration : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Frees every interface descriptor loaded so far. Only for a process
    // that loads configuration after configuration (the fuzz harness) and
    // holds no System, deck or LineInterface of them any more.
    static void release_descriptors();

    // Writes text and "\n" when verbose printing is on.
    void verbose_print(std::string text) const;

    CommandDeck get_command_deck() const { return command_deck; }

    // Adds the ring buffers under interface's "ring_buffer_interface";
    // false when that member is missing or reading stopped at a bad entry
    // (the entries before it stay).
    bool add_ring_buffers_to_system(System& system, nlohmann::json interface);

    static const std::string USAGE_TEXT;
    static constexpr int EXIT_USAGE = 2;
    static constexpr int EXIT_BAD_CONFIG = 1;

private:
    void parse_command_line(int argc, char** argv);
    void load_configuration();
    void add_system(const nlohmann::json& entry);
    void read_realtime(const System& system, const nlohmann::json& object);
    void add_ethernet_interface(System& system, const nlohmann::json& entry);
    void add_spacewire_interface(System& system, const nlohmann::json& entry);
    void add_uart_interface(System& system, const nlohmann::json& entry);
    void add_timing(const System& system, const nlohmann::json& entry);
    void refuse(const System& system, const std::string& what);
};
