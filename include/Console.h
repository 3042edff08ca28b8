// Standard output as its readers take it: colour for a person at a
// terminal, plain text for files and pipes, and, when the output is the
// service manager's journal, each line led by its syslog priority ("<3>"
// and so on), which the journal takes off and files the line under. Then
// `journalctl -p err` lists the faults alone, and the unit's
// LogLevelMax=info keeps the per-slice dumps out of the journal.
//
// The priorities, by what prints the line:
//   <3> error print                 <6> progress: anything else, and the
//   <4> warning print                   debug print until the cycle starts
//   <7> the debug print once the cycle runs, and the hex and RMAP dumps
// A line takes the priority of whatever begins it. Standard error, when
// it is the journal too, is all "<3>": only failures are written there.
#pragma once

#include <cstdint>
#include <streambuf>

namespace console {

enum class PRIORITY : uint8_t {
    ERROR = 3,
    WARNING = 4,
    PROGRESS = 6,
    DUMP = 7,
};

// True when journal_stream, as the service manager sets JOURNAL_STREAM
// ("DEVICE:INODE" in decimal), names the file open on fd. False for a
// null, empty or malformed value, or an fd that cannot be looked at.
bool names_stream(const char* journal_stream, int fd);

// Colour only for a terminal, and not when no_color (the NO_COLOR
// variable) is set to anything but the empty text.
bool colour_wanted(int fd, const char* no_color);

// Looks at standard output, standard error and the environment once, at
// the start of main: sets utilities::console_colour, and puts the priority
// on the lines of std::cout (and std::cerr) that go to the journal.
void setup_standard_streams();

// The priority of the lines begun on std::cout while it lives; nested
// ones restore what was before.
class Priority {
public:
    explicit Priority(PRIORITY priority);
    ~Priority();
    Priority(const Priority&) = delete;
    Priority& operator=(const Priority&) = delete;

private:
    PRIORITY previous;
};

// Of the debug print and the dumps: PROGRESS during start-up, DUMP once
// cycle_started() has been called.
PRIORITY debug_priority();
void cycle_started();

// Writes what it is given on to target, each line begun with "<N>", N the
// priority that priority_of() gives when the line's first byte comes.
class JournalLines : public std::streambuf {
public:
    JournalLines(std::streambuf* target, PRIORITY (*priority_of)());

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize n) override;
    int sync() override;

private:
    bool begin_line();
    std::streambuf* target;
    PRIORITY (*priority_of)();
    bool at_line_start = true;
};

// The priority of the lines begun now (what Priority set, else PROGRESS).
PRIORITY current_priority();

}  // namespace console
