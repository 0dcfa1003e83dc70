// Filling a new volume's free space: 1 GiB of random fill, and the quick mode, and a
// whole 1 GiB image (FAT 32 under Twofish 256, then the free space, as a new volume gets
// it) both ways, against writing 1 GiB of zeros the same way (same open flags, same
// 256 KB page-aligned writes) in the same run; unbuffered (as volumes of a gigabyte and
// more are written) and buffered. Each run ends with fdatasync so that the disk's work is
// counted; each is repeated, interleaved with the others, and the best time kept (the
// disk is shared). Last, whole new volumes of 1 GiB made by C_NEWVOL_200 (header, key,
// FAT 32, free space; written unbuffered as volumes of that size are), random and quick,
// against the unbuffered zeros.
//
//   bench_fill [folder]      (default $VMK_BENCH_DIR, else /var/tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <unistd.h>

#include "engine/volume/aligned_buffer.h"
#include "engine/volume/host_fill.h"
#include "engine/volume/new_volume.h"
#include "engine/volume/volume_format.h"
#include "engine/volume/volume_sectors.h"
#include "platform/files/host_file.h"

namespace {

constexpr uint64_t k_bytes = uint64_t{1} << 30;
constexpr uint64_t k_sectors = k_bytes / 512;
constexpr size_t k_write = 512 * 512;
constexpr int k_rounds = 3;

int write_zeros(HostFile& f) {
    C_ALIGNED_BUFFER buffer;
    if (!buffer.allocate(k_write)) return VE_OUT_OF_MEMORY;
    for (uint64_t at = 0; at < k_bytes; at += k_write)
        if (f.write_at(at, buffer.data(), k_write)) return VE_DISK_ERROR;
    return VE_SUCCESS;
}

int quick_fill(HostFile& f) {
    // The quick mode of a new volume: 2000 random sectors, the rest reserved.
    if (const int e = fill_host_file(f, 0, QUICK_RANDOM_SECTORS, nullptr, 0)) return e;
    return extend_host_file(f, QUICK_RANDOM_SECTORS * 512, k_sectors - QUICK_RANDOM_SECTORS, nullptr, 0);
}

// A whole new 1 GiB image: FAT 32 encrypted with Twofish 256, then the free space.
int format_image(HostFile& f, bool quick) {
    static const uint8_t key[128] = {0x5A, 0x17, 0xC3};
    C_VOLUME_SECTORS cipher;
    if (cipher.set_key(20, key)) return VE_FAILED;
    S_FORMAT_REQUEST r;
    r.cipher = &cipher;
    r.filesystem = FS_FAT32;
    if (compute_geometry(k_bytes / 1024, &r.geometry)) return VE_FAILED;
    r.quick = quick;
    r.file_name = "Bench.vmkv";
    return format_new_volume(f, 0, r);
}

// Seconds for one run on a fresh file, or a negative number on a failure.
double timed(const std::string& path, bool unbuffered, const std::function<int(HostFile&)>& work) {
    unlink(path.c_str());
    HostFile f;
    if (f.create_new(path, unbuffered ? HostFile::UNBUFFERED : 0u)) return -1;
    const auto start = std::chrono::steady_clock::now();
    const int e = work(f);
    const int s = f.sync_data();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.close();
    unlink(path.c_str());
    return e || s ? -1 : seconds;
}

// Seconds to make a new 1 GiB volume at path, or a negative number on a failure.
double timed_create(const std::string& path, bool quick) {
    unlink(path.c_str());
    C_NEWVOL_200 nv;
    nv.expandable = 0;
    nv.quick = quick ? 1 : 0;
    const auto start = std::chrono::steady_clock::now();
    const VOLUME_ERROR e = nv.attempt_create_volume(path.c_str(), k_bytes / 1024, "bench password");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unlink(path.c_str());
    return e ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("usage: bench_fill [folder]\n"
                    "Fills 1 GiB in the folder (default $VMK_BENCH_DIR, else /var/tmp) with the random fill, the\n"
                    "quick fill, whole images and whole new volumes, against writing zeros the same way, each\n"
                    "unbuffered and buffered; prints seconds, MB/s and the ratio to zeros. Needs 1 GiB free.\n");
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "bench_fill: takes one folder, not \"%s\"; see --help (2)\n", argv[argc - 1]);
        return 2;
    }
    const char* env = std::getenv("VMK_BENCH_DIR");
    const std::string folder = argc > 1 ? argv[1] : env ? env : "/var/tmp";
    const std::string path = folder + "/vmk-fill-bench.tmp";
    std::printf("1 GiB in %s\n", folder.c_str());
    std::printf("%-11s %-12s %9s %10s %12s\n", "mode", "work", "seconds", "MB/s", "vs zeros");
    for (bool unbuffered : {true, false}) {
        const char* mode = unbuffered ? "unbuffered" : "buffered";
        double zeros = 1e9, random = 1e9, quick = 1e9, image = 1e9, image_quick = 1e9;
        double volume = 1e9, volume_quick = 1e9;
        for (int round = 0; round < k_rounds; ++round) {
            const double z = timed(path, unbuffered, write_zeros);
            const double r = timed(path, unbuffered, [](HostFile& f) {
                return fill_host_file(f, 0, k_sectors, nullptr, 0);
            });
            const double q = timed(path, unbuffered, quick_fill);
            const double i = timed(path, unbuffered, [](HostFile& f) { return format_image(f, false); });
            const double iq = timed(path, unbuffered, [](HostFile& f) { return format_image(f, true); });
            // A new volume of this size is always written unbuffered.
            const double v = unbuffered ? timed_create(path, false) : 0;
            const double vq = unbuffered ? timed_create(path, true) : 0;
            if (z < 0 || r < 0 || q < 0 || i < 0 || iq < 0 || v < 0 || vq < 0) {
                std::fprintf(stderr, "bench_fill: a run failed in %s; nothing was measured (1)\n", folder.c_str());
                return 1;
            }
            zeros = std::min(zeros, z);
            random = std::min(random, r);
            quick = std::min(quick, q);
            image = std::min(image, i);
            image_quick = std::min(image_quick, iq);
            volume = std::min(volume, v);
            volume_quick = std::min(volume_quick, vq);
        }
        const auto line = [&](const char* work, double s) {
            std::printf("%-11s %-12s %9.3f %10.0f %11.2fx\n", mode, work, s, k_bytes / s / 1e6, s / zeros);
        };
        line("zeros", zeros);
        line("random fill", random);
        line("quick", quick);
        line("image", image);
        line("image quick", image_quick);
        if (unbuffered) {
            line("new volume", volume);
            line("volume quick", volume_quick);
        }
    }
    return 0;
}
