/*
 * Answers the D-Bus calls of the token server's clients and turns Qt texts into the plain strings
 * the token code works on. SetDevice comes first, since it binds the module the token calls go
 * through. The entry and key members then pass require_login and hand the work to a short-lived
 * C_TOKEN_ENTRY or C_TOKEN_KEYS, which uses this object's session. Separately, the object counts
 * what each client holds, so that references on module_ are given back when a client's connection
 * ends, and keeps exchange keys in memory for clients to pick up by request ID.
 */
#include "tokenserver/token_server.h"

#include <QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusServiceWatcher>
#include <openssl/crypto.h>

#include "engine/devices/token_result.h"
#include "platform/files/size_text.h"
#include "platform/files/text_cut.h"
#include "tokenserver/token_entries.h"
#include "tokenserver/vcard/vcard_provider.h"
#include "tokenserver/module_call.h"

namespace {

constexpr size_t k_request_id_limit = 99;
constexpr size_t k_exchange_key_limit = 1024;
// The smartcard getters answer this when there is no login or the token cannot be asked.
const QString k_unknown = QStringLiteral("Unknown");

constexpr size_t k_device_text_limit = 260;

// The limit counts UTF-8 bytes, not characters: 260 bytes hold 260 ASCII letters but 130 letters
// of two bytes each.
std::string cut(const QString& text, size_t limit) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view view(utf8.constData(), static_cast<size_t>(utf8.size()));
    return std::string(view.substr(0, utf8_cut_length(view, limit)));
}

QString text_of(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
// Takes the whole fixed width, so the blanks Cryptoki pads with stay in the text; GetTokenLabel
// strips them itself.
QString field_of(const CK_UTF8CHAR* field, size_t width) {
    return QString::fromUtf8(reinterpret_cast<const char*>(field), static_cast<qsizetype>(width));
}

// A PIN as the module takes it; the copy Qt made is wiped.
std::string pin_text(const QString& pin) {
    // The returned string is a further copy of the PIN, which the caller has to wipe after use.
    QByteArray utf8 = pin.toUtf8();
    std::string text(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    return text;
}

}  // namespace

C_TOKEN_SERVER::C_TOKEN_SERVER(C_SERVER_MODULE* module, QObject* parent) : QObject(parent), module_(module) {
    // The object's own reference: it outlives its clients until AllowTermination is set.
    module_->lock();
    settings_.load();
    // Widened to 64 bits before multiplying: a delay of 5000000 s is 5000000000 ms, more than 32
    // bits hold.
    pin_cache_ms_ = uint64_t{settings_.PINCacheDelay} * 1000;
    watcher_ = new QDBusServiceWatcher(this);
    watcher_->setConnection(QDBusConnection::sessionBus());
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    // Without this signal, a client that crashed would keep its references and the process would
    // stay up for nobody.
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &C_TOKEN_SERVER::client_gone);
}

C_TOKEN_SERVER::~C_TOKEN_SERVER() {
    while (!exchange_keys_.empty()) forget_exchange_key(0);
    // Closes the session and finalizes the module while the members it needs still exist.
    unbind();
}

// Each call takes one reference on module_ and is counted under the caller's bus name. A call from
// inside the process is counted under an empty name, which is not watched as there is no
// connection to lose.
void C_TOKEN_SERVER::Attach() {
    const QString client = calledFromDBus() ? message().service() : QString();
    if (attached_[client]++ == 0 && !client.isEmpty()) watcher_->addWatchedService(client);
    module_->lock();
}

// Gives back one reference. With the last one, the client's display and the watch on its name go
// too, so a client that attached twice has to detach twice.
void C_TOKEN_SERVER::Detach() {
    const QString client = calledFromDBus() ? message().service() : QString();
    auto it = attached_.find(client);
    if (it == attached_.end()) return;  // only what a client took can it give back
    if (--it->second == 0) {
        attached_.erase(it);
        displays_.erase(client);
        watcher_->removeWatchedService(client);
    }
    module_->unlock();
}

