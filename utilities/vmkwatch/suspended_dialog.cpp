/*
 * Locks the open volumes as it is constructed and stays on screen until they are unlocked, closed
 * or gone. Typed passwords and those read from a security device both go through unlock, which
 * reports how many volumes are still locked; at zero the dialog finishes. Close All hands the work
 * to vmkopen instead, and refresh lets the monitor end the dialog when no volume is left open.
 * Every one of these exits passes through finish, because closeEvent refuses any other close.
 */
#include "utilities/vmkwatch/suspended_dialog.h"

#include <climits>
#include <openssl/crypto.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <memory>

#include "engine/common/settings.h"
#include "engine/devices/security_device.h"
#include "engine/driver/driver_client.h"
#include "engine/prompts/prompter.h"
#include "platform/processes/program_names.h"
#include "platform/settings/settings_store.h"
#include "ui/common_ui.h"
#include "utilities/vmkwatch/activity_monitor.h"
#include "utilities/vmkwatch/volume_lock.h"

namespace {

constexpr char k_caption[] = "Vellumark";
// Shared by all dialogs, and changed through set_status_pause.
int g_status_pause_ms = 3000;

QString count_text(int count) {
    return count == 1 ? QStringLiteral("1 open volume.") : QStringLiteral("%1 open volumes.").arg(count);
}

// A password taken out of a control, wiped when it goes.
struct S_SECRET {
    explicit S_SECRET(const QString& text) : bytes(text.toUtf8()) {}
    ~S_SECRET() { OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size())); }
    QByteArray bytes;
};

}  // namespace

