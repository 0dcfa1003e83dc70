/*
 * Creates an encrypted volume file from choices set beforehand on the object. The creation call
 * normalises and checks the size, obtains a password, then makes a random or brand-derived key,
 * works out the geometry, writes the header and has the data area formatted behind it. The key
 * members are shared state: key making fills them, header writing and sector encryption read them,
 * and they are wiped once the creation ends. Checks that need no file run before it exists; after
 * that, a failure deletes it. The file system and growth limit choose the minimum sizes, so both
 * must be set before a size is verified.
 */
#include "engine/volume/new_volume.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/header/check_texts.h"
#include "engine/header/header.h"
#include "engine/header/header_backup.h"
#include "engine/common/le.h"
#include "engine/volume/mounted_format.h"
#include "engine/header/password_chunks.h"
#include "engine/keys/password_quality.h"
#include "engine/prompts/prompter.h"
#include "engine/keys/random_pool.h"
#include "engine/common/stamp.h"
#include "engine/prompts/user_interface.h"
#include "engine/brand/volume_brand.h"
#include "engine/volume/volume_format.h"
#include "engine/volume/volume_sectors.h"
#include "platform/files/host_file.h"
#include "platform/files/host_fs.h"
#include "platform/files/text_cut.h"

namespace {

constexpr VOLUME_ERROR k_cannot_create_file = 126;
constexpr uint32_t k_signature_seed = 0x17A4D2CB;
constexpr uint64_t k_unbuffered_from_kb = 1000001;
constexpr uint32_t k_salt_iterations_min = 3000;
constexpr uint32_t k_salt_iterations_span = 3277;  // 3000 to 6276

struct S_FS_TEXTS {
    const char* tag;
    const char* name;
};
// Indexed directly by file system id, so the rows must stay in the order of the FS_ constants,
// from automatic at 0 to none at 5.
constexpr S_FS_TEXTS k_fs_texts[] = {
    {"AUTO", "Automatic"}, {"FAT12", "FAT 12"}, {"FAT16", "FAT 16"},
    {"FAT32", "FAT 32"},   {"NTFS", "NTFS"},    {"NONE", "None"},
};

// Smallest sizes (KB) of an expandable volume by expand limit: the file system and one
// data cluster. A FAT 12 at limit 3 takes 45 sectors and 4-sector clusters: 25 KB.
constexpr uint32_t k_fat12_expandable_min[] = {8, 15, 23, 25};
// Each entry is 2^(L + 6) + 145, so limit 5 gives 2048 + 145 = 2193. The table starts at 5
// although FAT 16 accepts limit 4; fat16_min gives that one the fixed minimum.
constexpr uint32_t k_fat16_expandable_min[] = {2193, 4241, 8337, 16529, 32913, 65681, 131217};  // L 5..11
constexpr uint32_t k_fat32_expandable_min[] = {262664,  263176,  264200,  266248,  270344,  532492,  540684,
                                               1064980, 1081364, 2129956, 2162724, 4259908, 4325444};  // L 9..21
constexpr uint32_t k_fat12_fixed_min = 4;
constexpr uint32_t k_fat16_fixed_min = 2129;
constexpr uint32_t k_fat32_fixed_min = 262408;

uint32_t fat12_min(bool expandable, uint32_t l) {
    return expandable && l < std::size(k_fat12_expandable_min) ? k_fat12_expandable_min[l] : k_fat12_fixed_min;
}
uint32_t fat16_min(bool expandable, uint32_t l) {
    return expandable && l >= 5 && l <= 11 ? k_fat16_expandable_min[l - 5] : k_fat16_fixed_min;
}
uint32_t fat32_min(bool expandable, uint32_t l) {
    return expandable && l >= 9 && l <= 21 ? k_fat32_expandable_min[l - 9] : k_fat32_fixed_min;
}

// Zero stands for a volume without a file system. FS_AUTOMATIC would give 0 too, but
// create_volume_file passes the result of chosen_filesystem, which has already replaced it with a
// FAT type.
uint8_t partition_type_of(int fs) {
    switch (fs) {
    case FS_FAT12: return PARTITION_FAT12;
    case FS_FAT16: return PARTITION_FAT16;
    case FS_FAT32: return PARTITION_FAT32;
    case FS_NTFS: return PARTITION_NTFS;
    default: return 0;
    }
}

// Ties the geometry to the file's name, so an image copied under another name is told apart.
uint32_t volume_signature(const S_FORMAT_GEOMETRY& g, const std::string& name) {
    uint32_t signature = static_cast<uint32_t>(g.sectors()) ^ k_signature_seed;
    // Takes the name in whole groups of 4 bytes and leaves out a remainder of 1 to 3:
    // "volume.vmkv" contributes "volu" and "me.v", while "mkv" does not enter. Writing the test as
    // i + 4 <= size also keeps names shorter than 4 bytes from wrapping an unsigned subtraction.
    // The name is the path as the caller spelled it.
    for (size_t i = 0; i + 4 <= name.size(); i += 4)
        signature ^= vmk::load_le32(reinterpret_cast<const uint8_t*>(name.data()) + i);
    return signature;
}

bool is_fat(int fs) { return fs == FS_FAT12 || fs == FS_FAT16 || fs == FS_FAT32; }

std::string host_of(const char* host_path) { return host_path && *host_path ? host_path : "."; }

// A password buffer wiped however the creation ends.
struct C_PASSWORD_BUFFER {
    char text[NEWVOL_PASSWORD_BUFFER] = {};
    // A plain memset on memory about to go out of scope may be dropped by the optimiser;
    // OPENSSL_cleanse is not.
    ~C_PASSWORD_BUFFER() { OPENSSL_cleanse(text, sizeof text); }
};

}  // namespace

