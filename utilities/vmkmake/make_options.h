// What one run of vmkmake is asked to make: the options record the create step and the
// wizard share, read from the hand-over block or the command line, and the rules that
// keep the keywords' values within what a volume can hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/volume/new_volume.h"
#include "engine/common/result_codes.h"

class C_SECURITY_DEVICE;

constexpr char MAKE_CAPTION[] = "Create Vellumark Volume";
constexpr char MAKE_PROGRAM[] = "vmkmake";
constexpr char VOLUME_EXTENSION[] = ".vmkv";
constexpr size_t VOLUME_NAME_MAX = 63;

struct S_MAKE_OPTIONS {
    C_SECURITY_DEVICE* device = nullptr;  // one reference, released with the options
    int result = VE_CANCELLED;
    // SIGINT, SIGTERM or SIGHUP came while the volume was being made: the program ends.
    bool stopped_by_signal = false;
    std::unique_ptr<C_NEWVOL_200> new_volume = std::make_unique<C_NEWVOL_200>();
    std::optional<std::string> volume_file;
    std::optional<std::string> password;
    int use_password_dll = 0;
    uint64_t size_kb = 0;
    std::string unreadable_size;  // a SIZE value that is no size, as written
    int shortcut = 1;
    int provider_cancelled = 0;
    int sound = 1;
    int silent = 0;
    int go = 0;
    int finish = 0;
    int shell = 0;
    int advanced = 0;
    int store_on_device = 0;
    bool expandable_to_given = false;  // EXPANDABLETO was on the line

    S_MAKE_OPTIONS() = default;
    ~S_MAKE_OPTIONS();
    S_MAKE_OPTIONS(const S_MAKE_OPTIONS&) = delete;
    S_MAKE_OPTIONS& operator=(const S_MAKE_OPTIONS&) = delete;

    void set_password(const char* text);
    void forget_password();
    bool has_volume() const { return volume_file && !volume_file->empty(); }
    // The path the size checks ask about: the volume file, or the system drive.
    const char* host_path() const { return has_volume() ? volume_file->c_str() : "/"; }
};

// SIZE: KB, or MB or GB with a unit behind the number ("50MB", "1.5GB"), in any case.
// False, with *kb left alone, for a value that is no size.
bool parse_size_kb(const std::string& value, uint64_t* kb);
// AUTOEXPAND: below 50 or from 100 up none (0), else cut down to a multiple of 5.
uint8_t clamp_auto_expand(int percent);
// AUTOSHRINK: below 5 or above 40 none (0), else cut down to a multiple of 5.
uint8_t clamp_auto_shrink(int percent);
// EXPANDABLETO: the expand limit floor(log2(megabytes)); megabytes must be above 0.
uint32_t expand_limit_for_mb(uint64_t megabytes);
// ENCRYPTION: the type 1..20 whose tag is the value without case; 0 for none.
int encryption_type_for_tag(const std::string& value);
// FILESYSTEM: the id 0..5 whose tag is the value without case; -1 for none.
int filesystem_for_tag(const std::string& value);

// Reads every keyword of the line (raw, before preparation); CONFIG.INI's section for
// the program fills what the line leaves out.
void parse_make_options(const std::string& line, S_MAKE_OPTIONS* options);
// A run that walks no wizard settles what the wizard's pages would: without EXPANDABLETO
// a SILENT volume is not expandable, and one made at a terminal gets the size range the
// wizard gives its size.
void settle_without_wizard(S_MAKE_OPTIONS* options);

// The encryption types the wizard offers, in its order, less those CONFIG.INI's section
// "encryption" switches off (a type's tag as key with a no-word).
std::vector<int> offered_encryption_types();
bool encryption_type_offered(int type);

// The folder a new volume goes to by default, with a trailing '/': CONFIG.INI [Global]
// VolumeDirectory ("~/" stands for the home folder), default ~/Vellumark/, made when
// missing.
std::string default_volume_folder();
// The folder the Name page starts in: the given file's, with shell the current folder,
// else the last volume's, else the default one. Always ends with '/'.
std::string starting_folder(const S_MAKE_OPTIONS& options);
// The first of "Vellumark" and "Vellumark1".."Vellumark10" not taken in the folder;
// empty when all are.
std::string free_volume_name(const std::string& folder);
