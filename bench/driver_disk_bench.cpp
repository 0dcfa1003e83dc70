// Throughput of a mounted volume's disk file, of both driver daemons, against the raw
// host file, in one run.
//
//   bench_driver_disk [folder] [MiB] [rounds] [types]
//
// Starts brnocknt and brnock95 (from beside this program) with one runtime folder in a
// temp folder below <folder> (default /tmp), mounts a volume of <MiB> (default 256) on
// each for each encryption type the drivers serve, and measures sequential 1 MiB reads
// and writes and random 4 KiB reads through <runtime>/disk/Brennock0, through
// <runtime>/disk95/BRENNOCK0 and on a host file itself, all opened O_DIRECT|O_DSYNC (the
// host file is read unbuffered, as a disk would be), the host's cache of the volume files
// dropped before every read pass, alternating <rounds> times (default 5): the host's storage is shared and its speed
// drifts. <types> is a comma-separated list of encryption types (default 6,17,18,19,20).
// Prints the median MB/s (or I/O per second) of each and the ratio of each disk file to
// the host file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ciphers/sector_cipher.h"
#include "engine/driver/device_protocol.h"
#include "engine/header/header_format.h"
#include "engine/driver/mount_records.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// The daemon and the scratch folder go at every exit, a failed measurement's too, so no
// daemon is left holding its disk folder mounted.
pid_t g_daemons[2] = {-1, -1};
std::string g_scratch;

void end_daemon() {
    for (pid_t& pid : g_daemons) {
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
    }
    std::error_code ignored;
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ignored);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_driver_disk: %s failed\n", what);
    std::exit(1);
}

uint32_t control(const std::string& socket_path, uint32_t code, const void* input, uint32_t length,
                 uint32_t room = 0) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    uint32_t status = 0xFFFFFFFF;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::vector<uint8_t> p(12 + length);
        vmk::store_le32(p.data(), code);
        vmk::store_le32(p.data() + 4, length);
        vmk::store_le32(p.data() + 8, room);
        if (length) std::memcpy(p.data() + 12, input, length);
        uint8_t answer[64];
        if (::send(fd, p.data(), p.size(), 0) > 0 && ::recv(fd, answer, sizeof answer, 0) >= 8)
            status = vmk::load_le32(answer);
    }
    ::close(fd);
    return status;
}

struct Figures {
    double read_mbs, write_mbs, random_iops;
};

