/*
 * Stirs file system metadata into the random pool: for each entry of the root folder, the low 16
 * bits of three timestamps' nanoseconds and of the size. Entries that cannot be read are skipped.
 */
#include "utilities/vmkmake/make_entropy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "engine/keys/random_pool.h"

void submit_start_entropy() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/", error)) {
        struct stat st{};
        // lstat reads a symbolic link itself, so a dangling link still contributes.
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        submit_random_data(static_cast<uint32_t>(st.st_ctim.tv_nsec) & 0xFFFF);
        submit_random_data(static_cast<uint32_t>(st.st_atim.tv_nsec) & 0xFFFF);
        submit_random_data(static_cast<uint32_t>(st.st_mtim.tv_nsec) & 0xFFFF);
        submit_random_data(static_cast<uint32_t>(st.st_size) & 0xFFFF);
    }
}