// Type 20 must match the initial value of encryption_type_ in the class, since the two members
// describe the same cipher.
C_NEWVOL_200::C_NEWVOL_200() : cipher(cipher_routine_for_type(20)) {}

C_NEWVOL_200::~C_NEWVOL_200() {
    wipe_secrets();
}

// Clears the three key buffers but leaves key_length, pass_chunk_type and serial, so a caller can
// still read the serial after a creation.
void C_NEWVOL_200::wipe_secrets() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(volume_public, sizeof volume_public);
    OPENSSL_cleanse(volume_shared, sizeof volume_shared);
}

std::string C_NEWVOL_200::filesystem_name(int id) {
    return id >= 0 && id < static_cast<int>(std::size(k_fs_texts)) ? k_fs_texts[id].name : "";
}

std::string C_NEWVOL_200::filesystem_tag(int id) {
    return id >= 0 && id < static_cast<int>(std::size(k_fs_texts)) ? k_fs_texts[id].tag : "";
}

int C_NEWVOL_200::expand_supported(int id) { return id >= FS_AUTOMATIC && id <= FS_FAT32 ? 1 : 0; }

int C_NEWVOL_200::fat32_available(const char*) { return 1; }

// A limit L lets a volume grow to 2^(L + 10) KB, so limit 3 means 8192 KB. For NTFS and no file
// system this returns 0xFFFF while max_expand_limit returns 0; that inverted range is how
// filesystem() recognises that growth is impossible.
uint32_t C_NEWVOL_200::min_expand_limit(int id) {
    switch (id) {
    case FS_AUTOMATIC:
    case FS_FAT12: return 0;
    case FS_FAT16: return 4;
    case FS_FAT32: return 9;
    default: return EXPAND_LIMIT_NONE;
    }
}

uint32_t C_NEWVOL_200::max_expand_limit(int id, const char* host_path) {
    switch (id) {
    case FS_AUTOMATIC:
        // Automatic may end up as FAT 32, so its ceiling depends on the host: 21 is 2^31 KB (2
        // TB), while 12 is 2^22 KB (4 GB).
        if (host_fs_kind(host_of(host_path)) == HostFsKind::ntfs_like) return 21;
        return fat32_available(host_path) ? 12 : 11;
    case FS_FAT12: return 3;
    case FS_FAT16: return 11;
    case FS_FAT32: return 21;
    default: return 0;
    }
}

