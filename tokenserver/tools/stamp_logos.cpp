// stamp_logos FILE: draws the PIN dialog's two logos (bitmaps 202 and 204, 313 x 83) and
// writes them into the file's resource trailer, where the dialog loads them from.
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/desktop/resource_file.h"
#include "ui/common_ui.h"

namespace {

constexpr char k_bitmap_type[] = "#2";
constexpr int k_logo_width = 313, k_logo_height = 83;

const struct {
    unsigned id;
    const char* subtitle;
} k_logos[] = {
    {202, "Smartcard or eToken login"},
    {204, "Smartcard login"},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: stamp_logos FILE\n"
                    "Draws the PIN dialog's logos and puts them into FILE's resources.\n");
        return 0;
    }
    // Exit status 2 marks a wrong command line, while failures in drawing or writing below return
    // 1.
    if (argc != 2) {
        std::fprintf(stderr, "stamp_logos: expected one file (see --help)\n");
        return 2;
    }
    // Drawing needs fonts, not a screen.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QGuiApplication keeps a reference to this count, so it has to outlive app. A count of 1
    // shows Qt only the program name and keeps FILE out of its option parsing.
    int app_argc = 1;
    QGuiApplication app(app_argc, argv);

    ResourceUpdate update;
    // The first non-zero result stays in e, ends the loop and skips the commit, so FILE is
    // committed only after both logos were accepted.
    int e = update.begin(argv[1]);
    for (const auto& logo : k_logos) {
        if (e) break;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!product_logo(QSize(k_logo_width, k_logo_height), logo.subtitle).save(&buffer, "PNG")) {
            std::fprintf(stderr, "stamp_logos: cannot encode logo %u\n", logo.id);
            update.discard();
            return 1;
        }
        // The bytes are PNG although they are filed under the bitmap type, so whatever loads them
        // has to decode PNG.
        e = update.update(k_bitmap_type, resource_id(logo.id), k_language_neutral, png.constData(),
                          static_cast<size_t>(png.size()));
    }
    if (!e) e = update.commit();
    // Reached with a failure from begin, update or commit alike; e is read as an errno value for
    // the message.
    if (e) {
        update.discard();
        std::fprintf(stderr, "stamp_logos: cannot write the logos into %s: %s\n", argv[1], std::strerror(e));
        return 1;
    }
    return 0;
}
