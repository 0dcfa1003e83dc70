// Settling a request and the open/close step, over recorded driver calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "engine/common/command_line.h"
#include "engine/header/header.h"
#include "engine/prompts/prompter.h"
#include "engine/common/settings.h"
#include "engine/prompts/user_interface.h"
#include "platform/files/file_names.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "utilities/vmkopen/open_options.h"
#include "utilities/vmkopen/open_run.h"
#include "utilities/vmkopen/open_step.h"
#include "utilities/vmkopen/tests/fake_driver.h"
#include "utilities/vmkopen/tests/open_fixture.h"

using namespace vmk_open_test;

namespace {

// Settings and drive folders of one test.
class OpenOptions : public ::testing::Test {
protected:
    // The settings home and the drives root both point into temp_, so defaults, sticky letters and
    // drive folders written by a test land in its own folder. The environment variable is set
    // before the volume is made and before any test writes a setting.
    void SetUp() override {
        ::setenv("VELLUMARK_CONFIG_HOME", (temp_ / "config").c_str(), 1);
        std::filesystem::create_directories(temp_ / "config");
        std::filesystem::create_directories(temp_ / "drives");
        set_drives_root(temp_ / "drives");
        // Blanks in both the folder and the file name mean that a command line naming this volume
        // works only when the path is quoted.
        volume_ = temp_ / "vol dir/a b.vmkv";
        std::filesystem::create_directories(temp_ / "vol dir");
        vmk_test::VolumeRecipe recipe;
        recipe.iterations = 1000;
        vmk_test::make_volume(volume_, recipe);
    }
    // set_drives_root is a free function, so the root given in SetUp would outlive temp_ and reach
    // the next test if it were not replaced here.
    void TearDown() override { set_drives_root(""); }

    // Both lambdas capture the fixture and read its fields when they are called, not when hooks()
    // runs. A test can therefore change busy_ or provided_ between two calls, and the hooks must
    // not be used after the fixture is gone.
    S_SETTLE_HOOKS hooks() {
        S_SETTLE_HOOKS h;
        // The index counts from A, so index > 2 refuses A, B and C whatever busy_ holds. With
        // busy_ = {'M'}, index 12 is refused and index 3, D, is the first one free.
        h.letter_free = [this](int index) { return index > 2 && !busy_.count(static_cast<char>('A' + index)); };
        // Stands in for the password provider: snprintf cuts the text to the buffer and ends it
        // with a zero byte, and the test picks the return value.
        h.provider = [this](const char*, const char*, const char*, char* buffer, int size) {
            std::snprintf(buffer, size, "%s", provided_.c_str());
            return provider_answer_;
        };
        return h;
    }
    // Reads the serial text from the volume itself, because sticky drive letters are stored under
    // it. The check is EXPECT and not ASSERT since a gtest ASSERT cannot be used in a function
    // that returns a value.
    std::string serial() {
        C_HEADER header;
        EXPECT_EQ(header.open(volume_.c_str(), 1), VE_SUCCESS);
        char text[100] = {};
        header.GetSerialNumberString(text, sizeof text);
        return text;
    }

