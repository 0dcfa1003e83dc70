// The per-user memory of the volume programs and their defaults: the last volume and
// drive, the history of opened volumes, per-volume answers and preferred drive letters
// (user settings under "Software\Morvane\Vellumark16"), and each program's keyword
// defaults in CONFIG.INI.
//
// Writers return 1 when the settings are stored and 0 when the store failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// LastRun VolumeFile and MapDrive; a missing value leaves its out text unchanged, and the
// volume file is not read when CONFIG.INI [Global] ForceDefaultVolumeDirectory is yes.
void read_defaults(std::string* volume_file, std::string* drive);

// Records the last volume file and drive; with file, name and drive all given the volume
// also becomes the newest entry of the history (MapHistory, at most 10 entries).
int write_defaults(const char* file, const char* name, const char* drive, const char* serial);

// The serial text of the history entry for the file (same canonical path), newest first.
// 1 when found.
int FetchSerialNumberByFilepath(const char* file, char* out, size_t size);

// 1 when this volume's password is not to be offered to the security device again, and
// for an empty serial.
int IsVolumeSmartcardPromptSuppressed(const char* serial);
int SetVolumeSmartcardPromptSuppressed(const char* serial, uint32_t value);

// The drive index (0 = A) this volume prefers; -1 when none is stored, the serial is
// empty or the stored value names no drive.
int GetVolumeStickyDriveLetter(const char* serial);
int SetVolumeStickyDriveLetter(const char* serial, int index);

// on: the section is the given name, or the module file's name without folder and
// extension; CONFIG.INI is the one in the module's folder (the running program when
// module_path is null). off: both are forgotten.
void set_ini_section(bool on, const char* module_path, const char* section);

// The CONFIG.INI in force: the one set by set_ini_section, else the running program's.
std::string config_ini_path();

// A keyword's setting: from the prepared command line (abbreviations down to
// min_length), then for SOUND, REMOVABLE, EXPLORE and FORCE the agent's dialog default,
// then the program's CONFIG.INI section (the key shortened down to min_length). text
// gets the value (nullopt for a keyword given without one); flag becomes 1 for a yes
// word and 0 for a no word. 1 when the keyword was found anywhere.
//
// A CONFIG.INI value in quotation marks keeps its case, as on a command line; any other
// value is upper-cased like a command line.
int get_setting(const char* command_line, const char* keyword, int min_length, std::optional<std::string>* text,
                int* flag);

// A keyword that sets one flag of a utility's job record ("/SOUND", "/SILENT", ...).
template <typename RECORD>
struct KEYWORD_FLAG {
    const char* keyword;
    int min_length;
    int RECORD::*field;
};

// A utility's command line read for its keywords: a prepared copy of the line, with the
// program's CONFIG.INI section in force while it is read (get_setting). Values may be
// passwords: each is wiped when the next keyword is looked up, and the copy at the end.
class KEYWORD_LINE {
public:
    // With a program name, a flag's value that is neither a yes nor a no word is named on
    // standard error with the setting kept.
    explicit KEYWORD_LINE(const std::string& raw, const char* program = nullptr);
    ~KEYWORD_LINE();
    KEYWORD_LINE(const KEYWORD_LINE&) = delete;
    KEYWORD_LINE& operator=(const KEYWORD_LINE&) = delete;

    // True when the keyword is set anywhere; flag as get_setting leaves it, and value()
    // gives its value, if it has one.
    bool find(const char* keyword, int min_length, int* flag);
    // find() for a yes/no keyword.
    bool find_flag(const char* keyword, int min_length, int* flag);
    // The keyword's value; null when the keyword is not set or has no value.
    const std::string* value_of(const char* keyword, int min_length);
    // The value of the last keyword looked up; null when it had none.
    const std::string* value() const { return text_ ? &*text_ : nullptr; }

    template <typename RECORD, size_t N>
    void set_flags(const KEYWORD_FLAG<RECORD> (&flags)[N], RECORD* record) {
        for (const KEYWORD_FLAG<RECORD>& k : flags) find_flag(k.keyword, k.min_length, &(record->*k.field));
    }

private:
    void forget_value();

    std::string line_;
    std::optional<std::string> text_;
    const char* program_ = nullptr;
};

// Writes the text (in quotation marks, so it keeps its case) or "1"/"0" for the flag under
// the keyword in the program's section. 0 without a section, or with neither text nor flag.
int set_setting(const char* keyword, const char* text, const int* flag);

// The first drive from C to Z that does not exist, as index (2 for C); -1 when all do.
int GetDefaultMapDrive();

// Puts a shortcut on the user's desktop: a desktop entry named name (made safe as one file
// name, so it stays in the desktop folder) that starts target with the words of arguments
// in working_directory; its comment is the name. 1 when written, 0 when not.
int create_desktop_shortcut(const char* name, const char* target, const char* working_directory,
                            const char* arguments);
