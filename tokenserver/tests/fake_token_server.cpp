/*
 * Stands in for the token server on the session bus: it keeps entries in memory, notes the calls
 * it gets and answers as a script tells it. Tests set the script and read the calls from their own
 * thread while bus calls arrive on the server's thread, so script, calls and entries share one
 * lock. The second class owns the object, its thread and its bus connection, and takes them down
 * in order.
 */
#include "tokenserver/tests/fake_token_server.h"

#include <QtDBus/QDBusConnection>

#include "fake_token_server_adaptor.h"

namespace {

const char k_connection[] = "fake-token-server";
const char k_service[] = "org.vellumark.VmkCardSrv";
const char k_path[] = "/org/vellumark/VmkCardSrv";
constexpr int k_not_found = 13;
constexpr int k_library_not_loaded = 3;

}  // namespace

// Returns a copy, so the caller can look at it without holding the lock.
FAKE_SCRIPT FakeTokenServer::script() const {
    std::lock_guard<std::mutex> hold(lock_);
    return script_;
}

void FakeTokenServer::set_script(const FAKE_SCRIPT& script) {
    std::lock_guard<std::mutex> hold(lock_);
    script_ = script;
}

std::vector<std::string> FakeTokenServer::calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
}

void FakeTokenServer::clear_calls() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
}

void FakeTokenServer::record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
}

// Notes the call and returns the scripted result, 0 when the script names none. It takes the lock
// itself and the mutex is not recursive, so callers must call it before they lock.
int FakeTokenServer::answer(const std::string& member) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(member);
    const auto it = script_.results.find(member);
    return it == script_.results.end() ? 0 : it->second;
}

// Goes by the refused libraries only; a result scripted for this member has no effect. The
// recorded text carries identifier and library, so a test can check which were passed.
int FakeTokenServer::SetDevice(const QString& Identifier, const QString& Library, const QString&, int) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("SetDevice " + Identifier.toStdString() + " " + Library.toStdString());
    return script_.refused_libraries.count(Library.toStdString()) ? k_library_not_loaded : 0;
}

int FakeTokenServer::GetVersion(int& MinorVersion) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("GetVersion");
    MinorVersion = 0;
    return script_.major;
}

int FakeTokenServer::WriteTokenEntry(const QString& Label, const QString& Password, const QString& Filename,
                                     const QString& Description, const QString& SerialNumber) {
    if (const int result = answer("WriteTokenEntry")) return result;
    std::lock_guard<std::mutex> hold(lock_);
    // A second write under the same label replaces the entry.
    entries_[Label] = {Password, Filename, Description, SerialNumber};
    return 0;
}

QString FakeTokenServer::ReadTokenEntry(const QString& Label, QString& Filename, QString& Description,
                                        QString& SerialNumber, int& TokenResult) {
    TokenResult = answer("ReadTokenEntry");
    if (TokenResult) return QString();
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = entries_.find(Label);
    if (it == entries_.end()) {
        TokenResult = k_not_found;
        return QString();
    }
    Filename = it->second.file;
    // Garbling changes the description alone, so the read succeeds but returns something other
    // than what was written.
    Description = script_.garble ? it->second.description + "!" : it->second.description;
    SerialNumber = it->second.serial;
    return it->second.password;
}

int FakeTokenServer::DeleteTokenEntry(const QString& Label) {
    if (const int result = answer("DeleteTokenEntry")) return result;
    std::lock_guard<std::mutex> hold(lock_);
    // Reports success while the entry stays, even for a label that was never stored.
    if (script_.keep_deleted) return 0;
    return entries_.erase(Label) ? 0 : k_not_found;
}

QString FakeTokenServer::ListTokenVolumeEntries(int& TokenResult) {
    TokenResult = answer("ListTokenVolumeEntries");
    if (TokenResult) return QString();
    std::lock_guard<std::mutex> hold(lock_);
    QStringList serials;
    // Cuts the first ten characters, the length of the prefix, without checking them:
    // "Vellumark-1234" is listed as "1234".
    for (const auto& [label, entry] : entries_) serials << label.mid(QString("Vellumark-").size());
    return serials.join(';');
}

QString FakeTokenServer::ListPrivateKeyEntries(int& TokenResult) {
    TokenResult = answer("ListPrivateKeyEntries");
    return TokenResult ? QString() : QString("12345678");
}

QString FakeTokenServer::ReadPrivateKey(const QString&, int& TokenResult) {
    TokenResult = answer("ReadPrivateKey");
    return TokenResult ? QString() : QString("00000000ABCD");
}

QString FakeTokenServer::GetExchangePrivateKey(const QString&, bool& Found) {
    Found = false;
    return QString();
}

FakeTokenServerOnBus::FakeTokenServerOnBus() : server_(new FakeTokenServer) {
    // The adaptor becomes a child of the server, which owns it and takes it along to the other
    // thread; it must exist before the object is registered with its adaptors.
    new FakeTokenServerAdaptor(server_);
    thread_.start();
    server_->moveToThread(&thread_);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, k_connection);
    // The object goes up before the name, so a client that sees the name finds the object behind
    // it. Any failed step leaves registered_ false.
    registered_ = bus.isConnected() && bus.registerObject(k_path, server_, QDBusConnection::ExportAdaptors) &&
                  bus.registerService(k_service);
}

FakeTokenServerOnBus::~FakeTokenServerOnBus() {
    {
        // The block ends this handle before the connection is closed by its name.
        QDBusConnection bus(k_connection);
        bus.unregisterService(k_service);
        bus.unregisterObject(k_path);
    }
    QDBusConnection::disconnectFromBus(k_connection);
    thread_.quit();
    thread_.wait();
    // Deleted only after the thread has ended, so no call can still be running in the object.
    delete server_;
}