    vmk_test::TempDir temp_;
    std::string volume_;
    // Capital letters that letter_free reports as taken; a lower-case entry would match no index.
    std::set<char> busy_;
    std::string provided_;
    // The tests use 1 for a password filled in and -1 for a cancel.
    int provider_answer_ = 0;
};

// One command line with the surroundings it is settled in and the outcome expected. Null for
// last_drive means that no defaults are written at all.
struct SETTLE_CASE {
    const char* line;  // %V stands for the volume file (quoted)
    const char* last_drive;
    // Each character is one taken letter, so "MH" means that both M and H are in use.
    const char* busy;
    // Counted from A like the hook's index: 7 is H, which is why rows with 7 can expect "H:".
    int sticky;  // -1 none
    int open_mode;
    const char* drive;   // expected, "" for none
    const char* volume;  // "V" the volume, "" none, else as written
};

// Follows the drive chain by taking its links away one at a time. With /drive=M, sticky letter 7
// and last drive P:, the result is M while M is free, H: once M is busy, and P: once M and H are
// busy. Without /drive and with H and P busy, it falls through to D:.
TEST_F(OpenOptions, SettlesDriveAndVolumeAsTheRunWillUseThem) {
    // An /unmap value counts as a drive when it is one letter, with or without a colon, or "all"
    // in any case; other values, such as "EF", are taken as a volume file. When /unmap and /map
    // stand on one line the close wins, and the volume and /drive=Q are left out of the result.
    const SETTLE_CASE cases[] = {
        {"/unmap=E", nullptr, "", -1, 0, "E", ""},
        // Values as the rebuilt command line carries them: quoted, so they keep their case.
        {"/unmap=\"e\"", nullptr, "", -1, 0, "e", ""},
        {"/unmap=e", nullptr, "", -1, 0, "E", ""},
        {"/unmap=\"E:\"", nullptr, "", -1, 0, "E:", ""},
        {"/unmap=\"aLL\"", nullptr, "", -1, 0, "aLL", ""},
        {"/unmap=%V", nullptr, "", -1, 0, "", "V"},
        {"/unmap=\"E:/x.vmkv\"", nullptr, "", -1, 0, "", "E:/x.vmkv"},
        {"/unmap=\"EF\"", nullptr, "", -1, 0, "", "EF"},
        {"/u", nullptr, "", -1, 0, "", ""},
        {"/unmap=M /map=%V /drive=Q", nullptr, "", -1, 0, "M", ""},
        // The DRIVE chain: a free DRIVE, the volume's own letter, the last used, the first free.
        {"/map=%V /drive=M", "P:", "", 7, 1, "M", "V"},
        {"/map=%V /d=\"m:\"", nullptr, "", -1, 1, "m:", "V"},
        {"/map=%V /drive=M", "P:", "M", 7, 1, "H:", "V"},
        {"/map=%V /drive=M", "P:", "MH", 7, 1, "P:", "V"},
        {"/map=%V", "P:", "HP", 7, 1, "D:", "V"},
        {"/map=%V /drive=nonsense", nullptr, "D", -1, 1, "E:", "V"},
        {"/map=%V", nullptr, "DEFGHIJKLMNOPQRSTUVWXYZ", -1, 1, "", "V"},
        {"/map", "Q:", "", -1, 1, "Q:", ""},
    };
    for (const SETTLE_CASE& c : cases) {
        SCOPED_TRACE(c.line);
        // Sticky letters and defaults are kept in the settings, so without this wipe a row would
        // see the H or P: stored by an earlier one.
        std::filesystem::remove_all(temp_ / "config");
        std::filesystem::create_directories(temp_ / "config");
        if (c.last_drive) write_defaults("", "", c.last_drive, "");
        // Must follow the wipe above, which would otherwise remove the letter again.
        if (c.sticky >= 0) SetVolumeStickyDriveLetter(serial().c_str(), c.sticky);
        // An empty string gives an empty range, so a row with "" has no busy letters.
        busy_ = std::set<char>(c.busy, c.busy + std::strlen(c.busy));
        std::string line = c.line;
        // The placeholder is replaced together with added quotes, because the path has blanks. One
        // replacement is enough, as no row holds %V twice.
        if (size_t at = line.find("%V"); at != std::string::npos) line.replace(at, 2, "\"" + volume_ + "\"");

        S_OPEN_OPTIONS o;
        settle_open_options(line, &o, hooks());
        EXPECT_EQ(o.open_mode, c.open_mode);
        EXPECT_EQ(o.command_given, 1);
        // value_or lets "" in the table stand for no drive; an unset drive and an empty one are
        // not told apart here.
        EXPECT_EQ(o.drive.value_or(""), c.drive);
        // The expected path is without quotes: they belong to the command line and are gone from
        // the settled value.
        const std::string volume = std::string(c.volume) == "V" ? volume_ : c.volume;
        EXPECT_EQ(o.volume_file.value_or(""), volume);
    }
}

// A letter held by a dead daemon's mount is free again once a new daemon cleared it: the
// drive chosen again then is the one asked for.
TEST_F(OpenOptions, DriveChosenAgainTakesTheLetterAskedForOnceItIsFree) {
    // With no sticky letter stored for this volume, the last used P: is the next choice after the
    // M asked for.
    write_defaults("", "", "P:", "");
    busy_ = {'M'};
    S_OPEN_OPTIONS o;
    settle_open_options("/map=\"" + volume_ + "\" /drive=M", &o, hooks());
    EXPECT_EQ(o.drive.value_or(""), "P:");
    busy_.clear();
    // o.drive already holds P: at this point, so the M asked for has to survive somewhere else in
    // the options for this second choice to find it.
    choose_open_drive(&o, hooks());
    EXPECT_EQ(o.drive.value_or(""), "M");
    // With the letter asked for and the last used one both taken, the search ends at the first
    // letter the hook lets through, which is D.
    busy_ = {'M', 'P'};
    choose_open_drive(&o, hooks());
    EXPECT_EQ(o.drive.value_or(""), "D:");
}

// What a person is told when the drive asked for is not the one used: a value that is no
// usable letter is named at once; where the volume went is told once it is open.
TEST_F(OpenOptions, DriveNotesNameTheLetterAskedForAndTheOneUsed) {
    // Each row gives the request and the drive the open ended on, so the notes can be checked
    // without opening anything.
    struct NOTE_CASE {
        const char* line;
        const char* used;           // the drive the open ended on
        const char* at_start;       // expected unusable_drive_note, "" for none
        const char* after_opening;  // expected moved_drive_note, "" for none
    };
    // Case and colon do not count when the two drives are compared: "m:" asked and "M" used give
    // no note. A usable letter is told as "M:" even when typed "m:", while an unusable value is
    // quoted as it was typed. A request without /drive, or a close, gets no note.
    const NOTE_CASE cases[] = {
        {"/map=v /drive=M", "M:", "", ""},
        {"/map=v /drive=m:", "M", "", ""},
        {"/map=v", "D:", "", ""},
        {"/map=v /drive=M", "D:", "", "Drive M: is in use; the volume is open on D: at /r/D"},
        {"/map=v /drive=\"m:\"", "E:", "", "Drive M: is in use; the volume is open on E: at /r/E"},
        {"/map=v /drive=ZZ", "D:", "drive 'ZZ' is not a drive letter from D to Z; the next free letter is used",
         "Drive 'ZZ' is not a drive letter from D to Z; the volume is open on D: at /r/D"},
        {"/map=v /drive=A", "D:", "drive 'A' is not a drive letter from D to Z; the next free letter is used",
         "Drive 'A' is not a drive letter from D to Z; the volume is open on D: at /r/D"},
        {"/map=v /drive=\"C:\"", "E:", "drive 'C:' is not a drive letter from D to Z; the next free letter is used",
         "Drive 'C:' is not a drive letter from D to Z; the volume is open on E: at /r/E"},
        {"/unmap=ZZ", "", "", ""},
    };
    for (const NOTE_CASE& c : cases) {
        SCOPED_TRACE(c.line);
        S_OPEN_OPTIONS o;
        // Parsing alone is enough here: no settings are read and no drive is chosen, so the name v
        // need not be a real file.
        parse_open_options(c.line, &o);
        EXPECT_EQ(unusable_drive_note(o), c.at_start);
        // Puts the outcome in by hand, over the parsed value. The note after opening must still
        // name the letter asked for, which it can do only from a copy kept apart from drive.
        o.drive = c.used;
        // The close row has an empty used drive; '?' takes its place so that no zero byte is
        // appended to the folder name.
        EXPECT_EQ(moved_drive_note(o, std::string("/r/") + (c.used[0] ? c.used[0] : '?')), c.after_opening);
    }
}

// Shows that a keyword cut too short is ignored and its field keeps the value it had: /silent sets
// silent, /silen does not. /force takes effect next to /unmap but not next to /map.
TEST_F(OpenOptions, KeywordsAbbreviateOnlyDownToTheirMinimum) {
    struct FLAG_CASE {
        const char* line;
        // A pointer to member lets one table check different int fields; it is read below as
        // o.*c.field.
        int S_OPEN_OPTIONS::*field;
        int expected;
    };
    const FLAG_CASE cases[] = {
        {"/silent", &S_OPEN_OPTIONS::silent, 1},
        {"/silen", &S_OPEN_OPTIONS::silent, 0},
        {"/go", &S_OPEN_OPTIONS::go, 1},
        {"/sound=0", &S_OPEN_OPTIONS::sound, 0},
        {"/sou", &S_OPEN_OPTIONS::sound, 1},
        {"/readonly=yes", &S_OPEN_OPTIONS::read_only, 1},
        {"/readonly=no", &S_OPEN_OPTIONS::read_only, 0},
        {"/readonl", &S_OPEN_OPTIONS::read_only, 0},
        {"/removable", &S_OPEN_OPTIONS::removable, 1},
        {"/explore", &S_OPEN_OPTIONS::explore, 1},
        {"/explor", &S_OPEN_OPTIONS::explore, 0},
        {"/usepassworddll", &S_OPEN_OPTIONS::use_password_dll, 1},
        {"/unmap /force", &S_OPEN_OPTIONS::force, 1},
        {"/map /force", &S_OPEN_OPTIONS::force, 0},
        {"/shell", &S_OPEN_OPTIONS::shell, 1},
        // A path is never taken for a keyword.
        {"/map=\"/home/go/x.vmkv\"", &S_OPEN_OPTIONS::go, 0},
    };
    for (const FLAG_CASE& c : cases) {
        SCOPED_TRACE(c.line);
        S_OPEN_OPTIONS o;
        parse_open_options(c.line, &o);
        EXPECT_EQ(o.*c.field, c.expected);
    }
    // /m and /p are enough for MAP and PASSWORD, and quoted values keep their blanks and their
    // case.
    S_OPEN_OPTIONS o;
    parse_open_options("/m=\"/a b/C.vmkv\" /p=\"Mixed Case pw\" /window=1234", &o);
    EXPECT_EQ(o.volume_file.value_or(""), "/a b/C.vmkv");
    EXPECT_EQ(o.map_value_given, 1);
    EXPECT_EQ(o.password.value_or(""), "Mixed Case pw");
    // The window number is read from the line by a separate function, which matches its keyword by
    // case: /WINDOW=1234 counts as no window and gives 0.
    EXPECT_EQ(caller_window_of("/map=x /window=1234"), 1234u);
    EXPECT_EQ(caller_window_of("/map=x /WINDOW=1234"), 0u);
}

// An answer of 1 stores the provider's text as the password; -1 marks the request as cancelled and
// leaves the password unset, although the provider has written to its buffer.
TEST_F(OpenOptions, PasswordProviderFillsOrCancels) {
    provided_ = "from provider";
    provider_answer_ = 1;
    S_OPEN_OPTIONS given;
    settle_open_options("/map=\"" + volume_ + "\" /usepassworddll", &given, hooks());
    EXPECT_EQ(given.password.value_or(""), "from provider");
    EXPECT_EQ(given.provider_cancelled, 0);

    provider_answer_ = -1;
    S_OPEN_OPTIONS cancelled;
    settle_open_options("/map=\"" + volume_ + "\" /usepassworddll", &cancelled, hooks());
    EXPECT_EQ(cancelled.provider_cancelled, 1);
    EXPECT_FALSE(cancelled.password);

    // A password on the line is not asked for.
    provider_answer_ = 1;
    S_OPEN_OPTIONS typed;
    // provided_ still holds "from provider" and the answer is 1 again, so a provider that was
    // asked after all would show here as the wrong password.
    settle_open_options("/map=\"" + volume_ + "\" /usepassworddll /password=\"mine\"", &typed, hooks());
    EXPECT_EQ(typed.password.value_or(""), "mine");
}

// Adds a recording driver and a clean prompt state to the settings and the volume of OpenOptions.
class OpenStep : public OpenOptions {
protected:
    void SetUp() override {
        OpenOptions::SetUp();
        C_UI::silent(0);
    }
    void TearDown() override {
        // Tests hand set_prompter the address of a local object that no longer exists when
        // TearDown runs, so the pointer must not be left for the next test.
        set_prompter(nullptr);
        C_UI::silent(0);
        OpenOptions::TearDown();
    }
    // Notes each call in calls and takes its results from answers in order; once those are used up
    // a call succeeds, which several tests rely on. The record grows over a whole test, so loops
    // clear it for each row.
    C_FAKE_DRIVER driver_;
};

// Plays the person at the screen: it keeps what it was asked or told and gives back the answers
// set beforehand, so tests can check both the wording and the number of prompts.
class C_ANSWERING_PROMPTER : public C_SILENT_PROMPTER {
public:
    int question(const std::string& text, const std::string&, PROMPT_ICON) override {
        questions.push_back(text);
        return answer;
    }
    void message(const std::string& text, const std::string&, PROMPT_ICON) override { messages.push_back(text); }
    int script_consent(const std::string& name, const std::string& text, const std::string&) override {
        // Name and text are joined by a line break so that one comparison covers both.
        scripts.push_back(name + "\n" + text);
        return script_answer;
    }
    std::vector<std::string> questions, messages, scripts;
    int answer = ANSWER_YES;
    int script_answer = ANSWER_CANCEL;  // nobody asked
};

TEST_F(OpenStep, WrongPasswordRunsTheWorkerThreeTimesWithGrowingAttempts) {
    // Each run asks for the password again; one given on the line is tried once, so one
    // failed open shows its failure (and plays its sound) once.
    struct CASE {
        const char* words;
        // How many times the driver must be called: three without a password on the line, one with
        // it.
        size_t runs;
    } cases[] = {{"/drive=M /go", 3}, {"/drive=M /password=x /go", 1}, {"/drive=M /password=x /silent", 1}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.words);
        C_ANSWERING_PROMPTER told;
        set_prompter(&told);
        S_OPEN_OPTIONS o;
        settle_open_options("/map=\"" + volume_ + "\" " + c.words, &o, hooks());
        o.sound = 0;
        driver_.calls.clear();
        // One failure more than the highest number of runs expected: a fourth run would fail too
        // and show up in the count.
        driver_.answers = {VE_WRONG_PASSWORD, VE_WRONG_PASSWORD, VE_WRONG_PASSWORD, VE_WRONG_PASSWORD};
        EXPECT_EQ(run_open_request(o, driver_, nullptr), VE_WRONG_PASSWORD);
        // told lives for one round of the loop, so it is taken out before the round ends.
        set_prompter(nullptr);
        // ASSERT stops here on a wrong count, because the loop below indexes calls up to c.runs.
        ASSERT_EQ(driver_.calls.size(), c.runs);
        for (size_t i = 0; i < c.runs; ++i) {
            // Attempts count from 1, so three runs carry 1, 2 and 3.
            EXPECT_EQ(driver_.calls[i].attempt, static_cast<int>(i) + 1);
            EXPECT_EQ(driver_.calls[i].letter, 'M');
            EXPECT_EQ(driver_.calls[i].file, volume_);
        }
        // Each failed run tells the person once; a silent request tells nothing.
        EXPECT_EQ(told.messages.size(), o.silent ? 0u : c.runs);
    }

