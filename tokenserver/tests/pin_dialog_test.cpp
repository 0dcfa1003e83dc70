// The PIN dialog off-screen, in-process: a card on a USB stick coming and going with the
// built-in provider, and SoftHSM2 with a token in a temp folder. Each state is kept as a
// screenshot.
#include "platform/tests/outside_tool.h"
#include "tokenserver/pin_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/card/smart_file.h"
#include "engine/devices/token_result.h"
#include "platform/desktop/resource_file.h"
#include "platform/tests/fake_usb_sticks.h"
#include "platform/tests/test_util.h"
#include "tokenserver/server_module.h"
#include "tokenserver/token_server.h"
#include "tokenserver/vcard/vcard_provider.h"
#include "ui/tests/clipped_widgets.h"

namespace fs = std::filesystem;
using namespace vmk_test;

namespace {

const char k_softhsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const char k_user_pin[] = "5678";

// The server links its own copy of the platform layers, so the interface foundation's
// test helpers (which bring the shared core) stay out of this program.
int g_argc = 1;
char g_name[] = "pin_dialog_tests";
char* g_argv[] = {g_name, nullptr};
QApplication* g_app = nullptr;

void ensure_app() {
    if (!g_app) g_app = new QApplication(g_argc, g_argv);
}

// The application ends before the program's statics do, taking its fonts with it.
class C_APP_ENVIRONMENT : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_app;
        g_app = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new C_APP_ENVIRONMENT);

// Keeps a picture of the dialog as build/<kind>/screenshots/<name>.png.
void save_screenshot(QWidget* w, const char* name) {
    const QString folder = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(folder);
    const QString path = QDir(folder).canonicalPath() + "/" + name + ".png";
    EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}

QString trimmed_status(C_PIN_DIALOG* d) { return d->status_text().trimmed(); }

// Types the PIN and presses Login.
void log_in_with(C_PIN_DIALOG* d, const QString& pin) {
    auto* field = d->findChild<QLineEdit*>("Pin");
    field->setText(pin);
    QTest::mouseClick(d->findChild<QPushButton*>("Login"), Qt::LeftButton);
}

class PinDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_app();
        if (!fs::exists(k_softhsm)) GTEST_SKIP() << "SoftHSM2 needed";
        fs::create_directories(dir_ / "tokens");
        write_file(dir_ / "softhsm2.conf",
                   "directories.tokendir = " + (dir_ / "tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ASSERT_EQ(run_quietly("softhsm2-util --init-token --free --label 'vmk test' --so-pin 1234 --pin " +
                              std::string(k_user_pin)),
                  0);
    }
    void TearDown() override {
        provider_set_drives(nullptr);
        provider_set_clock(nullptr);
    }

    std::unique_ptr<C_TOKEN_SERVER> make_server() {
        auto server = std::make_unique<C_TOKEN_SERVER>(&module_);
        install_pin_dialog(*server);
        return server;
    }

    // Logs in without a PIN, acting on the dialog once it is up.
    int login_acting(C_TOKEN_SERVER& server, std::function<void(C_PIN_DIALOG*)> act) {
        // Acts once the dialog is up, inside its modal loop; a dialog that never comes fails
        // the test instead of hanging it.
        auto tries = std::make_shared<int>(0);
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [act, tries, poll] {
            C_PIN_DIALOG* d = C_PIN_DIALOG::current();
            if (d && d->isVisible()) {
                // The first check runs as the dialog opens; on a busy machine it may come a
                // little after the dialog shows.
                (void)QTest::qWaitFor([d] { return !d->status_text().isEmpty(); }, 5000);
                act(d);
                *poll = nullptr;
            } else if (++*tries > 500) {
                ADD_FAILURE() << "no PIN dialog";
                *poll = nullptr;
            } else {
                QTimer::singleShot(10, *poll);
            }
        };
        QTimer::singleShot(0, *poll);
        return server.Login("");
    }

    TempDir dir_;
    ScopedEnv config_{"VELLUMARK_CONFIG_HOME", (dir_ / "config").c_str()};
    ScopedEnv softhsm_conf_{"SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str()};
    C_SERVER_MODULE module_{nullptr};
};

// A 313 x 83 logo of one colour, carried as bitmap 202 in a file's resources.
std::string file_with_logo(const std::string& folder, QColor colour) {
    const std::string path = folder + "/logo-carrier";
    write_file(path, "program body");
    QImage logo(313, 83, QImage::Format_RGB32);
    logo.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    logo.save(&buffer, "PNG");
    ResourceUpdate update;
    EXPECT_EQ(update.begin(path), 0);
    EXPECT_EQ(update.update("#2", "#202", 0, png.constData(), size_t(png.size())), 0);
    EXPECT_EQ(update.commit(), 0);
    return path;
}

