// The console streams: priorities at the head of each journal line, the
// check that the journal is what standard output is, and colour only where
// a person can see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <sstream>

#include "Console.h"
#include "DataLinkLayer.h"
#include "Utilities.h"
#include "support/TestSupport.h"

using console::PRIORITY;

TEST(JournalLines, EachLineTakesThePriorityOfWhatBeginsIt) {
    std::stringbuf target;
    // The priority goes in as a function, so it can be asked for at the start of a line instead of
    // being fixed when the buffer is built.
    console::JournalLines lines(&target, console::current_priority);
    std::ostream out(&lines);
    out << "progress\n";
    {
        const console::Priority error(PRIORITY::ERROR);
        out << "two faults\nin one write\n";
        // This scope nests in the error's and wins until the block ends; after that both are gone
        // and new lines carry 6 again.
        const console::Priority dump(PRIORITY::DUMP);
        out << "begun as a dump, ";
    }
    // The line goes on after the dump's priority has ended: it keeps it.
    out << "ended as progress\n";
    // An empty line still gets a head of its own, so it reads "<6>" and a line end.
    out << '\n';
    // Single characters can enter a stream buffer by another way than whole strings; the head must
    // come before x and not again before the line end.
    out.put('x');
    out.put('\n');
    {
        const console::Priority warning(PRIORITY::WARNING);
        out << "no line end yet";
    }
    // The warning's scope has closed by now, and the flush must neither change the head to 6 nor
    // add a line end.
    out << std::flush;
    EXPECT_EQ(target.str(),
              "<6>progress\n<3>two faults\n<3>in one write\n<7>begun as a dump, ended as progress\n<6>\n<6>x\n"
              "<4>no line end yet");
}

TEST(JournalStream, NamesTheFileOnTheDescriptorOnly) {
    const std::string dir = test_support::make_temp_dir("journal-stream");
    const int fd = ::open((dir + "/out").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);

    EXPECT_TRUE(console::names_stream((device + ":" + inode).c_str(), fd));
    // Near misses: the next inode, the halves swapped, either half missing, a trailing character,
    // a space before the colon, a negative device and no text.
    for (const std::string& other : {device + ":" + std::to_string(status.st_ino + 1), inode + ":" + device,
                                     device + ":", ":" + inode, device + ":" + inode + "x", device + " :" + inode,
                                     std::string("-1:" + inode), std::string()}) {
        EXPECT_FALSE(console::names_stream(other.c_str(), fd)) << other;
    }
    EXPECT_FALSE(console::names_stream(nullptr, fd));
    ::close(fd);
    EXPECT_FALSE(console::names_stream((device + ":" + inode).c_str(), fd));  // closed
}

TEST(ConsoleColour, OnlyOnATerminalAndNotUnderNoColor) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    int controller = -1, terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(console::colour_wanted(terminal, nullptr));
    // An empty setting counts as none; the "1" below turns colour off.
    EXPECT_TRUE(console::colour_wanted(terminal, ""));
    EXPECT_FALSE(console::colour_wanted(terminal, "1"));
    EXPECT_FALSE(console::colour_wanted(pipe_ends[1], nullptr));
    for (int fd : {pipe_ends[0], pipe_ends[1], controller, terminal}) ::close(fd);
}

TEST(ConsoleColour, RmapDumpIsPlainWithoutColour) {
    // A bridge-framed read reply of 4 data bytes.
    std::vector<uint8_t> reply(29, 0x00);
    reply[13] = 0x01;
    // The flag is shared by the whole process, so it is put back at the end for the tests that
    // follow.
    const bool before = utilities::console_colour;
    for (const bool colour : {true, false}) {
        utilities::console_colour = colour;
        test_support::CaptureStdout out;
        utilities::spw_print(reply, nullptr);
        utilities::debug_print("x\n");
        utilities::error_print("y\n");
        utilities::warning_print("z\n");
        EXPECT_EQ(out.text().find('\x1b') != std::string::npos, colour) << out.text();
        if (!colour) {
            // The groups of the dump add up to the 29 bytes of the reply, and byte 13 is the 01 in
            // the third group.
            EXPECT_EQ(out.text(), "000000000000000000000000 00 01 00 00 00 0000 00 000000 00 00000000 00 \nx\ny\nz\n");
        }
    }
    utilities::console_colour = before;
}
