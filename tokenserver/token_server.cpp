#include "tokenserver/token_server.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusServiceWatcher>
#include <openssl/crypto.h>

#include "engine/devices/token_result.h"
#include "platform/files/text_cut.h"

namespace {

constexpr size_t k_request_id_limit = 99;
constexpr size_t k_exchange_key_limit = 1024;
const QString k_unknown = QStringLiteral("Unknown");

std::string cut(const QString& text, size_t limit) {
    const QByteArray utf8 = text.toUtf8();
    const std::string_view view(utf8.constData(), static_cast<size_t>(utf8.size()));
    return std::string(view.substr(0, utf8_cut_length(view, limit)));
}

}  // namespace

C_TOKEN_SERVER::C_TOKEN_SERVER(C_SERVER_MODULE* module, QObject* parent) : QObject(parent), module_(module) {
    // The object's own reference: it outlives its clients until AllowTermination is set.
    module_->lock();
    settings_.load();
    watcher_ = new QDBusServiceWatcher(this);
    watcher_->setConnection(QDBusConnection::sessionBus());
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &C_TOKEN_SERVER::client_gone);
}

C_TOKEN_SERVER::~C_TOKEN_SERVER() {
    while (!exchange_keys_.empty()) forget_exchange_key(0);
}

void C_TOKEN_SERVER::Attach() {
    const QString client = calledFromDBus() ? message().service() : QString();
    if (attached_[client]++ == 0 && !client.isEmpty()) watcher_->addWatchedService(client);
    module_->lock();
}

void C_TOKEN_SERVER::Detach() {
    const QString client = calledFromDBus() ? message().service() : QString();
    auto it = attached_.find(client);
    if (it == attached_.end()) return;  // only what a client took can it give back
    if (--it->second == 0) {
        attached_.erase(it);
        watcher_->removeWatchedService(client);
    }
    module_->unlock();
}

// A client whose connection ended releases everything it held.
void C_TOKEN_SERVER::client_gone(const QString& name) {
    auto it = attached_.find(name);
    if (it == attached_.end()) return;
    const int held = it->second;
    attached_.erase(it);
    watcher_->removeWatchedService(name);
    for (int i = 0; i < held; ++i) module_->unlock();
}

QString C_TOKEN_SERVER::GetAbout() { return QString::fromLatin1(TOKEN_SERVER_ABOUT); }
QString C_TOKEN_SERVER::GetTokenLibraryCryptokiVersion() { return QString(); }
QString C_TOKEN_SERVER::GetTokenLibraryManufacturer() { return QString(); }
QString C_TOKEN_SERVER::GetTokenLibraryDescription() { return QString(); }
QString C_TOKEN_SERVER::GetTokenLibraryVersion() { return QString(); }

int C_TOKEN_SERVER::SetDevice(const QString& Identifier, const QString& Library, const QString&, int) {
    if (Identifier != QLatin1String(VIRTUAL_SMARTCARD_IDENTIFIER) && Library.isEmpty()) {
        // The reply is the error alone; a client reads it as result 7.
        if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, QString::fromLatin1(token_result_text(TOKEN_INVALID_ARGUMENT)));
        return TOKEN_INVALID_ARGUMENT;
    }
    return TOKEN_LIBRARY_NOT_LOADED;
}

bool C_TOKEN_SERVER::GetAllowTermination() { return allow_termination_; }

void C_TOKEN_SERVER::PutAllowTermination(bool Allow) {
    if (Allow == allow_termination_) return;
    if (Allow) module_->unlock();
    else module_->lock();
    allow_termination_ = Allow;
}

int C_TOKEN_SERVER::GetPINCacheDelay() { return static_cast<int>(settings_.PINCacheDelay); }
void C_TOKEN_SERVER::PutPINCacheDelay(int Seconds) { settings_.PINCacheDelay = static_cast<uint32_t>(Seconds); }
void C_TOKEN_SERVER::LockdownVolumes() {}
int C_TOKEN_SERVER::Login(const QString&) { return TOKEN_LIBRARY_NOT_LOADED; }
void C_TOKEN_SERVER::Logout() {}
bool C_TOKEN_SERVER::GetLockdownOnRemove() { return settings_.LockdownOnRemove != 0; }
void C_TOKEN_SERVER::PutLockdownOnRemove(bool Lockdown) { settings_.LockdownOnRemove = Lockdown ? 1 : 0; }
QString C_TOKEN_SERVER::GetTokenLabel() { return QString(); }
bool C_TOKEN_SERVER::GetIsTokenPresent() { return false; }
int C_TOKEN_SERVER::DeleteTokenEntry(const QString&) { return TOKEN_LIBRARY_NOT_LOADED; }

