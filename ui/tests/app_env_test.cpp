/*
 * Checks what a C_APP_ENV holds once constructed: folders worked out from environment variables
 * and user-dirs.dirs, the command line cut to its field, artwork and screen figures. It also
 * checks the painted frame around the wizard banner and the title font. The folder tests set the
 * environment first and construct the object afterwards, because the constructor takes its answers
 * from the variables as they stand then. Each test calls ensure_test_app before it makes pixmaps
 * or widgets, which Qt allows only with an application object.
 */
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "platform/tests/test_util.h"
#include "ui/app_env.h"
#include "ui/common_ui.h"
#include "ui_test_support.h"

using vmk_test::ScopedEnv;
using vmk_test::TempDir;
using vmk_test::write_file;

namespace {

// Root as itself: no sudo or pkexec person.
struct NoPerson {
    // The settings last as long as this object, so a test declares it before constructing a
    // C_APP_ENV.
    ScopedEnv sudo{"SUDO_UID", nullptr};
    ScopedEnv pkexec{"PKEXEC_UID", nullptr};
};

}  // namespace

TEST(AppEnv, FoldersFromTheBaseAndUserDirectories) {
    ensure_test_app();
    NoPerson no_person;
    TempDir temp;
    const std::string home = temp.path() + "/home";
    const std::string config = temp.path() + "/config";
    std::filesystem::create_directories(config);
    const std::string long_home = "/" + std::string(260, 'h');
    // In the two directory lists the first usable absolute entry wins. For
    // "relative/dir:/etc/one/:/etc/two" the relative entry is skipped and "/etc/one/" loses its
    // final slash, giving "/etc/one/autostart". An empty list, or ":" with nothing but empty
    // entries, gives the same result as no list.
    struct CASE {
        const char* what;
        std::string home;
        const char* user_dirs;  // null: no user-dirs.dirs
        const char* config_dirs;
        const char* data_dirs;
        std::string desktop, common_startup, common_programs;
    } cases[] = {
        {"defaults", home, nullptr, nullptr, nullptr, home + "/Desktop", "/etc/xdg/autostart",
         "/usr/local/share/applications"},
        {"renamed desktop", home, "# made by xdg-user-dirs\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         "relative/dir:/etc/one/:/etc/two", "/usr/share:/usr/local/share", home + "/Schreibtisch",
         "/etc/one/autostart", "/usr/share/applications"},
        {"absolute desktop", home, "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "", ":", "/srv/desk", "/etc/xdg/autostart",
         "/usr/local/share/applications"},
        {"empty desktop: the default", home, "XDG_DESKTOP_DIR=\"\"\n", nullptr, nullptr, home + "/Desktop",
         "/etc/xdg/autostart", "/usr/local/share/applications"},
        {"home too long for a folder field", long_home, nullptr, nullptr, nullptr, "", "/etc/xdg/autostart",
         "/usr/local/share/applications"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case has no file of its own and would otherwise read the one written for the
        // case before it.
        std::filesystem::remove(config + "/user-dirs.dirs");
        if (c.user_dirs) write_file(config + "/user-dirs.dirs", c.user_dirs);
        ScopedEnv h("HOME", c.home.c_str()), ch("XDG_CONFIG_HOME", config.c_str()),
            dh("XDG_DATA_HOME", nullptr), cd("XDG_CONFIG_DIRS", c.config_dirs), dd("XDG_DATA_DIRS", c.data_dirs);
        C_APP_ENV env("vmklivery");
        EXPECT_EQ(env.desktop, c.desktop);
        // This folder hangs on XDG_CONFIG_HOME and not on the home, so it stays filled even in the
        // case with the overlong home.
        EXPECT_EQ(env.startup, config + "/autostart");
        // The 200 only tells the 261-character home from the short temporary one; it is not the
        // limit of the field. A path that does not fit leaves the field empty, not cut short.
        EXPECT_EQ(env.programs, c.home.size() > 200 ? "" : c.home + "/.local/share/applications");
        EXPECT_EQ(env.common_desktop, "");
        EXPECT_EQ(env.common_startup, c.common_startup);
        EXPECT_EQ(env.common_programs, c.common_programs);
        EXPECT_EQ(env.program_files, "/opt");
        EXPECT_EQ(env.shell_version, 0u);
    }
}

TEST(AppEnv, UnderSudoTheFoldersAreThePersons) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ensure_test_app();
    // nobody (65534) has the home /nonexistent; root's own variables must not leak in.
    ScopedEnv sudo("SUDO_UID", "65534"), config("XDG_CONFIG_HOME", "/root/.config"),
        data("XDG_DATA_HOME", "/root/.local/share"), home("HOME", "/root");
    C_APP_ENV env("");
    EXPECT_EQ(env.desktop, "/nonexistent/Desktop");
    EXPECT_EQ(env.startup, "/nonexistent/.config/autostart");
    EXPECT_EQ(env.programs, "/nonexistent/.local/share/applications");

    // Anything but a plain decimal uid is no person.
    for (const char* bad : {"65534x", "-1", "", "0", "99999999999"}) {
        // Hides the valid uid set above. "0" is a plain number too but means root itself, and
        // 99999999999 does not fit a 32-bit uid; in each case HOME decides again.
        ScopedEnv s("SUDO_UID", bad);
        EXPECT_EQ(C_APP_ENV("").desktop, "/root/Desktop") << bad;
    }
}

