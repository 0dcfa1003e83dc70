// The object behind the class VmkCardSrv: one per session on the session bus, shared by
// every client, so a PKCS #11 module is initialised once per process and exchange keys
// outlive the client that put them. The members keep the interface's order; a property is
// a Get and a Put method.
//
// The object binds one PKCS #11 module at a time (a library file, or the built-in virtual
// smart card provider by its function list), keeps one session on the first slot holding a
// token, and keeps the user's login for the PIN cache time. Volume entries and private keys
// live on the token (tokenserver/token_entries.h).
#pragma once

#include <p11-kit/pkcs11.h>

#include <QObject>
#include <QString>
#include <QtDBus/QDBusContext>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices/token_settings.h"
#include "platform/desktop/client_display.h"
#include "tokenserver/registration.h"
#include "tokenserver/server_module.h"

class QDBusServiceWatcher;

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
    int SetClientDisplay(const QString& X11Display, const QString& WaylandDisplay, const QString& XAuthority);

public:
    // The inner operations the PIN dialog, the entries and the keys work with. Results are
    // TokenResult values unless said otherwise.
    // 1 bound, 0 not (the library does not load, has no function list, or does not
    // initialise). A name without a folder is looked up in the system's module folder.
    int bind(const std::string& library);
    void unbind();
    int open_session();
    bool has_session();
    bool session_logged_in();
    int login_with_pin(const std::string& pin);
    // An empty PIN: the card's automatic PIN with the built-in provider, else the PIN dialog.
    int login(const std::string& pin);
    // Logs out a login older than the PIN cache time (0: no limit), then logs in when needed.
    int require_login(const std::string& pin);
    void logout();

    CK_FUNCTION_LIST* functions() const { return functions_; }
    CK_SESSION_HANDLE session() const { return session_; }
    bool bound() const { return bound_; }
    bool built_in() const { return built_in_; }
    bool logged_in() const;
    CK_SLOT_ID slot() const { return slot_; }
    const std::string& logo_path() const { return logo_path_; }
    int logo_id() const { return logo_id_; }
    // The settings the PIN dialog places itself by and keeps its position in.
    C_TOKEN_SETTINGS& dialog_settings() { return settings_; }
    // The display of the client whose login asks for the PIN dialog (empty: none handed
    // over, or a login from inside the process).
    const S_CLIENT_DISPLAY& asking_display() const { return asking_display_; }

    // The PIN dialog, which logs in with what the user types: TOKEN_SUCCESS with the typed
    // PIN, or another result (1: cancelled). Until there is one, a login needing it answers 1.
    using PIN_DIALOG = std::function<int(C_TOKEN_SERVER& server, std::string* pin)>;
    // Tests replace the dialog and the millisecond clock; null restores them.
    void set_pin_dialog(PIN_DIALOG dialog);
    void set_clock(std::function<uint64_t()> clock);
    // What a slot event does to an open PIN dialog; runs on the object's own thread.
    void set_slot_event_listener(std::function<void()> listener);
    // Locks the open volumes down through the activity monitor; failures are swallowed.
    void token_lock_down();

private:
    uint64_t now() const;
    // The slot watch: a thread that polls the module for slot events while it is bound,
    // tells every program about them, and ends the login when its token is pulled.
    void start_slot_watch();
    void stop_slot_watch();
    void slot_watch();
    void slot_event(CK_SLOT_ID slot);
    // Waits up to the time for the stop request; true when it came.
    bool wait_for_stop(unsigned milliseconds);
    void forget_session();
    void wipe_cached_pin();
    // C_GetTokenInfo of the session's slot, opening a session when there is none.
    bool token_info(CK_TOKEN_INFO* info, bool need_login);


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
    // The displays clients handed over, by their unique bus names.
    std::map<QString, S_CLIENT_DISPLAY> displays_;
    S_CLIENT_DISPLAY asking_display_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::vector<S_EXCHANGE_KEY> exchange_keys_;

    // Guards the login state, the slot and the session: the slot watch reads them too.
    mutable std::mutex lock_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool bound_ = false;
    bool built_in_ = false;
    bool logged_in_ = false;
    bool has_slot_ = false;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    uint64_t login_tick_ = 0;
    uint64_t pin_cache_ms_ = 120000;
    uint64_t last_cancel_ = 0;
    bool cancelled_once_ = false;
    std::string cryptoki_version_;
    std::string manufacturer_;
    std::string description_;
    std::string library_version_;
    std::string identifier_;
    std::string library_path_;
    std::string logo_path_;
    int logo_id_ = 0;
    std::string cached_pin_;
    PIN_DIALOG pin_dialog_;
    std::function<uint64_t()> clock_;
    std::function<void()> slot_event_listener_;

    std::thread slot_watch_;
    std::mutex stop_lock_;
    std::condition_variable stop_event_;
    bool stop_requested_ = false;
};