QString C_TOKEN_SERVER::ReadTokenEntry(const QString&, QString& Filename, QString& Description, QString& SerialNumber,
                                       int& TokenResult) {
    Filename.clear();
    Description.clear();
    SerialNumber.clear();
    TokenResult = TOKEN_LIBRARY_NOT_LOADED;
    return QString();
}

int C_TOKEN_SERVER::PerformSoftTokenLogin(const QString&) { return TOKEN_LIBRARY_NOT_LOADED; }
int C_TOKEN_SERVER::WriteTokenEntry(const QString&, const QString&, const QString&, const QString&, const QString&) {
    return TOKEN_LIBRARY_NOT_LOADED;
}

int C_TOKEN_SERVER::GetVersion(int& MinorVersion) {
    MinorVersion = 0;
    return 1;
}

// Drops the extra references, so the process ends with its last client.
void C_TOKEN_SERVER::Terminate() {
    while (module_->lock_count() > 1) module_->unlock();
}

QString C_TOKEN_SERVER::ListTokenVolumeEntries(int& TokenResult) {
    TokenResult = TOKEN_LIBRARY_NOT_LOADED;
    return QString();
}

QString C_TOKEN_SERVER::GetTokenLibraryFilename() { return QString(); }
QString C_TOKEN_SERVER::GetSmartcardLabel() { return k_unknown; }
QString C_TOKEN_SERVER::GetSmartcardReader() { return k_unknown; }
QString C_TOKEN_SERVER::GetSmartcardMemory() { return k_unknown; }
QString C_TOKEN_SERVER::GetSmartcardManufacturer() { return k_unknown; }
QString C_TOKEN_SERVER::GetSmartcardModel() { return k_unknown; }
// The password change of a card needs the built-in provider bound; without a module there
// is none, as with a vendor module.
int C_TOKEN_SERVER::ChangeMemoryStickPassword(const QString&, const QString&, const QString&) { return 1; }
QString C_TOKEN_SERVER::GetVirtualSmartcardFilepath() { return QString(); }
int C_TOKEN_SERVER::DeletePrivateKey(const QString&) { return TOKEN_LIBRARY_NOT_LOADED; }

QString C_TOKEN_SERVER::ListPrivateKeyEntries(int& TokenResult) {
    TokenResult = TOKEN_LIBRARY_NOT_LOADED;
    return QString();
}

QString C_TOKEN_SERVER::ReadPrivateKey(const QString&, int& TokenResult) {
    TokenResult = TOKEN_LIBRARY_NOT_LOADED;
    return QString();
}

int C_TOKEN_SERVER::WritePrivateKey(const QString&, const QString&) { return TOKEN_LIBRARY_NOT_LOADED; }
bool C_TOKEN_SERVER::GetSupportsPrivateKeyRequiredMechanisms() { return false; }

bool C_TOKEN_SERVER::PutExchangePrivateKey(const QString& RequestID, const QString& PrivateKey) {
    exchange_keys_.push_back({cut(RequestID, k_request_id_limit), cut(PrivateKey, k_exchange_key_limit)});
    return true;
}

QString C_TOKEN_SERVER::GetExchangePrivateKey(const QString& RequestID, bool& Found) {
    const std::string id = RequestID.toStdString();
    for (const S_EXCHANGE_KEY& k : exchange_keys_)
        if (k.request_id == id) {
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
            forget_exchange_key(i);
            return true;
        }
    return false;
}

void C_TOKEN_SERVER::forget_exchange_key(size_t index) {
    std::string& key = exchange_keys_[index].key;
    OPENSSL_cleanse(key.data(), key.size());
    exchange_keys_.erase(exchange_keys_.begin() + static_cast<std::ptrdiff_t>(index));
}
