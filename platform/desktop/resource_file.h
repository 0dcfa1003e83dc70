// Resources carried inside program and library files (the brand record of libvmkcore.so,
// version data, what the deployment tool puts into a setup program).
//
// They live in a trailer appended to the file, so the file's own contents stay as they were
// and a shared library stays loadable:
//   [file contents][data of each resource][directory][footer, 40 bytes]
// Directory entry: le16 type length, type, le16 name length, name, le16 language,
//   le64 offset (from the start of the trailer), le64 size.
// Footer: "VMKRES01", le32 version (1), le32 entry count, le64 trailer start,
//   le64 directory offset, le32 directory size, le32 CRC-32 of everything from the trailer
//   start up to the CRC itself.
// Reading never loads or runs the file; writing goes to a temp file renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Types and names are texts; a number n is written "#n", as the system writes numeric ids.
// Both compare without case.
inline constexpr const char* k_resource_type_rcdata = "#10";
inline constexpr const char* k_resource_type_version = "#16";
inline constexpr const char* k_resource_type_html = "#23";
inline constexpr uint16_t k_language_neutral = 0;
inline constexpr int k_any_language = -1;

std::string resource_id(unsigned number);

struct RESOURCE_ENTRY {
    std::string type;
    std::string name;
    uint16_t language = 0;
    uint64_t offset = 0;  // from the start of the trailer
    uint64_t size = 0;
};

constexpr size_t k_resource_footer_size = 40;
constexpr size_t k_resource_text_limit = 255;

class ResourceFile {
public:
    // Reads the directory of a file. A file without a trailer has no resources (0); a
    // trailer that is damaged or of an unknown version gives EBADMSG; other errno values
    // come from the file.
    int open(const std::string& path);
    // The same over bytes in memory (which must outlive the object).
    int open_bytes(const uint8_t* data, size_t size);

    const std::vector<RESOURCE_ENTRY>& entries() const { return entries_; }
    bool has_trailer() const { return has_trailer_; }
    // Where the file's own contents end.
    uint64_t body_size() const { return body_size_; }

    // The resource of that type and name; with k_any_language the neutral one is preferred,
    // else the first. Null when missing.
    const RESOURCE_ENTRY* find(const std::string& type, const std::string& name,
                               int language = k_any_language) const;
    int read(const RESOURCE_ENTRY& entry, std::vector<uint8_t>* out) const;

private:
    using Reader = std::function<bool(uint64_t offset, void* buffer, size_t length)>;
    int parse(uint64_t size, const Reader& reader);

    std::string path_;
    const uint8_t* bytes_ = nullptr;
    std::vector<RESOURCE_ENTRY> entries_;
    bool has_trailer_ = false;
    uint64_t body_size_ = 0;
    uint64_t trailer_start_ = 0;
};

// Changes the resources of a file: begin, any number of updates, then commit or discard.
class ResourceUpdate {
public:
    // Takes the file's current resources (none when delete_existing). Fails, changing
    // nothing, when the file cannot be read or its trailer is damaged.
    int begin(const std::string& path, bool delete_existing = false);
    // Adds or replaces the resource; null data with size 0 removes it. EINVAL for a type or
    // name that is empty or longer than 255 bytes.
    int update(const std::string& type, const std::string& name, uint16_t language,
               const void* data, size_t size);
    // Writes the file anew (temp file in the same folder, fsync, rename). Errno values.
    int commit();
    void discard();

private:
    struct ITEM {
        RESOURCE_ENTRY entry;
        std::vector<uint8_t> data;
    };
    std::string path_;
    uint64_t body_size_ = 0;
    std::vector<ITEM> items_;
    bool active_ = false;
};

uint32_t crc32_of(const void* data, size_t size, uint32_t crc = 0);