void C_NEWVOL_200::description(const char* text) {
    // Null or empty text keeps the current description, so this setter cannot clear one.
    if (!text || !*text) return;
    // One byte past the limit is enough to tell where the last whole character ends.
    const std::string_view given(text, strnlen(text, NEWVOL_DESCRIPTION_MAX + 1));
    // The cut falls between characters: 62 ASCII bytes followed by a two-byte character are stored
    // as 62 bytes, not as 63 with half a character at the end.
    description_.assign(given.substr(0, utf8_cut_length(given, NEWVOL_DESCRIPTION_MAX)));
}

void C_NEWVOL_200::encryption_type(uint16_t type) {
    const CIPHER_ROUTINE routine = cipher_routine_for_type(type);
    // An unknown type changes nothing, so encryption_type_ and cipher never disagree after this
    // call.
    if (!routine) return;
    encryption_type_ = type;
    cipher = routine;
}

void C_NEWVOL_200::filesystem(int id, const char* host_path) {
    if (id < FS_AUTOMATIC || id > FS_NONE) return;
    filesystem_ = id;
    const uint32_t low = min_expand_limit(id);
    const uint32_t high = max_expand_limit(id, host_path);
    // Taken for NTFS and no file system. The expand limit is left alone, and expandable stays 0
    // even if a FAT type is selected afterwards; the caller has to set it again.
    if (high < low) {
        expandable = 0;
        return;
    }
    // Moves a limit left from the previous choice into the new range: 0 becomes 9 for FAT 32, and
    // 9 becomes 3 for FAT 12. The expand_limit setter does no clamping, so a limit set after this
    // call is taken as it is.
    expand_limit_ = std::clamp(expand_limit_, low, high);
}

void C_NEWVOL_200::auto_expand_percent(uint8_t percent) { auto_expand_percent_ = auto_expand_percent_rule(percent); }
void C_NEWVOL_200::auto_shrink_percent(uint8_t percent) { auto_shrink_percent_ = auto_shrink_percent_rule(percent); }

uint32_t C_NEWVOL_200::minimum_size_kb_for(int id, const char* host_path) const {
    const bool grow = expandable != 0;
    switch (id) {
    case FS_FAT12: return fat12_min(grow, expand_limit_);
    case FS_FAT16: return fat16_min(grow, expand_limit_);
    case FS_FAT32: return fat32_min(grow, expand_limit_);
    // The split at limits 3 and 8 must match chosen_filesystem. If they drifted apart, verify_size
    // would test a size against the minimum of a different file system from the one that gets
    // created.
    case FS_AUTOMATIC:
        if (!grow) return k_fat12_fixed_min;
        if (fat32_available(host_path) && expand_limit_ > 8) return fat32_min(true, expand_limit_);
        if (expand_limit_ > 3) return fat16_min(true, expand_limit_);
        return fat12_min(true, expand_limit_);
    default: return 4;
    }
}

uint32_t C_NEWVOL_200::minimum_size_kb(const char* host_path) const {
    return minimum_size_kb_for(filesystem_, host_path);
}

uint32_t C_NEWVOL_200::maximum_size_kb(const char* host_path) const {
    if (filesystem_ == FS_NTFS || filesystem_ == FS_NONE) return NEWVOL_MAX_SIZE_KB;
    // The shift is done in 64 bits and capped before narrowing. The highest limit, 21, gives 2^31
    // KB, which still fits the 32-bit result.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{1} << (max_expand_limit(host_path) + 10),
                                                    UINT32_MAX));
}

