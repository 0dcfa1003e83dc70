// C_APP_ENV: what every page of the administrator wizards (vmklivery, rolloutaid,
// vmkremove) needs from the system, gathered once at start and kept in one global until
// the program ends: artwork, the screen, the desktop's folders, the add-on program folder
// and the command line. Also the two drawing helpers those pages share.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <cstdint>
#include <string>

class QPainter;
class QWidget;

// Size of the wizard banner at 96 pixels per inch.
constexpr int k_wizard_banner_width = 152;
constexpr int k_wizard_banner_height = 285;

class C_APP_ENV {
public:
    // command_line: the program's command line as it rebuilt it from its arguments.
    explicit C_APP_ENV(const char* command_line);
    virtual ~C_APP_ENV() = default;
    C_APP_ENV(const C_APP_ENV&) = delete;
    C_APP_ENV& operator=(const C_APP_ENV&) = delete;

    // No shell utility library here to report a version.
    uint32_t shell_version = 0;
    // The wizard banner; a page may replace it by a scaled copy.
    QPixmap banner;
    // Cut to 255 bytes between two characters.
    char command_line[256] = {};
    // 0 without a screen.
    int screen_width = 0;
    int screen_height = 0;
    int colour_depth = 0;
    // Each empty when its source is missing.
    std::string desktop, startup, programs;
    std::string common_desktop, common_startup, common_programs;
    QIcon icon;
    std::string program_files;
};

// The one record of the running wizard program; null before it is made.
extern C_APP_ENV* e_app_env;

// The wizard banner and the program icon, drawn.
QPixmap draw_wizard_banner();
QIcon draw_wizard_icon();

// Paints the banner at the top left of a page: an outer frame of 156 x 289 (top and left
// in the shadow colour, bottom and right in the light colour), an inner one of 154 x 287 at
// (1, 1) (top and left black, bottom and right the button colour) and the banner at (2, 2),
// each position and size scaled by the screen scale. Nothing when banner is null.
void paint_banner(QPainter& painter, const QWidget* page, const QPixmap& banner);

// Makes the 12-point bold Arial title font (antialiased), puts it on the page's control
// of that id and returns it in *font (the caller keeps it while the page shows).
// false when the page has no such control.
bool set_title_font(QWidget* page, QFont* font, int control_id);
