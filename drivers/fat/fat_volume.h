// A mounted FAT12/16/32 volume over a sector device: the operations a file system front
// end needs, addressed by inode numbers that stay stable while the front end holds them
// (a folder's while the volume is mounted). What the front end forgets goes: a file's
// node, and a folder's node and cached listing once nothing below it is held and its
// changes are written. Metadata (FAT, directories) is cached and written back by fsync,
// sync_all, a background flusher and shutdown; file data goes straight to the device,
// before the FAT and directory entries that point at it. Clusters freed by unlink,
// truncation or a rename over a file take no new data before the next completed
// write-back, since until then the disk still gives them to their old file. One mutex
// guards the whole volume; file data is read outside it, under a shared hold that a
// write-back takes whole before released clusters become usable again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drivers/fat/fat_device.h"
#include "drivers/fat/fat_dir_index.h"
#include "drivers/fat/fat_layout.h"
#include "drivers/fat/fat_names.h"
#include "drivers/fat/fat_table.h"

struct S_FAT_ATTR {
    uint64_t ino = 0;
    bool is_dir = false;
    uint64_t size = 0;
    // S_IFREG or S_IFDIR with 0777, or 0555 under the read-only attribute: FAT keeps no
    // modes, so every file may run; a front end narrows the bits to what it shows.
    uint32_t mode = 0;
    uint8_t attributes = 0;
    uint32_t nlink = 1;
    uint64_t blocks = 0;  // 512-byte units
    struct timespec atime {}, mtime {}, ctime {}, crtime {};
};

struct S_FAT_SETATTR {
    bool set_size = false;
    uint64_t size = 0;
    bool set_mode = false;
    uint32_t mode = 0;  // only the write bits count: none left sets read-only
    bool set_atime = false;
    struct timespec atime {};
    bool set_mtime = false;
    struct timespec mtime {};
};

struct S_FAT_STATFS {
    uint32_t cluster_bytes = 0;
    uint64_t clusters = 0;
    uint64_t free_clusters = 0;
    uint32_t name_max = 255;
};

class C_FAT_VOLUME {
public:
    static constexpr uint64_t root_ino = 1;
    static constexpr uint64_t max_file_size = 0xFFFFFFFFull;

    // Reads and checks the volume; when writable, clears the clean bit on the disk. A
    // volume asked for writable whose cluster chains are not sound (shared by two entries,
    // looping, running into a free or bad cluster or off the volume) is mounted read-only
    // instead, and damage() says what was found.
    static int mount(C_FAT_DEVICE& device, bool read_only, std::unique_ptr<C_FAT_VOLUME>& out,
                     std::string* why = nullptr);
    // True when the volume's clean bit is clear (it was not unmounted in order); false
    // for FAT12, which has none, and for what is no FAT volume at all.
    static bool fat_volume_is_dirty(C_FAT_DEVICE& device);

    ~C_FAT_VOLUME();  // shutdown(false)
    C_FAT_VOLUME(const C_FAT_VOLUME&) = delete;
    C_FAT_VOLUME& operator=(const C_FAT_VOLUME&) = delete;

    const S_FAT_GEOMETRY& geometry() const { return geometry_; }
    bool read_only() const { return read_only_; }
    // What kept a volume asked for writable read-only; empty when nothing did.
    const std::string& damage() const { return damage_; }

    // Names are UTF-8. Each successful lookup, create and mkdir counts one reference to
    // the inode, dropped again by forget. Names are compared as Windows compares them;
    // exact, when given, says whether the entry is spelt as asked.
    int lookup(uint64_t parent, const std::string& name, S_FAT_ATTR& attr, bool* exact = nullptr);
    int lookup_path(const std::string& path, S_FAT_ATTR& attr);  // "/a/b", for tools
    void forget(uint64_t ino, uint64_t count);
    int getattr(uint64_t ino, S_FAT_ATTR& attr);
    int setattr(uint64_t ino, const S_FAT_SETATTR& change, S_FAT_ATTR& attr);
    // Entries at positions >= from (0 is the start, "." and ".." left out); fill gets
    // each entry and the position after it and returns false to stop.
    using F_FILL = std::function<bool(const std::string& name, const S_FAT_ATTR& attr, uint64_t next)>;
    int readdir(uint64_t ino, uint64_t from, const F_FILL& fill);
    int create(uint64_t parent, const std::string& name, uint32_t mode, S_FAT_ATTR& attr);
    int mkdir(uint64_t parent, const std::string& name, uint32_t mode, S_FAT_ATTR& attr);
    int unlink(uint64_t parent, const std::string& name);
    int rmdir(uint64_t parent, const std::string& name);
    // flags: 0 or RENAME_NOREPLACE; RENAME_EXCHANGE is refused with EINVAL.
    int rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
               unsigned flags);

    // An open handle keeps an unlinked file alive until its release.
    int open(uint64_t ino, bool truncate);
    int release(uint64_t ino);
    ssize_t read(uint64_t ino, uint64_t offset, size_t length, void* buffer);
    ssize_t write(uint64_t ino, uint64_t offset, size_t length, const void* buffer);

    int fsync(uint64_t ino);  // everything the file or folder needs, then a device flush
    int sync_all();
    int statfs(S_FAT_STATFS& out);
    size_t open_count() const;
    // What a front end needs to take a folder away from under open files: the inodes it
    // was handed by lookup, create and mkdir and not yet told to forget, and the paths
    // ("/a/b") of the files open now (files unlinked while open have none).
    std::vector<uint64_t> looked_up_inodes() const;
    std::vector<std::string> open_file_paths();
    // The entry's name and the folder it is in; false for the root and for what has no
    // name (unlinked, or not known now).
    bool name_of(uint64_t ino, uint64_t& parent, std::string& name);
    // Writes everything out, sets the clean bit and closes the volume: every later call
    // answers EIO.
    void shutdown(bool force);
    bool closed() const;