// The first rule broken decides the code, so the order of the tests is part of the behaviour. With
// FAT 12 at limit 0, 9000 KB is over the 8192 KB the file system takes and gives
// VE_SIZE_UNSUPPORTED, while 2000 KB only passes the 1024 KB growth limit and gives
// VE_SIZE_EXCEEDS_LIMIT.
VOLUME_ERROR C_NEWVOL_200::verify_size(uint64_t size_kb, const char* host_path) const {
    if (size_kb == 0) return VE_SIZE_MISSING;
    if (size_kb > NEWVOL_MAX_SIZE_KB) return VE_SIZE_UNSUPPORTED;
    // Both floors apply: a FAT 12 at limit 0 has a table minimum of 8 KB but still needs 12.
    if (size_kb < minimum_size_kb(host_path) || size_kb < NEWVOL_MIN_SIZE_KB) return VE_SIZE_TOO_SMALL;
    if ((is_fat(filesystem_) || filesystem_ == FS_AUTOMATIC) &&
        size_kb > (uint64_t{1} << (max_expand_limit(host_path) + 10)))
        return VE_SIZE_UNSUPPORTED;
    if (expandable && expand_supported(filesystem_) && expand_limit_ <= EXPAND_LIMIT_MAX &&
        size_kb > (uint64_t{1} << (expand_limit_ + 10)))
        return VE_SIZE_EXCEEDS_LIMIT;
    uint64_t free_bytes = 0;
    // The header takes room besides the data, so 64 KB with the default 4 KB header needs 68 KB
    // free. A host whose free space cannot be read is reported as having too little.
    if (host_free_bytes(host_of(host_path), &free_bytes) != 0 || free_bytes / 1024 < size_kb + header_kb)
        return VE_SIZE_TOO_LARGE;
    return VE_SUCCESS;
}

VOLUME_ERROR C_NEWVOL_200::attempt_create_volume(const char* file, uint64_t size_kb, const char* password) {
    // Sizes at a power-of-two boundary stay a cylinder's worth below it.
    if (size_kb == 0x200000)
        size_kb = 0x1FFC00;
    else if (size_kb == 0x400000)
        size_kb = 0x3FFC00;
    else if (size_kb == 0x80000000)
        size_kb = 0x7FF00000;
    // Rounds up to a multiple of 4 KB, so 65 becomes 68. Zero stays zero and is refused by
    // verify_size as a missing size.
    size_kb = (size_kb + 3) & ~uint64_t{3};

    if (!file || !*file) return VE_FILENAME_MISSING_NEW;
    std::error_code ec;
    // symlink_status looks at the name itself and does not follow it, so a link whose target is
    // gone still counts as an existing file.
    const std::filesystem::file_type found = std::filesystem::symlink_status(file, ec).type();
    if (found != std::filesystem::file_type::not_found) {
        // A name that cannot be looked at (a folder closed to the person, a name too long)
        // is not a file that exists: the file cannot be created there.
        return ec ? k_cannot_create_file : VE_FILE_EXISTS;
    }
    if (const VOLUME_ERROR e = verify_size(size_kb, file)) return e;
    // verify_size lets NTFS through from 12 KB, so its own minimum is tested here, on the rounded
    // size: 5117 has become 5120 and passes.
    if (filesystem_ == FS_NTFS && size_kb < NEWVOL_NTFS_MIN_SIZE_KB) return NEWVOL_NTFS_TOO_SMALL;

    VOLUME_ERROR result;
    if (password) {
        if (!password_valid(password)) return VE_PASSWORD_INVALID;
        result = create_volume_file(file, size_kb, password);
    } else {
        // With no password given and no prompts allowed there is no way to get one, so the
        // creation stops before any key or file is made.
        if (C_UI::silent()) return VE_PASSWORD_MISSING;
        C_PASSWORD_BUFFER first, again;
        C_UI ui;
        int answer = ui.get_password("Enter new volume password", first.text, sizeof first.text, file, "", true);
        // An answer such as a cancel is returned unchanged as the result; only a prompt that could
        // not be shown is translated.
        if (answer != PROMPT_ENTERED) return answer == PROMPT_NOT_SHOWN ? VE_PASSWORD_MISSING : answer;
        if (!password_valid(first.text)) return VE_PASSWORD_INVALID;
        answer = ui.get_password("Verify new password", again.text, sizeof again.text, file, "", true);
        if (answer != PROMPT_ENTERED) return answer == PROMPT_NOT_SHOWN ? VE_PASSWORD_MISSING : answer;
        if (std::strcmp(first.text, again.text) != 0) return VE_VERIFY_MISMATCH;
        result = create_volume_file(file, size_kb, first.text);
    }
    // Nothing after the creation needs the key: the password now guards it.
    wipe_secrets();
    return result;
}

