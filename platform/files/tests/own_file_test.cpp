// Side files at names anyone in a shared folder may have filled: what stands there is
// told apart without following a link or waiting on a pipe, only the caller's own file
// is read, and a rewrite is always a fresh file that takes the name over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/file_util.h"
#include "platform/tests/test_util.h"

namespace fs = std::filesystem;
using vmk_test::TempDir;

namespace {

constexpr uid_t k_other_uid = 65534;

// The chmod makes the mode exact whatever the umask is: under a umask of 022 a file created with
// 0666 would end up as 0644, and the cases about files others may write would test nothing.
void put_text(const std::string& path, const std::string& text, unsigned mode) {
    ASSERT_EQ(write_file_atomically(path, text.data(), text.size(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat so that a link still standing at the name shows up as a link, not as the regular file
// it points to.
struct stat name_stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Each case puts one thing at a name of its own and reads it with target as the file it belongs
// to. The call must return 0 in each case that runs, even for a missing file or a folder: the
// finding comes back in state, and bytes come back only for own.
TEST(OwnFile, TellsWhatStandsAtTheName) {
    TempDir dir;
    const std::string target = dir / "target";
    put_text(target, "the caller's", 0600);
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        OWN_FILE state;
    } cases[] = {
        {"nothing", [](const std::string&) {}, OWN_FILE::missing},
        {"a private file", [](const std::string& p) { put_text(p, "abc", 0600); }, OWN_FILE::own},
        {"a file others may read", [](const std::string& p) { put_text(p, "abc", 0644); }, OWN_FILE::own},
        {"a file the group may write", [](const std::string& p) { put_text(p, "abc", 0620); },
         OWN_FILE::open_to_others},
        {"a file all may write", [](const std::string& p) { put_text(p, "abc", 0666); }, OWN_FILE::open_to_others},
        {"a link to the caller's file", [&](const std::string& p) { fs::create_symlink(target, p); }, OWN_FILE::link},
        {"a dangling link", [&](const std::string& p) { fs::create_symlink(dir / "none", p); }, OWN_FILE::link},
        {"a pipe without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         OWN_FILE::special},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, OWN_FILE::folder},
        {"another user's file",
         [](const std::string& p) {
             put_text(p, "abc", 0600);
             ASSERT_EQ(::chown(p.c_str(), k_other_uid, k_other_uid), 0);
         },
         OWN_FILE::foreign},
        // The side file of another user's volume, as root opens it for them.
        {"a file of the owner of the file it belongs to",
         [&](const std::string& p) {
             put_text(p, "abc", 0600);
             ASSERT_EQ(::chown(p.c_str(), k_other_uid, k_other_uid), 0);
             // Giving target away as well makes the two owners equal again, so the file counts as
             // own although root is the caller. The change outlasts the case, which is why it
             // stands last: run earlier, it would make the file of the foreign case match its
             // target's owner.
             ASSERT_EQ(::chown(target.c_str(), k_other_uid, k_other_uid), 0);
         },
         OWN_FILE::own},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The two cases that need chown are picked in different ways, because the second expects
        // own, a state it shares with cases that must also run without root.
        if (std::string(c.name).find("of the owner") != std::string::npos || c.state == OWN_FILE::foreign) {
            if (!root) continue;  // only root gives a file away
        }
        SCOPED_TRACE(c.name);
        // A new number for each case, so none meets what an earlier one left behind.
        const std::string path = dir / ("side" + std::to_string(n++));
        c.make(path);
        // Filled beforehand, so that an empty result proves the call cleared the vector; likewise
        // no case expects unreadable, so a state left unset would fail the comparison.
        std::vector<uint8_t> out{1, 2, 3};
        OWN_FILE state = OWN_FILE::unreadable;
        EXPECT_EQ(read_own_file(path, target, &out, 1 << 20, &state), 0);
        EXPECT_EQ(state, c.state);
        const std::vector<uint8_t> expected = c.state == OWN_FILE::own ? std::vector<uint8_t>{'a', 'b', 'c'} : std::vector<uint8_t>{};
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(vmk_test::read_file(target), "the caller's");
}

// A rewrite never writes through what stands at the name, and never keeps its mode.
TEST(OwnFile, RewritesAreFreshFilesOfTheCallers) {
    TempDir dir;
    const std::string target = dir / "target";
    // The link case points here, so this text changes if a rewrite ever follows the link.
    put_text(target, "untouched", 0644);
    const std::string path = dir / "side";
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a private file made wider", [&] { put_text(path, "old", 0666); }},
        {"the caller's file of another mode", [&] { put_text(path, "old", 0640); }},
        {"a link", [&] { fs::create_symlink(target, path); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"another user's file",
         [&] {
             put_text(path, "old", 0666);
             ASSERT_EQ(::chown(path.c_str(), k_other_uid, k_other_uid), 0);
         }},
    };
    for (const auto& c : cases) {
        if (std::string(c.name).find("another user") == 0 && !root) continue;
        SCOPED_TRACE(c.name);
        // Clears what the previous round's rewrite left, since mkfifo and create_symlink fail on a
        // taken name. A link is removed itself, not its target, and a free name, as in the first
        // round, is no error.
        fs::remove(path);
        c.make();
        ASSERT_EQ(write_file_atomically(path, "new", 3, 0600), 0);
        const struct stat st = name_stat(path);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask 07777 also covers the setuid, setgid and sticky bits. The old modes 0666 and
        // 0640 must both give way to the 0600 asked for.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(vmk_test::read_file(path), "new");
        EXPECT_EQ(vmk_test::read_file(target), "untouched");
    }
}

TEST(OwnFile, ReplaceableInItsFolder) {
    TempDir dir;
    EXPECT_TRUE(can_replace_in_folder(dir / "free"));
    fs::create_directory(dir / "taken");
    EXPECT_FALSE(can_replace_in_folder(dir / "taken")) << "no file is renamed over a folder";
    const std::string sticky = dir / "sticky";
    fs::create_directory(sticky);
    // In a sticky folder anyone may add names, but only root or the owner of the file or of the
    // folder may rename over one. The caller owns everything here, so both names must count as
    // replaceable. The mode is set by chmod because create_directory takes no mode.
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    put_text(sticky + "/own", "x", 0600);
    EXPECT_TRUE(can_replace_in_folder(sticky + "/own"));
    EXPECT_TRUE(can_replace_in_folder(sticky + "/free"));
}

}  // namespace
