// What every interactive program shares so that their dialogs look alike: fonts, sounds,
// frames, pictures and the screen scale.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

class QBrush;
class QFont;
class QPainter;
class QWizard;

// Made by create_fonts, deleted by delete_fonts; null outside that span.
extern QFont* e_hfont_big;
extern QFont* e_hfont_title;
extern QFont* e_hfont_text;
extern QFont* e_hfont_bold;
extern QFont* e_hfont_copyright;
extern QFont* e_hfont_tiny;
extern QFont* e_hfont_password;

void create_fonts();
void delete_fonts();

// Plays the WAV file of that name from the folder (or the name as given when the folder
// is empty) through the desktop's sound player, waiting until it has played; nothing when
// the file is missing or no player is there. It never fails its caller, and a player that
// hangs is ended a short while after the sound's length.
void play_file(const std::string& folder, const std::string& name);

// A one-pixel frame: top and left edges in one colour, bottom and right in the other.
// Without a brush the pair is the painter's brush and white (swapped when flag is set);
// with one it is that brush and the painter's (swapped when flag is clear).
void raised_rect(QPainter& painter, int x, int y, int width, int height, const QBrush* brush, bool flag);

// The program's pictures by id: 110 to 112 the OK button (normal, hot, pressed), 113 the
// password banner. 1 made, 0 for an unknown id.
int load_bitmap_with_palette(QPixmap* bitmap, int id);
// As above, stretched by the screen scale when it is not 100%.
int load_bitmap_with_palette_and_scale(QPixmap* bitmap, int id);
// A picture filling the control less 3 pixels on every side; used as it is when it
// already has that size, else scaled smoothly.
int load_bitmap_and_scale(QPixmap* bitmap, QWidget* control, int id);

// The screen's pixels per inch over 96, taken once per process (1 without a screen); a
// horizontal scale above 1.25 counts as 1 both ways.
double screen_scale_x();
double screen_scale_y();

// The product's version as every window writes it: the version its driver reports
// (major 3, minor 3, build 88). Every text that names the version is made from this one.
#define VELLUMARK_VERSION_TEXT "3.03.088"

// The product's about text in an OK message box.
void common_about(QWidget* owner);
extern const char ABOUT_TEXT[];

// Gives a dialog of wrapped texts a width and the height those texts need there (a
// window does not grow to the height of its wrapped lines by itself).
void fit_to_width(QWidget* dialog, int width);
// Places a dialog centred horizontally, at one third of the screen height.
void place_at_third(QWidget* dialog);
// Gives the control its id as its object name, as control() finds it.
template <class T>
T* named(T* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}
// A banner of the given width, 48 pixels high: the product's colours with the text on them.
QPixmap banner_picture(int width, const char* text);
// The product's logo at any size: the banner's night sky, the name, the line under it and
// the padlock. Needs a QGuiApplication for its fonts.
QImage product_logo(QSize size, const char* subtitle);
// The version line the utilities' windows show.
extern const char VERSION_LINE[];
// The child with the id as its object name.
template <class T>
T* control(QWidget* dialog, int id) {
    return dialog ? dialog->findChild<T*>(QString::number(id)) : nullptr;
}

// The text a progress callback's remaining-time code shows: "Time Remaining: ..." for
// minutes (0 empty, 1 below a minute, 0xFFFF unknown), and the NTFS formatter's codes
// 0xFFF0..0xFFFE as "Formatting as NTFS" with a dot per step.
std::string progress_text(int code);
// The line under a new password's boxes: "Minimum 8 characters.", "Minimum 1 character.".
std::string minimum_length_text(int length);
// What a utility's wizard shows around its pages: the classic style without Back on its
// first page, Help for the page in front (its topic from the page's id, in help_file) and,
// since window managers here keep their own system menu, About beside Help.
void set_wizard_frame(QWizard* wizard, const std::string& help_file, std::function<unsigned(int page)> topic);
