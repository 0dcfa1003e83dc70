/*
 * Turns the client's methods into D-Bus calls to the card server on the session bus and blocks
 * until a reply, an error or a time-out comes. The returned bool tells whether the call was
 * answered; what the server decided arrives through the out-parameters, which get a fixed fallback
 * when there was no valid reply. Two proxies address the same server object and differ only in how
 * long they wait: quick for ordinary calls, patient for those that may wait on a person. attach
 * registers the client and passes on its display, and the destructor detaches if that is still
 * due.
 */
#include "platform/desktop/token_server_client.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusReply>
#include <QtDBus/QDBusPendingReply>

#include <climits>
#include <cstdlib>

#include "platform/desktop/client_display.h"
#include "token_server_proxy.h"

namespace {

const char k_service[] = "org.vellumark.VmkCardSrv";
const char k_card_server_path[] = "/org/vellumark/VmkCardSrv";
// The result handed out when no valid reply came. The call then also returns false, which tells it
// from the same number sent by the server.
constexpr int32_t k_general_error = 2;
constexpr int32_t k_invalid_argument = 7;
// libdbus reads the largest time-out as none at all.
constexpr int k_no_time_out = INT_MAX;

// The length is passed along, so a zero byte inside the text does not end it. Input has to be
// UTF-8: Qt puts replacement characters where it is not, so raw binary would not arrive unchanged.
QString q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Waits for the reply; false when it is an error or never came.
template <typename Reply>
bool done(Reply& reply) {
    // Blocks the calling thread for up to the time-out of the proxy that made the call. A reply
    // whose types differ from the template's arguments also ends up as an error here.
    reply.waitForFinished();
    return reply.isValid() && !reply.isError();
}

// The reply is taken by value because the proxy returns a temporary, while done needs an object it
// can wait on. value() is read only after done has agreed; otherwise the text is emptied, so
// nothing from an earlier call remains in it.
template <typename Reply>
bool text_reply(Reply reply, std::string* out) {
    const bool ok = done(reply);
    *out = ok ? reply.value().toStdString() : std::string();
    return ok;
}

// On failure the flag is false, which looks like a real "no"; only the return value tells the two
// apart.
template <typename Reply>
bool flag_reply(Reply reply, bool* out) {
    const bool ok = done(reply);
    *out = ok && reply.value();
    return ok;
}

// For calls that answer with a status code. A caller that looks at the code alone still sees a
// failed call as an error, because the fallback is not zero.
template <typename Reply>
bool result_reply(Reply reply, int32_t* out) {
    const bool ok = done(reply);
    *out = ok ? reply.value() : k_general_error;
    return ok;
}

template <typename Reply>
bool void_reply(Reply reply) {
    return done(reply);
}

}  // namespace

struct TokenServerClient::IMPL {
    // The time-out belongs to a proxy, not to a single call, hence two of them. With one, either a
    // PIN dialog would be cut off while the person types, or a hung server could block even the
    // simple queries without limit.
    IMPL()
        : quick(k_service, k_card_server_path, QDBusConnection::sessionBus()),
          patient(k_service, k_card_server_path, QDBusConnection::sessionBus()) {
        patient.setTimeout(k_no_time_out);
    }
    // Keeps Qt's default time-out until set_call_timeout changes it.
    OrgVellumarkIVmkCardSrvInterface quick;
    OrgVellumarkIVmkCardSrvInterface patient;  // calls that may wait for the PIN dialog
    // True from an answered Attach until detach is called, so that the two calls stay paired.
    bool attached = false;
};

TokenServerClient::TokenServerClient() : impl_(std::make_unique<IMPL>()) {}

// May block for as long as the quick time-out if the server does not answer the Detach.
TokenServerClient::~TokenServerClient() { detach(); }

bool TokenServerClient::attach() {
    // A repeated attach sends nothing, since a single Detach will follow however often this is
    // called.
    if (impl_->attached) return true;
    if (!QDBusConnection::sessionBus().isConnected()) return false;
    impl_->attached = void_reply(impl_->quick.Attach());
    // Sent only after a successful Attach, and before the caller can start a login. Its outcome
    // does not affect the result of attach.
    if (impl_->attached) hand_over_display();
    return impl_->attached;
}

