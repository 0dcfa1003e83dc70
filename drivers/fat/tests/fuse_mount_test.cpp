// The volume served on a folder by vmkfatdrive: thousands of seeded random operations
// mirrored on a plain folder and compared (also across a remount), fio's verified random
// writes, names through the kernel (case-only renames of folders, names too long), the
// size left after a write past the limit, and the program's own command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drivers/fat/fuse_pool.h"
#include "drivers/fat/tests/fat_test_support.h"

namespace {
using namespace fat_test;

struct S_RESULT {
    bool ok;
    int err;
};

S_RESULT result(int r) { return {r >= 0, r >= 0 ? 0 : errno}; }

// The tree under a folder: relative path -> content ("/" suffix for folders).
void scan(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out,
          bool contents = true)
{
    DIR* d = opendir((root + rel).c_str());
    ASSERT_NE(d, nullptr) << root + rel << ": " << std::strerror(errno);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    for (const auto& n : names) {
        std::string p = rel + "/" + n;
        struct stat st {};
        ASSERT_EQ(lstat((root + p).c_str(), &st), 0) << root + p;
        if (S_ISDIR(st.st_mode)) {
            out[p + "/"] = "";
            scan(root, p, out, contents);
        } else {
            std::string data = contents ? read_file(root + p) : std::string(static_cast<size_t>(st.st_size), '\0');
            ASSERT_EQ(data.size(), static_cast<size_t>(st.st_size)) << p;
            out[p] = data;
        }
    }
}

void expect_same_tree(const std::string& model, const std::string& mount, const std::string& when)
{
    std::map<std::string, std::string> a, b;
    scan(model, "", a);
    scan(mount, "", b);
    ASSERT_EQ(a.size(), b.size()) << when;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first) << when;
        ASSERT_TRUE(ia->second == ib->second) << when << ": content of " << ia->first;
    }
}

class C_RANDOM_OPS {
public:
    C_RANDOM_OPS(uint32_t seed, std::string model, std::string mount)
        : rng_(seed), model_(std::move(model)), mount_(std::move(mount))
    {
    }