    // A right password on the second try ends the retries.
    S_OPEN_OPTIONS again;
    settle_open_options("/map=\"" + volume_ + "\" /drive=M /silent", &again, hooks());
    driver_.calls.clear();
    // Just one failure is queued: the first call uses it up and the second succeeds, which gives
    // the two calls expected below.
    driver_.answers = {VE_WRONG_PASSWORD};
    EXPECT_EQ(run_open_request(again, driver_, nullptr), VE_SUCCESS);
    EXPECT_EQ(driver_.calls.size(), 2u);
}

// Decides between the sheet and the worker by two counts: how often the sheet ran and how many
// mounts the driver saw. For /drive=M /go with three wrong passwords that is three mounts, then
// one sheet with go back at 0.
TEST_F(OpenStep, SheetOrWorkerAsTheRequestAllows) {
    struct CASE {
        const char* line;
        std::vector<VOLUME_ERROR> answers;
        int sheet_runs;
        // -1 is the starting value of go below and so means that the sheet never ran.
        int sheet_go;  // go as the sheet saw it
        size_t mounts;
    };
    const CASE cases[] = {
        // Nothing to act on at once: the sheet, GO left as given.
        {"/map=%V /password=x", {}, 1, 0, 0},
        // GO with drive and volume: the worker alone.
        {"/map=%V /drive=M /password=x /go", {}, 0, -1, 1},
        // The worker fails three times on the password: the sheet offers a try by hand, without GO.
        {"/map=%V /drive=M /go", {142, 142, 142}, 1, 0, 3},
        // A password given on the line is tried once.
        {"/map=%V /drive=M /password=x /go", {142}, 1, 0, 1},
        // Other failures go to the sheet at once; a cancel ends the run.
        {"/map=%V /drive=M /password=x /go", {138}, 1, 0, 1},
        {"/map=%V /drive=M /password=x /go", {2}, 0, -1, 1},
        // Silent: never the sheet.
        {"/map=%V /drive=M /silent", {142, 142, 142}, 0, -1, 3},
        {"/map=%V /drive=M /password=x /silent", {142, 142, 142}, 0, -1, 1},
        {"/unmap=M /go", {}, 0, -1, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        if (size_t at = line.find("%V"); at != std::string::npos) line.replace(at, 2, "\"" + volume_ + "\"");
        S_OPEN_OPTIONS o;
        settle_open_options(line, &o, hooks());
        o.sound = 0;
        C_FAKE_DRIVER driver;
        driver.answers.assign(c.answers.begin(), c.answers.end());
        int runs = 0, go = -1;
        // Notes go at the moment the sheet starts, since the request may have cleared it after a
        // failed worker. Returning a cancel ends the request there.
        const SHEET_RUNNER sheet = [&](S_OPEN_OPTIONS& options, C_DRIVER&) {
            ++runs;
            go = options.go;
            return VE_CANCELLED;
        };
        set_prompts_silent(true);  // the failure messages of the attempts are not under test
        run_open_request(o, driver, sheet);
        set_prompts_silent(false);
        EXPECT_EQ(runs, c.sheet_runs);
        EXPECT_EQ(go, c.sheet_go);
        size_t mounts = 0;
        // Calls of other kinds may be recorded as well, so mounts are picked out by name; the
        // close row expects none.
        for (const S_DRIVER_CALL& call : driver.calls) mounts += call.what == "mount" ? 1 : 0;
        EXPECT_EQ(mounts, c.mounts);
    }
}

// A volume file named on the line that cannot be used is said so before the sheet shows
// the volumes of its folder, one of which it would otherwise quietly offer instead.
TEST_F(OpenStep, AFileNamedForTheSheetThatCannotBeUsedIsSaidSo) {
    const std::string folder = std::filesystem::path(volume_).parent_path();
    // The extension fits but the content does not, so this file must fail with a different message
    // from the one that does not exist.
    vmk_open_test::write_text(folder + "/notes.vmkv", "not a volume");
    struct CASE {
        std::string line;
        std::vector<std::string> said;
    } cases[] = {
        {"/map=\"" + folder + "/typo.vmkv\"", {error_descrip(VE_CANNOT_OPEN_FILE)}},
        {"/map=\"" + folder + "/notes.vmkv\"", {error_descrip(VE_NOT_A_VOLUME)}},
        {"/map=\"" + volume_ + "\"", {}},
        {"/map", {}},  // no file named: the sheet picks one
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        C_ANSWERING_PROMPTER told;
        set_prompter(&told);
        S_OPEN_OPTIONS o;
        settle_open_options(c.line, &o, hooks());
        std::vector<std::string> before_sheet;
        const SHEET_RUNNER sheet = [&](S_OPEN_OPTIONS&, C_DRIVER&) {
            // The messages are copied inside the sheet: anything told after it opened would be
            // missing from the copy and fail the comparison.
            before_sheet = told.messages;
            return VE_CANCELLED;
        };
        EXPECT_EQ(run_open_request(o, driver_, sheet), VE_CANCELLED);
        set_prompter(nullptr);
        EXPECT_EQ(before_sheet, c.said);
    }
}

// A first close that meets open files leads to a question, and a yes to a second call with force
// set. In a silent run the prepared yes must not be used: no question is put and the close ends as
// cancelled.
TEST_F(OpenStep, FilesOpenAsksBeforeForcingAndSilentRunsTakeNo) {
    struct CASE {
        int silent;
        int answer;
        VOLUME_ERROR result;
        // The force flag of each driver call in order: {0, 1} is a plain close followed by a
        // forced one.
        std::vector<int> forces;
        size_t questions;
    };
    const CASE cases[] = {
        {1, ANSWER_YES, VE_CANCELLED, {0}, 0},
        {0, ANSWER_NO, VE_CANCELLED, {0}, 1},
        {0, ANSWER_YES, VE_SUCCESS, {0, 1}, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.silent * 10 + c.answer);
        C_ANSWERING_PROMPTER asker;
        asker.answer = c.answer;
        set_prompter(&asker);
        set_prompts_silent(c.silent != 0);
        S_OPEN_OPTIONS o;
        o.open_mode = 0;
        o.sound = 0;
        o.silent = c.silent;
        o.drive = "N";
        driver_.calls.clear();
        // Covers the first call only; the forced second call finds no answer queued and succeeds.
        driver_.answers = {VE_FILES_OPEN};
        EXPECT_EQ(open_close_step(o, driver_, nullptr), c.result);
        std::vector<int> forces;
        for (const S_DRIVER_CALL& call : driver_.calls) forces.push_back(call.force);
        EXPECT_EQ(forces, c.forces);
        EXPECT_EQ(asker.questions.size(), c.questions);
        // Without this guard the silent row would index an empty list.
        if (c.questions) {
            EXPECT_EQ(asker.questions[0], FILES_OPEN_QUESTION);
        }
        set_prompts_silent(false);
    }
}

// The first close reports open files and the prompter's default yes leads to a forced second one.
// The scripts must not run again for that second try.
TEST_F(OpenStep, CloseAllRunsEachCloseScriptOnceEvenWhenForcedAgain) {
    const std::string log = temp_ / "close.log";
    for (char letter : {'M', 'N'}) {
        std::filesystem::create_directories(drive_folder(letter));
        // Each script appends its letter and a line break, two bytes, so the log is complete at
        // four bytes.
        write_text(drive_folder(letter) + "/" + CLOSE_SCRIPT, "echo " + std::string(1, letter) + " >> '" + log + "'\n");
    }
    C_ANSWERING_PROMPTER asker;
    asker.script_answer = ANSWER_YES;
    set_prompter(&asker);
    S_OPEN_OPTIONS o;
    o.open_mode = 0;
    o.sound = 0;
    o.drive = "all";
    driver_.open_letters = "MN";
    driver_.answers = {VE_FILES_OPEN};
    EXPECT_EQ(open_close_step(o, driver_, nullptr), VE_SUCCESS);
    ASSERT_EQ(driver_.calls.size(), 2u);
    // Closing all drives is one driver call with '*' in place of a letter, not one call for each
    // drive.
    EXPECT_EQ(driver_.calls[1].letter, '*');
    // The open drives are listed once, although the close itself is tried twice.
    EXPECT_EQ(driver_.lists, 1);
    ASSERT_TRUE(wait_until([&] { return read_text(log).size() == 4; }));
    // Four bytes are there already; the pause gives a script started a second time the chance to
    // add more and fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string lines = read_text(log);
    // Sorts characters, not lines, as the order of the two scripts is not fixed. A line break
    // sorts before letters, so "N\nM\n" becomes "\n\nMN".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, "\n\nMN");
    EXPECT_EQ(asker.scripts.size(), 2u) << "each script asked about once";
}

// A script on a drive is code from whoever made the volume: it runs only once a person
// agreed to that text for that volume, and the answer holds until the text changes.
TEST_F(OpenStep, DriveScriptRunsOnlyWithConsentToItsText) {
    const std::string log = temp_ / "script.log";
    const std::string folder = drive_folder('M');
    std::filesystem::create_directories(folder);
    const std::string script = folder + "/" + OPEN_SCRIPT;
    const std::string first = "echo \"one $0\" >> '" + log + "'\n";
    // Mode 0600 has no execute bit, so the script has to run without one.
    write_text(script, first, 0600);
    const std::string volume = "/volumes/M.vmkv";
    auto lines_written = [&] {
        const std::string text = read_text(log);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    size_t before = 0;
    // Returns the lines really written, whether or not the wait succeeded, so a script that failed
    // to run shows as a count too low. before moves along with the log, and a call expecting no
    // new line takes the waiting branch.
    auto ran = [&](size_t lines) {
        if (lines > before)
            wait_until([&] { return lines_written() >= lines; });
        else  // a script that must not run is given the time one that runs would take
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = lines_written();
        return before;
    };

    C_ANSWERING_PROMPTER asker;
    set_prompter(&asker);
    struct STEP {
        const char* what;
        int answer;          // the person's answer when asked
        const char* text;    // the script's text now (null: as before)
        bool asked;
        size_t lines_after;  // lines the scripts wrote so far
    };
    const std::string second = "echo two >> '" + log + "'\n";
    const std::string third = "echo three >> '" + log + "'\n";
    // The rows build on each other and must stay in this order, as kept answers and log lines
    // carry over. The count goes 0, 1, 2, stays at 2 while the changed text is refused, and
    // reaches 3 when the first text returns with its earlier yes still kept.
    const STEP steps[] = {
        {"silent or terminal run: nobody asked, nothing kept", ANSWER_CANCEL, nullptr, true, 0},
        {"asked again with a display, agreed", ANSWER_YES, nullptr, true, 1},
        {"agreed text runs without a question", ANSWER_NO, nullptr, false, 2},
        {"changed text is asked about again, refused", ANSWER_NO, second.c_str(), true, 2},
        {"refusal is kept", ANSWER_YES, nullptr, false, 2},
        {"text agreed before runs again", ANSWER_NO, first.c_str(), false, 3},
    };
    for (const STEP& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.text) write_text(script, step.text, 0600);
        asker.scripts.clear();
        // In the rows where no question is expected, this is the opposite of the kept answer, so a
        // fresh answer used by mistake would change the line count.
        asker.script_answer = step.answer;
        run_drive_script('M', OPEN_SCRIPT, volume);
        ASSERT_EQ(asker.scripts.size(), step.asked ? 1u : 0u);
        if (step.asked) {
            // The person must be shown the script's name and its whole present text, read here
            // from the file itself.
            EXPECT_EQ(asker.scripts[0], std::string(OPEN_SCRIPT) + "\n" + read_text(script));
        }
        EXPECT_EQ(ran(step.lines_after), step.lines_after);
    }
    // Exactly the text agreed to ran, with the script's path as $0.
    EXPECT_EQ(read_text(log), "one " + script + "\none " + script + "\none " + script + "\n");

    // The same text on another volume is another question.
    asker.scripts.clear();
    asker.script_answer = ANSWER_CANCEL;
    run_drive_script('M', OPEN_SCRIPT, "/volumes/other.vmkv");
    EXPECT_EQ(asker.scripts.size(), 1u);

    // Switched off, not even an agreed script runs.
    ASSERT_EQ(SettingsStore(SettingsHive::user).write_u32(k_settings_root, RUN_DRIVE_SCRIPTS_VALUE, 0), 0);
    // The file holds the text already agreed to for this volume, so the switch alone keeps it from
    // running.
    EXPECT_FALSE(run_drive_script('M', OPEN_SCRIPT, volume));
    EXPECT_EQ(ran(3), 3u);

    // The kept answers' names are stored: they must not change under people's feet.
    EXPECT_EQ(drive_script_answer_name("/v/x.vmkv", OPEN_SCRIPT, "abc"),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD VellumarkOpen.sh /v/x.vmkv");
}

// What cannot be shown whole is not offered: a script over 64 KiB, one with zero bytes,
// or a link.
TEST_F(OpenStep, UnshowableScriptsAreNeverOffered) {
    const std::string folder = drive_folder('M');
    std::filesystem::create_directories(folder);
    const std::string script = folder + "/" + OPEN_SCRIPT;
    C_ANSWERING_PROMPTER asker;
    // Yes is prepared on purpose: if one of these scripts were offered, it would also be agreed
    // to.
    asker.script_answer = ANSWER_YES;
    set_prompter(&asker);
    write_text(temp_ / "elsewhere.sh", "true\n");
    // 1 + 65536 + 1 bytes, two over the limit of 64 KiB.
    const std::string long_text = "#" + std::string(64 * 1024, 'x') + "\n";
    // The length 10 keeps the part after the zero byte, which a plain literal would lose. The
    // empty string is no script text but marks the round that makes a link.
    for (const std::string& text : {long_text, std::string("true\n\0rest", 10), std::string()}) {
        // Clears the file of the round before, since create_symlink fails when the name is taken.
        std::filesystem::remove(script);
        if (text.empty())
            std::filesystem::create_symlink(temp_ / "elsewhere.sh", script);
        else
            write_text(script, text);
        EXPECT_FALSE(run_drive_script('M', OPEN_SCRIPT, "/volumes/M.vmkv"));
        EXPECT_TRUE(asker.scripts.empty());
    }
}

// One call of the step for each row, which returns the driver's answer unchanged. A cancel is told
// to nobody, and a success is told only when days of grace remain, with "day" for 1 and "days" for
// 3.
TEST_F(OpenStep, FailureAndGraceMessagesOnlyWhenNotSilent) {
    C_ANSWERING_PROMPTER asker;
    set_prompter(&asker);
    struct CASE {
        int silent;
        VOLUME_ERROR answer;
        int grace;
        const char* message;  // "" none
    };
    const CASE cases[] = {
        {0, VE_WRONG_PASSWORD, 0, "Incorrect Vellumark volume password."},
        {1, VE_WRONG_PASSWORD, 0, ""},
        {0, VE_CANCELLED, 0, ""},
        {0, VE_SUCCESS, 1, "Your password has expired.  You have 1 day left to change it."},
        {0, VE_SUCCESS, 3, "Your password has expired.  You have 3 days left to change it."},
        {1, VE_SUCCESS, 3, ""},
        {0, VE_CANNOT_OPEN_VOLUME, 0, OPEN_CHECK_WARNING},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.answer * 100 + c.grace * 10 + c.silent);
        asker.messages.clear();
        S_OPEN_OPTIONS o;
        o.sound = 0;
        // Only this option makes a row silent; the same prompter stays in place, so the step
        // itself has to hold the message back.
        o.silent = c.silent;
        o.drive = "M:";
        o.volume_file = volume_;
        o.set_password("x");
        driver_.answers = {c.answer};
        driver_.grace_days = c.grace;
        EXPECT_EQ(open_close_step(o, driver_, nullptr), c.answer);
        if (*c.message) {
            // ASSERT, because the next check reads the first message.
            ASSERT_EQ(asker.messages.size(), 1u);
            EXPECT_EQ(asker.messages[0], c.message);
        } else {
            EXPECT_TRUE(asker.messages.empty());
        }
    }
}

// Two stores are involved: the defaults, holding the last volume and drive, and the sticky letter
// kept for each serial. SHELL holds back the first but not the second.
TEST_F(OpenStep, SuccessRemembersTheVolumeAndItsLetter) {
    S_OPEN_OPTIONS o;
    o.sound = 0;
    o.silent = 1;
    o.drive = "k:";
    o.volume_file = volume_;
    o.set_password("x");
    ASSERT_EQ(open_close_step(o, driver_, nullptr), VE_SUCCESS);
    std::string last_volume, last_drive;
    read_defaults(&last_volume, &last_drive);
    EXPECT_EQ(last_volume, volume_);
    EXPECT_EQ(last_drive, "k:");
    // The defaults keep the drive as written, "k:", while the sticky letter is an index from A: 10
    // for K, and 11 for L further down.
    EXPECT_EQ(GetVolumeStickyDriveLetter(serial().c_str()), 'K' - 'A');

    // Started from the shell: the defaults stay, the letter is still remembered.
    write_defaults("", "", "Q:", "");
    // Q: was stored just before, so a shell open that touched the defaults would replace it with
    // L:.
    S_OPEN_OPTIONS shell;
    shell.sound = 0;
    shell.silent = 1;
    shell.shell = 1;
    shell.drive = "L:";
    shell.volume_file = volume_;
    shell.set_password("x");
    ASSERT_EQ(open_close_step(shell, driver_, nullptr), VE_SUCCESS);
    read_defaults(&last_volume, &last_drive);
    EXPECT_EQ(last_drive, "Q:");
    EXPECT_EQ(GetVolumeStickyDriveLetter(serial().c_str()), 'L' - 'A');
}

TEST_F(OpenStep, ShellCheckAndAlreadyOpenComeFirst) {
    S_OPEN_OPTIONS missing;
    // With SHELL a volume file that does not exist ends the request before the driver is called at
    // all.
    settle_open_options("/map=\"" + (temp_ / "gone.vmkv") + "\" /shell /silent", &missing, hooks());
    EXPECT_EQ(run_open_request(missing, driver_, nullptr), VE_CANNOT_OPEN_FILE);
    EXPECT_TRUE(driver_.calls.empty());

    // Already open but without EXPLORE, or without a MAP value: an ordinary open.
    driver_.open_file = volume_;
    driver_.open_letter = 'M';
    S_OPEN_OPTIONS plain;
    // The volume counts as open on M while the line asks for N; with no EXPLORE the request must
    // still reach the driver as a mount.
    settle_open_options("/map=\"" + volume_ + "\" /drive=N /password=x /silent", &plain, hooks());
    EXPECT_EQ(run_open_request(plain, driver_, nullptr), VE_SUCCESS);
    ASSERT_FALSE(driver_.calls.empty());
    EXPECT_EQ(driver_.calls.back().what, "mount");
}

}  // namespace