private:
    struct S_DIRENT {
        uint32_t first_slot = 0, slot = 0;  // its long-name entries, then its short entry
        // Shown with ~tail where an earlier entry of the folder is shown under its name; 0: as on the disk.
        uint32_t tail = 0;
    };
    // A folder's bytes and what is shown of them. Names are not kept: they are read from
    // the bytes when they are asked for, so an entry costs its 32 bytes and about as much again.
    struct S_DIR {
        bool fixed = false;  // FAT12/16 root
        T_FAT_VECTOR<uint8_t> bytes;
        std::vector<uint8_t> dirty;  // one flag per sector
        bool dirty_any = false;
        bool parsed = false;
        T_FAT_VECTOR<S_DIRENT> entries;  // in slot order
        // Kept in step with entries, so a name is found without a walk of the folder.
        C_SLOT_INDEX by_key;  // fat_hash of the shown name's key -> slot
        C_SLOT_INDEX shorts;  // fat_hash of the 11-byte short name -> slot, made for the first new entry
        bool shorts_made = false;
    };
    // The name an entry is shown under, and the key it is found by.
    static std::u16string shown_name(const S_DIR& d, const S_DIRENT& e);
    static const S_DIRENT* entry_at(const S_DIR& d, uint32_t slot);
    static bool short_taken(S_DIR& d, const U_FAT_SHORT_NAME& name);
    static void index_entry(S_DIR& d, const S_DIRENT& e);
    static void unindex_entry(S_DIR& d, uint32_t slot);

    struct S_NODE {
        uint64_t ino = 0;
        uint64_t parent = 0;  // 0 for the root and unlinked nodes
        uint32_t slot = 0, first_slot = 0;
        S_FAT_SHORT_ENTRY entry;
        bool is_dir = false;
        bool unlinked = false;
        uint64_t lookups = 0;
        uint32_t opens = 0;
        bool chain_loaded = false;
        std::vector<uint32_t> clusters;
        std::unique_ptr<S_DIR> dir;
    };

    C_FAT_VOLUME(C_FAT_DEVICE& device, bool read_only);
    int load(std::string& why);

    // chains (fat_chain_check.cpp)
    enum class E_CHAIN_WALK { SOUND, BROKEN, TAKEN, FOUND };
    struct S_FOLDER_SEEN;
    E_CHAIN_WALK walk_chains(uint32_t wanted, std::string& damage, uint32_t& at);
    // A folder's entries as the check reads them (first 0: the fixed root).
    int read_checked_folder(uint32_t first, std::vector<uint8_t>& bytes, bool whole);
    // The path of the entry at slot in a folder the check reached, by the names shown.
    std::string checked_path(const std::vector<S_FOLDER_SEEN>& seen, uint32_t folder, uint32_t slot);
    // True when every chain an entry reaches is sound; else what is wrong, with its path.
    bool check_chains(std::string& damage);

    // nodes (fat_volume.cpp)
    S_NODE* node(uint64_t ino);
    S_NODE* dir_node(uint64_t ino, int& err);
    void fill_attr(const S_NODE& n, S_FAT_ATTR& a) const;
    // Lets go of a node nothing holds any more: no lookup the kernel keeps, no open handle,
    // and for a folder no node below it and nothing left to write.
    void maybe_drop(S_NODE& n);
    bool has_children(uint64_t ino) const;
    // Folders forgotten while changes to them waited are let go once those are written:
    // only where no caller holds a node (never inside an operation, whose write-back may
    // come halfway).
    void drop_written_locked();
    bool path_of(const S_NODE& n, std::string& path);
    void free_node_clusters(S_NODE& n);
    int commit_locked();
    // commit_locked and a device flush; then the clusters released before are usable.
    int flush_locked();
    // Clusters released since the last completed write-back are not handed out before
    // the next one: when fewer than count others are free, that write-back comes first.
    // Called only where the metadata in memory is whole (never halfway through a rename).
    int make_room_locked(uint32_t count);
    int allocate_locked(uint32_t count, uint32_t near, std::vector<uint32_t>& out);
    // The most clusters a folder grows by for one new entry.
    uint32_t entry_growth_clusters() const;
    void flusher();
    uint64_t now_count() const;

    // directories (fat_directory.cpp)
    int load_dir(S_NODE& n);
    static void parse_dir(S_DIR& d);
    uint64_t dir_offset(const S_NODE& n, size_t byte) const;
    void mark_dir(S_NODE& n, size_t byte, size_t length);
    int write_dir(S_NODE& n);
    const S_DIRENT* find(S_NODE& dir, const std::u16string& key);
    S_NODE& node_for(S_NODE& dir, const S_DIRENT& e);
    int find_slots(S_NODE& dir, uint32_t count, uint32_t& first);
    int add_entry(S_NODE& dir, const std::u16string& name, S_FAT_SHORT_ENTRY& e, uint32_t& first_slot,
                  uint32_t& slot);
    void remove_entry(S_NODE& dir, uint32_t first_slot, uint32_t slot);
    void store_entry(S_NODE& n);
    int remove_node(S_NODE& dir, const std::string& name, bool want_dir);
    // touched: the nodes of the entries it found, to be let go after it when nothing holds them.
    int rename_locked(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
                      bool noreplace, uint64_t (&touched)[2]);
    int parse_name(const std::string& utf8, std::u16string& out) const;
    // The checks every new entry passes and its short entry of that kind stamped now: the
    // folder, and the parsed name that is not there yet.
    int new_entry_locked(uint64_t parent, const std::string& name, uint32_t mode, uint8_t kind, S_NODE*& dir,
                         std::u16string& u, S_FAT_SHORT_ENTRY& e);
    // The node of the entry just added at slot.
    S_NODE* added_node(S_NODE& dir, uint32_t slot);
    bool dir_empty(S_NODE& n);

    // file data (fat_file_io.cpp)
    int load_chain(S_NODE& n);
    int grow_chain(S_NODE& n, uint32_t clusters);
    void shrink_chain(S_NODE& n, uint32_t clusters);
    // exact: only what is asked comes in (device read_data), not the blocks around it.
    int dev_read(uint64_t offset, size_t length, uint8_t* buffer, bool exact);
    // end_free: the bytes after the written range in its last sector lie past the end of
    // the file, so they are zeroed instead of read first.
    int dev_write(uint64_t offset, size_t length, const uint8_t* buffer, bool end_free = false);
    int run_at(const S_NODE& n, uint64_t offset, uint64_t length, uint64_t& at, uint64_t& bytes) const;
    int transfer(S_NODE& n, uint64_t offset, uint64_t length, uint8_t* buffer, bool write, bool end_free = false);
    int truncate_locked(S_NODE& n, uint64_t size);
    void touch(S_NODE& n, bool modified);

    C_FAT_DEVICE& device_;
    bool read_only_;
    std::string damage_;
    S_FAT_GEOMETRY geometry_;
    C_FAT_TABLE table_;
    mutable std::mutex mu_;
    // Held shared by reads of file data while they run outside mu_; taken whole (under
    // mu_) before released clusters may be allocated again and before the volume closes.
    std::shared_mutex readers_;
    bool closed_ = false;
    bool clean_at_mount_ = true;
    bool data_written_ = false;  // file data since the last device flush
    uint64_t next_ino_ = 2;
    std::map<uint64_t, std::unique_ptr<S_NODE>> nodes_;
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> located_;  // (folder, slot) -> inode
    std::map<uint32_t, uint64_t> dir_clusters_;                  // loaded folders by first cluster
    std::unordered_map<uint32_t, uint64_t> folder_inos_;          // folders' numbers by first cluster
    std::set<uint64_t> dirty_dirs_;
    std::set<uint64_t> written_then_dropped_;
    size_t dropped_since_trim_ = 0;
    size_t open_handles_ = 0;

    std::condition_variable flusher_cv_;
    bool flusher_stop_ = false;
    std::thread flusher_;
};
