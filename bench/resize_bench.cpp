// Growing a volume and the open-files check, each beside a reference in the same run:
//  - a FAT 32 volume grown by 1 GiB (random fill and quick) against writing 1 GiB of zeros
//    at the same place with the same open flags (unbuffered, as growth of that size is)
//    and the same closing fdatasync; the volume is cut back between rounds, untimed;
//  - IsOpenFilesOnDrive against `fuser -m` on a drive folder (our FAT server) while the
//    same 500 processes hold a file there.
//
//   bench_resize [--benchmark_...]   (folder: $VMK_BENCH_DIR, else /var/tmp)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/driver/open_files.h"
#include "engine/header/header.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/aligned_buffer.h"
#include "engine/volume/new_volume.h"
#include "platform/files/file_names.h"
#include "platform/files/host_file.h"
#include "platform/tests/fat_drive_server.h"

#include "bench/bench_main.h"

extern char** environ;

namespace {

constexpr uint64_t k_grow = uint64_t{1} << 30;
constexpr uint64_t k_base_kb = 300 * 1024;
constexpr size_t k_write = 512 * 512;
constexpr char k_password[] = "bench password";
constexpr int k_holders = 500;

std::string bench_folder() {
    const char* env = std::getenv("VMK_BENCH_DIR");
    return env ? env : "/var/tmp";
}

// One FAT 32 volume for the growth rounds, made once, removed at exit.
class C_GROWTH_VOLUME {
public:
    C_GROWTH_VOLUME() : path_(bench_folder() + "/vmk-resize-bench-" + std::to_string(::getpid()) + ".vmkv") {
        C_UI::silent(1);
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT32, path_.c_str());
        nv.expandable = 1;
        nv.expand_limit(12);
        nv.quick = 1;
        if (nv.attempt_create_volume(path_.c_str(), k_base_kb, k_password) != VE_SUCCESS) return;
        C_HEADER h;
        if (unlock(h) != VE_SUCCESS) return;
        uint64_t current = 0, least = 0, most = 0;
        if (h.get_resize_specs(&current, &least, &most) != VE_SUCCESS || most < current + k_grow) return;
        base_ = current;
        header_size_ = h.header_size();
    }
    ~C_GROWTH_VOLUME() { std::filesystem::remove(path_); }

    bool ready() const { return base_ != 0; }
    uint64_t base() const { return base_; }
    uint64_t header_size() const { return header_size_; }
    const std::string& path() const { return path_; }

    VOLUME_ERROR unlock(C_HEADER& h) const {
        if (VOLUME_ERROR e = h.open(path_.c_str(), 0)) return e;
        return h.decrypt_by_password(nullptr, k_password);
    }
    // Back to the base size, the cut made durable.
    bool reset() const {
        C_HEADER h;
        if (unlock(h) != VE_SUCCESS) return false;
        uint64_t current = 0;
        if (h.get_resize_specs(&current, nullptr, nullptr) != VE_SUCCESS) return false;
        return current == base_ || h.attempt_resize(base_, 1, 0, nullptr, 0) == VE_SUCCESS;
    }

private:
    std::string path_;
    uint64_t base_ = 0;
    uint64_t header_size_ = 0;
};

C_GROWTH_VOLUME& growth_volume() {
    static C_GROWTH_VOLUME volume;
    return volume;
}

// The cut back to the base size, outside the timed part of a round.
bool reset_untimed(benchmark::State& state, const C_GROWTH_VOLUME& volume) {
    state.PauseTiming();
    const bool done = volume.reset();
    state.ResumeTiming();
    if (!done) state.SkipWithError("the volume could not be cut back");
    return done;
}

