/*
 * Runs real system programs through SpawnedProgram: start returns 0 or an error, wait_for tells
 * whether the program ended within the given milliseconds, and exit_code is read once it has ended
 * or been killed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/spawn_program.h"

namespace {

TEST(SpawnedProgram, ExitCodesAndArgumentsAsGiven) {
    const struct { const char* program; std::vector<std::string> args; int exit; } cases[] = {
        {"/bin/true", {}, 0},
        {"/bin/false", {}, 1},
        // one argument each, whatever it holds: no shell splits or expands them
        {"/usr/bin/test", {"a b", "=", "a b"}, 0},
        {"/usr/bin/test", {"$HOME", "=", "$HOME"}, 0},
        {"/usr/bin/test", {"*", "!=", "*"}, 1},
    };
    for (const auto& c : cases) {
        SpawnedProgram p;
        ASSERT_EQ(p.start(c.program, c.args), 0) << c.program;
        EXPECT_TRUE(p.wait_for(10000));
        EXPECT_EQ(p.exit_code(), c.exit) << c.program;
    }
    SpawnedProgram missing;
    EXPECT_NE(missing.start("/nonexistent/program", {}), 0);
}

TEST(SpawnedProgram, WaitsInStepsAndKills) {
    SpawnedProgram p;
    ASSERT_EQ(p.start("/bin/sleep", {"1.5"}), 0);
    int steps = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!p.wait_for(500)) ++steps;
    EXPECT_EQ(p.exit_code(), 0);
    // Waits run out near 0.5 and 1.0 s; the third ends with the sleep at 1.5 s or just misses it.
    EXPECT_GE(steps, 2);
    EXPECT_LE(steps, 3);
    // The clock starts after the sleep does, hence the 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

    SpawnedProgram long_one;
    ASSERT_EQ(long_one.start("/bin/sleep", {"60"}), 0);
    EXPECT_FALSE(long_one.wait_for(50));
    long_one.kill();
    // Death by a signal reads as 128 plus its number, here SIGKILL.
    EXPECT_EQ(long_one.exit_code(), 128 + 9);
}

TEST(FindSystemProgram, FixedFoldersOnly) {
    // Searching back from position 0 matches only a leading slash.
    EXPECT_EQ(find_system_program("true").rfind("/", 0), 0u);
    EXPECT_EQ(find_system_program("no-such-program-here"), "");
}

}  // namespace
