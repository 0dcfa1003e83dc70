// What one run of vmkopen is asked to do: the options record every step consults, read
// from the hand-over block or the command line, and settled into a volume and a drive.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/common/result_codes.h"

class C_SECURITY_DEVICE;

constexpr char OPEN_CAPTION[] = "Open Vellumark Volume";

struct S_OPEN_OPTIONS {
    int provider_cancelled = 0;
    C_SECURITY_DEVICE* device = nullptr;  // one reference, released by clear()
    int result = 0;
    int command_given = 0;
    int open_mode = 1;
    int map_value_given = 0;
    std::optional<std::string> drive;
    std::optional<std::string> asked_drive;  // the drive text an open was asked for, as given
    std::optional<std::string> volume_file;
    std::optional<std::string> password;
    int read_only = 0;
    int removable = 0;
    int use_password_dll = 0;
    int explore = 0;
    int force = 0;
    int sound = 1;
    int silent = 0;
    int go = 0;
    int shell = 0;
    int attempt = 1;

    S_OPEN_OPTIONS() = default;
    ~S_OPEN_OPTIONS() { clear(); }
    S_OPEN_OPTIONS(const S_OPEN_OPTIONS&) = delete;
    S_OPEN_OPTIONS& operator=(const S_OPEN_OPTIONS&) = delete;
    // Wipes the password and gives back the device reference.
    void clear();
    void set_password(const char* text);
    void forget_password();

    char drive_letter() const;
    bool has_drive() const { return drive && !drive->empty(); }
    bool has_volume() const { return volume_file && !volume_file->empty(); }
};

// A letter A-Z or a-z alone or followed by ':' and nothing more.
bool is_drive_text(const std::string& text);
bool is_all_drives(const std::string& text);

// Reads every keyword of the line (raw, before preparation) into the record; CONFIG.INI's
// section for the program fills what the line leaves out.
void parse_open_options(const std::string& line, S_OPEN_OPTIONS* options);

// What settling asks of the world; tests replace these.
struct S_SETTLE_HOOKS {
    // Whether drive index (0 = A) can take a new volume.
    std::function<bool(int)> letter_free;
    // The password provider: above 0 a password was given, below 0 cancelled.
    std::function<int(const char* volume, const char* serial, const char* description, char* buffer, int size)>
        provider;
    // The configured security device with one reference, or null.
    std::function<C_SECURITY_DEVICE*()> make_device;
};
S_SETTLE_HOOKS default_settle_hooks();

// Defaults, keywords, then the drive and volume as the run will use them.
void settle_open_options(const std::string& line, S_OPEN_OPTIONS* options, const S_SETTLE_HOOKS& hooks);
// The drive of an open, chosen again from what was asked for: the letter asked for when it
// is free, else the volume's own letter, the last-used drive, the first free letter.
void choose_open_drive(S_OPEN_OPTIONS* options, const S_SETTLE_HOOKS& hooks);

// A letter from D to Z, alone or with its colon: A and B are never a volume's, C is the
// system's drive.
bool is_usable_drive_text(const std::string& text);
// What a person is told when the drive asked for cannot be used as given (empty when it
// can, or none was asked for): on standard error at the start, naming a value that is
// no usable letter, and on standard error (a silent run's script reads it on standard
// output too) once the volume is open elsewhere.
std::string unusable_drive_note(const S_OPEN_OPTIONS& options);
std::string moved_drive_note(const S_OPEN_OPTIONS& options, const std::string& folder);
// "The volume is open on M: at <folder>": where the files of a new drive are.
std::string where_drive_is(char letter, const std::string& folder);

// The first free letter from C to Z as "X:", or empty.
std::string first_free_drive(const std::function<bool(int)>& letter_free);
