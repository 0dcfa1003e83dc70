// The password-entry list and the backups, against the in-memory test device: the order
// of the list, the XML file read back by xmllint, the protected file imported back, and
// the import's questions, erasing and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/card/smart_file.h"
#include "engine/devices/password_entries.h"
#include "engine/devices/tests/security_device_fixture.h"
#include "platform/tests/test_util.h"

using namespace vmk_test;

namespace {

// What xmllint finds at the path of the file (its line break cut).
std::string xpath(const std::string& expression, const std::string& file) {
    // The shell gets the expression in single quotes, so text literals inside it must use double
    // quotes, as the calls below do.
    std::string out = command_output("xmllint --xpath '" + expression + "' " + file);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Each test starts with three entries on the in-memory device and a prompter that records messages
// and questions. The tests change the device's entries directly through entries() and compare them
// with a snapshot after an export or import.
class PasswordBackups : public ::testing::Test {
protected:
    PasswordBackups() {
        // The fields are password, description and volume file. The first password holds
        // characters that XML must escape, and the third entry has an empty description.
        entries() = {
            {"AAAA1111", {"pa&ss<1>\"x", "first volume", "one.vmkv"}},
            {"BBBB2222", {"second pass", "second volume", "two.vmkv"}},
            {"CCCC3333", {"third pass", "", "three.vmkv"}},
        };
        // The factory installed by devices_ makes this a test device, so it reads and writes the
        // entries filled in above. The fixture holds its one reference.
        device_ = create_security_device(DEVICE_ETOKEN, 0);
    }
    // The body runs before the members are destroyed, so the device is released while the test
    // state and factory are still in place. The shared entry list is cleared so that nothing
    // carries over to the next test.
    ~PasswordBackups() override {
        device_->release();
        password_entries().clear();
    }
    // This is a reference into the shared state, so changes through it are changes on the device;
    // snapshot() returns a copy that later changes leave alone.
    static std::map<std::string, TEST_ENTRY>& entries() { return test_devices().entries; }
    static std::map<std::string, TEST_ENTRY> snapshot() { return entries(); }

    // Declared first, so it is built first and destroyed last. Its constructor resets the state
    // and would wipe the entries if it ran after they were filled in.
    TestDevices devices_;
    RecordingPrompter prompts_;
    C_SECURITY_DEVICE* device_ = nullptr;
    TempDir dir_;
};

// A protected backup file (password "backup-pw-1") holding these volume entries, each
// {password, volume file, description, serial}.
bool make_backup(const std::string& file, const std::vector<std::array<std::string, 4>>& list) {
    C_SMART_FILE card;
    // The volume file comes second here, whereas TEST_ENTRY has the description second, so
    // initialisers cannot be copied from one to the other.
    for (const auto& e : list) card.write_volume_entry(e[0], e[1], e[2], e[3]);
    return card.create(file, "backup-pw-1", EXPORT_CARD_LABEL, "") == SMART_SUCCESS;
}

// Equal sizes and every key of a found in b together mean that the key sets are the same, so b
// need not be walked as well.
bool same(const std::map<std::string, TEST_ENTRY>& a, const std::map<std::string, TEST_ENTRY>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, e] : a) {
        auto it = b.find(key);
        if (it == b.end() || it->second.password != e.password || it->second.description != e.description ||
            it->second.volume_file != e.volume_file)
            return false;
    }
    return true;
}

// The device lists its serials in map order, A, B, C. Putting each one in front turns that into C,
// B, A, an order that the exports and the import questions below depend on.
TEST_F(PasswordBackups, LoadPutsEachEntryInFrontAndFindsKeysExactly) {
    C_PASSWORD_ENTRY_LIST list;
    ASSERT_TRUE(list.load(nullptr, device_));
    EXPECT_TRUE(list.loaded());
    std::vector<std::string> keys;
    for (const S_PASSWORD_ENTRY& e : list) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"CCCC3333", "BBBB2222", "AAAA1111"}));
    S_PASSWORD_ENTRY* b = list.find("BBBB2222");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->password, "second pass");
    EXPECT_STREQ(b->volume_file, "two.vmkv");
    EXPECT_EQ(list.find("bbbb2222"), nullptr);
    list.unlink(b);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.find("BBBB2222"), nullptr);

    // Two entries are still in the list here. A load that gets no listing must drop them too, not
    // leave the old ones looking current.
    test_devices().no_list = true;
    EXPECT_FALSE(list.load(nullptr, device_));
    EXPECT_FALSE(list.loaded());
    EXPECT_TRUE(list.empty());
}

