// vmkfatdrive: serves a plain FAT image file on a folder, in the foreground, until
// SIGTERM/SIGINT or until the folder is unmounted; everything is written out at the
// end and the volume marked clean.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "drivers/fat/fat_cache.h"
#include "drivers/fat/fat_device.h"
#include "drivers/fat/fat_fuse.h"
#include "drivers/fat/fat_volume.h"

namespace {
void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: vmkfatdrive [--read-only] IMAGE FOLDER\n"
                 "Serves the FAT12/16/32 file system in IMAGE on FOLDER until SIGTERM or SIGINT,\n"
                 "or until FOLDER is unmounted.\n");
}
}  // namespace

int main(int argc, char** argv)
{
    bool read_only = false;
    std::string image, folder;
    // Options may stand anywhere among the arguments; the first other word is the image, the
    // second the folder, and a third is refused. A leading dash means an option, so an image named
    // -x has to be given as ./-x.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--read-only") {
            read_only = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "vmkfatdrive: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else if (image.empty()) {
            image = a;
        } else if (folder.empty()) {
            folder = a;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // An empty argument leaves its string empty and so ends here, just like a missing one.
    if (image.empty() || folder.empty()) {
        usage(stderr);
        return 2;
    }

    // The signals are taken by this thread alone, the loop's threads never see them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // A new thread inherits its creator's mask, so this has to come before anything below starts
    // one. Blocking also keeps a signal pending for sigtimedwait instead of letting its default
    // action end the process before the volume is shut down.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    C_FAT_FILE_DEVICE device;
    int r = device.open(image, read_only);
    if (r != 0) {
        std::fprintf(stderr, "vmkfatdrive: cannot open %s: %s\n", image.c_str(), std::strerror(-r));
        return 1;
    }
    if (C_FAT_VOLUME::fat_volume_is_dirty(device))
        std::fprintf(stderr, "vmkfatdrive: %s was not unmounted cleanly; fsck.fat -a repairs it\n", image.c_str());
    C_FAT_CACHED_DEVICE cache(device);  // outlives the volume that writes through it
    std::unique_ptr<C_FAT_VOLUME> volume;
    std::string why;
    r = C_FAT_VOLUME::mount(cache, read_only, volume, &why);
    if (r != 0) {
        std::fprintf(stderr, "vmkfatdrive: %s is no usable FAT volume: %s\n", image.c_str(), why.c_str());
        return 1;
    }
    if (!volume->damage().empty())
        std::fprintf(stderr, "vmkfatdrive: %s has damaged cluster chains (%s); served read-only until fsck.fat repairs it\n",
                     image.c_str(), volume->damage().c_str());
    // Works on the volume by reference; declared last, it is destroyed first, then volume, cache
    // and device.
    C_FAT_FUSE fuse(*volume);
    r = fuse.start(folder, read_only, &why);
    if (r != 0) {
        std::fprintf(stderr, "vmkfatdrive: %s\n", why.c_str());
        return 1;
    }
    while (fuse.running()) {
        // With no signal the wait ends after 200 ms with -1 and running() is asked again, so an
        // unmounted folder is noticed within about that time.
        struct timespec wait = {0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&stop_signals, nullptr, &wait);
        if (sig > 0) {
            fuse.stop(true);
            break;
        }
    }
    // Reached on both ways out of the loop, so after a signal stop runs twice. It comes before
    // shutdown because the folder is served from the volume.
    fuse.stop(true);
    volume->shutdown(false);
    return 0;
}