    // One random operation on both sides; false when they disagree.
    bool step(std::string& what)
    {
        std::map<std::string, std::string> tree;
        scan(model_, "", tree, false);
        std::vector<std::string> files, dirs{""};
        for (const auto& [p, d] : tree) {
            if (p.back() == '/')
                dirs.push_back(p.substr(0, p.size() - 1));
            else
                files.push_back(p);
        }
        auto pick = [&](const std::vector<std::string>& v) { return v[rng_() % v.size()]; };
        auto new_path = [&] { return pick(dirs) + "/" + names[rng_() % std::size(names)]; };
        int op = static_cast<int>(rng_() % 100);
        if (files.size() > 40 && op < 30)
            op = 95;  // keep the volume from filling
        S_RESULT m{}, f{};
        if (op < 12 || files.empty()) {
            std::string p = new_path();
            what = "create " + p;
            m = both([&](const std::string& r) {
                int fd = ::open((r + p).c_str(), O_CREAT | O_WRONLY, 0644);
                if (fd >= 0)
                    ::close(fd);
                return fd;
            }, f);
        } else if (op < 50) {
            std::string p = pick(files);
            uint64_t size = tree[p].size();
            uint64_t off = size > 120000 ? rng_() % size : rng_() % (size + 10000);
            std::string data(1 + rng_() % 40000, '\0');
            for (auto& c : data)
                c = static_cast<char>(rng_());
            what = "write " + p + " at " + std::to_string(off) + " len " + std::to_string(data.size());
            m = both([&](const std::string& r) {
                int fd = ::open((r + p).c_str(), O_WRONLY);
                if (fd < 0)
                    return -1;
                ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
                int e = errno;
                ::close(fd);
                errno = e;
                return n == static_cast<ssize_t>(data.size()) ? 0 : -1;
            }, f);
        } else if (op < 58) {
            std::string p = pick(files);
            off_t size = static_cast<off_t>(rng_() % 100000);
            what = "truncate " + p + " to " + std::to_string(size);
            m = both([&](const std::string& r) { return ::truncate((r + p).c_str(), size); }, f);
        } else if (op < 66) {
            std::string p = pick(files);
            what = "read " + p;
            if (read_file(mount_ + p) != read_file(model_ + p))
                return false;
            return true;
        } else if (op < 76) {
            bool dir = rng_() % 4 == 0 && dirs.size() > 1;
            std::string from = dir ? pick(std::vector<std::string>(dirs.begin() + 1, dirs.end())) : pick(files);
            std::string to = new_path();
            what = "rename " + from + " -> " + to;
            m = both([&](const std::string& r) { return ::rename((r + from).c_str(), (r + to).c_str()); }, f);
        } else if (op < 82) {
            std::string p = new_path();
            what = "mkdir " + p;
            if (dirs.size() > 12)
                return true;
            m = both([&](const std::string& r) { return ::mkdir((r + p).c_str(), 0755); }, f);
        } else if (op < 86) {
            if (dirs.size() < 2)
                return true;
            std::string p = pick(std::vector<std::string>(dirs.begin() + 1, dirs.end()));
            what = "rmdir " + p;
            m = both([&](const std::string& r) { return ::rmdir((r + p).c_str()); }, f);
        } else if (op < 92) {
            std::string p = pick(files);
            what = "fsync " + p;
            m = both([&](const std::string& r) {
                int fd = ::open((r + p).c_str(), O_RDWR);
                if (fd < 0)
                    return -1;
                int x = ::fsync(fd);
                ::close(fd);
                return x;
            }, f);
        } else {
            std::string p = pick(files);
            what = "unlink " + p;
            m = both([&](const std::string& r) { return ::unlink((r + p).c_str()); }, f);
        }
        if (m.ok != f.ok) {
            what += ": model " + std::string(m.ok ? "ok" : std::strerror(m.err)) + ", FAT " +
                    (f.ok ? "ok" : std::strerror(f.err));
            return false;
        }
        return true;
    }

private:
    template <typename F>
    S_RESULT both(F op, S_RESULT& fat)
    {
        S_RESULT m = result(op(model_));
        fat = result(op(mount_));
        return m;
    }

    // Distinct without regard to case, so the case-sensitive model folder agrees.
    static constexpr const char* names[] = {"a", "b.txt", "long file name number one", "caf\xc3\xa9 au lait.doc",
                                            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "notes.TXT",
                                            "Mixed Case Name.Bin", "archive.tar.gz", "x"};
    std::mt19937 rng_;
    std::string model_, mount_;
};

struct S_RANDOM_CASE {
    const char* name;
    uint64_t kib;
    const char* args;
    uint32_t seed;
};

class FatRandomOps : public ::testing::TestWithParam<S_RANDOM_CASE> {};

TEST_P(FatRandomOps, MountMatchesAModelFolder)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img", mnt = tmp / "mnt", model = tmp / "model";
    make_image(img, GetParam().kib, GetParam().args);
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(model.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    C_RANDOM_OPS ops(GetParam().seed, model, mnt);
    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 200; ++i) {
            std::string what;
            ASSERT_TRUE(ops.step(what)) << "batch " << batch << " op " << i << ": " << what;
        }
        expect_same_tree(model, mnt, "after batch " + std::to_string(batch));
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
    std::map<std::string, std::string> tree;
    scan(model, "", tree);
    for (const auto& [p, d] : tree) {
        bool ascii = std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (p.back() != '/' && ascii) {
            EXPECT_TRUE(mtools_read(img, p) == d) << p;
        }
    }
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    expect_same_tree(model, mnt, "after remount");
    ASSERT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
}