TEST_F(PasswordBackups, XmlExportIsPrivateAndReadsBackWithEscapedPasswords) {
    const std::string file = dir_ / "list.xml";
    EXPECT_EQ(export_xml(nullptr, device_, file), BACKUP_SUCCESS);
    EXPECT_EQ(prompts_.messages, std::vector<std::string>{"Export completed successfully."});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds passwords in clear text, so only its owner may read or write it. The mask
    // cuts the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The parser undoes the escaping, so the comparison is with the raw password. An unescaped '&'
    // or '<' would make the file unreadable to xmllint.
    EXPECT_EQ(xpath("string(/Smartcard/Entry[Filename=\"one.vmkv\"]/Password)", file), "pa&ss<1>\"x");
    EXPECT_EQ(xpath("count(/Smartcard/Entry)", file), "3");
    // The children of each entry, in their order.
    EXPECT_EQ(xpath("name(/Smartcard/Entry[1]/*[1])", file), "Filename");
    EXPECT_EQ(xpath("name(/Smartcard/Entry[1]/*[4])", file), "SerialNumber");
    // The first element is the entry loaded last, as the list keeps it in front.
    EXPECT_EQ(xpath("string(/Smartcard/Entry[1]/SerialNumber)", file), "CCCC3333");
}

TEST_F(PasswordBackups, ExportsOfAnEmptyDeviceMakeNoFile) {
    entries().clear();
    // Both export forms must give the same result and the same single message, and neither may
    // leave a file behind.
    for (bool xml : {true, false}) {
        const std::string file = dir_ / (xml ? "empty.xml" : "empty.smart");
        prompts_.messages.clear();
        EXPECT_EQ(xml ? export_xml(nullptr, device_, file) : export_protected(nullptr, device_, file, "secret-pw"),
                  BACKUP_NO_ENTRIES);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(prompts_.messages,
                  std::vector<std::string>{"No password entries returned from smartcard. Export cancelled."});
    }
    // The folder does not exist, yet the result is "no entries" and not a write failure: the empty
    // device is noticed before the file matters.
    EXPECT_EQ(export_xml(nullptr, device_, dir_ / "no/such/folder/x.xml"), BACKUP_NO_ENTRIES);
}

TEST_F(PasswordBackups, AFailedXmlWriteIsReported) {
    // With entries on the device, the same sort of path now gets as far as the write and fails
    // there.
    EXPECT_EQ(export_xml(nullptr, device_, dir_ / "missing-folder/list.xml"), BACKUP_WRITE_FAILED);
    EXPECT_EQ(prompts_.messages,
              std::vector<std::string>{"Error creating or writing to the export file. Export cancelled."});
}

TEST_F(PasswordBackups, ProtectedExportRestoresEveryEntryOnAnEmptiedDevice) {
    const auto before = snapshot();
    const std::string file = dir_ / "backup.smart";
    ASSERT_EQ(export_protected(nullptr, device_, file, "backup-pw-1"), BACKUP_SUCCESS);
    // The backup is opened directly first, so a wrong export shows here and not as a failed
    // import.
    C_SMART_FILE card;
    ASSERT_EQ(card.open(file, "backup-pw-1"), SMART_SUCCESS);
    EXPECT_EQ(card.count_volume_entries(), 3);

    entries().clear();
    prompts_.messages.clear();
    // The last argument asks for the device to be erased first. It is false here, and as the
    // device is empty no serial is already taken and no overwrite question may come up.
    EXPECT_EQ(import_protected(nullptr, device_, file, "backup-pw-1", false), BACKUP_SUCCESS);
    EXPECT_EQ(prompts_.messages, std::vector<std::string>{"Import completed successfully."});
    EXPECT_TRUE(prompts_.questions.empty());
    EXPECT_TRUE(same(entries(), before));
    EXPECT_TRUE(password_entries().empty()) << "the list is emptied after an import";
}

// The file is opened and its entries counted before anything is erased.
TEST_F(PasswordBackups, EraseLeavesTheDeviceIntactWhenTheFileCannotBeUsed) {
    const std::string file = dir_ / "backup.smart";
    ASSERT_EQ(export_protected(nullptr, device_, file, "backup-pw-1"), BACKUP_SUCCESS);
    const std::string empty_file = dir_ / "empty.smart";
    ASSERT_TRUE(make_backup(empty_file, {}));
    // Entries that could not be put back: empty, without a volume, without a serial.
    const std::string unusable_file = dir_ / "unusable.smart";
    // The file opens and holds three entries, but it must be treated like the empty one: what
    // counts is entries that can be written back, not entries present.
    ASSERT_TRUE(make_backup(unusable_file, {{"", "", "", ""}, {"pw", "", "", "EEEE5555"}, {"pw", "five.vmkv", "", ""}}));
    // This entry is in none of the files, so an erase made before a refusal would show in the
    // comparison even if the others were written back.
    entries()["DDDD4444"] = {"kept", "only on the device", "four.vmkv"};
    const auto before = snapshot();
    const struct {
        std::string file, password;
        int result;
        std::string text;
    } cases[] = {
        {file, "wrong-password", 5, "Incorrect password for this import file. Import denied."},
        {empty_file, "backup-pw-1", 14, "No password entries returned from file. Import cancelled."},
        {unusable_file, "backup-pw-1", 14, "No password entries returned from file. Import cancelled."},
        {dir_ / "absent.smart", "backup-pw-1", 7, "Unable to locate or open import file. Import cancelled."},
    };
    for (const auto& c : cases) {
        prompts_.messages.clear();
        // Erasing is requested in each case, so an untouched device shows that the refusal came
        // first.
        EXPECT_EQ(import_protected(nullptr, device_, c.file, c.password.c_str(), true), c.result) << c.file;
        EXPECT_EQ(prompts_.messages, std::vector<std::string>{c.text});
        EXPECT_TRUE(same(entries(), before)) << c.file;
    }
    // With a usable file the erase happens: the entry only on the device is gone.
    EXPECT_EQ(import_protected(nullptr, device_, file, "backup-pw-1", true), BACKUP_SUCCESS);
    // Only the three entries of the backup remain after the erase and the import.
    EXPECT_EQ(entries().count("DDDD4444"), 0u);
    EXPECT_EQ(entries().size(), 3u);
}

