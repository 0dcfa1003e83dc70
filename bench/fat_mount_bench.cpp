// What the chain check costs at mount, on two 64 GiB FAT32 images of 4 KiB clusters (16
// million clusters, a FAT of 64 MiB): 20,000 files of 8 KiB in 100 folders and one file
// of 1 GiB; and 20,000 folders of one small file each. Each is mounted read-only (no
// check) and writable (every chain walked, every folder read to its end mark), several
// times; the images are made once and kept.
//
//   bench_fat_mount [rounds]   (folder: $VMK_BENCH_DIR, else /var/tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "drivers/fat/fat_device.h"
#include "drivers/fat/fat_volume.h"

namespace {

// 2^30 bytes, which populate writes in 1 MiB chunks, so 1024 writes. It has to stay a multiple of
// the chunk size, or the last write would run past it.
constexpr uint64_t k_big = uint64_t{1} << 30;

// The number of small files is folders times files: 100 folders of 200 make 20,000. With 4 KiB
// clusters, 8192 bytes fill two clusters, so each of those chains has a link to follow, while 1024
// bytes fit in one.
struct S_LAYOUT {
    const char* name;
    int folders, files;   // files in each folder
    size_t file_bytes;
    bool big;  // and one file of 1 GiB
};

// Stops at the first failure and returns false, which can leave a half-filled image behind. The
// caller must then delete it, since a later run takes any image that exists as finished.
bool populate(const std::string& image, const S_LAYOUT& layout)
{
    // With -C the size is given in KiB: 64 << 20 is 67,108,864 KiB, or 64 GiB. Eight sectors of
    // 512 bytes make the 4 KiB cluster.
    std::string command = "mkfs.fat -C -F 32 -s 8 " + image + " " + std::to_string(64ull << 20) + " >/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    C_FAT_FILE_DEVICE device;
    // Declared after the device it is mounted on, so it is destroyed before it.
    std::unique_ptr<C_FAT_VOLUME> v;
    if (device.open(image, false) != 0 || C_FAT_VOLUME::mount(device, false, v) != 0)
        return false;
    const std::string small(layout.file_bytes, 's');
    for (int d = 0; d < layout.folders; ++d) {
        S_FAT_ATTR folder;
        if (v->mkdir(C_FAT_VOLUME::root_ino, "folder " + std::to_string(d), 0755, folder) != 0)
            return false;
        for (int f = 0; f < layout.files; ++f) {
            S_FAT_ATTR a;
            // A short write counts as a failure too, so a finished image holds each file at its
            // full size.
            if (v->create(folder.ino, "file number " + std::to_string(f) + ".txt", 0644, a) != 0 ||
                v->write(a.ino, 0, small.size(), small.data()) != static_cast<ssize_t>(small.size()))
                return false;
        }
    }
    S_FAT_ATTR big;
    const std::string chunk(1 << 20, 'b');
    if (layout.big && v->create(C_FAT_VOLUME::root_ino, "big.bin", 0644, big) != 0)
        return false;
    // With layout.big false the loop ends before its first pass, so big.ino is not used unless the
    // create above filled it.
    for (uint64_t at = 0; layout.big && at < k_big; at += chunk.size())
        if (v->write(big.ino, at, chunk.size(), chunk.data()) != static_cast<ssize_t>(chunk.size()))
            return false;
    v->shutdown(false);
    return true;
}

// Counts only the calling thread, from an arbitrary start, so just the difference of two readings
// means anything.
double thread_cpu_seconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall time of a mount, and the processor time it took (the mount runs in this thread),
// which a busy machine disturbs far less.
double mount_seconds(const std::string& image, bool read_only, bool& writable, double& cpu)
{
    C_FAT_FILE_DEVICE device;
    std::unique_ptr<C_FAT_VOLUME> v;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    // Opening the device falls inside the timed span. A failure returns -1 and leaves cpu and
    // writable as the caller set them.
    if (device.open(image, false) != 0 || C_FAT_VOLUME::mount(device, read_only, v) != 0)
        return -1;
    // Both clocks are read before shutdown, so the cost of closing the volume stays out of the
    // figures.
    cpu = thread_cpu_seconds() - cpu_start;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writable = !v->read_only();
    v->shutdown(false);
    return s;
}

// Sorts its own copy, so the caller's order is kept. Five values give the third, four also the
// third (the upper middle). The vector must not be empty, which the minimum of one round ensures.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: bench_fat_mount [ROUNDS]\n"
                    "Times the mount of two FAT32 images of 64 GiB (4 KiB clusters), read-only and\n"
                    "writable (every chain walked), ROUNDS times each (5 unless given), and prints the\n"
                    "medians of wall and processor time. The images are made once in $VMK_BENCH_DIR\n"
                    "(else /var/tmp) and kept.\n"
                    "Exit code: 0 measured, 1 an image could not be made or mounted, 2 bad arguments.\n");
        return 0;
    }
    char* end = nullptr;
    const long asked = argc > 1 ? std::strtol(argv[1], &end, 10) : 5;
    // "12x" leaves end at the x and is refused; an empty argument parses as 0 and fails the lower
    // bound. end is read only when an argument was given, as it is null otherwise.
    if (argc > 2 || (argc > 1 && (*end != 0 || asked < 1 || asked > 1000))) {
        std::fprintf(stderr, "bench_fat_mount: give a number of rounds from 1 to 1000 (see --help) (2)\n");
        return 2;
    }
    const int rounds = static_cast<int>(asked);
    const char* dir = std::getenv("VMK_BENCH_DIR");
    // The position in this array becomes the number in the image's file name. Since kept images
    // are reused by name alone, changing or reordering entries calls for deleting the old images
    // first.
    const S_LAYOUT layouts[] = {
        {"20,000 files of 8 KiB in 100 folders, one of 1 GiB", 100, 200, 8192, true},
        {"20,000 folders of one file of 1 KiB", 20000, 1, 1024, false},
    };
    std::printf("mount, median of %d, image in the page cache:\n", rounds);
    for (size_t k = 0; k < sizeof layouts / sizeof layouts[0]; ++k) {
        const S_LAYOUT& layout = layouts[k];
        const std::string image =
            std::string(dir != nullptr ? dir : "/var/tmp") + "/fat_mount_bench" + std::to_string(k) + ".img";
        if (access(image.c_str(), F_OK) != 0 && !populate(image, layout)) {
            std::fprintf(stderr, "bench_fat_mount: cannot make %s\n", image.c_str());
            unlink(image.c_str());
            return 1;
        }
        std::vector<double> ro, rw, ro_cpu, rw_cpu;
        bool writable = false, ignored = false;
        // The two kinds of mount alternate, so a slow spell of the machine falls on both rather
        // than on one.
        for (int i = 0; i < rounds; ++i) {
            double cpu = 0;
            ro.push_back(mount_seconds(image, true, ignored, cpu));
            ro_cpu.push_back(cpu);
            rw.push_back(mount_seconds(image, false, writable, cpu));
            rw_cpu.push_back(cpu);
        }
        // The minimum exposes a single failed round, which the median would hide: one -1 among
        // five sorts first and leaves a valid time in the middle.
        if (*std::min_element(ro.begin(), ro.end()) < 0 || *std::min_element(rw.begin(), rw.end()) < 0 || !writable) {
            std::fprintf(stderr, "bench_fat_mount: %s did not mount (writable)\n", image.c_str());
            return 1;
        }
        std::printf("%s:                  wall    processor\n", layout.name);
        std::printf("  read-only (no chain check)   %8.1f ms  %8.1f ms\n", median(ro) * 1000, median(ro_cpu) * 1000);
        std::printf("  writable (chain check)       %8.1f ms  %8.1f ms\n", median(rw) * 1000, median(rw_cpu) * 1000);
        // The difference of the two medians, not the median of each round's difference.
        std::printf("  the check                    %8.1f ms  %8.1f ms\n", (median(rw) - median(ro)) * 1000,
                    (median(rw_cpu) - median(ro_cpu)) * 1000);
    }
    // On Linux ru_maxrss is the peak in KiB over the whole process, so it includes populate when
    // this run made an image.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident memory of this process: %ld KiB\n", ru.ru_maxrss);
    return 0;
}