void play_resume_sound() {
    static std::chrono::steady_clock::time_point last{};
    static bool played = false;
    uint32_t on = 0;
    // A failed read of the setting counts as off, so no sound is played without a stored value
    // that is not zero.
    if (SettingsStore(SettingsHive::user)
                .read_u32(std::string(k_settings_root) + "\\VMKAGENT", "MapDlgSound", &on) != 0 ||
        on == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Sounds start more than a second apart. After one at 0 ms, a call at 600 ms is dropped and
    // one at 1100 ms plays, since a dropped call does not move last. The played flag lets the
    // first call through whatever the clock reads.
    if (played && now - last <= std::chrono::milliseconds(1000)) return;
    play_file(installation_directory(), "VMKMS.WAV");
    last = now;
    played = true;
}

void C_SUSPENDED_DIALOG::set_status_pause(int milliseconds) { g_status_pause_ms = milliseconds; }

C_SUSPENDED_DIALOG::C_SUSPENDED_DIALOG(START_VMKOPEN start_vmkopen) : start_vmkopen_(std::move(start_vmkopen)) {
    setObjectName(QStringLiteral("104"));
    setWindowTitle(SUSPEND_CAPTION);
    // CustomizeWindowHint turns off the default title bar buttons, and the title alone is asked
    // for again.
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // An accepted close also deletes the dialog, so whoever holds it needs a pointer that notices,
    // as the monitor window's QPointer does.
    setAttribute(Qt::WA_DeleteOnClose);

    int refused = 0;
    // A null password asks for locking; unlock makes the same call with a password to open volumes
    // again. It runs before show_count below, so the first status line counts the volumes just
    // locked.
    lock_unlock_volumes(nullptr, &refused);

    auto* text = new QLabel(
        "Access to your open volumes has been suspended.\nEnter a volume password to resume.", this);
    status_ = named(new QLabel(this), IDC_SUSPEND_STATUS);
    password_ = named(new QLineEdit(this), IDC_SUSPEND_PASSWORD);
    password_->setEchoMode(QLineEdit::Password);
    if (e_hfont_password) password_->setFont(*e_hfont_password);
    auto* resume_button = named(new QPushButton("&Resume", this), IDC_SUSPEND_RESUME);
    resume_button->setDefault(true);
    auto* device_button = named(new QPushButton("Read  from &Smartcard", this), IDC_SUSPEND_SMARTCARD);
    auto* close_button = named(new QPushButton("&Close All", this), IDC_SUSPEND_CLOSE_ALL);
    {
        // The device is fetched here just to learn whether there is one, which decides if its
        // button is shown, and is released at once.
        C_DEVICE_HOLDER holder;
        C_SECURITY_DEVICE* device = holder.device();
        device_button->setVisible(device != nullptr);
        if (device) device->release();
    }
    connect(resume_button, &QPushButton::clicked, this, [this] { resume(); });
    connect(device_button, &QPushButton::clicked, this, [this] { read_from_device(); });
    connect(close_button, &QPushButton::clicked, this, [this] { close_all(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(device_button);
    buttons->addStretch();
    buttons->addWidget(close_button);
    buttons->addWidget(resume_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(password_);
    layout->addWidget(status_);
    layout->addLayout(buttons);
    show_count();
}

QString C_SUSPENDED_DIALOG::status_text() const { return status_->text(); }

void C_SUSPENDED_DIALOG::show_count() {
    int locked = 0;
    count_locked_volumes(&locked);
    status_->setText(count_text(locked));
}

void C_SUSPENDED_DIALOG::closeEvent(QCloseEvent* event) {
    // Only the dialog's own ways out end it; the window's close command is ignored.
    if (finishing_) {
        event->accept();
        return;
    }
    event->ignore();
}

void C_SUSPENDED_DIALOG::finish() {
    // The flag must be set first, because close() runs closeEvent before it returns.
    finishing_ = true;
    close();
}

bool C_SUSPENDED_DIALOG::unlock(const char* password, int* still_locked) {
    return lock_unlock_volumes(password, still_locked) == VE_SUCCESS;
}

void C_SUSPENDED_DIALOG::resume() {
    if (password_->text().isEmpty()) return;
    // The counts before and after the attempt tell a wrong password from one that opened some of
    // the volumes.
    int before = 0, after = 0;
    bool ok = count_locked_volumes(&before) == VE_SUCCESS;
    {
        // The inner block ends the secret's life right after the attempt, so the bytes are wiped
        // before a message box can keep this method waiting.
        S_SECRET secret(password_->text());
        ok = ok && unlock(secret.bytes.constData(), &after);
    }
    if (!ok) {
        prompter().message(DRIVER_CALL_ERROR, k_caption, PROMPT_ICON::error);
        password_->selectAll();
        return;
    }
    if (after == 0) {
        play_resume_sound();
        finish();
        return;
    }
    // With 3 volumes locked before, 3 after means the password opened none, 2 gives "2 additional
    // passwords required." and 1 gives the singular text.
    if (after == before)
        status_->setText(QStringLiteral("Incorrect password."));
    else if (after == 1)
        status_->setText(QStringLiteral("Additional password required."));
    else
        status_->setText(QStringLiteral("%1 additional passwords required.").arg(after));
    // The result stays readable for the pause, then the count returns. The timer is tied to this
    // dialog, so it does not fire once the dialog is deleted.
    QTimer::singleShot(g_status_pause_ms, this, [this] { show_count(); });
    if (after < before) play_resume_sound();
    password_->clear();
    password_->setFocus();
}

void C_SUSPENDED_DIALOG::read_from_device() {
    C_DEVICE_HOLDER holder;
    C_SECURITY_DEVICE* device = holder.device();
    if (!device) return;
    std::unique_ptr<C_DRIVER> driver(create_driver());
    char letters[32] = {};
    if (driver && driver->present() && driver->list_drives(letters, sizeof letters) == VE_SUCCESS) {
        for (const char* l = letters; *l; ++l) {
            char file[PATH_MAX] = {};
            char serial[50] = {};
            // A drive without a readable file path or serial number is skipped, as the device is
            // searched by serial.
            if (driver->get_volume_file(file, sizeof file, *l) != VE_SUCCESS || !*file) continue;
            if (!FetchSerialNumberByFilepath(file, serial, sizeof serial) || !*serial) continue;
            if (device->read_entry(this, serial)) {
                char password[256] = {};
                device->copy_password(password, sizeof password);
                int still_locked = 0;
                const bool ok = unlock(password, &still_locked);
                // Wiped straight after its one use, ahead of the branch that can leave the method.
                OPENSSL_cleanse(password, sizeof password);
                device->clear_entry();
                // One entry may open just some of the volumes, so the walk goes on to the next
                // drive until none is locked.
                if (ok && still_locked == 0) {
                    device->release();
                    play_resume_sound();
                    finish();
                    return;
                }
            } else if (device->last_result() != DEVRESULT_NOT_FOUND) {
                // An entry that is merely not found leads on to the next drive; any other result
                // ends the search, so the remaining drives do not each run into it.
                break;
            }
        }
    }
    // Reached when the walk ends or breaks off with volumes possibly still locked. The device is
    // released before the message box opens.
    device->release();
    int locked = 0;
    if (count_locked_volumes(&locked) == VE_SUCCESS && locked > 0) {
        const std::string text =
            locked == 1 ? std::string("One volume remains suspended. Please enter its\npassword using the keyboard.")
                        : std::to_string(locked) +
                              " volumes remain suspended. Please enter their\npasswords using the keyboard.";
        prompter().message(text, k_caption, PROMPT_ICON::none);
    }
    show_count();
}

void C_SUSPENDED_DIALOG::close_all() {
    // Started without waiting, so the dialog goes away while vmkopen works. Unlike the monitor's
    // own command line, this one leaves out the silent switch.
    if (start_vmkopen_) start_vmkopen_(VMKOPEN_CLOSE_ALL, false);
    finish();
}

void C_SUSPENDED_DIALOG::refresh() {
    // A negative count, meaning no driver, ends the dialog just as zero does: there is nothing
    // left to resume.
    if (count_open_volumes() <= 0) {
        finish();
        return;
    }
    show_count();
}