void grow(benchmark::State& state, int quick) {
    C_GROWTH_VOLUME& volume = growth_volume();
    if (!volume.ready()) {
        state.SkipWithError("no volume to grow");
        return;
    }
    for (auto _ : state) {
        if (!reset_untimed(state, volume)) break;
        C_HEADER h;
        if (volume.unlock(h) != VE_SUCCESS || h.attempt_resize(volume.base() + k_grow, quick, 1, nullptr, 0)) {
            state.SkipWithError("growth failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_grow));
}

void BM_GrowRandom(benchmark::State& state) { grow(state, 0); }
void BM_GrowQuick(benchmark::State& state) { grow(state, 1); }

// 1 GiB of zeros behind the same image, unbuffered, then fdatasync.
void BM_ZerosSameFlags(benchmark::State& state) {
    C_GROWTH_VOLUME& volume = growth_volume();
    C_ALIGNED_BUFFER buffer;
    if (!volume.ready() || !buffer.allocate(k_write)) {
        state.SkipWithError("no volume to write behind");
        return;
    }
    const uint64_t from = volume.header_size() + volume.base();
    for (auto _ : state) {
        if (!reset_untimed(state, volume)) break;
        HostFile f;
        bool ok = f.open_existing(volume.path(), true, HostFile::UNBUFFERED) == 0;
        for (uint64_t at = 0; ok && at < k_grow; at += k_write) ok = f.write_at(from + at, buffer.data(), k_write) == 0;
        if (!ok || f.sync_data() != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_grow));
}

// A drive folder served by our FAT server, with 500 background processes holding a file
// on it (none interactive: the check must look at every one, as fuser does).
class C_HELD_DRIVE {
public:
    C_HELD_DRIVE() {
        char pattern[] = "/tmp/vmk-open-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        char real[PATH_MAX];
        if (!::realpath(pattern, real)) return;
        folder_ = real;
        drive_ = folder_ + "/Drives/Q";
        std::filesystem::create_directories(drive_);
        set_drives_root(folder_ + "/Drives");
        const std::string image = folder_ + "/drive.img";
        if (run({"/usr/sbin/mkfs.fat", "-C", image, "8192"}) != 0 || !server_.start(image, drive_)) return;
        const std::string held = drive_ + "/held.txt";
        if (FILE* f = std::fopen(held.c_str(), "w")) {
            std::fputs("held\n", f);
            std::fclose(f);
        }
        for (int i = 0; i < k_holders; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) return;
            if (pid == 0) {
                ::setsid();
                if (::open(held.c_str(), O_RDONLY) < 0) ::_exit(1);
                for (;;) ::pause();
            }
            holders_.push_back(pid);
        }
        // Every holder has its file open before the first round.
        for (const pid_t pid : holders_) {
            const std::string fd = "/proc/" + std::to_string(pid) + "/fd/3";
            for (int tries = 0; tries < 500 && !std::filesystem::exists(fd); ++tries) ::usleep(2000);
            if (!std::filesystem::exists(fd)) return;
        }
        ready_ = true;
    }
    ~C_HELD_DRIVE() {
        for (const pid_t pid : holders_) ::kill(pid, SIGKILL);
        for (const pid_t pid : holders_) ::waitpid(pid, nullptr, 0);
        server_.stop();
        set_drives_root("");
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    bool ready() const { return ready_; }
    const std::string& drive() const { return drive_; }

    // A program run to its end with its output dropped: its exit code, -1 when it could not run.
    static int run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string folder_, drive_;
    vmk_test::FatDriveServer server_{VMKFATDRIVE_PATH};
    std::vector<pid_t> holders_;
    bool ready_ = false;
};

std::unique_ptr<C_HELD_DRIVE>& held_drive() {
    static std::unique_ptr<C_HELD_DRIVE> drive;
    if (!drive) drive = std::make_unique<C_HELD_DRIVE>();
    return drive;
}

void BM_IsOpenFilesOnDrive(benchmark::State& state) {
    if (!held_drive()->ready()) {
        state.SkipWithError("no held drive");
        return;
    }
    for (auto _ : state) {
        const int in_use = IsOpenFilesOnDrive('Q' - 'A');
        if (in_use != 0) {
            state.SkipWithError("background holders were counted");
            break;
        }
    }
}

void BM_FuserMount(benchmark::State& state) {
    if (!held_drive()->ready()) {
        state.SkipWithError("no held drive");
        return;
    }
    for (auto _ : state) {
        // fuser answers 0 when it found processes using the mount.
        if (C_HELD_DRIVE::run({"/usr/bin/fuser", "-m", held_drive()->drive()}) != 0) {
            state.SkipWithError("fuser found nobody");
            break;
        }
    }
}

BENCHMARK(BM_ZerosSameFlags)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowRandom)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowQuick)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsOpenFilesOnDrive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuserMount)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int rc = vmk_bench::run_benchmarks(argc, argv, "bench_resize");
    // The held drive goes before the statics are torn down: its holders and server end here.
    held_drive().reset();
    return rc;
}
