/*
 * Turns the deployment records into fixed little-endian bytes and back, and gathers a file's stamp
 * from the file system and its version resource. Writer and reader share each_word for the leading
 * option words but spell out the later offsets separately, so a layout change has to be made in
 * both. Stamps inside the larger record go through the same helpers that convert a stamp alone.
 */
#include "deployment/deploy_info.h"

#include <cstring>
#include <sys/stat.h>

#include "platform/desktop/module_resources.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened before its shift, because a value of 128 or more shifted by 24 would not
// fit a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The words of the record in their order, from offset 0 to 68.
template <typename INFO, typename F>
void each_word(INFO& info, F f) {
    // The list order is the format: eighteen words of 4 bytes end at 72, where the first stamp
    // begins. INFO is const when writing and mutable when reading.
    size_t offset = 0;
    for (auto* word : {&info.install_group_admin, &info.install_group_activcard, &info.install_group_manual,
                       &info.install_group_desktop_icons, &info.allow_edit_menu, &info.allow_edit_dir,
                       &info.custom_password_dll, &info.custom_welcome, &info.custom_config_ini,
                       &info.custom_vmkcore_lib, &info.activate_monitor, &info.activate_vmkagent,
                       &info.enable_smartcard, &info.force_unmap_close, &info.launch_explorer,
                       &info.open_as_removable, &info.play_sounds, &info.map_primary_drive}) {
        f(offset, *word);
        offset += 4;
    }
}

}  // namespace

std::array<uint8_t, k_file_stamp_size> write_file_stamp(const S_FILE_STAMP& s) {
    std::array<uint8_t, k_file_stamp_size> out{};
    const uint32_t words[6] = {s.version_ls, s.version_ms, s.size_low, s.size_high, s.time_low, s.time_high};
    for (int i = 0; i < 6; ++i) put32(out.data() + 4 * i, words[i]);
    return out;
}

S_FILE_STAMP read_file_stamp(const uint8_t* p) {
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16), get32(p + 20)};
}

std::array<uint8_t, k_deploy_info_size> write_deploy_info(const S_DEPLOYINFO& info) {
    std::array<uint8_t, k_deploy_info_size> out{};
    each_word(info, [&](size_t offset, uint32_t word) { put32(out.data() + offset, word); });
    auto stamp = [&](size_t offset, const S_FILE_STAMP& s) {
        const auto bytes = write_file_stamp(s);
        memcpy(out.data() + offset, bytes.data(), bytes.size());
    };
    stamp(72, info.password_dll_stamp);
    stamp(96, info.config_ini_stamp);
    stamp(120, info.vmkcore_stamp);
    memcpy(out.data() + 144, info.reserved.data(), info.reserved.size());
    // 194 is 144 plus the 50 reserved bytes. It is not a multiple of 4, so a compiler's struct
    // layout would normally pad here.
    stamp(194, info.navigator_stamp);
    put32(out.data() + 218, info.navigator_included);
    return out;
}

bool read_deploy_info(const uint8_t* data, size_t size, S_DEPLOYINFO* info) {
    if (!data || size < k_deploy_info_size) return false;
    S_DEPLOYINFO out;
    each_word(out, [&](size_t offset, uint32_t& word) { word = get32(data + offset); });
    out.password_dll_stamp = read_file_stamp(data + 72);
    out.config_ini_stamp = read_file_stamp(data + 96);
    out.vmkcore_stamp = read_file_stamp(data + 120);
    memcpy(out.reserved.data(), data + 144, out.reserved.size());
    out.navigator_stamp = read_file_stamp(data + 194);
    out.navigator_included = get32(data + 218);
    *info = out;
    return true;
}

uint64_t filetime_from_unix(int64_t seconds, long nanoseconds) {
    constexpr int64_t k_seconds_1601_to_1970 = 11644473600;
    // Earlier times would make the sum negative and wrap to a huge unsigned value. One second and
    // 250 ns after the start of 1970 gives 116444736010000002.
    if (seconds < -k_seconds_1601_to_1970) return 0;
    return static_cast<uint64_t>(seconds + k_seconds_1601_to_1970) * 10000000u + static_cast<uint64_t>(nanoseconds / 100);
}

bool get_file_stamp(const std::string& path, S_FILE_STAMP* stamp, std::string* internal_name) {
    // Cleared before the checks, so a failed call leaves no earlier name behind.
    if (internal_name) internal_name->clear();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    S_FILE_STAMP out;
    const uint64_t version = get_file_version(path.c_str());
    out.version_ms = static_cast<uint32_t>(version >> 32);
    out.version_ls = static_cast<uint32_t>(version);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    out.size_low = static_cast<uint32_t>(size);
    out.size_high = static_cast<uint32_t>(size >> 32);
    const uint64_t time = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out.time_low = static_cast<uint32_t>(time);
    out.time_high = static_cast<uint32_t>(time >> 32);
    *stamp = out;
    if (internal_name) get_file_internal_name(path.c_str(), internal_name);
    return true;
}

bool parse_dotted_version(const char* text, uint32_t* high, uint32_t* low) {
    if (!text) return false;
    uint32_t parts[4] = {};
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        // Requiring a digit here rejects empty parts, as in "1..2.3", and also signs and spaces.
        if (*p < '0' || *p > '9') return false;
        // Masking at every step keeps the value below 65536, so a long number cannot overflow:
        // 65537 goes through 6553 and ends as 1.
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') value = (value * 10 + static_cast<uint32_t>(*p++ - '0')) & 0xFFFF;
        parts[i] = value;
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p) return false;
    *high = parts[0] << 16 | parts[1];
    *low = parts[2] << 16 | parts[3];
    return true;
}