// The server may have been started without a display (by a bus that came before the
// desktop): this client's own goes with it, so the PIN dialog of its logins shows where
// the person is (none: the server's own). A word the server would refuse is left out; a
// server that does not know the call shows the dialog on its own display.
void TokenServerClient::hand_over_display() {
    // An unset variable and a value the check rejects both become an empty string, which stands
    // for "none" in the call below.
    auto word = [](const char* name, bool (*valid)(const std::string&)) {
        const char* value = std::getenv(name);
        return value && valid(value) ? std::string(value) : std::string();
    };
    const std::string x11 = word("DISPLAY", valid_x11_display);
    const std::string wayland = word("WAYLAND_DISPLAY", valid_wayland_display);
    // XAUTHORITY names the file with the keys to an X11 display, so it has no use without one.
    const std::string xauthority = x11.empty() ? std::string() : word("XAUTHORITY", valid_xauthority);
    QDBusPendingReply<int> reply = impl_->quick.SetClientDisplay(q(x11), q(wayland), q(xauthority));
    // The answer is ignored, but waiting for it means the server has dealt with the display before
    // a later login needs it.
    reply.waitForFinished();
}

void TokenServerClient::detach() {
    if (!impl_->attached) return;
    // Cleared before the call, so a failed Detach is not sent again by a second detach or by the
    // destructor.
    impl_->attached = false;
    void_reply(impl_->quick.Detach());
}

// Applies to quick alone; calls through patient stay without a limit.
void TokenServerClient::set_call_timeout(int milliseconds) { impl_->quick.setTimeout(milliseconds); }

bool TokenServerClient::attached() const { return impl_->attached; }

// Asks the bus whether it could start the server on demand, without starting it. The answer does
// not say whether the server is running now.
bool TokenServerClient::activatable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QDBusReply<QStringList> names = bus.interface()->activatableServiceNames();
    return names.isValid() && names.value().contains(QLatin1String(k_service));
}

// In this and the other text queries, true with an empty string is the server's own answer, while
// false with an empty string means there was none.
bool TokenServerClient::about(std::string* text) { return text_reply(impl_->quick.GetAbout(), text); }
bool TokenServerClient::token_library_cryptoki_version(std::string* text) {
    return text_reply(impl_->quick.GetTokenLibraryCryptokiVersion(), text);
}
bool TokenServerClient::token_library_manufacturer(std::string* text) {
    return text_reply(impl_->quick.GetTokenLibraryManufacturer(), text);
}
bool TokenServerClient::token_library_description(std::string* text) {
    return text_reply(impl_->quick.GetTokenLibraryDescription(), text);
}
bool TokenServerClient::token_library_version(std::string* text) {
    return text_reply(impl_->quick.GetTokenLibraryVersion(), text);
}

bool TokenServerClient::set_device(const std::string& identifier, const std::string& library,
                                   const std::string& logo_path, int logo_id, int32_t* result) {
    QDBusPendingReply<int> reply = impl_->quick.SetDevice(q(identifier), q(library), q(logo_path), logo_id);
    reply.waitForFinished();
    // The server's refusal of the arguments comes as a D-Bus error, but it is an answer all the
    // same: it becomes a result code and the call counts as done. Other errors go on to
    // result_reply, whose second wait returns at once because the reply has already finished.
    if (reply.isError() && reply.error().type() == QDBusError::InvalidArgs) {
        *result = k_invalid_argument;
        return true;
    }
    return result_reply(reply, result);
}

bool TokenServerClient::allow_termination(bool* allow) { return flag_reply(impl_->quick.GetAllowTermination(), allow); }
bool TokenServerClient::put_allow_termination(bool allow) { return void_reply(impl_->quick.PutAllowTermination(allow)); }