INSTANTIATE_TEST_SUITE_P(Types, FatRandomOps,
                         ::testing::Values(S_RANDOM_CASE{"fat12", 12288, "-F 12 -s 8", 12},
                                           S_RANDOM_CASE{"fat16", 32768, "-F 16 -s 4", 16},
                                           S_RANDOM_CASE{"fat32", 40960, "-F 32 -s 1", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatMount, FioVerifiedRandomWrites)
{
    if (!have_program("fio"))
        GTEST_SKIP() << "fio is not installed (scripts/setup-debian.sh installs it)";
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 307200, "-F 32 -s 8");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    S_RUN r = run("cd " + quote(tmp.path()) + " && fio --name=t --rw=randwrite --size=16M --bs=4k --verify=crc32c --directory=" +
                  quote(mnt));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verify: bad"), std::string::npos) << r.output;
    ASSERT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
}

TEST(FatMount, NamesThroughTheKernel)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 32768, "-F 16");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    write_file(mnt + "/Hello World.txt", "hello");
    struct stat a {}, b {};
    ASSERT_EQ(stat((mnt + "/Hello World.txt").c_str(), &a), 0);
    ASSERT_EQ(stat((mnt + "/HELLO WORLD.TXT").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(read_file(mnt + "/hello world.txt"), "hello");
    for (const char* bad : {"a:b", "what?", "star*", "ends.", "ends "}) {
        errno = 0;
        EXPECT_LT(::open((mnt + "/" + bad).c_str(), O_CREAT | O_WRONLY, 0644), 0) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(::mkdir((mnt + "/\xe6\x97\xa5\xe6\x9c\xac").c_str(), 0755), 0);
    write_file(mnt + "/\xe6\x97\xa5\xe6\x9c\xac/caf\xc3\xa9.txt", "x");
    // The read-only attribute through chmod.
    ASSERT_EQ(::chmod((mnt + "/Hello World.txt").c_str(), 0444), 0);
    ASSERT_EQ(stat((mnt + "/Hello World.txt").c_str(), &a), 0);
    EXPECT_EQ(a.st_mode & 0222, 0u);
    // An unlinked open file keeps working until closed.
    int fd = ::open((mnt + "/gone").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ASSERT_EQ(::unlink((mnt + "/gone").c_str()), 0);
    ASSERT_EQ(::pwrite(fd, "def", 3, 3), 3);
    char buf[6];
    ASSERT_EQ(::pread(fd, buf, 6, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    ::close(fd);
    ASSERT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/Hello World.txt"), "hello");
}

TEST(FatMount, CommandLine)
{
    C_TEMP_DIR tmp;
    S_RUN r = run(std::string(VMKFATDRIVE_PATH) + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("usage"), std::string::npos);
    r = run(std::string(VMKFATDRIVE_PATH) + " " + quote(tmp / "missing.img") + " " + quote(tmp.path()));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("missing.img"), std::string::npos) << r.output;
    write_file(tmp / "junk.img", std::string(1 << 20, 'j'));
    r = run(std::string(VMKFATDRIVE_PATH) + " " + quote(tmp / "junk.img") + " " + quote(tmp.path()));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("no usable FAT volume"), std::string::npos) << r.output;
    r = run(std::string(VMKFATDRIVE_PATH) + " onlyone");
    EXPECT_EQ(r.status, 2);
}

TEST(FatMount, ReadOnlyServing)
{
    C_TEMP_DIR tmp;
    std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 32768, "-F 16");
    write_file(tmp / "f", "data");
    ASSERT_EQ(run("mcopy -i " + quote(img) + " " + quote(tmp / "f") + " ::/f").status, 0);
    std::string before = read_file(img);
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, true, &out)) << out;
    EXPECT_EQ(read_file(mnt + "/f"), "data");
    errno = 0;
    EXPECT_LT(::open((mnt + "/new").c_str(), O_CREAT | O_WRONLY, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(drive.stop(), 0);
    EXPECT_TRUE(read_file(img) == before);
}


// The threads serving a process, by id.
std::set<std::string> task_ids(pid_t pid)
{
    std::set<std::string> ids;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ids.insert(e->d_name);
    closedir(d);
    return ids;
}

// A small image served on tmp/mnt with one file, f.txt; the folder, or "" when it fails.
std::string serve_small_image(const C_TEMP_DIR& tmp, C_DRIVE& drive)
{
    std::string img = tmp / "v.img", mnt = tmp / "mnt", out;
    make_image(img, 32768, "-F 16 -s 4");
    if (::mkdir(mnt.c_str(), 0755) != 0 || !drive.start(img, mnt, false, &out)) {
        ADD_FAILURE() << "cannot serve " << img << ": " << out;
        return "";
    }
    write_file(mnt + "/f.txt", "x");
    return mnt;
}

// Opens and closes a file count times (three requests each); false at the first failure.
bool open_close(const std::string& path, int count)
{
    for (int i = 0; i < count; ++i) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

// Workers serve request after request: a thread started and ended for every request
// multiplies the cost of small ones.
TEST(FatMount, WorkersOutliveTheirRequests)
{
    C_TEMP_DIR tmp;
    C_DRIVE drive;
    const std::string mnt = serve_small_image(tmp, drive);
    ASSERT_FALSE(mnt.empty());
    ASSERT_TRUE(open_close(mnt + "/f.txt", 400));
    std::set<std::string> before = task_ids(drive.pid());
    ASSERT_TRUE(open_close(mnt + "/f.txt", 400));
    std::set<std::string> after = task_ids(drive.pid());
    size_t started = 0, ended = 0;
    for (const auto& id : after)
        started += before.count(id) == 0;
    for (const auto& id : before)
        ended += after.count(id) == 0;
    EXPECT_EQ(ended, 0u) << "threads ended during 400 requests";
    // A close answered while the next open arrives (on a busy machine, say) may still grow
    // the pool towards its limit; a thread per request would start hundreds.
    EXPECT_LE(started, static_cast<size_t>(C_FUSE_POOL::k_max_threads)) << "threads started for 400 requests";
    ASSERT_EQ(drive.stop(), 0);
}

// A forced unmount aborts the connection under requests in flight: the answers to opens
// then fail, and the server must not touch those requests again. It ends on its own, by
// the end of its connection, never by a fault.
TEST(FatMount, AbortedConnectionUnderOpensEndsCleanly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a forced unmount needs root";
    for (int round = 0; round < 4; ++round) {
        C_TEMP_DIR tmp;
        C_DRIVE drive;
        const std::string mnt = serve_small_image(tmp, drive);
        ASSERT_FALSE(mnt.empty());
        std::atomic<bool> stop{false};
        std::atomic<long> opened{0};
        std::vector<std::thread> openers;
        for (int t = 0; t < 8; ++t)
            openers.emplace_back([&] {
                while (!stop.load()) {
                    int fd = ::open((mnt + "/f.txt").c_str(), O_RDWR);
                    if (fd >= 0) {
                        ++opened;
                        ::close(fd);
                    }
                }
            });
        while (opened.load() < 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The force aborts the connection before the unmount looks at what is busy: an
        // opener that holds the file makes the unmount itself answer EBUSY.
        umount2(mnt.c_str(), MNT_FORCE);
        stop = true;
        for (auto& t : openers)
            t.join();
        drive.detach();
        EXPECT_NE(drive.stop(), -1) << "the server died by a signal in round " << round;
    }
}

// The threads of a process that serve its FUSE sessions.
int pool_threads(pid_t pid)
{
    int n = 0;
    for (const std::string& id : task_ids(pid)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + id + "/comm");
        std::string name;
        n += std::getline(comm, name) && name == "fuse-pool";
    }
    return n;
}

// Requests each thread of a process has waited for so far, by thread id: its voluntary
// context switches.
std::map<std::string, long> waits_by_thread(pid_t pid)
{
    std::map<std::string, long> waits;
    for (const std::string& id : task_ids(pid)) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + id + "/status");
        std::string key;
        long n = 0;
        while (status >> key)
            if (key == "voluntary_ctxt_switches:" && status >> n)
                waits[id] = n;
    }
    return waits;
}

// After a burst has started many workers, a lone stream of requests is served by a few of
// them, not passed round every one (each wakes cold, and the wake costs more than a small
// request); the burst's workers are still there for the next one, and none is left behind
// when the folder goes.
TEST(FatMount, LoneStreamKeepsToFewWorkers)
{
    C_TEMP_DIR tmp;
    C_DRIVE drive;
    const std::string mnt = serve_small_image(tmp, drive);
    ASSERT_FALSE(mnt.empty());
    const std::string file = mnt + "/f.txt";
    std::atomic<int> failed{0};
    auto burst = [&](int opens) {
        std::vector<std::thread> clients;
        for (int t = 0; t < 16; ++t)
            clients.emplace_back([&] { failed += !open_close(file, opens); });
        for (auto& t : clients)
            t.join();
    };
    // Threads that each waited for at least `least` requests while `opens` lone opens ran.
    auto movers = [&](int opens, long least) {
        const std::map<std::string, long> before = waits_by_thread(drive.pid());
        if (!open_close(file, opens))
            ++failed;
        int n = 0;
        for (const auto& [id, waits] : waits_by_thread(drive.pid()))
            n += before.count(id) && waits - before.at(id) >= least;
        return n;
    };
    // On a busy machine fewer clients overlap: a few bursts until the pool is (nearly)
    // full, so that passing the requests round its workers would show.
    const int full = C_FUSE_POOL::k_max_threads;
    for (int round = 0; round < 5 && pool_threads(drive.pid()) < full - 1; ++round)
        burst(300);
    ASSERT_EQ(failed.load(), 0);
    const size_t after_burst = task_ids(drive.pid()).size();
    ASSERT_GE(pool_threads(drive.pid()), full - 1) << "the bursts started too few workers to show anything";

    // The burst's readers step back as the stream runs alone; under load, while a close's
    // last request is still answered beside the next open, more slowly.
    for (int window = 0; window < 20 && movers(50, 5) > 3; ++window) {
    }
    // An open and a close are three requests: a few threads serve 400 lone opens, where
    // passing them round wakes each worker dozens of times. A burst of load elsewhere can
    // overlap a close with the next open in one window (seen once in a full test run: 6
    // threads); the fewest of three windows is what the pool does on its own, and passing
    // round shows in every window.
    int fewest = full;
    for (int window = 0; window < 3 && fewest > full - 3; ++window)
        fewest = std::min(fewest, movers(400, 20));
    EXPECT_LE(fewest, full - 3) << "threads that each waited for 20 or more requests of 400 lone opens";
    EXPECT_EQ(task_ids(drive.pid()).size(), after_burst) << "workers started or ended by a lone stream";

    // A second burst calls the workers that stepped back.
    burst(100);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(read_file(file), "x");
    ASSERT_EQ(drive.stop(), 0);
}

}  // namespace

