#include "engine/prompts/password_provider.h"

#include <openssl/crypto.h>

#include <exception>

#include "platform/processes/debug_out.h"
#include "platform/processes/se_translator.h"
#include "platform/processes/shared_library.h"

namespace {

using NEW_PASSWORD_ENTRY = int (*)(char*, int);
using PASSWORD_ENTRY = int (*)(const char*, const char*, const char*, char*, int);

// The decorated name first (what a standard-call build exports), then the plain one.
void* find_entry(const C_SHARED_LIBRARY& library, const char* decorated, const char* plain) {
    void* entry = library.entry(decorated);
    return entry ? entry : library.entry(plain);
}

std::string provider_path() { return installation_directory() + "/" + PASSWORD_PROVIDER_FILE; }

// A provider that reports a password must have left it terminated inside the buffer.
int terminated(int result, char* buffer, int size) {
    if (result > 0 && buffer && size > 0)
        buffer[size - 1] = '\0';
    return result;
}

// The provider is another maker's code: a fault inside it ends this one request as if it
// had no password to give, and whatever it left in the buffer is wiped.
template <class CALL>
int call_provider(CALL call, char* buffer, int size) {
    C_SE_SCOPE scope;
    try {
        return terminated(call(), buffer, size);
    } catch (const std::exception& fault) {
        debug_out("password provider failed: %s", fault.what());
    } catch (...) {
        debug_out("password provider failed");
    }
    if (buffer && size > 0) OPENSSL_cleanse(buffer, static_cast<size_t>(size));
    return 0;
}

}  // namespace

int password_provider_new_volume_password(const std::string& path, char* buffer, int size) {
    C_SHARED_LIBRARY library;
    if (!library.open(path))
        return 0;
    auto entry = reinterpret_cast<NEW_PASSWORD_ENTRY>(
        find_entry(library, "_GetNewVolumePassword@8", "GetNewVolumePassword"));
    return entry ? call_provider([&] { return entry(buffer, size); }, buffer, size) : 0;
}

int password_provider_volume_password(const std::string& path, const char* volume_path, const char* serial_text,
                                      const char* description, char* buffer, int size) {
    C_SHARED_LIBRARY library;
    if (!library.open(path))
        return 0;
    auto entry = reinterpret_cast<PASSWORD_ENTRY>(find_entry(library, "_GetVolumePassword@20", "GetVolumePassword"));
    return entry ? call_provider([&] { return entry(volume_path, serial_text, description, buffer, size); }, buffer,
                                 size)
                 : 0;
}

int PasswordProviderGetNewVolumePassword(char* buffer, int size) {
    return password_provider_new_volume_password(provider_path(), buffer, size);
}

int PasswordProviderGetVolumePassword(const char* volume_path, const char* serial_text, const char* description,
                                      char* buffer, int size) {
    return password_provider_volume_password(provider_path(), volume_path, serial_text, description, buffer, size);
}