bool TokenServerClient::pin_cache_delay(int32_t* seconds) {
    // Does not use result_reply, whose fallback of 2 would read as a delay of two seconds. Here a
    // failure gives 0 seconds and false.
    QDBusPendingReply<int> reply = impl_->quick.GetPINCacheDelay();
    const bool ok = done(reply);
    *seconds = ok ? reply.value() : 0;
    return ok;
}

bool TokenServerClient::put_pin_cache_delay(int32_t seconds) { return void_reply(impl_->quick.PutPINCacheDelay(seconds)); }
bool TokenServerClient::lockdown_volumes() { return void_reply(impl_->quick.LockdownVolumes()); }
// Goes through patient because the server may ask for the PIN, and the reply then takes as long as
// the person does. A wrong PIN is not a false return: look at the result code.
bool TokenServerClient::login(const std::string& pin, int32_t* result) {
    return result_reply(impl_->patient.Login(q(pin)), result);
}
bool TokenServerClient::logout() { return void_reply(impl_->quick.Logout()); }
bool TokenServerClient::lockdown_on_remove(bool* lockdown) {
    return flag_reply(impl_->quick.GetLockdownOnRemove(), lockdown);
}
bool TokenServerClient::put_lockdown_on_remove(bool lockdown) {
    return void_reply(impl_->quick.PutLockdownOnRemove(lockdown));
}
bool TokenServerClient::token_label(std::string* label) { return text_reply(impl_->quick.GetTokenLabel(), label); }
bool TokenServerClient::is_token_present(bool* present) { return flag_reply(impl_->quick.GetIsTokenPresent(), present); }
bool TokenServerClient::delete_token_entry(const std::string& label, int32_t* result) {
    return result_reply(impl_->patient.DeleteTokenEntry(q(label)), result);
}

// One reply carries the four texts and then the result code, in the order of the template
// arguments. All five outputs are written whether or not the call succeeds, so none of the
// pointers may be null, and a failure leaves no old password in the caller's string.
bool TokenServerClient::read_token_entry(const std::string& label, std::string* password, std::string* file_name,
                                         std::string* description, std::string* serial_number, int32_t* result) {
    QDBusPendingReply<QString, QString, QString, QString, int> reply = impl_->patient.ReadTokenEntry(q(label));
    const bool ok = done(reply);
    *password = ok ? reply.argumentAt<0>().toStdString() : std::string();
    *file_name = ok ? reply.argumentAt<1>().toStdString() : std::string();
    *description = ok ? reply.argumentAt<2>().toStdString() : std::string();
    *serial_number = ok ? reply.argumentAt<3>().toStdString() : std::string();
    *result = ok ? reply.argumentAt<4>() : k_general_error;
    return ok;
}

bool TokenServerClient::perform_soft_token_login(const std::string& pin, int32_t* result) {
    return result_reply(impl_->patient.PerformSoftTokenLogin(q(pin)), result);
}

bool TokenServerClient::write_token_entry(const std::string& label, const std::string& password,
                                          const std::string& file_name, const std::string& description,
                                          const std::string& serial_number, int32_t* result) {
    // Five strings in a row: the compiler cannot notice two that are swapped, so their order has
    // to follow the server's method.
    return result_reply(
        impl_->patient.WriteTokenEntry(q(label), q(password), q(file_name), q(description), q(serial_number)),
        result);
}

bool TokenServerClient::get_version(int32_t* major, int32_t* minor) {
    QDBusPendingReply<int, int> reply = impl_->quick.GetVersion();
    const bool ok = done(reply);
    *major = ok ? reply.argumentAt<0>() : 0;
    *minor = ok ? reply.argumentAt<1>() : 0;
    return ok;
}

// True means that the server answered the request, not that its process has ended.
bool TokenServerClient::terminate() { return void_reply(impl_->quick.Terminate()); }