namespace {

// The names in a folder as listed, spelt as they are.
std::set<std::string> listing(const std::string& folder)
{
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    closedir(d);
    return names;
}

}  // namespace

// A rename that changes only the case of a folder's name renames it, by a program of its
// own and in process, at the top and below: the new spelling is what the folder lists
// and what the volume holds afterwards, and the folder is the same one, reached by any
// spelling.
TEST(FatMount, CaseOnlyRenamesOfFoldersRename)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 32768, "-F 16");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    {
        C_DRIVE drive;
        std::string out;
        ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
        ASSERT_EQ(::mkdir((mnt + "/Dir1").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((mnt + "/Dir1/Inner Folder").c_str(), 0755), 0);
        write_file(mnt + "/Dir1/Inner Folder/file.txt", "inner");
        struct S_CASE {
            const char* in;
            const char* from;
            const char* to;
            bool by_program;
        } cases[] = {
            {"", "Dir1", "DIR1", true},
            {"/dir1", "Inner Folder", "inner folder", false},
        };
        for (const auto& c : cases) {
            const std::string from = mnt + c.in + "/" + c.from, to = mnt + c.in + "/" + c.to;
            struct stat before {};
            ASSERT_EQ(::stat(from.c_str(), &before), 0) << from;
            if (c.by_program) {
                S_RUN r = run("python3 -c 'import os, sys; os.rename(sys.argv[1], sys.argv[2])' " + quote(from) +
                              " " + quote(to));
                EXPECT_EQ(r.status, 0) << r.output;
            } else {
                EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
            }
            const std::set<std::string> names = listing(mnt + c.in);
            EXPECT_EQ(names, std::set<std::string>{c.to}) << c.from << " -> " << c.to;
            struct stat after {};
            ASSERT_EQ(::stat(to.c_str(), &after), 0) << to;
            EXPECT_EQ(after.st_ino, before.st_ino) << to;
        }
        EXPECT_EQ(read_file(mnt + "/dir1/INNER FOLDER/FILE.TXT"), "inner");
        write_file(mnt + "/dir1/inner folder/new.txt", "new");
        EXPECT_EQ(listing(mnt + "/DIR1/inner folder"), (std::set<std::string>{"file.txt", "new.txt"}));
        EXPECT_EQ(drive.stop(), 0);
    }
    EXPECT_EQ(fsck_remarks(img), "");
    auto m = mount_image(img, true);
    ASSERT_TRUE(m);
    std::set<std::string> names;
    m->volume->readdir(C_FAT_VOLUME::root_ino, 0, [&](const std::string& name, const S_FAT_ATTR&, uint64_t) {
        names.insert(name);
        return true;
    });
    EXPECT_EQ(names, std::set<std::string>{"DIR1"});
    EXPECT_EQ(volume_read(*m->volume, "/DIR1/inner folder/file.txt"), "inner");
    S_FAT_ATTR a;
    EXPECT_EQ(m->volume->lookup_path("/DIR1/inner folder", a), 0);
}