namespace {

TEST_F(OpenOptions, ShortcutOpensTheVolumeOnItsDriveAndStaysOnTheDesktop) {
    const std::string home = temp_ / "home";
    std::filesystem::create_directories(home + "/Desktop");
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may make the pointer from getenv invalid.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");

    // No description: the file name without its extension.
    ASSERT_EQ(create_open_shortcut(volume_, "M:", 1), 0);
    const std::string entry = read_text(home + "/Desktop/a b.desktop");
    EXPECT_NE(entry.find("Name=a b\n"), std::string::npos) << entry;
    // Cuts out what follows "Exec=", five characters, up to the end of the line and splits it as a
    // command line. That checks the quoting by its effect: the blanks in the path must not break
    // it into more than five words.
    const std::vector<std::string> words = split_command_line(
        entry.substr(entry.find("Exec=") + 5, entry.find('\n', entry.find("Exec=")) - entry.find("Exec=") - 5));
    ASSERT_EQ(words.size(), 5u) << entry;
    EXPECT_EQ(words[1], "/map=" + volume_);
    // The drive was given as "M:" and is written without its colon; the 1 passed as last argument
    // becomes /readonly=yes.
    EXPECT_EQ(words[2], "/drive=M");
    EXPECT_EQ(words[3], "/readonly=yes");
    EXPECT_EQ(words[4], "/go");

    // A description is the volume's to choose: it names the shortcut, never its folder.
    {
        // The inner block ends the header's life before create_open_shortcut reads the same file.
        C_HEADER header;
        ASSERT_EQ(header.open(volume_.c_str(), 0), VE_SUCCESS);
        C_CHUNK_PASS* chunk = nullptr;
        ASSERT_EQ(header.decrypt_by_password(&chunk, "correct horse"), VE_SUCCESS);
        header.description("../../escaped");
        ASSERT_EQ(header.write_changes(), VE_SUCCESS);
    }
    ASSERT_EQ(create_open_shortcut(volume_, "N:", 0), 0);
    // From home/Desktop two steps up lead to temp_, where the file would land if the description
    // were used as a path. Each slash becomes an underscore instead, which gives ".._.._escaped".
    EXPECT_FALSE(std::filesystem::exists(temp_ / "escaped.desktop"));
    EXPECT_TRUE(std::filesystem::exists(home + "/Desktop/.._.._escaped.desktop"));

    // A volume that cannot be read gives -1 and no shortcut.
    EXPECT_EQ(create_open_shortcut(temp_ / "gone.vmkv", "M:", 0), -1);
    ::setenv("HOME", saved.c_str(), 1);
}

// Builds the line and splits it again, so the quoting is tested as a round trip. The first path
// has blanks, quotes, a backslash right before a quote and one at its very end, where it could
// swallow the closing quote.
TEST(ChangePassword, VolumePathReachesTheProgramWhole) {
    const std::vector<std::string> words = split_command_line(change_password_line("/v v\\/a \"b\\\".vmkv\\", 42));
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "/change=/v v\\/a \"b\\\".vmkv\\");
    EXPECT_EQ(words[0], program_directory() + "/VMKREKEY.EXE");
    EXPECT_EQ(words[2], "/window=42");
    const std::vector<std::string> plain = split_command_line(change_password_line("/my vols/x y.vmkv", 7));
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[1], "/change=/my vols/x y.vmkv");
}

}  // namespace