// Beside usable entries, a file's entries without a volume or a serial are passed over:
// the device never gets an entry without a name.
TEST_F(PasswordBackups, AnImportPassesOverEntriesWithoutVolumeOrSerial) {
    const std::string file = dir_ / "mixed.smart";
    ASSERT_TRUE(make_backup(file, {{"", "", "", ""},
                                   {"one pass", "one.vmkv", "first volume", "AAAA1111"},
                                   {"pw", "", "", "EEEE5555"}}));
    entries().clear();
    EXPECT_EQ(import_protected(nullptr, device_, file, "backup-pw-1", true), BACKUP_SUCCESS);
    // The test device stores by serial, so an entry written without one would appear under an
    // empty key and raise the count.
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()["AAAA1111"].password, "one pass");
    EXPECT_EQ(entries()["AAAA1111"].volume_file, "one.vmkv");
}

TEST_F(PasswordBackups, ExistingEntriesAreAskedAboutNoSkipsCancelStops) {
    const std::string file = dir_ / "backup.smart";
    ASSERT_EQ(export_protected(nullptr, device_, file, "backup-pw-1"), BACKUP_SUCCESS);
    // The file holds the entries C, B, A (the list's order); the import walks them back
    // as A, B, C.
    for (auto& [key, e] : entries()) e.password = "changed " + key;

    // The answers are used up in the order of the questions: No for A, Yes for B, No for C. Only B
    // gets its password from the file, and skipped entries still leave the import a success.
    prompts_.three_way = {ANSWER_NO, ANSWER_YES, ANSWER_NO};
    EXPECT_EQ(import_protected(nullptr, device_, file, "backup-pw-1", false), BACKUP_SUCCESS);
    ASSERT_EQ(prompts_.questions.size(), 3u);
    EXPECT_EQ(prompts_.questions[0],
              "An entry for file one.vmkv with serial number AAAA1111 already exists.\r\rOverwrite existing entry?");
    EXPECT_EQ(entries()["AAAA1111"].password, "changed AAAA1111");
    EXPECT_EQ(entries()["BBBB2222"].password, "second pass");
    EXPECT_EQ(entries()["CCCC3333"].password, "changed CCCC3333");

    // All three passwords are changed again, so that what the second import wrote can be told from
    // what it left alone.
    for (auto& [key, e] : entries()) e.password = "changed " + key;
    prompts_.questions.clear();
    prompts_.messages.clear();
    // Yes overwrites A and Cancel at B ends the import, so C is never asked about and two
    // questions are recorded. What was written before the cancel is not undone.
    prompts_.three_way = {ANSWER_YES, ANSWER_CANCEL};
    EXPECT_EQ(import_protected(nullptr, device_, file, "backup-pw-1", false), BACKUP_CANCELLED);
    EXPECT_EQ(prompts_.questions.size(), 2u);
    EXPECT_EQ(prompts_.messages, std::vector<std::string>{"Import cancelled."});
    EXPECT_EQ(entries()["AAAA1111"].password, "pa&ss<1>\"x") << "written before the cancel, stays";
    EXPECT_EQ(entries()["BBBB2222"].password, "changed BBBB2222");
    EXPECT_EQ(entries()["CCCC3333"].password, "changed CCCC3333");

    // Emptying the device rules out overwrite questions, so the import goes straight to a write.
    // The first one refused ends it, which is why exactly one message is expected and not one for
    // each entry.
    test_devices().writes_fail = true;
    entries().clear();
    prompts_.messages.clear();
    EXPECT_EQ(import_protected(nullptr, device_, file, "backup-pw-1", false), BACKUP_WRITE_FAILED);
    EXPECT_EQ(prompts_.messages,
              std::vector<std::string>{"Error writing entry to smartcard device. Import cancelled."});
}

// Results 2 and 3 share one export text, and result 10 reads the same in both directions. Numbers
// without a text of their own, such as 99 for an export and 1 for an import, fall back to the
// "unexpected error" text of their direction.
TEST(BackupTexts, EveryOutcomeHasItsText) {
    EXPECT_STREQ(export_result_text(2), export_result_text(3));
    EXPECT_STREQ(export_result_text(99), "An unexpected error was encountered. Export cancelled.");
    EXPECT_STREQ(import_result_text(12), "This file is keyed to a specific USB flash drive. Import denied.");
    EXPECT_STREQ(import_result_text(10), export_result_text(10));
    EXPECT_STREQ(import_result_text(1), "An unexpected error was encountered. Import cancelled.");
}

}  // namespace
