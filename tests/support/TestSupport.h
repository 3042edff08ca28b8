// Small helpers shared by the test suite: capture what a piece of code
// writes to standard output, start and stop a child process, and derive a
// configuration with ports of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// Redirects std::cout into a string for its lifetime.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};

// Same for std::cerr.
class CaptureStderr {
public:
    CaptureStderr();
    ~CaptureStderr();
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    std::string text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};

// Where a child's standard output and error go.
enum class ChildOutput {
    pipes,     // one pipe each, read apart (out() and err())
    one_pipe,  // both on one pipe, in the order written
    terminal,  // both on a pseudo-terminal, which is then the child's controlling terminal
};

struct ChildOptions {
    ChildOptions() = default;
    // The common cases by position: where output goes, the directory, the copy.
    ChildOptions(ChildOutput output, std::string cwd = {}, std::string log_path = {}, bool through_emulator = true)
        : output(output), cwd(std::move(cwd)), log_path(std::move(log_path)), through_emulator(through_emulator) {}

    ChildOutput output = ChildOutput::pipes;
    std::string cwd;       // empty: the current directory
    std::string log_path;  // when set, everything the child writes is copied there as it comes
    // A built program runs under the target's emulator in a cross-built
    // suite; a host tool (or a command that names its emulator) does not.
    bool through_emulator = true;
    std::vector<std::pair<std::string, std::string>> environment;  // added to the test's own
};

// A child process of a test. Its output is read as it comes by a thread of
// its own, so a chatty child never blocks on a full pipe. The destructor
// kills a child still running.
class Child {
public:
    using Clock = std::chrono::steady_clock;

    Child(const std::string& program, const std::vector<std::string>& args, ChildOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running();
    // Standard output (with one_pipe or terminal: everything), standard
    // error (pipes only), and everything in the order read.
    std::string out() const;
    std::string err() const;
    std::string text() const;

    // True once the standard output holds `line`; false when the limit ran
    // out or the output ended first.
    bool wait_for_output(const std::string& line, std::chrono::milliseconds limit);
    // Exit status, or -signal when killed by one; nullopt while still
    // running after the limit. Once it has ended, its output is read to the end.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void signal(int number);
    // Asks the process to stop with `number`, and kills it when it has not
    // ended within the grace period.
    std::optional<int> stop(int number, std::chrono::milliseconds grace);

    pid_t pid = -1;
    Clock::time_point started;

private:
    void read_output(std::vector<int> fds);

    ChildOptions options;
    bool exited = false;
    int status = 0;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out_text, err_text, all_text;
    bool output_ended = false;
    bool stop_reading = false;
    std::thread reader;
};

struct ProgramResult {
    int status = -1;     // exit status, or -1 when killed or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs program with args in working directory cwd (empty: the current one),
// killing it after limit; the limit only catches a hang.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The same, but once its standard output holds `stop_when` the program is
// sent SIGTERM and the run goes on until it has ended.
ProgramResult run_program_until(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd, const std::string& stop_when,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The argument vector that runs program with args. A cross-built suite runs
// under the target's emulator, and so must every program it starts.
std::vector<std::string> program_argv(const std::string& program, const std::vector<std::string>& args);

// The words of a command prefix such as "qemu-aarch64 -L /sysroot",
// split on spaces.
std::vector<std::string> split_words(const std::string& text);

// The example configuration (config/payload.json) as a run uses it: ports of
// a block nobody else holds, command tables and devices under dir. Written to
// dir/payload.json, whose path is returned; throws when sim-config fails.
std::string derived_config(const std::string& dir, bool payload_reports = false);

std::string read_file(const std::string& path);
// Throws when the file is missing or not JSON.
nlohmann::json read_json_file(const std::string& path);

// Path of a built program, e.g. "formatter".
std::string built_program(const std::string& name);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);

}  // namespace test_support
