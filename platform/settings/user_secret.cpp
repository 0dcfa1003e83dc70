/*
 * Sealing and opening both fetch the user's key through load_key, run one cipher pass over the
 * text and let KEY wipe itself on return. Only sealing may create the key file, since a new key
 * could not open an existing blob. Failures come back as errno values, and the caller's output is
 * assigned only after every cipher step has succeeded.
 */
#include "platform/settings/user_secret.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/atomic_file.h"
#include "platform/settings/settings_store.h"

namespace {

constexpr char k_magic[4] = {'V', 'M', 'K', 'S'};
constexpr size_t k_key_size = 32;
constexpr size_t k_nonce_size = 12;
constexpr size_t k_tag_size = 16;

// The destructor wipes the key on every return path; OPENSSL_cleanse is used because a plain
// memset on a dying object may be optimised away.
struct KEY {
    uint8_t bytes[k_key_size] = {};
    ~KEY() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

int read_key(int fd, KEY* key) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    // Any group or other permission bit refuses the file: 0600 & 077 is 0, while 0640 & 077 leaves
    // 040.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) return EPERM;
    if (st.st_size != static_cast<off_t>(k_key_size)) return EBADMSG;
    size_t done = 0;
    // pread may return fewer bytes than asked, so reading resumes at done; 0 means the file ended
    // early and gives EBADMSG.
    while (done < k_key_size) {
        const ssize_t n = pread(fd, key->bytes + done, k_key_size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EBADMSG;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int load_key(bool create, KEY* key) {
    const std::string file = user_secret_key_file();
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const int e = read_key(fd, key);
        close(fd);
        return e;
    }
    if (errno != ENOENT || !create) return errno;
    int e = make_folders(parent_folder(file), 0700);
    if (e) return e;
    if (RAND_bytes(key->bytes, k_key_size) != 1) return EIO;
    // Made under a temp name and linked into place, so no reader ever sees it half-written
    // and two first uses agree on one key.
    const std::string temp = file + ".XXXXXX";
    std::unique_ptr<char[]> name(new char[temp.size() + 1]);
    memcpy(name.get(), temp.c_str(), temp.size() + 1);
    fd = mkostemp(name.get(), O_CLOEXEC);
    if (fd < 0) return errno;
    e = 0;
    if (fchmod(fd, 0600) != 0 || write(fd, key->bytes, k_key_size) != static_cast<ssize_t>(k_key_size) ||
        fsync(fd) != 0)
        e = errno ? errno : EIO;
    close(fd);
    // link fails with EEXIST where rename would replace a key already in use.
    if (!e && link(name.get(), file.c_str()) != 0) e = errno;
    unlink(name.get());
    // Another caller linked its key first, so that one is read over the bytes generated here. With
    // create false the nested call cannot reach this point again.
    if (e == EEXIST) return load_key(false, key);
    return e;
}

}  // namespace

std::string user_secret_key_file() {
    return parent_folder(SettingsStore::hive_file(SettingsHive::user)) + "/secret.key";
}

int seal_user_secret(std::string_view plain, std::vector<uint8_t>* sealed) {
    KEY key;
    int e = load_key(true, &key);
    if (e) return e;
    // A 5-byte text takes 4 + 12 + 5 + 16 = 37 bytes.
    std::vector<uint8_t> out(sizeof k_magic + k_nonce_size + plain.size() + k_tag_size);
    memcpy(out.data(), k_magic, sizeof k_magic);
    uint8_t* nonce = out.data() + sizeof k_magic;
    // GCM needs a different nonce for each message under one key, or both secrecy and the tag's
    // protection break down.
    if (RAND_bytes(nonce, k_nonce_size) != 1) return EIO;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return ENOMEM;
    int n = 0;
    uint8_t* body = nonce + k_nonce_size;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(k_magic), sizeof k_magic) == 1 &&
                    (plain.empty() || EVP_EncryptUpdate(ctx, body, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                                                        static_cast<int>(plain.size())) == 1) &&
                    EVP_EncryptFinal_ex(ctx, body + plain.size(), &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, k_tag_size, body + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return EIO;
    *sealed = std::move(out);
    return 0;
}

int open_user_secret(const std::vector<uint8_t>& sealed, std::string* plain) {
    // The shortest valid blob is 4 + 12 + 16 = 32 bytes, for an empty text; a shorter one would
    // make the subtraction for length wrap around.
    if (sealed.size() < sizeof k_magic + k_nonce_size + k_tag_size || memcmp(sealed.data(), k_magic, sizeof k_magic) != 0)
        return EBADMSG;
    KEY key;
    int e = load_key(false, &key);
    if (e) return e;
    const uint8_t* nonce = sealed.data() + sizeof k_magic;
    const uint8_t* body = nonce + k_nonce_size;
    const size_t length = sealed.size() - sizeof k_magic - k_nonce_size - k_tag_size;
    std::string out(length, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return ENOMEM;
    int n = 0;
    // The tag must be set before EVP_DecryptFinal_ex, the step that compares it.
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(k_magic), sizeof k_magic) == 1 &&
        (length == 0 ||
         EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n, body, static_cast<int>(length)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, k_tag_size, const_cast<uint8_t*>(body + length)) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + length, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // These bytes were decrypted but failed authentication, so they are wiped and *plain stays
        // untouched.
        OPENSSL_cleanse(out.data(), out.size());
        return EBADMSG;
    }
    *plain = std::move(out);
    return 0;
}