// With a brand loaded the key is the first 128 bytes of volume_shared; otherwise it is random. The
// public and shared values must survive until write_new_header passes them to make_admin_chunk.
VOLUME_ERROR C_NEWVOL_200::make_volume_key() {
    C_VOLUME_BRAND& brand = library_brand();
    if (brand.loaded()) {
        if (const VOLUME_ERROR e = brand.make_volume_key(volume_public, volume_shared)) return e;
        std::memcpy(key, volume_shared, sizeof key);
    } else if (const VOLUME_ERROR e = get_random_key(key, sizeof key)) {
        return e;
    }
    key_length = sizeof key;
    // Starts at 0 so that a type for which no chunk type is set ends in VE_UNSUPPORTED_ENCRYPTION
    // in create_volume_file. The local is needed because the member is 32 bits wide.
    uint16_t chunk_type = 0;
    key_length_for_type(key, &key_length, &chunk_type, encryption_type_);
    pass_chunk_type = chunk_type;
    return VE_SUCCESS;
}

int C_NEWVOL_200::chosen_filesystem(uint64_t size_kb, const char* host_path) const {
    if (filesystem_ != FS_AUTOMATIC) return filesystem_;
    const bool fat32 = fat32_available(host_path) != 0;
    // For a growing volume the limit decides and the size plays no part: 0 to 3 is FAT 12, 4 to 8
    // FAT 16, 9 and up FAT 32. A fixed volume goes by size: 2128 KB is FAT 12, 2129 FAT 16, 262408
    // FAT 32.
    if (expandable) {
        if (fat32 && expand_limit_ > 8) return FS_FAT32;
        return expand_limit_ < 4 ? FS_FAT12 : FS_FAT16;
    }
    if (fat32 && size_kb >= k_fat32_fixed_min) return FS_FAT32;
    return size_kb >= k_fat16_fixed_min ? FS_FAT16 : FS_FAT12;
}