// The host's cached pages of a file written out and dropped, so that a read pass starts
// from the disk: the raw host file is read unbuffered, as a disk would be, and the daemons
// read their volume files through the host's cache, which must not hold them from the
// write pass before (or from the other candidates' rounds).
void drop_cached(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Sequential 1 MiB reads and writes over the whole span, then random 4 KiB reads. backing
// is the host file under path (path itself for the raw host file), dropped from the cache
// before each read pass.
Figures measure(const std::string& path, const std::string& backing, uint64_t base, uint64_t span, int flags_extra) {
    const int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC | flags_extra);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    constexpr size_t MIB = 1 << 20;
    void* mem = nullptr;
    if (posix_memalign(&mem, 4096, MIB) != 0) fail("memory");
    uint8_t* buf = static_cast<uint8_t*>(mem);
    std::memset(buf, 0x6B, MIB);
    const auto seconds = [](clock_type::time_point t) {
        return std::chrono::duration<double>(clock_type::now() - t).count();
    };
    Figures f{};
    auto t = clock_type::now();
    for (uint64_t off = 0; off + MIB <= span; off += MIB)
        if (::pwrite(fd, buf, MIB, static_cast<off_t>(base + off)) != static_cast<ssize_t>(MIB)) fail("a 1 MiB write");
    f.write_mbs = static_cast<double>(span) / 1e6 / seconds(t);
    drop_cached(backing);
    t = clock_type::now();
    for (uint64_t off = 0; off + MIB <= span; off += MIB)
        if (::pread(fd, buf, MIB, static_cast<off_t>(base + off)) != static_cast<ssize_t>(MIB)) fail("a 1 MiB read");
    f.read_mbs = static_cast<double>(span) / 1e6 / seconds(t);
    std::mt19937_64 rng(42);
    const int count = 4000;
    drop_cached(backing);
    t = clock_type::now();
    for (int i = 0; i < count; ++i) {
        const uint64_t off = (rng() % (span / 4096)) * 4096;
        if (::pread(fd, buf, 4096, static_cast<off_t>(base + off)) != 4096) fail("a 4 KiB read");
    }
    f.random_iops = count / seconds(t);
    std::free(mem);
    ::close(fd);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("usage: bench_driver_disk [folder] [MiB] [rounds] [types]\n"
                    "Mounts a volume of MiB (default 256) on each driver daemon, for each encryption type\n"
                    "(default 6,17,18,19,20), below a temp folder in folder (default /tmp), and measures\n"
                    "sequential 1 MiB reads and writes and random 4 KiB reads of the disk files against the\n"
                    "host file, rounds times (default 5); prints the medians and the ratios to the host.\n"
                    "Ends with exit code 1 when no type could be measured.\n");
        return 0;
    }
    if (argc > 5 || (argc > 1 && argv[1][0] == '-')) {
        std::fprintf(stderr, "bench_driver_disk: unknown arguments; see --help (2)\n");
        return 2;
    }
    const std::string parent = argc > 1 ? argv[1] : "/tmp";
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<uint32_t> types;
    for (const char* p = argc > 4 ? argv[4] : "6,17,18,19,20"; *p;) {
        char* end = nullptr;
        const unsigned long type = std::strtoul(p, &end, 10);
        if (end == p || type > 0xFFFF || (*end && *end != ',')) {
            std::fprintf(stderr, "bench_driver_disk: bad type list\n");
            return 2;
        }
        types.push_back(static_cast<uint32_t>(type));
        p = *end ? end + 1 : end;
    }
    if (mib == 0 || rounds < 1) {
        std::fprintf(stderr, "bench_driver_disk: MiB and rounds must be at least 1\n");
        return 2;
    }
    std::string dir = parent + "/vmk-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::fprintf(stderr, "bench_driver_disk: cannot make a folder in %s: %s (1)\n", parent.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string runtime = dir + "/rt";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string daemons[2] = {here / "brnocknt", here / "brnock95"};

    const std::string env_rt = "VELLUMARK_RUNTIME_DIR=" + runtime;
    const std::string env_dr = "VELLUMARK_DRIVES_ROOT=" + dir + "/drives";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VELLUMARK_", 10) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(env_rt.c_str()));
    env.push_back(const_cast<char*>(env_dr.c_str()));
    env.push_back(nullptr);
    g_scratch = dir;
    std::atexit(end_daemon);
    for (int d = 0; d < 2; ++d) {
        char* args[] = {const_cast<char*>(daemons[d].c_str()), nullptr};
        if (posix_spawn(&g_daemons[d], daemons[d].c_str(), nullptr, nullptr, args, env.data()) != 0)
            fail("starting a driver daemon");
    }
    const std::string sock = runtime + "/dev/Brennock0";
    const std::string sock95 = runtime + "/dev/" + VDISK_95_DEVICE;
    for (int i = 0; i < 500 && (control(sock, IOCTL_VDISK_VERSION, nullptr, 0, 8) == 0xFFFFFFFF ||
                                control(sock95, VDISK_CMD_VERSION, nullptr, 0, 8) == 0xFFFFFFFF);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const uint64_t span = mib << 20;
    // Each daemon locks its volume file against other writers: one file each.
    const std::string volume = dir + "/bench.vmkv";
    const std::string volume95 = dir + "/bench95.vmkv";
    std::printf("%-6s %-14s %14s %14s %14s %8s %8s\n", "type", "measure", "NT disk file", "9x disk file",
                "host file", "NT/host", "9x/host");
    size_t measured = 0;
    for (uint32_t type : types) {
        for (const std::string& file : {volume, volume95}) {
            std::vector<uint8_t> header(4096, 0);
            init_fixed_header(reinterpret_cast<S_HDR_200*>(header.data()), 4096, static_cast<uint16_t>(type));
            FILE* f = std::fopen(file.c_str(), "wb");
            std::fwrite(header.data(), 1, header.size(), f);
            std::fclose(f);
            std::filesystem::resize_file(file, 4096 + span);
        }
        uint8_t key[64];
        for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
        S_MOUNT_SOURCE s;
        s.host_path = volume;
        s.sectors_per_track = 32;
        s.tracks_per_cylinder = 64;
        s.cylinders = static_cast<uint32_t>(span / (512 * 32 * 64));
        s.key = key;
        s.key_length = 32;
        s.data_offset = 4096;
        s.encryption_type = type;
        S_MOUNT_NT record{};
        if (fill_mount_nt(s, &record) != 0 || set_mount_nt_drive(&record, 'X') != 0) return 1;
        // The 9x driver takes a disk whose sector 0 ends in 0x55 0xAA.
        s.host_path = volume95;
        S_MOUNT_95 record95{};
        if (fill_mount_95(s, &record95) != 0) return 1;
        record95.drive[0] = 'Y';
        {
            VOLUME_KEY_CONTEXT keys{};
            if (volume_key_set(&keys, type, record95.key) != SECTOR_KEY_OK) {
                std::fprintf(stderr, "type %u is not served\n", type);
                continue;
            }
            uint8_t sector0[512] = {};
            sector0[510] = 0x55;
            sector0[511] = 0xAA;
            sectors_crypt(&keys, 1, sector0, 1, 0);
            volume_key_wipe(&keys);
            FILE* f = std::fopen(volume95.c_str(), "r+b");
            std::fseek(f, 4096, SEEK_SET);
            std::fwrite(sector0, 1, sizeof sector0, f);
            std::fclose(f);
        }
        S_UNMOUNT_95 all{};
        all.name[0] = '*';
        all.force = 1;
        const uint8_t force[4] = {1, 0, 0, 0};
        if (control(sock, IOCTL_VDISK_MOUNT, &record, sizeof record) != 0 ||
            control(sock95, VDISK_CMD_MOUNT, &record95, sizeof record95) != 0) {
            std::fprintf(stderr, "mount of type %u failed\n", type);
            control(sock, IOCTL_VDISK_DISMOUNT, force, 4);
            control(sock95, VDISK_CMD_DISMOUNT, &all, sizeof all);
            continue;
        }
        std::vector<Figures> disk, disk95, host;
        for (int round = 0; round < rounds; ++round) {
            disk.push_back(measure(runtime + "/disk/Brennock0", volume, 0, span, 0));
            disk95.push_back(measure(runtime + "/disk95/" + VDISK_95_DEVICE + "0", volume95, 0, span, 0));
            host.push_back(measure(volume, volume, 4096, span, 0));
        }
        control(sock, IOCTL_VDISK_DISMOUNT, force, 4);
        control(sock95, VDISK_CMD_DISMOUNT, &all, sizeof all);
        const auto median = [](std::vector<Figures> v, double Figures::*field) {
            std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
            return v[v.size() / 2].*field;
        };
        const auto row = [&](const char* what, double Figures::*field, const char* unit) {
            const double a = median(disk, field), a95 = median(disk95, field), b = median(host, field);
            std::printf("%-6u %-14s %9.1f %-4s %9.1f %-4s %9.1f %-4s %7.2fx %7.2fx\n", type, what, a, unit, a95, unit,
                        b, unit, a / b, a95 / b);
        };
        row("seq read 1M", &Figures::read_mbs, "MB/s");
        row("seq write 1M", &Figures::write_mbs, "MB/s");
        row("rand read 4K", &Figures::random_iops, "IO/s");
        ++measured;
    }
    if (measured == 0) {
        std::fprintf(stderr, "bench_driver_disk: no encryption type could be measured (1)\n");
        return 1;
    }
    return 0;
}