// Names longer than 255 UTF-16 units are too long (ENAMETOOLONG), whether they are
// looked for, made or renamed to, and however many bytes they take in UTF-8.
TEST(FatMount, OverlongNamesAreTooLong)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 32768, "-F 16");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    write_file(mnt + "/short", "x");
    std::string wide;
    for (int i = 0; i < 256; ++i)
        wide += "\xc3\xa9";
    for (const std::string& name : {std::string(256, 'n'), wide}) {
        const std::string path = mnt + "/" + name;
        struct stat st {};
        errno = 0;
        EXPECT_EQ(::stat(path.c_str(), &st), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << name.size() << " bytes: stat";
        errno = 0;
        EXPECT_LT(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
        EXPECT_EQ(errno, ENAMETOOLONG) << name.size() << " bytes: create";
        errno = 0;
        EXPECT_EQ(::mkdir(path.c_str(), 0755), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << name.size() << " bytes: mkdir";
        errno = 0;
        EXPECT_EQ(::rename((mnt + "/short").c_str(), path.c_str()), -1);
        EXPECT_EQ(errno, ENAMETOOLONG) << name.size() << " bytes: rename";
    }
    wide.resize(wide.size() - 2);
    write_file(mnt + "/" + wide, "255 units");
    EXPECT_EQ(read_file(mnt + "/" + wide), "255 units");
    EXPECT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
}

// A write the kernel cached past 4 GiB - 1 fails at fsync (EFBIG) and leaves no size
// behind that the file does not have: once it is closed, the file shows the size it has.
// (While it is open, fstat shows what the kernel made of the write: with write-back
// caching the kernel keeps a file's size itself, and nothing from here can change it.)
TEST(FatMount, SizeAfterAWritePastTheLimitIsTheTrueOne)
{
    C_TEMP_DIR tmp;
    const std::string img = tmp / "v.img", mnt = tmp / "mnt";
    make_image(img, 40960, "-F 32 -s 1");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    C_DRIVE drive;
    std::string out;
    ASSERT_TRUE(drive.start(img, mnt, false, &out)) << out;
    const std::string path = mnt + "/big.bin";
    write_file(path, "head");
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t past = off_t{5} << 30;
    if (::pwrite(fd, "x", 1, past) == 1) {
        errno = 0;
        EXPECT_EQ(::fsync(fd), -1);
        EXPECT_EQ(errno, EFBIG);
    } else {
        EXPECT_EQ(errno, EFBIG);
    }
    ::close(fd);
    struct stat st {};
    // The release that lets the kernel's size go follows the close by a moment.
    for (int i = 0; i < 500 && ::stat(path.c_str(), &st) == 0 && st.st_size != 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(read_file(path), "head");
    EXPECT_EQ(drive.stop(), 0);
    EXPECT_EQ(fsck_remarks(img), "");
    EXPECT_EQ(mtools_read(img, "/big.bin"), "head");
}
