// The object behind the class VmkCardSrv: one per session on the session bus, shared by
// every client, so a PKCS #11 module is initialised once per process and exchange keys
// outlive the client that put them. The members keep the interface's order; a property is
// a Get and a Put method.
//
// Binding a module, logging in, the card texts, volume entries and private keys are not
// built yet: those members answer as an object without a module does (3, empty texts,
// false, "Unknown").
#pragma once

#include <QObject>
#include <QString>
#include <QtDBus/QDBusContext>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/devices/token_settings.h"
#include "tokenserver/server_module.h"

class QDBusServiceWatcher;

constexpr char TOKEN_SERVER_SERVICE[] = "org.vellumark.VmkCardSrv";
constexpr char TOKEN_SERVER_PATH[] = "/org/vellumark/VmkCardSrv";
constexpr char TOKEN_SERVER_ABOUT[] = "Vellumark PKCS11 Token Server Component";
constexpr char VIRTUAL_SMARTCARD_IDENTIFIER[] = "VirtualSmartcard";

class C_TOKEN_SERVER : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit C_TOKEN_SERVER(C_SERVER_MODULE* module, QObject* parent = nullptr);
    ~C_TOKEN_SERVER() override;

public slots:
    void Attach();
    void Detach();

    QString GetAbout();
    QString GetTokenLibraryCryptokiVersion();
    QString GetTokenLibraryManufacturer();
    QString GetTokenLibraryDescription();
    QString GetTokenLibraryVersion();
    int SetDevice(const QString& Identifier, const QString& Library, const QString& LogoResourcePath,
                  int LogoResourceID);
    bool GetAllowTermination();
    void PutAllowTermination(bool Allow);
    int GetPINCacheDelay();
    void PutPINCacheDelay(int Seconds);
    void LockdownVolumes();
    int Login(const QString& PIN);
    void Logout();
    bool GetLockdownOnRemove();
    void PutLockdownOnRemove(bool Lockdown);
    QString GetTokenLabel();
    bool GetIsTokenPresent();
    int DeleteTokenEntry(const QString& Label);
    QString ReadTokenEntry(const QString& Label, QString& Filename, QString& Description, QString& SerialNumber,
                           int& TokenResult);
    int PerformSoftTokenLogin(const QString& PIN);
    int WriteTokenEntry(const QString& Label, const QString& Password, const QString& Filename,
                        const QString& Description, const QString& SerialNumber);
    int GetVersion(int& MinorVersion);
    void Terminate();
    QString ListTokenVolumeEntries(int& TokenResult);
    QString GetTokenLibraryFilename();
    QString GetSmartcardLabel();
    QString GetSmartcardReader();
    QString GetSmartcardMemory();
    QString GetSmartcardManufacturer();
    QString GetSmartcardModel();
    int ChangeMemoryStickPassword(const QString& Filepath, const QString& OldPassword, const QString& NewPassword);
    QString GetVirtualSmartcardFilepath();
    int DeletePrivateKey(const QString& SerialNumber);
    QString ListPrivateKeyEntries(int& TokenResult);
    QString ReadPrivateKey(const QString& SerialNumber, int& TokenResult);
    int WritePrivateKey(const QString& SerialNumber, const QString& Data);
    bool GetSupportsPrivateKeyRequiredMechanisms();
    bool PutExchangePrivateKey(const QString& RequestID, const QString& PrivateKey);
    QString GetExchangePrivateKey(const QString& RequestID, bool& Found);
    bool DeleteExchangePrivateKey(const QString& RequestID);

private:
    void client_gone(const QString& name);
    void forget_exchange_key(size_t index);

    struct S_EXCHANGE_KEY {
        std::string request_id;
        std::string key;
    };

    C_SERVER_MODULE* module_;
    C_TOKEN_SETTINGS settings_{1};
    bool allow_termination_ = false;
    // References each client holds, by its unique bus name.
    std::map<QString, int> attached_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::vector<S_EXCHANGE_KEY> exchange_keys_;
};