// A list and a result, as the list members answer.
template <typename Reply>
static bool list_reply(Reply reply, std::string* list, int32_t* result) {
    // Both values come from the same reply, so they are valid together or replaced together by an
    // empty text and the general error.
    const bool ok = done(reply);
    *list = ok ? reply.template argumentAt<0>().toStdString() : std::string();
    *result = ok ? reply.template argumentAt<1>() : k_general_error;
    return ok;
}

bool TokenServerClient::list_token_volume_entries(std::string* list, int32_t* result) {
    return list_reply(impl_->patient.ListTokenVolumeEntries(), list, result);
}
bool TokenServerClient::token_library_filename(std::string* text) {
    return text_reply(impl_->quick.GetTokenLibraryFilename(), text);
}
bool TokenServerClient::smartcard_label(std::string* text) { return text_reply(impl_->quick.GetSmartcardLabel(), text); }
bool TokenServerClient::smartcard_reader(std::string* text) { return text_reply(impl_->quick.GetSmartcardReader(), text); }
bool TokenServerClient::smartcard_memory(std::string* text) { return text_reply(impl_->quick.GetSmartcardMemory(), text); }
bool TokenServerClient::smartcard_manufacturer(std::string* text) {
    return text_reply(impl_->quick.GetSmartcardManufacturer(), text);
}
bool TokenServerClient::smartcard_model(std::string* text) { return text_reply(impl_->quick.GetSmartcardModel(), text); }

// Uses patient, so a slow change of password is not reported as failed while the server is still
// working on it.
bool TokenServerClient::change_memory_stick_password(const std::string& path, const std::string& old_password,
                                                     const std::string& new_password, int32_t* result) {
    return result_reply(impl_->patient.ChangeMemoryStickPassword(q(path), q(old_password), q(new_password)), result);
}

bool TokenServerClient::virtual_smartcard_filepath(std::string* path) {
    return text_reply(impl_->quick.GetVirtualSmartcardFilepath(), path);
}
bool TokenServerClient::delete_private_key(const std::string& serial_number, int32_t* result) {
    return result_reply(impl_->patient.DeletePrivateKey(q(serial_number)), result);
}
bool TokenServerClient::list_private_key_entries(std::string* list, int32_t* result) {
    return list_reply(impl_->patient.ListPrivateKeyEntries(), list, result);
}
// The key data comes as a text and a result code, the same shape as a list answer, so list_reply
// serves here too.
bool TokenServerClient::read_private_key(const std::string& serial_number, std::string* data, int32_t* result) {
    return list_reply(impl_->patient.ReadPrivateKey(q(serial_number)), data, result);
}
bool TokenServerClient::write_private_key(const std::string& serial_number, const std::string& data, int32_t* result) {
    return result_reply(impl_->patient.WritePrivateKey(q(serial_number), q(data)), result);
}
// Goes through patient although it only asks a question, so set_call_timeout does not limit it.
bool TokenServerClient::supports_private_key_required_mechanisms(bool* supported) {
    return flag_reply(impl_->patient.GetSupportsPrivateKeyRequiredMechanisms(), supported);
}
// Two answers to keep apart: the return value says that the server replied, kept says whether it
// accepted the key.
bool TokenServerClient::put_exchange_private_key(const std::string& request_id, const std::string& key, bool* kept) {
    return flag_reply(impl_->quick.PutExchangePrivateKey(q(request_id), q(key)), kept);
}

// found is false both when the server has no such key and when the call failed. Check the return
// value first, or a lost connection looks like an absent key.
bool TokenServerClient::get_exchange_private_key(const std::string& request_id, std::string* key, bool* found) {
    QDBusPendingReply<QString, bool> reply = impl_->quick.GetExchangePrivateKey(q(request_id));
    const bool ok = done(reply);
    *key = ok ? reply.argumentAt<0>().toStdString() : std::string();
    *found = ok && reply.argumentAt<1>();
    return ok;
}

// As with the query above, a true return with found false means that the server answered but had
// nothing under this identifier.
bool TokenServerClient::delete_exchange_private_key(const std::string& request_id, bool* found) {
    return flag_reply(impl_->quick.DeleteExchangePrivateKey(q(request_id)), found);
}
