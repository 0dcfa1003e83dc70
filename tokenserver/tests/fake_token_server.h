// A stand-in for the token server on the session bus, built from the same interface file:
// it keeps volume entries in memory and answers as its script says, so device tests can
// have any result the real server could give. It runs on a thread and a bus connection of
// its own, so the test's blocking calls reach it over the bus.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct FAKE_SCRIPT {
    int major = 1;
    // Libraries SetDevice refuses with result 3.
    std::set<std::string> refused_libraries;
    // Members (by name) that answer this result instead of doing their work.
    std::map<std::string, int> results;
    // Entries read back with another description than written.
    bool garble = false;
    // DeleteTokenEntry answers 0 but keeps the entry.
    bool keep_deleted = false;
};

class FakeTokenServer : public QObject {
public:
    FAKE_SCRIPT script() const;
    void set_script(const FAKE_SCRIPT& script);
    // The members called so far; SetDevice as "SetDevice <identifier> <library>".
    std::vector<std::string> calls() const;
    void clear_calls();

    void Attach() { record("Attach"); }
    void Detach() { record("Detach"); }
    QString GetAbout() { return "fake"; }
    QString GetTokenLibraryCryptokiVersion() { return "2.40"; }
    QString GetTokenLibraryManufacturer() { return "Fake Maker"; }
    QString GetTokenLibraryDescription() { return "Fake module"; }
    QString GetTokenLibraryVersion() { return "1.5"; }
    int SetDevice(const QString& Identifier, const QString& Library, const QString& LogoResourcePath,
                  int LogoResourceID);
    bool GetAllowTermination() { return false; }
    void PutAllowTermination(bool) {}
    int GetPINCacheDelay() { return 300; }
    void PutPINCacheDelay(int) {}
    void LockdownVolumes() {}
    int Login(const QString&) { return answer("Login"); }
    void Logout() { record("Logout"); }
    bool GetLockdownOnRemove() { return false; }
    void PutLockdownOnRemove(bool) {}
    QString GetTokenLabel() { return "fake token"; }
    bool GetIsTokenPresent() { return true; }
    int DeleteTokenEntry(const QString& Label);
    QString ReadTokenEntry(const QString& Label, QString& Filename, QString& Description, QString& SerialNumber,
                           int& TokenResult);
    int PerformSoftTokenLogin(const QString&) { return answer("PerformSoftTokenLogin"); }
    int WriteTokenEntry(const QString& Label, const QString& Password, const QString& Filename,
                        const QString& Description, const QString& SerialNumber);
    int GetVersion(int& MinorVersion);
    void Terminate() { record("Terminate"); }
    QString ListTokenVolumeEntries(int& TokenResult);
    QString GetTokenLibraryFilename() { return "libfake.so"; }
    QString GetSmartcardLabel() { return "fake token"; }
    QString GetSmartcardReader() { return "fake reader"; }
    QString GetSmartcardMemory() { return "Information not available."; }
    QString GetSmartcardManufacturer() { return "Fake Maker"; }
    QString GetSmartcardModel() { return "Fake"; }
    int ChangeMemoryStickPassword(const QString&, const QString&, const QString&) { return 1; }
    QString GetVirtualSmartcardFilepath() { return QString(); }
    int DeletePrivateKey(const QString&) { return answer("DeletePrivateKey"); }
    QString ListPrivateKeyEntries(int& TokenResult);
    QString ReadPrivateKey(const QString& SerialNumber, int& TokenResult);
    int WritePrivateKey(const QString&, const QString&) { return answer("WritePrivateKey"); }
    bool GetSupportsPrivateKeyRequiredMechanisms() { return answer("GetSupportsPrivateKeyRequiredMechanisms") == 0; }
    bool PutExchangePrivateKey(const QString&, const QString&) { return false; }
    QString GetExchangePrivateKey(const QString&, bool& Found);
    bool DeleteExchangePrivateKey(const QString&) { return false; }
    // Every client hands its display over as it attaches: not a call the tests look for.
    int SetClientDisplay(const QString&, const QString&, const QString&) { return 0; }

private:
    struct ENTRY {
        QString password, file, description, serial;
    };
    void record(const std::string& call);
    // Records the call; the scripted result of the member, else 0.
    int answer(const std::string& member);

    mutable std::mutex lock_;
    FAKE_SCRIPT script_;
    std::vector<std::string> calls_;
    std::map<QString, ENTRY> entries_;
};

// The fake on the session bus under the token server's name, for as long as it lives.
class FakeTokenServerOnBus {
public:
    FakeTokenServerOnBus();
    ~FakeTokenServerOnBus();
    bool registered() const { return registered_; }
    FakeTokenServer& server() { return *server_; }

private:
    QThread thread_;
    FakeTokenServer* server_;
    bool registered_ = false;
};