// SoftHSM2: the token's label and the logo, a wrong PIN, then the right one.
TEST_F(PinDialogTest, WrongThenRightPinOnSoftHsm) {
    auto server = make_server();
    const std::string carrier = file_with_logo(dir_.path(), QColor(0, 90, 160));
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, QString::fromStdString(carrier), 202), TOKEN_SUCCESS);
    std::vector<std::string> seen;
    const int result = login_acting(*server, [&](C_PIN_DIALOG* d) {
        EXPECT_EQ(trimmed_status(d), "vmk test");
        EXPECT_TRUE(d->login_enabled());
        // The logo area is the logo's own size: shown as it is.
        EXPECT_EQ(d->logo().size(), QSize(313, 83));
        EXPECT_EQ(d->logo().toImage().pixelColor(150, 40), QColor(0, 90, 160));
        EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
        save_screenshot(d, "pin_dialog_token");

        log_in_with(d, "1111");
        EXPECT_EQ(d->status_text(), "Incorrect PIN.");
        EXPECT_TRUE(d->findChild<QLineEdit*>("Pin")->text().isEmpty());
        EXPECT_FALSE(d->login_enabled());  // the pause after a wrong PIN
        save_screenshot(d, "pin_dialog_wrong_pin");
        // About a second; a busy machine's timers may come later.
        EXPECT_TRUE(QTest::qWaitFor([d] { return d->login_enabled(); }, 5000));
        EXPECT_EQ(d->status_text(), "Incorrect PIN.");
        // Typing again brings the token back at the next check.
        d->findChild<QLineEdit*>("Pin")->setText("5");
        d->refresh();
        d->refresh();
        EXPECT_EQ(trimmed_status(d), "vmk test");

        log_in_with(d, k_user_pin);
    });
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_TRUE(server->session_logged_in());
    EXPECT_EQ(C_PIN_DIALOG::current(), nullptr);
}

// The server program carries both logos the devices name; each is a drawn picture of the
// logo's size, not a block of one colour.
TEST_F(PinDialogTest, TheServerCarriesItsLogos) {
    ResourceFile resources;
    ASSERT_EQ(resources.open(VMKCARDSRV_PATH), 0);
    for (unsigned id : {202u, 204u}) {
        SCOPED_TRACE(id);
        const RESOURCE_ENTRY* entry = resources.find("#2", resource_id(id));
        ASSERT_NE(entry, nullptr) << "no logo in " << VMKCARDSRV_PATH;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(resources.read(*entry, &bytes), 0);
        QImage logo;
        ASSERT_TRUE(logo.loadFromData(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_EQ(logo.size(), QSize(313, 83));
        std::set<QRgb> colours;
        for (int y = 0; y < logo.height(); y += 3)
            for (int x = 0; x < logo.width(); x += 3) colours.insert(logo.pixel(x, y));
        EXPECT_GT(colours.size(), 20u) << "a blank block";
    }
}

// With the server's own logo the dialog shows the picture whole, and cuts off no text.
TEST_F(PinDialogTest, ShowsTheServersLogo) {
    auto server = make_server();
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, VMKCARDSRV_PATH, 204), TOKEN_SUCCESS);
    login_acting(*server, [&](C_PIN_DIALOG* d) {
        save_screenshot(d, "pin_dialog_logo");
        ASSERT_FALSE(d->logo().isNull());
        const QImage shown = d->logo().toImage();
        EXPECT_NE(shown.pixelColor(20, 20), shown.pixelColor(shown.width() / 4, shown.height() / 2))
            << "one colour";
        EXPECT_TRUE(clipped_widgets(d).empty()) << clipped_text(clipped_widgets(d));
        d->close();
    });
}

// A login asked for while the dialog is up waits for that dialog and takes its outcome.
TEST_F(PinDialogTest, SecondLoginWaitsForTheOpenDialog) {
    auto server = make_server();
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
    int second = -1;
    int dialogs_seen = 0;
    const int result = login_acting(*server, [&](C_PIN_DIALOG* d) {
        // By then the second call is waiting: a second dialog would be up beside this one.
        QTimer::singleShot(100, d, [&, d] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "PinDialog" && w->isVisible()) ++dialogs_seen;
            log_in_with(d, k_user_pin);
        });
        QTimer::singleShot(0, d, [&] { second = server->Login(""); });
        QTest::qWait(300);
    });
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_EQ(second, TOKEN_SUCCESS);
    EXPECT_EQ(dialogs_seen, 1);
    EXPECT_TRUE(server->session_logged_in());
}