// A client whose connection ended releases everything it held.
void C_TOKEN_SERVER::client_gone(const QString& name) {
    // Covers a client that set a display but did not attach; for an attached one the watch is
    // removed further down.
    if (displays_.erase(name) && !attached_.count(name)) watcher_->removeWatchedService(name);
    auto it = attached_.find(name);
    if (it == attached_.end()) return;
    // Copied before the erase, which makes the iterator invalid. A client that attached three
    // times and then ended gives back three references here.
    const int held = it->second;
    attached_.erase(it);
    watcher_->removeWatchedService(name);
    for (int i = 0; i < held; ++i) module_->unlock();
}

QString C_TOKEN_SERVER::GetAbout() { return QString::fromLatin1(TOKEN_SERVER_ABOUT); }
QString C_TOKEN_SERVER::GetTokenLibraryCryptokiVersion() { return text_of(cryptoki_version_); }
QString C_TOKEN_SERVER::GetTokenLibraryManufacturer() { return text_of(manufacturer_); }
QString C_TOKEN_SERVER::GetTokenLibraryDescription() { return text_of(description_); }
QString C_TOKEN_SERVER::GetTokenLibraryVersion() { return text_of(library_version_); }

// Switches to another token library. The order matters: unbind clears built_in_, so the new value
// is set after it, and bind reads built_in_ to choose between the provider and a library file.
int C_TOKEN_SERVER::SetDevice(const QString& Identifier, const QString& Library, const QString& LogoResourcePath,
                              int LogoResourceID) {
    try {
        const std::string identifier = cut(Identifier, k_device_text_limit);
        // The identifier is compared after the cut, in the form it was stored in. For a device
        // already bound, the other arguments are ignored and the session and login stay.
        if (bound_ && identifier == identifier_) return TOKEN_SUCCESS;
        unbind();
        identifier_ = identifier;
        library_path_ = cut(Library, k_device_text_limit);
        built_in_ = identifier_ == VIRTUAL_SMARTCARD_IDENTIFIER;
        logo_path_ = LogoResourcePath.isEmpty() ? QCoreApplication::applicationFilePath().toStdString()
                                                : cut(LogoResourcePath, k_device_text_limit);
        logo_id_ = LogoResourceID;
        if (library_path_.empty() && !built_in_) {
            // The reply is the error alone; a client reads it as result 7.
            if (calledFromDBus())
                sendErrorReply(QDBusError::InvalidArgs, QString::fromLatin1(token_result_text(TOKEN_INVALID_ARGUMENT)));
            return TOKEN_INVALID_ARGUMENT;
        }
        // bind answers 1 or 0, not a TokenResult, so its answer is translated here.
        return bind(library_path_) ? TOKEN_SUCCESS : TOKEN_LIBRARY_NOT_LOADED;
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

bool C_TOKEN_SERVER::GetAllowTermination() { return allow_termination_; }

// Gives back or takes again the reference the constructor took. A repeated value must change
// nothing, or the count on module_ would drift with each call.
void C_TOKEN_SERVER::PutAllowTermination(bool Allow) {
    if (Allow == allow_termination_) return;
    if (Allow) module_->unlock();
    else module_->lock();
    allow_termination_ = Allow;
}

int C_TOKEN_SERVER::GetPINCacheDelay() { return static_cast<int>(settings_.PINCacheDelay); }

// Takes effect for a login already made, as require_login compares its age with the new delay. 0
// turns expiry off; a negative number wraps to a huge unsigned one, so -1 becomes 4294967295 s.
void C_TOKEN_SERVER::PutPINCacheDelay(int Seconds) {
    settings_.PINCacheDelay = static_cast<uint32_t>(Seconds);
    std::lock_guard<std::mutex> hold(lock_);
    pin_cache_ms_ = uint64_t{settings_.PINCacheDelay} * 1000;
}

void C_TOKEN_SERVER::LockdownVolumes() { token_lock_down(); }

// Makes a new login each time: login ends an existing one first, so the PIN is put to the token.
// PerformSoftTokenLogin differs in this.
int C_TOKEN_SERVER::Login(const QString& PIN) {
    try {
        std::string pin = pin_text(PIN);
        const int result = login(pin);
        OPENSSL_cleanse(pin.data(), pin.size());
        return result;
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

void C_TOKEN_SERVER::Logout() { logout(); }

bool C_TOKEN_SERVER::GetLockdownOnRemove() {
    std::lock_guard<std::mutex> hold(lock_);
    return settings_.LockdownOnRemove != 0;
}

void C_TOKEN_SERVER::PutLockdownOnRemove(bool Lockdown) {
    std::lock_guard<std::mutex> hold(lock_);
    settings_.LockdownOnRemove = Lockdown ? 1 : 0;
}

// Needs no login; a session is opened if there is none.
QString C_TOKEN_SERVER::GetTokenLabel() {
    CK_TOKEN_INFO info{};
    if (!token_info(&info, false)) return QString();
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // For a label of blanks alone, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased. "CARD" and 28 blanks keep the first 4 characters.
    label.erase(label.find_last_not_of(' ') + 1);
    return text_of(label);
}

bool C_TOKEN_SERVER::GetIsTokenPresent() {
    if (!bound_) return false;
    // open_session lists just the slots that hold a token, so with none it fails and the answer is
    // false. The slot's flag is still checked for a session that was already open.
    if (!has_session() && open_session() != TOKEN_SUCCESS) return false;
    CK_SLOT_INFO info{};
    return module_call(functions_->C_GetSlotInfo, slot_, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
}

// The entry and key members log in first (the PIN cache or a new login) and report a
// failed login as their result; an exception inside is result 2.
int C_TOKEN_SERVER::DeleteTokenEntry(const QString& Label) {
    try {
        // The empty PIN means that, if a login is needed, it comes from the automatic PIN or the
        // dialog. The test relies on TOKEN_SUCCESS being 0.
        if (const int result = require_login(std::string())) return result;
        C_TOKEN_ENTRY entry(*this);
        return entry.remove(Label.toStdString());
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

// The password is the return value and the rest comes back through the references. They are
// cleared first, so a failed call does not hand back what the caller had in them.
QString C_TOKEN_SERVER::ReadTokenEntry(const QString& Label, QString& Filename, QString& Description,
                                       QString& SerialNumber, int& TokenResult) {
    Filename.clear();
    Description.clear();
    SerialNumber.clear();
    try {
        TokenResult = require_login(std::string());
        if (TokenResult != TOKEN_SUCCESS) return QString();
        C_TOKEN_ENTRY entry(*this);
        TokenResult = entry.read(Label.toStdString());
        if (TokenResult != TOKEN_SUCCESS) return QString();
        Filename = text_of(entry.file_name());
        Description = text_of(entry.description());
        SerialNumber = text_of(entry.serial());
        return text_of(entry.password());
    } catch (...) {
        TokenResult = TOKEN_GENERAL_ERROR;
        return QString();
    }
}

// Keeps a login that still holds, in which case the given PIN is not tried; it is used when there
// is none or the old one has expired.
int C_TOKEN_SERVER::PerformSoftTokenLogin(const QString& PIN) {
    try {
        std::string pin = pin_text(PIN);
        const int result = require_login(pin);
        OPENSSL_cleanse(pin.data(), pin.size());
        return result;
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

// Reads the entry before writing, because write replaces the value of the entry read before and
// creates one otherwise.
int C_TOKEN_SERVER::WriteTokenEntry(const QString& Label, const QString& Password, const QString& Filename,
                                    const QString& Description, const QString& SerialNumber) {
    try {
        if (const int result = require_login(std::string())) return result;
        C_TOKEN_ENTRY entry(*this);
        const std::string label = Label.toStdString();
        const int found = entry.read(label);
        // A missing entry is the normal case for a new label. Any other error stops here, before
        // anything is written.
        if (found != TOKEN_SUCCESS && found != TOKEN_NOT_FOUND) return found;
        std::string password = pin_text(Password);
        // These pointers are not null, so all four fields are replaced; an empty argument empties
        // its field. The temporary strings live until this statement ends.
        entry.set_fields(password.c_str(), Filename.toStdString().c_str(), Description.toStdString().c_str(),
                         SerialNumber.toStdString().c_str());
        OPENSSL_cleanse(password.data(), password.size());
        return entry.write(label);
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

// The major version is the return value, the minor one the out parameter: 1 and 0.
int C_TOKEN_SERVER::GetVersion(int& MinorVersion) {
    MinorVersion = 0;
    return 1;
}

// Drops the extra references, so the process ends with its last client.
void C_TOKEN_SERVER::Terminate() {
    while (module_->lock_count() > 1) module_->unlock();
}

QString C_TOKEN_SERVER::ListTokenVolumeEntries(int& TokenResult) {
    try {
        TokenResult = require_login(std::string());
        if (TokenResult != TOKEN_SUCCESS) return QString();
        C_TOKEN_ENTRY entry(*this);
        std::string list;
        TokenResult = entry.list(&list, TOKEN_LIST_BYTES);
        return text_of(list);
    } catch (...) {
        TokenResult = TOKEN_GENERAL_ERROR;
        return QString();
    }
}

QString C_TOKEN_SERVER::GetTokenLibraryFilename() {
    if (built_in_) return QStringLiteral("Virtual Smartcard");
    // "/usr/lib/module.so" gives "module.so". Without a slash, rfind gives npos, npos + 1 wraps to
    // 0, and the whole name is answered.
    return text_of(library_path_.substr(library_path_.rfind('/') + 1));
}

QString C_TOKEN_SERVER::GetSmartcardLabel() {
    CK_TOKEN_INFO info{};
    return token_info(&info, true) ? field_of(info.label, sizeof info.label) : k_unknown;
}

// Unlike the getters built on token_info, this one opens no session; without a live one the answer
// is k_unknown.
QString C_TOKEN_SERVER::GetSmartcardReader() {
    CK_SLOT_INFO info{};
    if (!bound_ || !logged_in() || !has_session() || module_call(functions_->C_GetSlotInfo, slot_, &info) != CKR_OK) return k_unknown;
    return field_of(info.slotDescription, sizeof info.slotDescription);
}

QString C_TOKEN_SERVER::GetSmartcardMemory() {
    CK_TOKEN_INFO info{};
    if (!token_info(&info, true)) return k_unknown;
    // The token reports an unknown size as the largest CK_ULONG, which would otherwise be shown as
    // an enormous amount of memory.
    if (info.ulTotalPrivateMemory == CK_UNAVAILABLE_INFORMATION || info.ulFreePrivateMemory == CK_UNAVAILABLE_INFORMATION)
        return QStringLiteral("Information not available.");
    return text_of("Total " + byte_size_text(info.ulTotalPrivateMemory) + ", Free " +
                   byte_size_text(info.ulFreePrivateMemory));
}

QString C_TOKEN_SERVER::GetSmartcardManufacturer() {
    CK_TOKEN_INFO info{};
    return token_info(&info, true) ? field_of(info.manufacturerID, sizeof info.manufacturerID) : k_unknown;
}

QString C_TOKEN_SERVER::GetSmartcardModel() {
    CK_TOKEN_INFO info{};
    return token_info(&info, true) ? field_of(info.model, sizeof info.model) : k_unknown;
}

// Only the built-in provider has a card file whose password can change.
int C_TOKEN_SERVER::ChangeMemoryStickPassword(const QString& Filepath, const QString& OldPassword,
                                              const QString& NewPassword) {
    // Answered without touching the file when another module, or none, is bound.
    if (!bound_ || !built_in_) return 1;
    std::string old_password = pin_text(OldPassword), new_password = pin_text(NewPassword);
    const int result = provider_change_password(Filepath.toStdString(), old_password.c_str(), new_password.c_str());
    OPENSSL_cleanse(old_password.data(), old_password.size());
    OPENSSL_cleanse(new_password.data(), new_password.size());
    return result;
}

QString C_TOKEN_SERVER::GetVirtualSmartcardFilepath() { return text_of(provider_card_path()); }
int C_TOKEN_SERVER::DeletePrivateKey(const QString& SerialNumber) {
    try {
        if (const int result = require_login(std::string())) return result;
        C_TOKEN_KEYS keys(*this);
        // remove answers 0 when the serial has no entry, so deleting the same key twice succeeds
        // both times.
        return keys.remove(SerialNumber.toStdString());
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

QString C_TOKEN_SERVER::ListPrivateKeyEntries(int& TokenResult) {
    try {
        TokenResult = require_login(std::string());
        if (TokenResult != TOKEN_SUCCESS) return QString();
        C_TOKEN_KEYS keys(*this);
        std::string list;
        // The list stays below 20000 bytes. Eight one-byte characters and a ";" take 9 bytes, so
        // 2222 entries fit in 19997 bytes, as the last has no separator.
        TokenResult = keys.list(&list, TOKEN_LIST_BYTES);
        return text_of(list);
    } catch (...) {
        TokenResult = TOKEN_GENERAL_ERROR;
        return QString();
    }
}

QString C_TOKEN_SERVER::ReadPrivateKey(const QString& SerialNumber, int& TokenResult) {
    try {
        TokenResult = require_login(std::string());
        if (TokenResult != TOKEN_SUCCESS) return QString();
        C_TOKEN_KEYS keys(*this);
        std::string hex;
        TokenResult = keys.read(SerialNumber.toStdString(), &hex);
        // Copied into the reply before the wipe, which overwrites the bytes of hex.
        const QString text = text_of(hex);
        OPENSSL_cleanse(hex.data(), hex.size());
        return text;
    } catch (...) {
        TokenResult = TOKEN_GENERAL_ERROR;
        return QString();
    }
}

int C_TOKEN_SERVER::WritePrivateKey(const QString& SerialNumber, const QString& Data) {
    try {
        if (const int result = require_login(std::string())) return result;
        C_TOKEN_KEYS keys(*this);
        // Held in a named string and not a temporary, so that it can be wiped after the write.
        std::string hex = Data.toStdString();
        const int result = keys.write(SerialNumber.toStdString(), hex);
        OPENSSL_cleanse(hex.data(), hex.size());
        return result;
    } catch (...) {
        return TOKEN_GENERAL_ERROR;
    }
}

// Not a passive query: it may log in, with a dialog, and supports may make the secret key on the
// token. A failed login also answers false.
bool C_TOKEN_SERVER::GetSupportsPrivateKeyRequiredMechanisms() {
    try {
        if (require_login(std::string()) != TOKEN_SUCCESS) return false;
        C_TOKEN_KEYS keys(*this);
        return keys.supports();
    } catch (...) {
        return false;
    }
}

// Works without a device or a login, as the keys stay in the server's memory. Entries with the
// same ID are kept side by side; reading and deleting both take the oldest.
bool C_TOKEN_SERVER::PutExchangePrivateKey(const QString& RequestID, const QString& PrivateKey) {
    exchange_keys_.push_back({cut(RequestID, k_request_id_limit), cut(PrivateKey, k_exchange_key_limit)});
    return true;
}

QString C_TOKEN_SERVER::GetExchangePrivateKey(const QString& RequestID, bool& Found) {
    const std::string id = RequestID.toStdString();
    for (const S_EXCHANGE_KEY& k : exchange_keys_)
        if (k.request_id == id) {
            // Found tells a stored empty key from an ID that is not there, as both give an empty
            // text.
            Found = true;
            return QString::fromStdString(k.key);
        }
    Found = false;
    return QString();
}

bool C_TOKEN_SERVER::DeleteExchangePrivateKey(const QString& RequestID) {
    const std::string id = RequestID.toStdString();
    for (size_t i = 0; i < exchange_keys_.size(); ++i)
        if (exchange_keys_[i].request_id == id) {
            // The erase moves the later entries down, so the loop is left at once and does not go
            // on with stale indexes.
            forget_exchange_key(i);
            return true;
        }
    return false;
}

// The index must be in range. The key is overwritten before the erase, after which the reference
// to it is no longer valid.
void C_TOKEN_SERVER::forget_exchange_key(size_t index) {
    std::string& key = exchange_keys_[index].key;
    OPENSSL_cleanse(key.data(), key.size());
    exchange_keys_.erase(exchange_keys_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Tells the server where to show the PIN dialog for this client; login looks the display up by the
// caller's bus name, so a call from inside the process is refused. It takes no reference on
// module_, so it does not keep the server running.
int C_TOKEN_SERVER::SetClientDisplay(const QString& X11Display, const QString& WaylandDisplay,
                                     const QString& XAuthority) {
    if (!calledFromDBus()) return TOKEN_INVALID_ARGUMENT;
    const QString client = message().service();
    const S_CLIENT_DISPLAY display{X11Display.toStdString(), WaylandDisplay.toStdString(), XAuthority.toStdString()};
    if (!valid_client_display(display)) return TOKEN_INVALID_ARGUMENT;
    // An empty display withdraws the one set before, and login then asks with an empty display for
    // this client.
    if (display.empty()) {
        displays_.erase(client);
        return TOKEN_SUCCESS;
    }
    // Kept while the client is connected: its display goes with it.
    if (!displays_.count(client)) watcher_->addWatchedService(client);
    displays_[client] = display;
    return TOKEN_SUCCESS;
}