TEST(AppEnv, CommandLineArtworkAndScreen) {
    ensure_test_app();
    NoPerson no_person;
    // The field keeps at most 255 bytes. 254 letters and a two-byte é make 256, so the é goes as a
    // whole and 254 remain; after 253 letters the é ends exactly at 255 and only the z is lost.
    struct CASE {
        std::string given;
        size_t kept;
    } cases[] = {
        {"/group=\"A\"", 10},
        {std::string(300, 'a'), 255},
        {std::string(254, 'a') + "\xc3\xa9" + "z", 254},  // a two-byte character across the limit
        {std::string(253, 'a') + "\xc3\xa9" + "z", 255},
    };
    for (const CASE& c : cases) {
        C_APP_ENV env(c.given.c_str());
        EXPECT_EQ(std::strlen(env.command_line), c.kept);
        EXPECT_EQ(std::string(env.command_line), c.given.substr(0, c.kept));
    }
    C_APP_ENV env(nullptr);
    EXPECT_STREQ(env.command_line, "");
    EXPECT_EQ(env.banner.size(), QSize(k_wizard_banner_width, k_wizard_banner_height));
    EXPECT_FALSE(env.icon.isNull());
    EXPECT_GT(env.screen_width, 0);
    EXPECT_GT(env.screen_height, 0);
    EXPECT_GT(env.colour_depth, 0);
}

TEST(AppEnv, BannerFramesAndTitleFont) {
    ensure_test_app();
    // The coordinates below are for an unscaled banner; at another resolution the frame lines
    // would fall on other pixels.
    if (screen_scale_x() != 1.0 || screen_scale_y() != 1.0) GTEST_SKIP() << "pixel checks need 96 dpi";
    QWidget page;
    QPalette palette = page.palette();
    // Each palette role gets a colour of its own, so a pixel tells which role painted it.
    palette.setColor(QPalette::Dark, QColor(10, 20, 30));
    palette.setColor(QPalette::Light, QColor(240, 230, 220));
    palette.setColor(QPalette::Button, QColor(100, 110, 120));
    page.setPalette(palette);
    QPixmap banner(k_wizard_banner_width, k_wizard_banner_height);
    banner.fill(QColor(0, 200, 0));

    // Larger than the framed banner, so that painting beyond the frame shows up on the white.
    QImage image(200, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The block destroys the painter, which ends the painting before the image is read.
        QPainter painter(&image);
        paint_banner(painter, &page, banner);
    }
    // The frame covers columns 0 to 155 and rows 0 to 288. From outside in, the left and top edges
    // are dark then black, and the right and bottom edges light then button colour. The banner
    // shows from (2,2) to (153,286), and (156,100) and (80,289) lie just outside.
    struct PIXEL {
        int x, y;
        QColor colour;
    } pixels[] = {
        {0, 0, QColor(10, 20, 30)},      {80, 0, QColor(10, 20, 30)},     {0, 200, QColor(10, 20, 30)},
        {155, 100, QColor(240, 230, 220)}, {80, 288, QColor(240, 230, 220)}, {1, 1, Qt::black},
        {1, 200, Qt::black},             {154, 100, QColor(100, 110, 120)}, {80, 287, QColor(100, 110, 120)},
        {2, 2, QColor(0, 200, 0)},       {153, 286, QColor(0, 200, 0)},   {156, 100, Qt::white},
        {80, 289, Qt::white},
    };
    for (const PIXEL& p : pixels)
        EXPECT_EQ(image.pixelColor(p.x, p.y), p.colour) << p.x << "," << p.y;

    // A null banner draws nothing.
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        paint_banner(painter, &page, QPixmap());
    }
    // This corner would have the dark colour if the frame were drawn without its picture.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));

    QLabel* title = new QLabel("Title", &page);
    // The control is looked up by its number written as the object name, so 1003 is found and
    // 1004, which no child carries, gives false. The page owns the label and deletes it.
    title->setObjectName("1003");
    QFont font;
    ASSERT_TRUE(set_title_font(&page, &font, 1003));
    EXPECT_EQ(title->font().family(), "Arial");
    EXPECT_EQ(title->font().pointSize(), 12);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(font, title->font());
    EXPECT_FALSE(set_title_font(&page, &font, 1004));
}