// The position: kept on screen when opening, saved when cancelled, used by the next one.
TEST_F(PinDialogTest, CancelKeepsThePosition) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    struct CASE {
        uint32_t x, y;
        const char* why;
    };
    const CASE cases[] = {{5000, 7000, "past the right and bottom edges"},
                          {0, 3, "too near the top-left corner"},
                          {0xFFFFFFFFu, 0xFFFFFFFFu, "a wrapped negative value"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.why);
        auto server = make_server();
        ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
        server->dialog_settings().DialogScreenX = c.x;
        server->dialog_settings().DialogScreenY = c.y;
        QPoint shown;
        QSize size;
        const int result = login_acting(*server, [&](C_PIN_DIALOG* d) {
            shown = d->pos();
            size = d->size();
            d->close();
        });
        EXPECT_EQ(result, TOKEN_CANCELLED);
        EXPECT_GE(shown.x(), 10);
        EXPECT_GE(shown.y(), 10);
        EXPECT_LE(shown.x() + size.width(), std::max(screen.width(), size.width() + 10));
        EXPECT_LE(shown.y() + size.height(), std::max(screen.height(), size.height() + 10));
    }

    // Moved, cancelled: the position is saved, and the next dialog (of a new server, as
    // after a restart) opens there.
    {
        auto server = make_server();
        ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
        const int result = login_acting(*server, [](C_PIN_DIALOG* d) {
            d->move(123, 77);
            save_screenshot(d, "pin_dialog_before_cancel");
            QTest::mouseClick(d->findChild<QPushButton*>("Cancel"), Qt::LeftButton);
        });
        EXPECT_EQ(result, TOKEN_CANCELLED);
    }
    C_TOKEN_SETTINGS stored(1);
    stored.load();
    EXPECT_EQ(stored.DialogScreenX, 123u);
    EXPECT_EQ(stored.DialogScreenY, 77u);
    auto server = make_server();
    ASSERT_EQ(server->SetDevice("SoftHSM", k_softhsm, "", 0), TOKEN_SUCCESS);
    QPoint shown;
    login_acting(*server, [&](C_PIN_DIALOG* d) {
        shown = d->pos();
        QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(shown, QPoint(123, 77));
}

// The built-in provider with no card in; a stick holding one is put in while the dialog is up.
class CardStickTest : public PinDialogTest {
protected:
    void SetUp() override {
        PinDialogTest::SetUp();
        if (IsSkipped()) return;
        if (!vmk_test::have_outside_tool("mkfs.fat")) GTEST_SKIP() << "dosfstools needed";
        sticks_ = std::make_unique<FakeUsbSticks>(VMKFATDRIVE_PATH, dir_.path());
        provider_set_clock([this] { return now_.load(); });
        server_ = make_server();
        ASSERT_EQ(server_->SetDevice(VIRTUAL_SMARTCARD_IDENTIFIER, "", "", 0), TOKEN_SUCCESS);
    }
    void TearDown() override {
        if (server_) server_->Logout();
        server_.reset();
        if (sticks_ && served_) {
            EXPECT_EQ(sticks_->unmount(0), 0);
        }
        PinDialogTest::TearDown();
    }

    // Serves a stick with a card of the password "secret" (and that PIN file, when one is
    // given) and tells the open dialog a token came.
    void put_card_in(C_PIN_DIALOG* d, const char* pin_file) {
        const std::string stick = sticks_->serve("stick");
        ASSERT_FALSE(stick.empty());
        served_ = true;
        ASSERT_TRUE(sticks_->mark(stick, "sdb", "SERIAL-STICK", 1));
        C_SMART_FILE card;
        ASSERT_EQ(card.create_on_drive(stick, "secret", "Office card", ""), SMART_SUCCESS);
        if (pin_file) write_file(fs::path(smart_file_path(stick)).parent_path() / "PIN.TXT", pin_file);
        now_ += 11000;  // past the provider's keep time
        d->slot_event();
    }

    std::unique_ptr<FakeUsbSticks> sticks_;
    bool served_ = false;
    std::atomic<uint64_t> now_{100000};
    std::unique_ptr<C_TOKEN_SERVER> server_;
};

TEST_F(CardStickTest, CardComingIn) {
    C_TOKEN_SERVER* server = server_.get();
    const int result = login_acting(*server, [&](C_PIN_DIALOG* d) {
        EXPECT_EQ(d->status_text(), "Please insert smartcard.");
        EXPECT_FALSE(d->login_enabled());
        save_screenshot(d, "pin_dialog_no_card");

        put_card_in(d, nullptr);
        EXPECT_EQ(trimmed_status(d), "Office card");
        EXPECT_TRUE(d->login_enabled());
        save_screenshot(d, "pin_dialog_card");

        log_in_with(d, "wrong");
        EXPECT_EQ(d->status_text(), "Incorrect PIN.");
        EXPECT_TRUE(QTest::qWaitFor([d] { return d->login_enabled(); }, 5000));
        log_in_with(d, "secret");
    });
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_TRUE(server->logged_in());
}

// A card put in with its PIN file beside it logs in by itself, without the user.
TEST_F(CardStickTest, CardWithItsPinFileLogsInByItself) {
    const int result = login_acting(*server_, [&](C_PIN_DIALOG* d) {
        EXPECT_EQ(d->status_text(), "Please insert smartcard.");
        put_card_in(d, "secret\n");
    });
    EXPECT_EQ(result, TOKEN_SUCCESS);
    EXPECT_TRUE(server_->session_logged_in());
}

}  // namespace
