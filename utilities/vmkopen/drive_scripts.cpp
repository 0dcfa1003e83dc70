#include "utilities/vmkopen/drive_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/prompts/prompter.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char k_caption[] = "Open Vellumark Volume";

enum class SCRIPT_READ { none, read, unusable };

// The script's text as it is now: a regular file of at most the limit, without zero bytes
// (a shell script is text). Links are not followed.
SCRIPT_READ read_script(const std::string& path, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? SCRIPT_READ::none : SCRIPT_READ::unusable;
    struct stat st {};
    SCRIPT_READ result = SCRIPT_READ::unusable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= DRIVE_SCRIPT_MAX_BYTES) {
        text->assign(DRIVE_SCRIPT_MAX_BYTES + 1, '\0');
        size_t done = 0;
        ssize_t n = 0;
        while (done < text->size() && (n = ::read(fd, text->data() + done, text->size() - done)) > 0) done += n;
        if (n >= 0 && done <= DRIVE_SCRIPT_MAX_BYTES) {
            text->resize(done);
            result = text->find('\0') == std::string::npos ? SCRIPT_READ::read : SCRIPT_READ::unusable;
        }
    }
    ::close(fd);
    return result;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return hex;
}

// A run at a terminal says why a script it found did not run; the open itself succeeded,
// so this is no failure, and a silent run says nothing.
void tell_not_run(const std::string& script, const char* why) {
    if (C_UI::silent()) return;
    std::printf("%s was not run: %s\n", script.c_str(), why);
    std::fflush(stdout);
}

}  // namespace

bool drive_scripts_allowed() {
    uint32_t allowed = 1;
    SettingsStore store(SettingsHive::user);
    if (store.read_u32(k_settings_root, RUN_DRIVE_SCRIPTS_VALUE, &allowed) != 0) allowed = 1;
    return allowed != 0;
}

std::string drive_script_answer_name(const std::string& volume, const char* name, const std::string& text) {
    // The digest has a fixed length and the script name no blank: the volume file, last,
    // cannot run into the others. Without a digest there is no name, and no answer.
    const std::string digest = sha256_hex(text);
    return digest.empty() ? std::string() : digest + " " + name + " " + volume;
}

bool run_drive_script(char letter, const char* name, const std::string& volume) {
    const std::string folder = drive_folder(letter);
    if (folder.empty() || folder == "/" || volume.empty() || !drive_scripts_allowed()) return false;
    const std::string script = folder + "/" + name;
    std::string text;
    const SCRIPT_READ read = read_script(script, &text);
    if (read == SCRIPT_READ::none) return false;
    if (read == SCRIPT_READ::unusable) {
        tell_not_run(script, "it is not a text file of at most 64 KiB");
        return false;
    }

    SettingsStore store(SettingsHive::user);
    const std::string answer_name = drive_script_answer_name(volume, name, text);
    if (answer_name.empty()) return false;
    uint32_t agreed = 0;
    if (store.read_u32(DRIVE_SCRIPT_ANSWERS_KEY, answer_name, &agreed) != 0) {
        const int answer = prompter().script_consent(name, text, k_caption);
        if (answer != ANSWER_YES && answer != ANSWER_NO) {
            // Nobody was asked: nothing is kept, and a later run with a display asks.
            tell_not_run(script, "running it was never agreed to in a run with a display");
            return false;
        }
        agreed = answer == ANSWER_YES ? 1 : 0;
        store.write_u32(DRIVE_SCRIPT_ANSWERS_KEY, answer_name, agreed);
    }
    if (agreed != 1) return false;
    // Exactly the text agreed to runs: it is handed to the shell, not read again from the
    // drive. The script's path is its $0.
    ProgramRunner runner;
    return runner.start("/bin/sh", {"-c", text, script}, folder) == 0;
}
