/*
 * Checks the helpers the windows share: the global fonts, loading and scaling of pictures, raised
 * edges, result sounds, the about text and the version strings. The drawing tests paint into
 * images in memory and compare single pixels, while the sound test puts a script in the player's
 * place and reads back its arguments. The fonts are globals of the whole test process, so the test
 * that deletes them must create them again before it ends.
 */
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/driver/device_protocol.h"
#include "ui/common_ui.h"
#include "ui_test_support.h"

TEST(CommonUi, FontsExistBetweenCreateAndDelete) {
    ensure_test_app();
    create_fonts();
    ASSERT_NE(e_hfont_title, nullptr);
    EXPECT_EQ(e_hfont_title->pixelSize(), 14);
    EXPECT_TRUE(e_hfont_title->bold());
    EXPECT_EQ(e_hfont_text->pixelSize(), 11);
    EXPECT_EQ(e_hfont_tiny->family(), "Tahoma");
    EXPECT_EQ(e_hfont_big->pointSize(), 12);
    delete_fonts();
    // Deleting also resets the pointer, so a deleted font can be told from a live one.
    EXPECT_EQ(e_hfont_password, nullptr);
    create_fonts();  // the rest of the run uses them
}

TEST(CommonUi, PicturesAndScaling) {
    ensure_test_app();
    QPixmap banner, unknown;
    ASSERT_EQ(load_bitmap_with_palette(&banner, 113), 1);
    // An unknown picture number is reported by the result 0.
    EXPECT_EQ(load_bitmap_with_palette(&unknown, 999), 0);
    // The off-screen display runs at 96 pixels per inch: scaling changes nothing.
    QPixmap scaled;
    ASSERT_EQ(load_bitmap_with_palette_and_scale(&scaled, 113), 1);
    EXPECT_EQ(scaled.size(), banner.size());
    EXPECT_EQ(scaled.toImage(), banner.toImage());

    QLabel exact;
    // The picture is fitted to the label's size less 6 pixels each way, so a label 6 larger than
    // the banner needs no scaling, and one of 400 by 200 gives 394 by 194 below.
    exact.resize(banner.size() + QSize(6, 6));
    QPixmap filled;
    ASSERT_EQ(load_bitmap_and_scale(&filled, &exact, 113), 1);
    EXPECT_EQ(filled.toImage(), banner.toImage()) << "exact fit is used as it is";
    QLabel larger;
    larger.resize(400, 200);
    ASSERT_EQ(load_bitmap_and_scale(&filled, &larger, 113), 1);
    EXPECT_EQ(filled.size(), QSize(394, 194));
}

TEST(CommonUi, RaisedRectColoursItsEdges) {
    ensure_test_app();
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QPainter painter(&image);
    painter.setBrush(Qt::black);
    // The left and top edges take the painter's own brush; the right and bottom take the brush
    // passed in, or white when it is null. The inside is left as it was.
    raised_rect(painter, 0, 0, 10, 10, nullptr, false);
    painter.end();
    EXPECT_EQ(image.pixelColor(0, 5), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(5, 0), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(9, 5), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(5, 9), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::gray));

    // This image is never filled, so only pixels on the painted edges may be compared.
    QImage swapped(10, 10, QImage::Format_RGB32);
    QPainter p2(&swapped);
    p2.setBrush(Qt::black);
    QBrush red(Qt::red);
    raised_rect(p2, 0, 0, 10, 10, &red, false);
    p2.end();
    EXPECT_EQ(swapped.pixelColor(0, 5), QColor(Qt::black));
    EXPECT_EQ(swapped.pixelColor(9, 5), QColor(Qt::red));
}

TEST(CommonUi, PlayFileOfAMissingSoundReturnsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    play_file("/nonexistent-folder", "ding.wav");
    play_file("", "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A result sound from the program's folder goes to the player found along PATH, here a
// stand-in that records what it was given.
TEST(CommonUi, PlayFileHandsTheSoundBesideTheProgramToThePlayer) {
    char dir[] = "/tmp/vmk-player-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir;
    // The script writes its own base name and then each argument on a line of its own, using only
    // what the shell has built in, since PATH will hold no other programs.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '" + folder + "/record'\n";
    {
        // The block closes the file before it is run, because Linux may refuse to execute a file
        // still open for writing.
        std::ofstream out(folder + "/pw-play");
        out << script;
    }
    ASSERT_EQ(chmod((folder + "/pw-play").c_str(), 0755), 0);
    const char* old_path = getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_path ? old_path : "";
    // With this folder as the whole PATH, a real player on the machine cannot be found in place of
    // the script.
    setenv("PATH", folder.c_str(), 1);
    play_file(VMK_SOUNDS_DIR, "VMKMS.WAV");
    setenv("PATH", saved.c_str(), 1);
    // Read at once, so the test relies on the player having finished when play_file returns.
    std::ifstream in(folder + "/record");
    std::stringstream record;
    record << in.rdbuf();
    EXPECT_EQ(record.str(), std::string("pw-play\n--\n") + VMK_SOUNDS_DIR + "/VMKMS.WAV\n");
    std::filesystem::remove_all(folder);
}

TEST(CommonUi, AboutGoesThroughThePrompter) {
    ensure_test_app();
    C_RECORDING_PROMPTER recorder;
    common_about(nullptr);
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0], ABOUT_TEXT);
}

// One version text in every window, the one the driver reports; changing it by accident
// fails here.
TEST(CommonUi, OneVersionTextEverywhere) {
    EXPECT_STREQ(VELLUMARK_VERSION_TEXT, "3.03.088");
    char driver[32];
    // Words 3, 2 and 0 make the text; the padding matters, as 3, 3 and 88 must give "3.03.088" and
    // not "3.3.88".
    std::snprintf(driver, sizeof driver, "%u.%02u.%03u", unsigned{VDISK_VERSION_WORDS[3]},
                  unsigned{VDISK_VERSION_WORDS[2]}, unsigned{VDISK_VERSION_WORDS[0]});
    EXPECT_STREQ(VELLUMARK_VERSION_TEXT, driver);
    EXPECT_STREQ(VERSION_LINE, "Vellumark 3.03.088");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
    // line break makes it the entire first line.
    EXPECT_EQ(std::string(ABOUT_TEXT).rfind("Vellumark 3.03.088\n", 0), 0u) << ABOUT_TEXT;
}
