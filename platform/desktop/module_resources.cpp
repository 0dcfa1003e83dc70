/*
 * Reads resources attached to module files as numbers, text, raw bytes and version values, and
 * writes the version record. The readers go through load_resource, which opens and checks the file
 * anew on each call, so nothing is cached. make_version_record lays out the fixed part of the
 * version record, set_file_version stores it through a ResourceUpdate, and get_file_version and
 * get_file_internal_name read it back, so all of them must agree on the byte offsets.
 * get_dll_version is different: it loads the library and asks its code.
 */
#include "platform/desktop/module_resources.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <vector>

#include "platform/processes/process_heap.h"
#include "platform/desktop/resource_file.h"

namespace {

constexpr char k_version_magic[8] = {'V', 'M', 'K', 'V', 'E', 'R', '0', '1'};

std::string module_path(const char* module) { return module ? module : "/proc/self/exe"; }

// A missing name, an unreadable file, a damaged trailer and an absent resource all come out as
// false; callers cannot tell them apart.
bool load_resource(const char* type, const char* name, const char* module, std::vector<uint8_t>* out) {
    if (!name || !*name) return false;
    ResourceFile file;
    if (file.open(module_path(module)) != 0) return false;
    const RESOURCE_ENTRY* e = file.find(type, name);
    return e && file.read(*e, out) == 0;
}

// The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// does not fit in an int.
uint32_t le32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string module_file_of(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
    // The loader may have recorded a relative path or a link; realpath makes it absolute and
    // resolves links. If that fails, the recorded path is returned as it is.
    char* real = realpath(info.dli_fname, nullptr);
    if (!real) return info.dli_fname;
    std::string path = real;
    free(real);
    return path;
}

int read_rcdata_dword(const char* name, uint32_t* out, const char* module) {
    std::vector<uint8_t> data;
    if (!load_resource(k_resource_type_rcdata, name, module, &data) || data.size() < 4) return false;
    *out = le32_at(data.data());
    return true;
}

char* load_rcdata_text(const char* name, const char* module) {
    std::vector<uint8_t> data;
    if (!load_resource(k_resource_type_rcdata, name, module, &data)) return nullptr;
    return heap_text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

int copy_rcdata_text(const char* name, char* buffer, size_t size, const char* module) {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    std::vector<uint8_t> data;
    if (!load_resource(k_resource_type_rcdata, name, module, &data)) return false;
    // Leaves room for the terminator and never reads past the data. A 10-byte resource gives
    // min(4, 11) - 1 = 3 characters in a buffer of 4, and min(64, 11) - 1 = 10 in one of 64. The
    // loop also stops at the first zero byte.
    const size_t room = std::min(size, data.size() + 1) - 1;
    size_t n = 0;
    while (n < room && data[n]) {
        buffer[n] = static_cast<char>(data[n]);
        ++n;
    }
    buffer[n] = 0;
    return true;
}

size_t copy_rcdata_bytes(const char* name, void* buffer, size_t size, const char* module) {
    std::vector<uint8_t> data;
    if (!buffer || !load_resource(k_resource_type_rcdata, name, module, &data)) return 0;
    const size_t n = std::min(size, data.size());
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n) memcpy(buffer, data.data(), n);
    return n;
}

void make_version_record(uint64_t file_version, uint64_t product_version,
                         uint8_t out[k_version_record_size]) {
    memcpy(out, k_version_magic, sizeof k_version_magic);
    store32(out + 8, static_cast<uint32_t>(file_version >> 32));
    store32(out + 12, static_cast<uint32_t>(file_version));
    store32(out + 16, static_cast<uint32_t>(product_version >> 32));
    store32(out + 20, static_cast<uint32_t>(product_version));
}

int set_file_version(const std::string& path, uint64_t file_version, uint64_t product_version,
                     const std::string& internal_name) {
    // A zero byte is refused because get_file_internal_name cuts the name at the first one.
    if (internal_name.size() > k_internal_name_limit || internal_name.find('\0') != std::string::npos) return EINVAL;
    std::vector<uint8_t> record(k_version_record_size);
    make_version_record(file_version, product_version, record.data());
    // An empty name adds no length field, so the record stays at 24 bytes; a name of 5 bytes makes
    // it 24 + 2 + 5 = 31.
    if (!internal_name.empty()) {
        record.push_back(static_cast<uint8_t>(internal_name.size()));
        record.push_back(static_cast<uint8_t>(internal_name.size() >> 8));
        record.insert(record.end(), internal_name.begin(), internal_name.end());
    }
    ResourceUpdate update;
    int rc = update.begin(path);
    if (rc) return rc;
    // This changes only the list in memory; the file is not replaced before commit.
    rc = update.update(k_resource_type_version, resource_id(1), k_language_neutral, record.data(), record.size());
    if (rc) return rc;
    return update.commit();
}

uint64_t get_file_version(const char* file) {
    // Null must be caught here, because load_resource would take it for the running program.
    if (!file) return 0;
    std::vector<uint8_t> data;
    if (!load_resource(k_resource_type_version, "#1", file, &data)) return 0;
    if (data.size() < k_version_record_size || memcmp(data.data(), k_version_magic, 8) != 0) return 0;
    return uint64_t(le32_at(data.data() + 8)) << 32 | le32_at(data.data() + 12);
}

bool get_file_internal_name(const char* file, std::string* name) {
    name->clear();
    std::vector<uint8_t> data;
    if (!file || !load_resource(k_resource_type_version, "#1", file, &data)) return false;
    if (data.size() < k_version_record_size || memcmp(data.data(), k_version_magic, 8) != 0) return false;
    // Also keeps the subtraction in the length test below from wrapping around.
    if (data.size() < k_version_record_size + 2) return true;
    const size_t length = data[24] | size_t(data[25]) << 8;
    // A length that runs past the record or the limit is a damaged record: no name.
    if (length > k_internal_name_limit || length > data.size() - k_version_record_size - 2) return true;
    name->assign(reinterpret_cast<const char*>(data.data()) + k_version_record_size + 2, length);
    if (const size_t zero = name->find('\0'); zero != std::string::npos) name->resize(zero);
    return true;
}

uint64_t parse_version_text(const char* text) {
    if (!text) return 0;
    uint64_t result = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        // atol stops at the dot, and the cast keeps the low 16 bits, so 65537 counts as 1.
        // "10.2.3" puts 10 at bit 48, 2 at bit 32 and 3 at bit 16, giving 0x000A000200030000.
        const uint64_t value = static_cast<uint16_t>(atol(p));
        result |= value << (48 - 16 * part);
        p = strchr(p, '.');
        if (!p) break;
        ++p;
    }
    return result;
}

unsigned get_dll_version(const char* library) {
    if (!library || !*library) return 0;
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return 0;
    unsigned result = 0;
    using GetVersion = int (*)(uint32_t*);
    if (auto fn = reinterpret_cast<GetVersion>(dlsym(handle, "DllGetVersion"))) {
        // size, major, minor, build, platform
        uint32_t record[5] = {sizeof record, 0, 0, 0, 0};
        // Each number is cut to 16 bits: major 6 and minor 10 give 0x0006000A.
        if (fn(record) == 0) result = (record[1] & 0xFFFF) << 16 | (record[2] & 0xFFFF);
    }
    dlclose(handle);
    return result;
}