VOLUME_ERROR C_NEWVOL_200::create_volume_file(const std::string& file, uint64_t size_kb, const char* password) {
    submit_random_from_screen();
    if (const VOLUME_ERROR e = make_volume_key()) return e;
    if (!pass_chunk_type || !cipher) return VE_UNSUPPORTED_ENCRYPTION;
    if (header_kb < 1 || header_kb * 1024 > 0xFE00) return VE_BAD_PARAMETER;

    const int chosen = chosen_filesystem(size_kb, file.c_str());
    // The file system fixes whether the layout can grow; the choices stay as the caller set them.
    const bool grow = expandable && is_fat(chosen);
    C_FORMAT_MOUNT& mount = format_mount_ ? *format_mount_ : driver_format_mount();
    // Asked before the file is created, so an NTFS mount that is not ready ends the job with
    // nothing to clean up.
    if (chosen == FS_NTFS) {
        if (const VOLUME_ERROR e = mount.ready()) return e;
    }

    S_FORMAT_GEOMETRY g;
    const VOLUME_ERROR ge = grow ? compute_expandable_geometry(&g, size_kb, expand_limit_,
                                                                minimum_size_kb_for(chosen, file.c_str()))
                                 : compute_geometry(size_kb, &g);
    if (ge != VE_SUCCESS) return ge;
    g.partition_type = partition_type_of(chosen);
    // Has to follow the geometry call, because the signature starts from the sector count.
    g.signature = volume_signature(g, file);

    C_VOLUME_SECTORS sectors;
    if (const VOLUME_ERROR e = sectors.set_key(encryption_type_, key)) return e;

    HostFile out;
    // A file that turned up after the check in attempt_create_volume is caught here as EEXIST.
    // This returns directly and not through remove_file, which would delete somebody else's file.
    if (const int e = out.create_new(file)) return e == EEXIST ? VE_FILE_EXISTS : k_cannot_create_file;
    out.keep_uncompressed();
    // From here on the file is ours: any failure removes it. A side file at this name is
    // a dead volume's; it goes before the new header is written, so no copy of another
    // volume is ever offered for this one.
    remove_backup_stream(file);
    // Hands back the error it is given, so a failing step can clean up and return in one
    // statement. A failed removal is ignored and the original error is still the one reported.
    const auto remove_file = [&](VOLUME_ERROR e) {
        out.close();
        std::error_code ec;
        std::filesystem::remove(file, ec);
        remove_backup_stream(file);
        return e;
    };
    C_PROGRESS report(progress, context);
    if (!report.report(0, PROGRESS_WORK_DONE)) return remove_file(VE_CANCELLED);

    if (const VOLUME_ERROR e = write_new_header(out, file, g, password)) return remove_file(e);
    const uint64_t data_offset = uint64_t{header_kb} * 1024;
    out.close();
    // The sharing and buffering flags are given on opening, hence the close and reopen once the
    // header is written. Sizes are multiples of 4 by now, so 1000000 KB is still buffered and
    // 1000004 is the first that is not.
    const unsigned flags = HostFile::SHARE_READ | (size_kb >= k_unbuffered_from_kb ? HostFile::UNBUFFERED : 0u);
    if (out.open_existing(file, true, flags) != 0) return remove_file(k_cannot_create_file);

    S_FORMAT_REQUEST request;
    // The request borrows sectors, mount and password by pointer; they have to stay alive until
    // format_new_volume returns.
    request.cipher = &sectors;
    request.filesystem = chosen;
    request.geometry = g;
    request.expandable = grow;
    request.expand_limit = grow ? expand_limit_ : 0;
    request.quick = quick != 0;
    request.file_name = file;
    request.progress = progress;
    request.context = context;
    request.password = password;
    request.mount = &mount;
    if (const VOLUME_ERROR e = format_new_volume(out, data_offset, request)) return remove_file(e);
    out.close();
    return VE_SUCCESS;
}

