/*
 * Tests the small file helpers against real files, pipes and environment variables: atomic
 * replacement, folder and canonical names, cutting UTF-8 text, whole reads and writes, and size
 * texts. Tests that need files make their own temporary folder, and the environment is changed
 * only through ScopedEnv. Many of them run one table of inputs and expected results, so a new case
 * is usually one more row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <fcntl.h>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"
#include "platform/files/file_io.h"
#include "platform/files/file_names.h"
#include "platform/files/file_util.h"
#include "platform/files/size_text.h"
#include "platform/files/text_cut.h"
#include "platform/tests/test_util.h"

namespace fs = std::filesystem;
using vmk_test::ScopedEnv;
using vmk_test::TempDir;

namespace {

// Comparing the whole set of names, and not just looking for the expected file, is what exposes a
// leftover temporary file.
std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. A file that
// cannot be read by stat gives 0, which differs from every mode expected here.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(ReplaceFile, WholeFileInPlaceAndNoTempLeft) {
    TempDir dir;
    const std::string path = dir / "user.reg";
    // Without the folder lock and with it, a new file and a replaced one (whose wider mode
    // is narrowed to the one asked for).
    for (const bool locked : {false, true}) {
        // Each round starts without the file, so the first replace has to create it and the second
        // has to replace it.
        fs::remove(path);
        FolderLock lock;
        if (locked) {
            ASSERT_EQ(lock.lock(dir.path()), 0);
        }
        const FolderLock* held = locked ? &lock : nullptr;
        ASSERT_EQ(replace_file(path, "one", 0600, held), 0);
        EXPECT_EQ(vmk_test::read_file(path), "one");
        EXPECT_EQ(mode_of(path), 0600u);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(replace_file(path, std::string(100000, 'x'), 0600, held), 0);
        EXPECT_EQ(vmk_test::read_file(path), std::string(100000, 'x'));
        EXPECT_EQ(mode_of(path), 0600u);
        // The exact listing also shows that holding the folder lock leaves no extra name in the
        // folder.
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"user.reg"}) << locked;
    }

    // A failed replace leaves the old contents and no temp file behind.
    fs::create_directory(dir / "folder");
    // A folder already has this name, so the replace must fail and the folder must survive it.
    EXPECT_NE(replace_file(dir / "folder", "x", 0600), 0);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // The missing parent must not be created along the way; the listing below would show it.
    EXPECT_EQ(replace_file(dir / "missing/f", "x", 0600), ENOENT);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"folder", "user.reg"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// A side file is private whatever stood at its name before: a wider mode someone gave it
// is never taken over.
TEST(ReplaceFile, SideFilesAreAlwaysPrivate) {
    TempDir dir;
    const std::string path = dir / "v.vmkv:Backup";
    ASSERT_EQ(write_file_atomically(path, "ab", 2), 0);
    EXPECT_EQ(mode_of(path), 0600u);
    for (const unsigned wider : {0640u, 0666u}) {
        // chmod is not subject to the umask, so the file really has the wider mode before it is
        // written again.
        ASSERT_EQ(chmod(path.c_str(), wider), 0);
        ASSERT_EQ(write_file_atomically(path, "cde", 3), 0);
        EXPECT_EQ(vmk_test::read_file(path), "cde");
        EXPECT_EQ(mode_of(path), 0600u) << std::oct << wider;
    }
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"v.vmkv:Backup"});
}

TEST(FileNames, FoldersOfPathsAndOfTheUser) {
    const struct {
        const char *path, *parent;
    } parents[] = {{"/a/b/c", "/a/b"}, {"/c", "/"}, {"c", "."}, {"a/c", "a"}};
    for (const auto& p : parents) EXPECT_EQ(parent_folder(p.path), p.parent) << p.path;

    // The expected fallback is read from the password database by effective user id, as the test
    // cannot know the account it runs under.
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string account = pw->pw_dir;
    // A null expect_home stands for the account's folder, and a null expect_config for .config
    // below the home that is expected.
    const struct {
        const char *home, *xdg, *expect_home, *expect_config;
    } cases[] = {
        {"/home/ann", nullptr, "/home/ann", "/home/ann/.config"},
        {"/home/ann", "/x/conf", "/home/ann", "/x/conf"},
        {"/home/ann", "relative", "/home/ann", "/home/ann/.config"},  // base folders count only when absolute
        {"/", nullptr, "/", "/.config"},
        {"relative", nullptr, nullptr, nullptr},  // the account's folder
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        const std::string want_home = c.expect_home ? c.expect_home : account;
        EXPECT_EQ(home_folder(), want_home) << (c.home ? c.home : "(unset)");
        // A home of "/" is replaced by an empty text first, otherwise the expected path would
        // start with two slashes.
        EXPECT_EQ(config_home(), c.expect_config ? std::string(c.expect_config)
                                                 : (want_home == "/" ? "" : want_home) + "/.config");
    }
}

TEST(TextCut, NeverInsideACharacter) {
    // The characters end at bytes 1, 3, 6 and 7. A limit of 2 falls inside the umlaut and is cut
    // back to 1; limits 4 and 5 fall inside the euro sign and are cut back to 3.
    const std::string text = "a\xc3\xa4\xe2\x82\xac!";  // a, a-umlaut (2 bytes), euro sign (3 bytes), !
    const struct {
        size_t limit, length;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 7}, {100, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_cut_length(text, c.limit), c.length) << c.limit;
        char out[16];
        // Filling the buffer first makes a missing terminator visible, as the text would run on
        // into the X bytes.
        memset(out, 'X', sizeof out);
        // The size passed includes the terminator, hence one more than the limit on the text
        // itself.
        copy_text_cut(out, c.limit + 1, text);
        EXPECT_EQ(std::string(out), text.substr(0, c.length)) << c.limit;
    }
    // With a size of 0 there is no room even for the terminator, so nothing may be written.
    char untouched = 'X';
    copy_text_cut(&untouched, 0, text);
    EXPECT_EQ(untouched, 'X');
}

TEST(FileNames, CanonicalNames) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The temporary folder may itself lie behind a link, so the expected name is resolved as well
    // and not put together from dir.
    const std::string real = fs::canonical(dir / "real").string();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const struct {
        std::string in, out;
    } cases[] = {
        {dir / "link", real},
        {dir / "link/../real/./", real},
        {dir / "link/Moved.vmkv", real + "/Moved.vmkv"},  // a file that is not there (yet)
        {"/no/such/../place/./x.vmkv", "/no/place/x.vmkv"},
        {"rel/x.vmkv", std::string(cwd) + "/rel/x.vmkv"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_file_name(c.in), c.out) << c.in;
    // Case is never folded: these are two files.
    EXPECT_NE(canonical_file_name(dir / "real/A"), canonical_file_name(dir / "real/a"));
}

TEST(FileIo, WholeTransfersOverShortReadsAndWrites) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // More than a pipe holds, so both sides go in several pieces.
    const std::string data(1 << 20, 'q');
    // The writer needs its own thread: once the pipe is full, write_all blocks until the other
    // side reads, and in a single thread that would never happen.
    std::thread writer([&] {
        EXPECT_TRUE(write_all(p[1], data.data(), data.size()));
        // Closing the write end lets the later one-byte read meet the end of the data instead of
        // waiting.
        close(p[1]);
    });
    std::string got(data.size(), '\0');
    EXPECT_TRUE(read_all(p[0], got.data(), got.size()));
    writer.join();
    EXPECT_EQ(got, data);
    char more;
    EXPECT_FALSE(read_all(p[0], &more, 1));  // a premature end is a failure
    close(p[0]);

    TempDir dir;
    vmk_test::write_file(dir / "f", "0123456789");
    const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    // Four bytes from offset 6 reach exactly to the end of the ten-byte file. From offset 8 only
    // two are left, which must count as a failure and not as a short success.
    EXPECT_TRUE(pread_all(fd, 6, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_FALSE(pread_all(fd, 8, buf, 4));
    close(fd);
}

// Three significant digits, cut rather than rounded.
TEST(SizeText, BytesAndUnitsOfPowersOf1024) {
    // The rows sit on the edges where the number of digits or the unit changes. 1048575 is one
    // byte short of 1 MB and must stay "1023 KB", and the largest value shows that P takes four or
    // more digits for want of a higher unit.
    const std::vector<std::pair<uint64_t, const char*>> cases = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1535, "1.49 KB"},
        {10239, "9.99 KB"},
        {10240, "10.0 KB"},
        {102399, "99.9 KB"},
        {1048575, "1023 KB"},
        {1572864, "1.50 MB"},
        {17179869184ULL, "16.0 GB"},
        {1099511627776ULL, "1.00 TB"},
        {1125899906842624ULL * 3 / 2, "1.50 PB"},
        {UINT64_MAX, "16383 PB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}
