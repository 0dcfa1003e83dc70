/*
 * Runs a closure either right here or, when the process acts for another person, in a child that
 * has taken on that person's identity. The three entry points share that choice and one helper,
 * in_child, which prepares the settings variable and squeezes the result into 0 to 254. Only that
 * number comes back from the child, so reading work sends its text through a memory file instead.
 * Removal tries the person first and falls back to this process when permission is refused.
 */
#include "branding/working_person.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/processes/person.h"

namespace {

int in_child(const PERSON& person, const std::function<int()>& work) {
    const int rc = run_as_person(person, [&] {
        if (!std::getenv("VELLUMARK_CONFIG_HOME"))
            ::setenv("VELLUMARK_CONFIG_HOME", person_settings_folder(person).c_str(), 1);
        const int e = work();
        // A result outside 0 to 254 would not survive as given, so it becomes EIO: 300 and -1 both
        // do.
        return e < 0 || e > 254 ? EIO : e;
    });
    return rc < 0 ? EPERM : rc;
}

bool inside_home(const PERSON& person, const std::string& path) {
    std::string home = person.home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // The added slash keeps neighbours out: home /home/ann/ is trimmed to /home/ann, which takes
    // in /home/ann/x but not /home/anna/x. An empty home or / matches nothing.
    return home.size() > 1 && path.size() > home.size() + 1 && path.compare(0, home.size() + 1, home + "/") == 0;
}

}  // namespace

int as_working_person(const std::function<int()>& work) {
    PERSON person;
    if (!acting_for_person(&person)) return work();
    return in_child(person, work);
}

int read_as_working_person(const std::function<int(std::string* out)>& work, std::string* out) {
    out->clear();
    PERSON person;
    if (!acting_for_person(&person)) return work(out);
    const int fd = ::memfd_create("vellumark-person", MFD_CLOEXEC);
    if (fd < 0) return errno;
    // The child's variables are its own copy, so assigning to *out there would be lost here; the
    // descriptor is what both sides share.
    int rc = in_child(person, [&] {
        std::string text;
        const int e = work(&text);
        size_t done = 0;
        while (!e && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        const bool whole = done == text.size();
        OPENSSL_cleanse(text.data(), text.size());
        return e ? e : whole ? 0 : EIO;
    });
    const off_t size = rc == 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (rc == 0 && size >= 0) {
        std::vector<char> bytes(static_cast<size_t>(size));
        if (::pread(fd, bytes.data(), bytes.size(), 0) == size)
            out->assign(bytes.begin(), bytes.end());
        else
            rc = EIO;
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    // What the child wrote goes with the descriptor; nothing of it stays readable.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    ::close(fd);
    return rc;
}

int remove_as_owner(const std::string& path) {
    auto remove = [&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    PERSON person;
    if (!acting_for_person(&person) || !inside_home(person, path)) return remove();
    const int e = in_child(person, remove);
    // What root made there (an earlier setup did, and a folder it made for it) is not the
    // person's to remove: root takes it away.
    return e == EACCES || e == EPERM ? remove() : e;
}