VOLUME_ERROR C_NEWVOL_200::write_new_header(HostFile& file, const std::string& name, const S_FORMAT_GEOMETRY& g,
                                            const char* password) {
    const uint16_t header_size = static_cast<uint16_t>(header_kb * 1024);
    S_HDR_200 fixed;
    init_fixed_header(&fixed, header_size, encryption_type_);
    std::memcpy(fixed.description, description_.data(), std::min(description_.size(), NEWVOL_DESCRIPTION_MAX));
    fixed.auto_expand_percent = auto_expand_percent_;
    fixed.auto_shrink_percent = auto_shrink_percent_;
    fixed.auto_size_notify = auto_size_notify ? 1 : 0;
    fixed.partition_type = g.partition_type;
    fixed.bytes_per_sector = SECTOR_SIZE;
    fixed.sectors_per_track = g.sectors_per_track;
    fixed.tracks_per_cylinder = g.tracks_per_cylinder;
    fixed.cylinders = g.cylinders;
    fixed.signature = g.signature;
    // Two 512-byte sectors make a KB, so 128 sectors are stored as 64. The recorded size comes
    // from the geometry and not from the size the caller asked for.
    fixed.size_kb = static_cast<uint32_t>(g.sectors() / 2);
    fixed.chunk_count = 0;

    // The whole header area is written first, zeros behind the fixed part, so the file already has
    // its full header size when C_HEADER takes it over.
    std::vector<uint8_t> buffer(header_size, 0);
    std::memcpy(buffer.data(), &fixed, sizeof fixed);
    if (file.write_at(0, buffer.data(), buffer.size()) != 0) return VE_DISK_ERROR;

    C_HEADER header;
    if (const VOLUME_ERROR e = header.create(std::move(file), name.c_str(), fixed, key, key_length)) return e;
    // The header holds the file until it lets go of it, whatever happens below.
    struct C_GIVE_BACK {
        C_HEADER& header;
        // A reference to the caller's handle, which was moved into the header by create. The
        // destructor puts it back on every return below, so create_volume_file can close the file
        // before removing it or reopening it. give_back is declared after header and is therefore
        // destroyed first, while header is still alive.
        HostFile& file;
        ~C_GIVE_BACK() {
            file = std::move(header.file());
            header.cleanup_after_create();
        }
    } give_back{header, file};
    C_HEADER_IMAGE& image = header.image();

    auto check = make_new_chunk(CHUNK_CHECK);
    // The text fills bytes 8 to 15 and the stamp 16 to 19. Both must be in place before the cipher
    // call, which covers 24 bytes from offset 8 and leaves the first 8 bytes of the chunk as they
    // are.
    std::memcpy(check->data() + 8, CHECK_TEXT_SHORT, 8);
    vmk::store_le32(check->data() + 16, current_stamp());
    exp_header_des_crypt(1, check->data() + 8, 24, key, nullptr);
    if (const VOLUME_ERROR e = image.append_chunk(std::move(check))) return e;

    auto salt = std::make_unique<C_CHUNK_SALT>();
    uint8_t salt_bytes[SALT_MAX_LENGTH];
    uint32_t spread = 0;
    if (const VOLUME_ERROR e = get_random_key(salt_bytes, sizeof salt_bytes)) return e;
    if (const VOLUME_ERROR e = get_random_key(&spread, sizeof spread)) return e;
    // The remainder is 0 to 3276, so a spread of 10000 leaves 169 and gives 3169 iterations.
    salt->fill(k_salt_iterations_min + spread % k_salt_iterations_span, salt_bytes, sizeof salt_bytes);
    if (const VOLUME_ERROR e = image.append_chunk(std::move(salt))) return e;

    auto pass_owned = make_new_chunk(static_cast<uint16_t>(pass_chunk_type));
    if (!pass_owned) return VE_UNSUPPORTED_ENCRYPTION;
    // Taken before the move below, which empties pass_owned while the chunk still has to be
    // filled. The image owns the chunk from then on. The cast relies on pass_chunk_type naming a
    // password chunk.
    auto* pass = static_cast<C_CHUNK_PASS*>(pass_owned.get());
    if (const VOLUME_ERROR e = image.append_chunk(std::move(pass_owned))) return e;
    if (const VOLUME_ERROR e = pass->init_new(password, key, key_length, encryption_type_)) return e;
    // Zero days are stored when passwords do not expire, whatever change_days and grace_days hold.
    pass->password_change_days(expires ? change_days : 0);
    pass->password_grace_days(expires ? grace_days : 0);
    pass->min_password_length(static_cast<uint8_t>(min_length));
    pass->max_password_length(static_cast<uint8_t>(max_length));

    C_VOLUME_BRAND& brand = library_brand();
    if (brand.loaded()) {
        std::unique_ptr<C_CHUNK> admin;
        if (const VOLUME_ERROR e = brand.make_admin_chunk(volume_public, volume_shared, &admin)) return e;
        if (const VOLUME_ERROR e = image.append_chunk(std::move(admin))) return e;
    }

    auto serial_chunk = std::make_unique<C_CHUNK_SERIAL>();
    uint8_t guid[C_CHUNK_SERIAL::k_guid_bytes];
    if (const VOLUME_ERROR e = make_guid(guid)) return e;
    serial_chunk->fill(guid);
    // Read before the chunk is moved into the image, because serial_chunk is empty afterwards.
    const std::string serial_text = serial_chunk->serial_text();
    if (const VOLUME_ERROR e = image.append_chunk(std::move(serial_chunk))) return e;

    if (const VOLUME_ERROR e = header.write_changes()) return e;
    // Set only once the header has been written, so an earlier failure leaves the previous serial
    // in place.
    std::snprintf(serial, sizeof serial, "%s", serial_text.c_str());
    return VE_SUCCESS;
}
