// The shared FAT test helpers.
#include "drivers/fat/tests/fat_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VMKFATDRIVE_PATH
// Runs the FAT tools and the server under test and reports their failures to gtest. Shell commands
// go through run, which joins their output with an exit code; image making, fsck.fat, mtools and
// temp folder removal are built on it. C_DRIVE forks the server itself, since it needs the pid to
// signal, wait for and measure. Tests that forge entries read an image into a string, find offsets
// in its fixed root, patch the bytes and write them back. Other helpers reach a volume mounted in
// this process by path.
#define VMKFATDRIVE_PATH "vmkfatdrive"
#endif

namespace fat_test {

C_TEMP_DIR::C_TEMP_DIR()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/vmkfat-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
}

// Locals go in reverse order, so a test declares its C_TEMP_DIR before its C_DRIVE: the drive is
// then detached before rm -rf runs, which would otherwise walk into the served folder.
C_TEMP_DIR::~C_TEMP_DIR()
{
    if (!path_.empty())
        run("rm -rf " + quote(path_));
}

std::string quote(const std::string& s)
{
    std::string r = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

S_RUN run(const std::string& command)
{
    S_RUN r;
    // The parentheses make 2>&1 cover the whole command, so in "a && b" the errors of both are
    // caught.
    FILE* p = popen(vmk_test::limited_command("(" + command + ") 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    // Read to the end before pclose, or a command with much output could block on a full pipe
    // while this side waits for it to exit.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int status = pclose(p);
    // A timed out command keeps the output read so far and the initial status of -1, so it never
    // passes for an exit code.
    if (vmk_test::command_timed_out(status, command))
        return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_program(const std::string& name)
{
    return vmk_test::have_outside_tool(name);
}

void make_image(const std::string& image, uint64_t kib, const std::string& mkfs_args)
{
    S_RUN r =
        run(vmk_test::outside_tool("mkfs.fat") + " -C " + mkfs_args + " " + quote(image) + " " + std::to_string(kib));
    // ASSERT returns from this helper only: the test is marked failed, but its next lines still
    // run.
    ASSERT_EQ(r.status, 0) << r.output;
}

std::string fsck_remarks(const std::string& image, bool after_crash)
{
    S_RUN r = run(vmk_test::outside_tool("fsck.fat") + " -n " + quote(image));
    // A clean run prints its version and one summary line "image: N files, a/b clusters".
    std::istringstream lines(r.output);
    std::string line, remarks;
    bool dirty = false;
    while (std::getline(lines, line)) {
        if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos || line.empty())
            continue;
        if (after_crash && (line.rfind("Dirty bit is set.", 0) == 0 || line == " Automatically removing dirty bit." ||
                            line == "Leaving filesystem unchanged.")) {
            // Remembered because these lines are left out of remarks, yet fsck.fat's status still
            // has to be excused below. Without after_crash they count as remarks.
            dirty = true;
            continue;
        }
        remarks += line + "\n";
    }
    // fsck.fat answers 1 for the dirty bit alone.
    if ((r.status != 0 && !(dirty && r.status == 1)) || !remarks.empty())
        return "status " + std::to_string(r.status) + ":\n" + r.output;
    return "";
}

std::string read_file(const std::string& path)
{
    // Images run to tens of MiB: one read into a buffer of the file's size.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return "";
    std::string data(static_cast<size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Cut to what was really read, so a short read leaves no made-up zeros at the end.
    data.resize(static_cast<size_t>(f.gcount()));
    return data;
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void write_image(const std::string& path, const std::string& data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const size_t block = 64 * 1024;
    for (size_t at = 0; at < data.size(); at += block) {
        const size_t n = std::min(block, data.size() - at);
        if (std::all_of(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n),
                        [](char c) { return c == 0; }))
            continue;
        ASSERT_EQ(::pwrite(fd, data.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n)) << path;
    }
    // Skipped blocks at the end leave the file short. With 100 KiB whose last 36 KiB are zeros,
    // only 64 KiB are written, and this sets the full size.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0) << path;
    ::close(fd);
}

bool mtools_try_read(const std::string& image, const std::string& path, std::string& data, std::string* output)
{
    data.clear();
    char tmpl[] = "/tmp/vmkfat-mcopy-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
        close(fd);
    // A volume left in use by a crash is read as it stands.
    S_RUN r = run("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i " + quote(image) + " " + quote("::" + path) + " " + quote(tmpl));
    if (r.status == 0)
        data = read_file(tmpl);
    if (output != nullptr)
        *output = r.output;
    unlink(tmpl);
    return r.status == 0;
}

std::string mtools_read(const std::string& image, const std::string& path)
{
    std::string data, output;
    EXPECT_TRUE(mtools_try_read(image, path, data, &output)) << "mcopy " << path << ": " << output;
    return data;
}

std::string mdir(const std::string& image, const std::string& path)
{
    S_RUN r = run("mdir -i " + quote(image) + " " + quote("::" + path));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

std::unique_ptr<S_MOUNTED> mount_image(const std::string& image, bool read_only)
{
    // Device and volume share one heap object, so the device handed to mount keeps its address
    // when the result is returned. Members are destroyed in reverse order, so the volume goes
    // before its device.
    auto m = std::make_unique<S_MOUNTED>();
    int r = m->device.open(image, read_only);
    EXPECT_EQ(r, 0) << image;
    if (r != 0)
        return nullptr;
    std::string why;
    r = C_FAT_VOLUME::mount(m->device, read_only, m->volume, &why);
    EXPECT_EQ(r, 0) << why;
    if (r != 0)
        return nullptr;
    return m;
}

// Splits a path into its parent's inode and the leaf: "/kept/inside.txt" gives the inode of
// "/kept" and "inside.txt". For "/a" and "a" the parent is the root; without a slash, npos + 1
// wraps to 0 and the whole path is the leaf.
static uint64_t parent_of(C_FAT_VOLUME& v, const std::string& path, std::string& leaf)
{
    size_t slash = path.rfind('/');
    leaf = path.substr(slash + 1);
    if (slash == 0 || slash == std::string::npos)
        return C_FAT_VOLUME::root_ino;
    S_FAT_ATTR a;
    EXPECT_EQ(v.lookup_path(path.substr(0, slash), a), 0) << path;
    return a.ino;
}

// The parent folder must exist already. Returns the new file's inode number, or 0 when create
// fails.
uint64_t make_file(C_FAT_VOLUME& v, const std::string& path, const std::string& data)
{
    std::string leaf;
    uint64_t parent = parent_of(v, path, leaf);
    S_FAT_ATTR a;
    int r = v.create(parent, leaf, 0644, a);
    EXPECT_EQ(r, 0) << path;
    if (r != 0)
        return 0;
    if (!data.empty()) {
        EXPECT_EQ(v.write(a.ino, 0, data.size(), data.data()), static_cast<ssize_t>(data.size())) << path;
    }
    return a.ino;
}

std::string volume_read(C_FAT_VOLUME& v, const std::string& path)
{
    S_FAT_ATTR a;
    int r = v.lookup_path(path, a);
    EXPECT_EQ(r, 0) << path;
    if (r != 0)
        return "";
    std::string data(a.size, '\0');
    EXPECT_EQ(v.read(a.ino, 0, data.size(), data.data()), static_cast<ssize_t>(data.size())) << path;
    return data;
}

bool is_fuse_mount(const std::string& folder)
{
    struct statfs s {};
    // A failing statfs counts as not mounted, which is also the answer for a folder whose server
    // has died.
    return statfs(folder.c_str(), &s) == 0 && s.f_type == 0x65735546;
}

S_IMAGE_LAYOUT image_layout(const std::string& bytes)
{
    S_IMAGE_LAYOUT l;
    if (bytes.size() < 512) {
        ADD_FAILURE() << "no boot sector";
        return l;
    }
    auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t bps = fat_get16(b + 11);
    // The first FAT follows the reserved sectors, and the root follows all FAT copies.
    l.fat = static_cast<size_t>(fat_get16(b + 14)) * bps;
    l.root = l.fat + static_cast<size_t>(b[16]) * fat_get16(b + 22) * bps;
    // The root takes 32 bytes an entry, rounded up to whole sectors: 100 entries are 3200 bytes,
    // which with 512-byte sectors become 7 sectors, or 3584 bytes.
    l.data = l.root + (static_cast<size_t>(fat_get16(b + 17)) * 32 + bps - 1) / bps * bps;
    l.cluster = bps * b[13];
    return l;
}

size_t find_root_entry(const std::string& bytes, const std::string& short_name)
{
    const S_IMAGE_LAYOUT l = image_layout(bytes);
    for (size_t at = l.root; at + 32 <= l.data; at += 32)
        if (bytes.compare(at, 11, short_name) == 0)
            return at;
    ADD_FAILURE() << "no root entry " << short_name;
    return l.root;
}

size_t free_root_entry(const std::string& bytes, size_t at)
{
    const S_IMAGE_LAYOUT l = image_layout(bytes);
    // The search includes at itself; a caller that passes an entry in use gets a later one. First
    // byte 0 marks a never used entry and 0xE5 a deleted one; the cast matters because a signed
    // char would hold 0xE5 as -27.
    for (; at + 32 <= l.data; at += 32)
        if (bytes[at] == 0 || static_cast<uint8_t>(bytes[at]) == 0xE5)
            return at;
    ADD_FAILURE() << "the root folder is full";
    return l.root;
}

uint64_t memory_kib(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string wanted = std::string(key) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(wanted, 0) == 0)
            return std::strtoull(line.c_str() + wanted.size(), nullptr, 10);
    // A line such as "VmRSS:    1234 kB" gives 1234: strtoull skips the blanks and stops before
    // the unit.
    return 0;
}

C_DRIVE::~C_DRIVE()
{
    if (pid_ > 0)
        stop();
    detach();
}

bool C_DRIVE::start(const std::string& image, const std::string& folder, bool read_only, std::string* output)
{
    // Kept before anything can fail, so the destructor can detach the folder even after a failed
    // start.
    folder_ = folder;
    char log[] = "/tmp/vmkfat-drive-XXXXXX";
    int fd = mkstemp(log);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        if (read_only)
            execl(VMKFATDRIVE_PATH, "vmkfatdrive", "--read-only", image.c_str(), folder.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(VMKFATDRIVE_PATH, "vmkfatdrive", image.c_str(), folder.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    close(fd);
    bool ok = false;
    // Readiness: the folder turns into a FUSE mount, or the program gives up.
    for (int i = 0; i < 1000; ++i) {
        if (is_fuse_mount(folder)) {
            ok = true;
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may be given to another process;
            // clearing it keeps stop and kill_hard from signalling that one.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (output != nullptr)
        *output = read_file(log);
    unlink(log);
    return ok;
}

// Waits without a limit for the server to end. Returns -1 when none is running or when a signal
// ended it, so 0 means it exited by itself with success.
int C_DRIVE::stop()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns only after the server is reaped, so a test can check the dead folder at once. folder_ is
// kept for detach.
void C_DRIVE::kill_hard()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void C_DRIVE::detach()
{
    if (folder_.empty())
        return;
    // An ordinary user lets go of a FUSE mount through the set-user-ID helper.
    if (umount2(folder_.c_str(), MNT_DETACH) != 0 && errno == EPERM)
        run(vmk_test::outside_tool("fusermount3") + " -u -z " + quote(folder_));
}

}  // namespace fat_test
