// Small helpers shared by the test suite: capture what a piece of code
// writes to standard output, and run a built program as a child process.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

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

// Path of a built program, e.g. "formatter".
std::string built_program(const std::string& name);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);

}  // namespace test_support
