// The shadow copy of a volume file's first 4096 bytes, kept in the side file
// "<volume file>:Backup" (8256 bytes): a 24-byte head and two slots. The copy is taken
// when a writable, unlocked header is closed, compared with the file at every writable
// open, and can be written back over a damaged header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class HostFile;

constexpr uint32_t BACKUP_MAGIC = 0x12356948;
constexpr uint32_t BACKUP_VERSION = 1;
constexpr uint32_t BACKUP_SLOTS = 2;
constexpr size_t BACKUP_COPY_SIZE = 4096;
constexpr size_t BACKUP_HEAD_SIZE = 24;
constexpr size_t BACKUP_SLOT_SIZE = 4116;
constexpr size_t BACKUP_STREAM_SIZE = BACKUP_HEAD_SIZE + BACKUP_SLOTS * BACKUP_SLOT_SIZE;  // 8256
constexpr char BACKUP_STREAM_SUFFIX[] = ":Backup";

// 32-bit wrapping sum of the copy's 1024 little-endian words.
uint32_t backup_sum(const uint8_t* copy);

// How two copies of a header's first 4096 bytes stand to each other, told by the chunks a
// volume keeps unchanged from its creation on (the key check under the volume key, the
// salt, the serial): the same volume when every one found intact in both is equal,
// another volume when any of them differs, unknown when neither copy has one that the
// other has too (a start too damaged to tell).
enum class BACKUP_KINSHIP { same_volume, other_volume, unknown };
BACKUP_KINSHIP backup_kinship(const uint8_t* first, const uint8_t* second);

// How much of a copy of the file start is header (the rest, behind a header shorter than
// the copy, is the disk's start): its header size, or the whole copy when its fixed part
// is not sound.
size_t header_part(const uint8_t* copy);

// The side file of a volume file name, and its removal (a missing side file is no error).
std::string backup_stream_name(const std::string& volume_file);
void remove_backup_stream(const std::string& volume_file);

class C_HEADER_BACKUP {
public:
    // Binds to an open volume file (borrowed) and its name.
    C_HEADER_BACKUP(HostFile& file, const std::string& file_name);
    ~C_HEADER_BACKUP();

    // Stores the current file start as the newest copy. With mark_previous_good the copy
    // before it becomes known good; with forget_older every older copy is dropped (after a
    // password change, so no restore brings the old password back).
    void record(bool mark_previous_good, bool forget_older = false);
    void check_at_open();
    bool good_copy_available();
    bool restore_good_copy();
    void delete_stream();

    const std::string& stream_name() const { return stream_name_; }

private:
    bool usable() const { return usable_; }
    bool open_stream(bool writable, bool create);
    bool write_stream();
    bool read_file_start();
    bool write_file_start(const uint8_t* copy);
    uint32_t newest_slot() const;
    // Takes copies of another volume out of use (the file start must be read); true when
    // there was one.
    bool drop_other_volumes_copies();
    uint8_t* slot(uint32_t index);

    HostFile& file_;
    std::string file_name_;
    std::string stream_name_;
    bool usable_ = false;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> start_;
};
