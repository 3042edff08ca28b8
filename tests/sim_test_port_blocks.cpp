// Port blocks: parallel runs never share one, and a dead holder frees its blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>
#include <string>

#include "ConfigGen.h"
#include "support/TestSupport.h"

namespace {

// A process that lives until killed: a holder other than the test itself.
// A host tool, never run under the target's emulator.
const test_support::ChildOptions SLEEPER{test_support::ChildOutput::pipes, "", "", false};

class PortBlocks : public ::testing::Test {
protected:
    std::string dir = test_support::make_temp_dir("port-blocks");
    std::string lock_dir = dir + "/locks";
    std::string example = dir + "/example.json";

    void SetUp() override {
        std::ofstream(example) << R"([{"name": "a", "ethernet_interface": {"address": "127.0.0.1", "port": 1000}}])";
    }
};

// Every pick until none is left, for holder; the blocks in the order got.
std::vector<int> pick_all(const std::string& example, pid_t holder, const std::string& lock_dir) {
    std::vector<int> picks;
    for (int offset = sim::pick_port_offset(example, holder, lock_dir); offset >= 0 && picks.size() < 1000;
         offset = sim::pick_port_offset(example, holder, lock_dir)) {
        picks.push_back(offset);
    }
    return picks;
}

TEST_F(PortBlocks, PicksNeverRepeatUntilNoneAreLeftAndADeadHolderFreesThemAll) {
    test_support::Child sleeper("sleep", {"600"}, SLEEPER);
    const pid_t holder = sleeper.pid;
    ASSERT_TRUE(sleeper.running());
    const std::vector<int> first = pick_all(example, holder, lock_dir);
    const std::set<int> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), first.size()) << "a block was handed out twice";
    // A few blocks may be in use on a shared machine, never most of them.
    EXPECT_GT(first.size(), 100u);
    EXPECT_LT(first.size(), 1000u);

    sleeper.stop(SIGKILL, std::chrono::seconds(5));
    EXPECT_GT(pick_all(example, getpid(), lock_dir).size(), 100u) << "a dead holder kept its blocks";
}

TEST_F(PortBlocks, ABlockIsClaimedOnlyWhenNobodyLiveHoldsOrIsClaimingIt) {
    EXPECT_TRUE(sim::reserve_port_block(lock_dir, 50, getpid()));
    EXPECT_FALSE(sim::reserve_port_block(lock_dir, 50, getpid())) << "one process got one block twice";
    EXPECT_FALSE(sim::reserve_port_block(lock_dir, 50, getppid()));

    test_support::Child sleeper("sleep", {"600"}, SLEEPER);
    ASSERT_TRUE(sleeper.running());
    ASSERT_TRUE(sim::reserve_port_block(lock_dir, 100, sleeper.pid));
    EXPECT_FALSE(sim::reserve_port_block(lock_dir, 100, getpid()));
    sleeper.stop(SIGKILL, std::chrono::seconds(5));
    EXPECT_TRUE(sim::reserve_port_block(lock_dir, 100, getpid())) << "a dead holder kept its block";

    // A free block that another process is claiming at this moment is skipped.
    const int claiming = open((lock_dir + "/150.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(claiming, 0);
    ASSERT_EQ(flock(claiming, LOCK_EX), 0);
    EXPECT_FALSE(sim::reserve_port_block(lock_dir, 150, getpid()));
    close(claiming);
    EXPECT_TRUE(sim::reserve_port_block(lock_dir, 150, getpid()));
}

// sim-config is gone before anyone binds its ports: the block must stay
// held by the process that ran it.
TEST_F(PortBlocks, SimConfigLeavesItsBlockHeldByTheProcessThatRanIt) {
    const auto result = test_support::run_program(
        std::string(FORMATTER_BIN_DIR) + "/sim/sim-config",
        {"--example", example, "--run-dir", dir, "--out", dir + "/derived.json", "--port-offset", "auto"}, dir);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string said = "port offset ";
    ASSERT_EQ(result.out.rfind(said, 0), 0u) << result.out;
    const int offset = std::stoi(result.out.substr(said.size()));

    std::ifstream lock(sim::PORT_BLOCK_DIR + "/" + std::to_string(offset) + ".lock");
    pid_t recorded = 0;
    lock >> recorded;
    EXPECT_EQ(recorded, getpid());
    EXPECT_FALSE(sim::reserve_port_block(sim::PORT_BLOCK_DIR, offset, getpid()));
}

}  // namespace
