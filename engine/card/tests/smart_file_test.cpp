/*
 * Drives C_SMART_FILE and its free helpers against real card files in a temporary folder, and
 * checks results both through the class and through the raw bytes on the drive. Most tests take
 * their path from one fixture, make a card there, change or damage it, and open it again with a
 * fresh object so that the file and not the memory is judged. A second reader built on the openssl
 * command checks the encryption independently and makes cards whose checksums hold but whose
 * contents do not. Forked processes stand in for other programs on the same card, for a save that
 * is killed and for a drive that takes no bytes.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/card/smart_file.h"
#include "engine/card/tests/card_test_util.h"
#include "engine/common/hex.h"
#include "platform/settings/platform_profile.h"
#include "platform/tests/test_util.h"
#include "platform/tests/outside_tool.h"

using namespace vmk_test;

namespace {

// Reads the whole card, so that two calls around an action show by plain comparison whether the
// action wrote anything.
std::vector<uint8_t> bytes_of(const std::string& path) {
    const std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Goes to the file directly, past the class and its folder lock; used while no other process works
// on the card.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Standard output of a shell command; the command's status in *status.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    // The command runs through the shell, so callers quote what they put in it. When no pipe can
    // be opened the function returns before it sets *status, which is why callers start theirs at
    // -1.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int s = ::pclose(p);
    // A command ended by a signal has no exit code and gives -1, which no check for 0 accepts.
    if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// Sorted, because a directory iterator promises no order. Hidden names are listed too, so a temp
// file left by a save would show.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a temporary folder and a card path of its own, so no test sees another's card.
class SmartFileTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_ / "Vellumark.smart"; }
    // Takes back a profile that a test selected ("9x" and "NT" in the bound card test), so that
    // the tests after it do not run under it.
    void TearDown() override { select_platform_profile(nullptr); }

    // Makes an unbound card and lets go of it at once; tests open it with an object of their own.
    // Called on a path that holds a card already, it replaces that card by a new one. The ASSERT
    // ends only this helper, not the test that called it.
    void make_card(const char* password = "pin-1234", const std::string& label = "My card") {
        C_SMART_FILE card;
        ASSERT_EQ(card.create(path_, password, label, ""), SMART_SUCCESS);
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(SmartFileTest, NewCardOpensWithItsPasswordAfterAWrongOne) {
    // 40 characters are more than SMART_LABEL_MAX, so the card must keep the first 32; the
    // header's label field has 33 bytes, one for the zero.
    make_card("pin-1234", std::string(40, 'L'));
    EXPECT_EQ(std::filesystem::file_size(path_), SMART_FILE_BYTES);

    std::string label;
    ASSERT_EQ(C_SMART_FILE::peek_label(path_, &label), 1);
    EXPECT_EQ(label, std::string(32, 'L'));
    S_SMART_HDR hdr;
    ASSERT_EQ(C_SMART_FILE::peek_header(path_, &hdr), 1);
    EXPECT_EQ(uint32_t(hdr.usb_bound), 0u);
    // This is the clear copy of the size, so it can be checked without the password.
    EXPECT_EQ(uint32_t(hdr.store_size), SMART_STORE_BYTES);

    C_SMART_FILE card;
    // The same object then opens with the right password, so a failed open must leave nothing
    // behind that spoils the next one.
    EXPECT_EQ(card.open(path_, "pin-12345"), SMART_WRONG_PASSWORD);
    EXPECT_FALSE(card.is_open());
    ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
    EXPECT_TRUE(card.is_open());
    EXPECT_EQ(card.store_text().find("<Smartcard><Head><Version>1</Version><NextObjectID>1</NextObjectID></Head>"),
              card.store_text().find("<Smartcard>"));
}

// Every damage the file can carry gives its own result, and a failed open leaves the card
// closed.
TEST_F(SmartFileTest, DamagedFilesDoNotOpen) {
    make_card();
    const std::vector<uint8_t> good = bytes_of(path_);
    // Two results are allowed where the damage lies in the encrypted block: the card may be
    // refused as a wrong password or as corrupt, and the test does not fix which check speaks
    // first.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::vector<int> results;
    };
    // The offsets follow the header's layout: 25 is the zero that ends the 25-character magic
    // text, 32 the low byte of the version, 80 lies in the card id (77-92) that salts the key, 520
    // in the check text, 590 in the data key (584-599) and 1000 in the fill, which the first
    // checksum covers. In CBC one changed bit of the encrypted data garbles its whole 8-byte block
    // and flips the same bit in the next, so the damage at 590 reaches both halves of the data
    // key.
    const std::vector<Case> cases = {
        {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }, {SMART_CANNOT_READ}},
        {"magic", [](std::vector<uint8_t>& b) { b[3] ^= 0x20; }, {SMART_BAD_MAGIC}},
        {"magic's end", [](std::vector<uint8_t>& b) { b[25] = 'x'; }, {SMART_BAD_MAGIC}},
        {"version", [](std::vector<uint8_t>& b) { b[32] = 2; }, {SMART_BAD_VERSION}},
        {"check text", [](std::vector<uint8_t>& b) { b[520] ^= 1; }, {SMART_WRONG_PASSWORD, SMART_CORRUPTED}},
        {"encrypted block", [](std::vector<uint8_t>& b) { b[1000] ^= 1; }, {SMART_WRONG_PASSWORD, SMART_CORRUPTED}},
        {"data key", [](std::vector<uint8_t>& b) { b[590] ^= 0x80; }, {SMART_WRONG_PASSWORD, SMART_CORRUPTED}},
        {"store", [](std::vector<uint8_t>& b) { b[1536 + 5] ^= 1; }, {SMART_CORRUPTED}},
        {"store's end", [](std::vector<uint8_t>& b) { b[SMART_FILE_BYTES - 1] ^= 1; }, {SMART_CORRUPTED}},
        {"salt", [](std::vector<uint8_t>& b) { b[80] ^= 1; }, {SMART_WRONG_PASSWORD}},
    };
    for (const Case& c : cases) {
        // Each case starts from the undamaged bytes, so damages do not add up and a result belongs
        // to one change.
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        write_bytes(path_, bytes);
        C_SMART_FILE card;
        const int result = card.open(path_, "pin-1234");
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << c.what << ": " << result;
        EXPECT_FALSE(card.is_open()) << c.what;
    }
    C_SMART_FILE card;
    EXPECT_EQ(card.open(dir_ / "none.smart", "pin-1234"), SMART_MISSING);
    std::string text;
    EXPECT_EQ(C_SMART_FILE::peek_label(dir_ / "none.smart", &text), 0);
    EXPECT_EQ(text, "No smartcard file.");
    // The magic text alone is 25 bytes, far short of the 512-byte clear part, so a right beginning
    // does not make a card.
    write_file(path_, "VellumarkVirtualSmartcard");
    EXPECT_EQ(C_SMART_FILE::peek_label(path_, &text), 0);
    EXPECT_EQ(text, "Invalid smartcard file.");
    std::vector<uint8_t> other_version = good;
    other_version[32] = 2;
    write_bytes(path_, other_version);
    EXPECT_EQ(C_SMART_FILE::peek_label(path_, &text), 0);
    EXPECT_EQ(text, "Incompatible version.");
    // The file still holds the version 2 head written above, so the answer is 0; a caller that
    // wants just the answer passes no record here.
    EXPECT_EQ(C_SMART_FILE::peek_header(path_, nullptr), 0);
}

TEST_F(SmartFileTest, EntriesKeepTheirTextsAndOrderAcrossSaves) {
    make_card();
    {
        C_SMART_FILE card;
        ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
        // The label holds an ampersand, angle brackets and quotes, which must be escaped in the
        // XML and come back unchanged.
        ASSERT_EQ(card.add_entry(0, "App & Co", "Tom & Jerry <\"x\">", true, false, true, "00FF"), SMART_SUCCESS);
        // A label of two spaces is kept only if the store is parsed with white space text
        // preserved, since pugixml drops such text by default. The null value must leave out the
        // Value element, not write an empty one.
        ASSERT_EQ(card.add_entry(4, "", "  ", false, true, false, nullptr), SMART_SUCCESS);
        const std::vector<uint8_t> before = bytes_of(path_);
        // The application differs but the label is the same, so labels are unique over the whole
        // card and not per application.
        EXPECT_EQ(card.add_entry(0, "Other", "Tom & Jerry <\"x\">", true, true, true, nullptr), SMART_FAILED);
        EXPECT_EQ(card.delete_entry(7), SMART_NO_ENTRY);
        // Neither refused change may rewrite the card: the bytes on the drive are the same as
        // before both calls.
        EXPECT_EQ(bytes_of(path_), before);
    }
    C_SMART_FILE card;
    ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
    pugi::xml_node first = card.find_entry_by_label("Tom & Jerry <\"x\">");
    ASSERT_TRUE(first);
    EXPECT_STREQ(first.attribute("ID").value(), "1");
    std::vector<std::string> names;
    for (pugi::xml_node c : first.children()) names.push_back(c.name());
    // The order of the elements is part of what is checked, with Value between Modifiable and
    // Sensitive when there is one.
    EXPECT_EQ(names, (std::vector<std::string>{"Application", "Label", "Class", "Private", "Modifiable", "Value",
                                               "Sensitive", "Extractable"}));
    EXPECT_STREQ(first.child("Application").child_value(), "App & Co");
    EXPECT_STREQ(first.child("Value").child_value(), "00FF");
    pugi::xml_node second = card.find_entry_by_id(2);
    ASSERT_TRUE(second);
    EXPECT_STREQ(second.child("Label").child_value(), "  ");
    EXPECT_FALSE(second.child("Value"));
    EXPECT_EQ(card.search_entries(4, nullptr, nullptr).size(), 1u);
    EXPECT_EQ(card.search_entries(-1, "App & Co", nullptr).size(), 1u);
    // The application must match whole: "App" does not find "App & Co".
    EXPECT_EQ(card.search_entries(-1, "App", nullptr).size(), 0u);
    // The label holds both kinds of quote and brackets, which would break a query put together as
    // text; the search must simply find nothing.
    EXPECT_EQ(card.search_entries(-1, nullptr, "']\"[") .size(), 0u);

    ASSERT_EQ(card.delete_entry(1), SMART_SUCCESS);
    // The counter stood at 3 after two entries, and deleting ID 1 does not lower it. The new entry
    // therefore gets 3, and the deleted ID is not handed out again.
    ASSERT_EQ(card.add_entry(0, "", "third", true, true, true, nullptr), SMART_SUCCESS);
    C_SMART_FILE again;
    ASSERT_EQ(again.open(path_, "pin-1234"), SMART_SUCCESS);
    EXPECT_FALSE(again.find_entry_by_id(1));
    EXPECT_STREQ(again.find_entry_by_label("third").attribute("ID").value(), "3");
}

TEST_F(SmartFileTest, AStoreTooLargeIsRefusedAndTheFileStays) {
    make_card();
    C_SMART_FILE card;
    ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
    const std::vector<uint8_t> before = bytes_of(path_);
    // The value alone is as long as the whole store area, while the text may take at most 98304 -
    // 100 = 98204 bytes with its markup.
    const std::string big(SMART_STORE_BYTES, 'A');
    EXPECT_EQ(card.add_entry(0, "", "big", true, true, true, big.c_str()), SMART_STORE_TOO_LARGE);
    EXPECT_EQ(bytes_of(path_), before);
    // The entry was in the document when the write was refused, so the object must go back to the
    // card as it is on the drive. Otherwise the next change would carry the oversized entry along
    // and fail too.
    EXPECT_FALSE(card.find_entry_by_label("big"));
    // What still fits is written.
    ASSERT_EQ(card.add_entry(0, "", "fits", true, true, true, std::string(90000, 'B').c_str()), SMART_SUCCESS);
}

TEST_F(SmartFileTest, PasswordChangeAndRekeyKeepTheStore) {
    make_card("old");
    {
        C_SMART_FILE card;
        ASSERT_EQ(card.open(path_, "old"), SMART_SUCCESS);
        ASSERT_EQ(card.add_entry(0, "", "kept", true, true, true, "AB"), SMART_SUCCESS);
    }
    C_SMART_FILE card;
    // change_password takes a path and needs no open card, so a wrong old password is answered
    // here just as open would answer it.
    EXPECT_EQ(card.change_password(path_, "wrong", "new"), SMART_WRONG_PASSWORD);
    ASSERT_EQ(card.change_password(path_, "old", "new"), SMART_SUCCESS);
    // A successful change leaves the object closed; a caller that wants to go on must open the
    // card with the new password.
    EXPECT_FALSE(card.is_open());
    EXPECT_EQ(card.open(path_, "old"), SMART_WRONG_PASSWORD);
    ASSERT_EQ(card.open(path_, "new"), SMART_SUCCESS);
    ASSERT_EQ(card.rekey("newer"), SMART_SUCCESS);
    card.reset();
    // Lookups on a closed object give an empty node, not an error, so callers test the node.
    EXPECT_FALSE(card.find_entry_by_label("kept"));
    ASSERT_EQ(card.open(path_, "newer"), SMART_SUCCESS);
    EXPECT_TRUE(card.find_entry_by_label("kept"));
}

TEST_F(SmartFileTest, VolumeEntriesRoundTripAndReadBounded) {
    C_SMART_FILE card;
    // Volume entries can be put into the document before there is a card: create then writes the
    // document with them. The second entry is longer than what is read back, to test the bounds
    // below.
    card.write_volume_entry("secret", "/home/ann/work.vmkv", "Work", "0123456789ABCDEF");
    card.write_volume_entry(std::string(300, 'p'), "", "", std::string(40, 's'));
    ASSERT_EQ(card.create(path_, "pin", "cards", ""), SMART_SUCCESS);
    ASSERT_EQ(card.open(path_, "pin"), SMART_SUCCESS);
    ASSERT_EQ(card.count_volume_entries(), 2);
    std::string password, file, description, serial;
    ASSERT_TRUE(card.read_volume_entry(0, &password, &file, &description, &serial));
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(file, "/home/ann/work.vmkv");
    EXPECT_EQ(description, "Work");
    EXPECT_EQ(serial, "0123456789ABCDEF");
    // The label is the prefix and the first 8 characters of the serial: 0123456789ABCDEF gives
    // Vellumark-01234567.
    EXPECT_STREQ(card.search_entries(0, VOLUME_ENTRY_APPLICATION, nullptr)[0].child("Label").child_value(),
                 "Vellumark-01234567");
    ASSERT_TRUE(card.read_volume_entry(1, &password, &file, &description, &serial));
    // Reading cuts the texts: 300 characters of password come back as 255, and 40 of serial as 32.
    EXPECT_EQ(password, std::string(255, 'p'));
    EXPECT_EQ(serial, std::string(32, 's'));
    EXPECT_FALSE(card.read_volume_entry(2, &password, &file, &description, &serial));

    // A value written by someone else: odd length, no zeros, characters that are not hex.
    ASSERT_EQ(card.add_entry(0, VOLUME_ENTRY_APPLICATION, "Vellumark-x", true, true, true,
                             ("7" + std::string(2000, 'Z') + "6162").c_str()),
              SMART_SUCCESS);
    // Value texts are turned into bytes from their end. The last pair 62 gives "b", the pair 61
    // before it gives "a", and each ZZ pair then counts as a zero byte; so the password is "ba"
    // and the file name, which lies further on, is empty.
    ASSERT_TRUE(card.read_volume_entry(2, &password, &file, &description, &serial));
    EXPECT_EQ(password, "ba");  // the first zero byte ends the text
    EXPECT_EQ(file.size(), 0u);
}

// A card as the openssl command reads and writes it: the password key is PBKDF2-HMAC-SHA1
// of the password and the card id's text, both blocks Blowfish-CBC from a zero IV.
class OutsideCard {
public:
    // Keeps a reference to the folder, so the TempDir must outlive this object; the openssl input
    // and output files are put there.
    OutsideCard(const TempDir& dir, std::string path) : dir_(dir), path_(std::move(path)) {}

    // Must run before the other methods, which use the file bytes, the key and the two plain
    // blocks it fills. Its ASSERTs end only this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void decrypt(const std::string& password) {
        file_ = bytes_of(path_);
        ASSERT_EQ(file_.size(), SMART_FILE_BYTES);
        // 77 is the place of card_id in the clear part. The salt is the text of its 16 bytes in
        // hex, 32 characters, and openssl's salt: option takes that text as it stands.
        const std::string salt = vmk::bytes_to_hex(file_.data() + 77, 16);
        // The password stands in single quotes for the shell, so it may hold spaces and most signs
        // but not a single quote.
        key_ = shell("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:" + password + "' -kdfopt salt:" + salt +
                     " -kdfopt iter:5000 PBKDF2");
        // openssl prints the key as pairs of digits with colons between and a line end; what is
        // left is 32 digits for 16 bytes, the form -K takes.
        key_.erase(std::remove_if(key_.begin(), key_.end(), [](char c) { return c == ':' || c == '\n'; }), key_.end());
        ASSERT_EQ(key_.size(), 32u);
        secret = blowfish("-d", key_, std::vector<uint8_t>(file_.begin() + 512, file_.begin() + 1536));
        ASSERT_EQ(secret.size(), 1024u);
        // The store's key lies inside the secret block, so that block has to be decrypted first.
        store = blowfish("-d", data_key(), std::vector<uint8_t>(file_.begin() + 1536, file_.end()));
        ASSERT_EQ(store.size(), size_t{SMART_STORE_BYTES});
    }

    // Writes secret and store back, encrypted, over the card.
    void encrypt() {
        // The clear part is copied as it was read. The salt therefore stays the same and the key
        // derived in decrypt still fits the block written here.
        std::vector<uint8_t> out(file_.begin(), file_.begin() + 512);
        const std::vector<uint8_t> s = blowfish("-e", key_, secret);
        const std::vector<uint8_t> t = blowfish("-e", data_key(), store);
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), t.begin(), t.end());
        ASSERT_EQ(out.size(), SMART_FILE_BYTES);
        write_bytes(path_, out);
    }

    // Place 96 of the secret block is text_length (file offset 608 - 512). The length comes from
    // there and not from a search for the zero, so a damaged length is seen as it is.
    std::string text() const { return std::string(reinterpret_cast<const char*>(store.data()), vmk::load_le32(secret.data() + 96)); }
    void set_text(const std::string& xml) {
        // Clears the area first, so nothing of a longer old text stays behind the new one. The new
        // text must not be longer than the area. The checksums are stale after this until seal
        // runs.
        std::fill(store.begin(), store.end(), 0);
        std::memcpy(store.data(), xml.data(), xml.size());
        vmk::store_le32(secret.data() + 96, static_cast<uint32_t>(xml.size()));
    }

    // The two checksums over what the blocks hold now.
    void seal() {
        // Adds the little-endian 32-bit words and lets the total wrap at 32 bits.
        auto sum = [](const uint8_t* p, size_t words) {
            uint32_t total = 0;
            for (size_t i = 0; i < words; ++i) total += vmk::load_le32(p + 4 * i);
            return total;
        };
        // The order matters: the store's checksum at 88 lies inside the range that the block's own
        // checksum covers, so it has to be in place before that one is taken. The second sum skips
        // its own 4 bytes and takes 255 words, 4 + 255 * 4 = 1024, the whole rest of the block.
        vmk::store_le32(secret.data() + 88, sum(store.data(), store.size() / 4));
        vmk::store_le32(secret.data(), sum(secret.data() + 4, 255));
    }

    std::vector<uint8_t> secret, store;

private:
    std::string data_key() const {  // openssl wants the first byte first
        std::string hex;
        // 72 is the place of data_key in the secret block (file offset 584 - 512).
        for (size_t i = 0; i < 16; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", secret[72 + i]);
            hex += two;
        }
        return hex;
    }

    // No padding is used because both blocks (1024 and 98304 bytes) are multiples of Blowfish's 8,
    // so the output is as long as the input. OpenSSL 3 keeps Blowfish in its legacy provider, and
    // once a provider is named the default one must be named too.
    std::vector<uint8_t> blowfish(const char* direction, const std::string& key, const std::vector<uint8_t>& in) {
        write_bytes(dir_ / "bf.in", in);
        int status = -1;
        shell(std::string("openssl enc ") + direction +
                  " -bf-cbc -nopad -provider legacy -provider default -iv 0000000000000000 -K " + key + " -in " +
                  (dir_ / "bf.in") + " -out " + (dir_ / "bf.out"),
              &status);
        // EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that returns
        // a value.
        EXPECT_EQ(status, 0);
        return bytes_of(dir_ / "bf.out");
    }

    const TempDir& dir_;
    std::string path_;
    std::vector<uint8_t> file_;
    std::string key_;
};

bool have_outside_tools() { return vmk_test::have_outside_tool("openssl") && vmk_test::have_outside_tool("xmllint"); }

TEST_F(SmartFileTest, OutsideToolsDecryptTheCard) {
    if (!have_outside_tools()) GTEST_SKIP() << "openssl and xmllint needed";
    {
        C_SMART_FILE card;
        card.write_volume_entry("pw", "/v.vmkv", "d & e", "SER1");
        ASSERT_EQ(card.create(path_, "p@ss word", "tools", ""), SMART_SUCCESS);
    }
    OutsideCard outside(dir_, path_);
    ASSERT_NO_FATAL_FAILURE(outside.decrypt("p@ss word"));
    const std::vector<uint8_t> file = bytes_of(path_);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(outside.secret.data()) + 4), SMART_CHECK_TEXT);
    // 36 is card_id in the secret block and 77 its clear copy; both must name the same card.
    EXPECT_EQ(std::memcmp(outside.secret.data() + 36, file.data() + 77, 16), 0);  // the card id
    const std::string xml = outside.text();
    // text_length does not count the zero, so the byte right after the text must be one.
    EXPECT_EQ(outside.store[xml.size()], 0);
    write_file(dir_ / "store.xml", xml);
    int status = -1;
    // xmllint parses the text independently of pugixml; the "&" in the description would make it
    // fail if it were written unescaped.
    shell("xmllint --noout " + (dir_ / "store.xml") + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    // One entry took ID 1, so the counter stands at 2. A serial shorter than 8 characters goes
    // into the label whole.
    EXPECT_NE(xml.find("<Smartcard><Head><Version>1</Version><NextObjectID>2</NextObjectID></Head><Entries><Entry ID=\"1\">"
                       "<Application>Vellumark</Application><Label>Vellumark-SER1</Label>"),
              std::string::npos)
        << xml;

    // Written back unchanged by the outside tool, the card still opens: the round trip is exact.
    outside.encrypt();
    C_SMART_FILE card;
    EXPECT_EQ(card.open(path_, "p@ss word"), SMART_SUCCESS);
}

// A store whose checksums hold but whose text cannot be read back would lose every entry at
// the next save; such a card does not open.
TEST_F(SmartFileTest, AStoreThatDoesNotReadBackIsCorrupt) {
    if (!have_outside_tools()) GTEST_SKIP() << "openssl and xmllint needed";
    struct Case {
        const char* what;
        std::function<void(OutsideCard&)> damage;
    };
    // The first case breaks the closing tag by overwriting its last character. In the second,
    // 98205 is one more than the 98304 - 100 = 98204 bytes a text may have.
    const std::vector<Case> cases = {
        {"broken XML", [](OutsideCard& c) { c.store[c.text().size() - 1] = ' '; }},
        {"text longer than the area allows", [](OutsideCard& c) { vmk::store_le32(c.secret.data() + 96, 98205); }},
        {"no Entries", [](OutsideCard& c) {
             // Searched without a closing bracket, so the tag is found with or without content.
             const size_t at = c.text().find("<Entries");
             ASSERT_NE(at, std::string::npos);
             c.store[at + 1] = 'X';
         }},
    };
    for (const Case& c : cases) {
        {
            C_SMART_FILE card;
            // Makes a new card over the one the last case damaged, so every case begins with a
            // sound store.
            ASSERT_EQ(card.create(path_, "pin", "store", ""), SMART_SUCCESS);
        }
        OutsideCard outside(dir_, path_);
        ASSERT_NO_FATAL_FAILURE(outside.decrypt("pin"));
        c.damage(outside);
        // Has to come after the damage and before the encryption. With both checksums right again,
        // only the reading of the text is left to refuse the card.
        outside.seal();
        outside.encrypt();
        C_SMART_FILE card;
        EXPECT_EQ(card.open(path_, "pin"), SMART_CORRUPTED) << c.what;
        EXPECT_FALSE(card.is_open()) << c.what;
    }
}

// The card is replaced in one rename: a save killed at any moment leaves a card that opens.
TEST_F(SmartFileTest, ASaveKilledMidwayLeavesACardThatOpens) {
    make_card();
    for (int round = 0; round < 12; ++round) {
        // The child writes one byte into this pipe after each add, which tells the parent that it
        // has got as far as saving.
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(saved[0]);
            C_SMART_FILE card;
            // The child leaves by _exit, so it runs neither the rest of the tests nor the
            // destructor that belongs to the parent's temporary folder.
            if (card.open(path_, "pin-1234") != SMART_SUCCESS) ::_exit(3);
            for (int i = 0;; ++i) {
                card.add_entry(0, "", "entry " + std::to_string(round) + "-" + std::to_string(i), true, true, true,
                               std::string(4000, 'C').c_str());
                const char done = 1;
                if (::write(saved[1], &done, 1) != 1) ::_exit(4);
            }
        }
        ::close(saved[1]);
        // One save finishes, however slow the machine; the kill then falls at a different moment of
        // the saves that follow in each round.
        pollfd first{saved[0], POLLIN, 0};
        // Waits up to a minute for the first byte. The kill then comes from 1 ms later in round 0
        // to 78 ms later in round 11 (1000 + 11 * 7000 microseconds).
        EXPECT_EQ(::poll(&first, 1, 60000), 1) << "round " << round << ": no save finished";
        ::usleep(static_cast<useconds_t>(1000 + round * 7000));
        ::kill(child, SIGKILL);
        ::close(saved[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that could not open the card or write to the pipe exits with 3 or 4. That is no
        // kill in mid-save, so the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";
        C_SMART_FILE card;
        // The card is not made anew between rounds, so each round also starts from what the last
        // kill left.
        ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS) << "round " << round;
    }
    C_SMART_FILE card;
    ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
    EXPECT_GT(card.search_entries(0, "", nullptr).size(), 0u) << "no save finished before a kill";
}

// Another process's changes between two of ours are kept, and a password another process
// changed is never put back: the stale object's changes answer the wrong password and
// write nothing.
TEST_F(SmartFileTest, ChangesOfAnotherProcessAreKept) {
    make_card("pin-1");
    // This object stays open through the whole test while other processes change the file under
    // it.
    C_SMART_FILE mine;
    ASSERT_EQ(mine.open(path_, "pin-1"), SMART_SUCCESS);
    ASSERT_EQ(mine.add_entry(0, "", "mine 1", true, false, true, "01"), SMART_SUCCESS);
    // A step of the other process, on the card as it opens with the password.
    const auto other = [&](const char* password, const std::function<int(C_SMART_FILE&)>& step) {
        return in_other_process([&] {
            C_SMART_FILE card;
            const int opened = card.open(path_, password);
            // The exit code carries the outcome: 0 is success, a failed step gives its own
            // SMART_RESULT, and a card that did not open gives 100 more, so SMART_WRONG_PASSWORD
            // on opening arrives as 105.
            return opened ? 100 + opened : step(card);
        });
    };
    const auto labels = [&](const char* password) { return card_labels(path_, password); };

    ASSERT_EQ(other("pin-1", [](C_SMART_FILE& c) { return c.add_entry(0, "", "theirs", true, false, true, "02"); }), 0);
    EXPECT_EQ(mine.refresh(), SMART_SUCCESS);
    EXPECT_TRUE(mine.find_entry_by_label("theirs")) << "seen at once";
    ASSERT_EQ(other("pin-1", [](C_SMART_FILE& c) { return c.add_entry(0, "", "theirs 2", true, false, true, "03"); }), 0);
    // No refresh is called after "theirs 2" was added: the change itself has to read the card
    // again before it writes, or that entry would be lost.
    ASSERT_EQ(mine.add_entry(0, "", "mine 2", true, false, true, "04"), SMART_SUCCESS);
    EXPECT_EQ(labels("pin-1"), (std::set<std::string>{"mine 1", "theirs", "theirs 2", "mine 2"}));

    // Their deletion and our re-key: the deleted entry stays deleted under the new password.
    ASSERT_EQ(other("pin-1",
                    [](C_SMART_FILE& c) {
                        return c.delete_entry(c.find_entry_by_label("mine 1").attribute("ID").as_uint());
                    }),
              0);
    // The re-key goes the same way as an entry change, so it takes over the deletion instead of
    // writing back the store with "mine 1" in it.
    ASSERT_EQ(mine.rekey("pin-2"), SMART_SUCCESS);
    EXPECT_EQ(labels("pin-2"), (std::set<std::string>{"theirs", "theirs 2", "mine 2"}));

    // Their password change makes our key stale: nothing of ours is written any more.
    C_SMART_FILE changer;
    // The child works on its forked copy of changer, so the parent's objects learn of the new
    // password only through the file.
    ASSERT_EQ(in_other_process([&] { return changer.change_password(path_, "pin-2", "pin-3"); }), 0);
    const std::vector<uint8_t> changed = bytes_of(path_);
    EXPECT_EQ(mine.add_entry(0, "", "stale", true, false, true, "05"), SMART_WRONG_PASSWORD);
    // The entry is still found because a failed refresh leaves the old document in the object; it
    // is the deletion that must be refused.
    EXPECT_EQ(mine.delete_entry(mine.find_entry_by_label("theirs").attribute("ID").as_uint()), SMART_WRONG_PASSWORD);
    EXPECT_EQ(mine.rekey("pin-4"), SMART_WRONG_PASSWORD);
    EXPECT_EQ(mine.refresh(), SMART_WRONG_PASSWORD);
    EXPECT_EQ(bytes_of(path_), changed);
    EXPECT_EQ(labels("pin-3"), (std::set<std::string>{"theirs", "theirs 2", "mine 2"}));

    // Another card made in its place is not this card, whatever its password.
    ASSERT_EQ(mine.open(path_, "pin-3"), SMART_SUCCESS);
    // The new card gets the same password on purpose, so a matching password alone must not make
    // the stale object take it for its own.
    make_card("pin-3");
    EXPECT_EQ(mine.refresh(), SMART_MISSING);
    EXPECT_EQ(mine.add_entry(0, "", "lost", true, false, true, "06"), SMART_MISSING);
    // The empty set shows two things: the new card opens, and "lost" was not written into it.
    EXPECT_EQ(labels("pin-3"), std::set<std::string>{});
}

// Two processes adding entries at the same moment: every entry of both is on the card, each
// with an ID of its own.
TEST_F(SmartFileTest, TwoProcessesAddingAtOnceLoseNothing) {
    make_card();
    constexpr int k_each = 15;
    // Used as a starting gate and never written to: closing it is the signal.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int n = 0; n < 2; ++n) {
        children[n] = ::fork();
        ASSERT_GE(children[n], 0);
        if (children[n] == 0) {
            ::close(go[1]);
            C_SMART_FILE card;
            if (card.open(path_, "pin-1234") != SMART_SUCCESS) ::_exit(100);
            char start;
            // The read returns 0 once no process holds the write end any more. Each child must
            // therefore close its own copy first, or it would wait for itself.
            if (::read(go[0], &start, 1) != 0) ::_exit(101);  // both start when the pipe closes
            for (int i = 0; i < k_each; ++i) {
                const std::string label = "process " + std::to_string(n) + " entry " + std::to_string(i);
                if (card.add_entry(0, "", label, true, false, true, "AB") != SMART_SUCCESS) ::_exit(102);
            }
            ::_exit(0);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    C_SMART_FILE card;
    ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
    // Sets drop doubles, so 30 labels show that no entry was lost and 30 IDs that none was given
    // out twice.
    std::set<std::string> labels, ids;
    for (pugi::xml_node e : card.search_entries(-1, nullptr, nullptr)) {
        labels.insert(e.child("Label").child_value());
        ids.insert(e.attribute("ID").value());
    }
    EXPECT_EQ(labels.size(), size_t{2 * k_each});
    EXPECT_EQ(ids.size(), size_t{2 * k_each});
    // Just the card may be left in its folder, with no temp or lock file beside it.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Vellumark.smart"});
}

// A card whose write fails (here: a process that may write no byte) stays as it was on the
// drive, no temp file is left, and the object holds the card as it is, ready for the next
// change.
TEST_F(SmartFileTest, AFailedWriteLeavesTheOldCard) {
    make_card();
    {
        C_SMART_FILE card;
        ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
        ASSERT_EQ(card.add_entry(0, "", "kept", true, false, true, "01"), SMART_SUCCESS);
    }
    const std::vector<uint8_t> before = bytes_of(path_);
    // Runs in a child because the file size limit and the ignored signal hold for a whole process
    // and would disturb the test program's own writes.
    const int code = in_other_process([&] {
        C_SMART_FILE card;
        if (card.open(path_, "pin-1234") != SMART_SUCCESS) return 100;
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t allowed = limit.rlim_cur;
        // Only the soft limit is lowered, so the process may raise it again below. With SIGXFSZ
        // ignored, a write past the limit fails with an error instead of killing the process.
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int added = card.add_entry(0, "", "lost", true, false, true, "02");
        // Finding "kept" here already relies on the failed add having put the object back to the
        // card on the drive.
        const int deleted = card.delete_entry(card.find_entry_by_label("kept").attribute("ID").as_uint());
        const int rekeyed = card.rekey("other");
        if (added != SMART_CANNOT_WRITE || deleted != SMART_CANNOT_WRITE || rekeyed != SMART_CANNOT_WRITE) return 101;
        // After three failures the object must show the card as it is: the add undone, the
        // deletion undone.
        if (card.find_entry_by_label("lost") || !card.find_entry_by_label("kept")) return 102;
        limit.rlim_cur = allowed;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Succeeds only if the failed re-key also left the old key in use. Its SMART_SUCCESS is
        // the exit code 0 that the parent expects.
        return card.add_entry(0, "", "later", true, false, true, "03");
    });
    EXPECT_EQ(code, 0);
    C_SMART_FILE card;
    ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
    EXPECT_TRUE(card.find_entry_by_label("kept"));
    EXPECT_TRUE(card.find_entry_by_label("later"));
    EXPECT_FALSE(card.find_entry_by_label("lost"));
    EXPECT_NE(bytes_of(path_), before);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"Vellumark.smart"});
}

// Entry IDs are the provider's object handles: past 4,294,967,295, or from a counter that
// is damaged, they go on at the first ID free, never at 0.
TEST_F(SmartFileTest, EntryIdsSkipZeroAndIdsInUse) {
    if (!have_outside_tools()) GTEST_SKIP() << "openssl and xmllint needed";
    // ID 1 is taken by the entry "first". From 4294967294 the IDs go 4294967294, 4294967295, then
    // pass over 0 and the used 1 to 2, and the counter ends at 3. A counter of 0 or one that is no
    // number gives 2, 3, 4 and ends at 5.
    const struct {
        const char* counter;
        std::vector<uint32_t> ids;
        const char* next;
    } cases[] = {
        {"4294967294", {4294967294u, 4294967295u, 2}, "3"},
        {"4294967295", {4294967295u, 2, 3}, "4"},
        {"0", {2, 3, 4}, "5"},
        {"not a number", {2, 3, 4}, "5"},
    };
    for (const auto& c : cases) {
        make_card();
        {
            C_SMART_FILE card;
            ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS);
            ASSERT_EQ(card.add_entry(0, "", "first", true, false, true, "01"), SMART_SUCCESS);
        }
        OutsideCard outside(dir_, path_);
        ASSERT_NO_FATAL_FAILURE(outside.decrypt("pin-1234"));
        std::string xml = outside.text();
        // After one entry the counter is 2; this exact text is what gets exchanged for the case's
        // counter.
        const std::string counter = "<NextObjectID>2</NextObjectID>";
        ASSERT_NE(xml.find(counter), std::string::npos) << xml;
        xml.replace(xml.find(counter), counter.size(), std::string("<NextObjectID>") + c.counter + "</NextObjectID>");
        // The new counter can be longer or shorter than the old, so the text goes back through
        // set_text, which also stores its new length; the checksums then have to follow.
        outside.set_text(xml);
        outside.seal();
        outside.encrypt();

        C_SMART_FILE card;
        ASSERT_EQ(card.open(path_, "pin-1234"), SMART_SUCCESS) << c.counter;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const std::string label = "entry " + std::to_string(i);
            ASSERT_EQ(card.add_entry(0, "", label, true, false, true, "02"), SMART_SUCCESS);
            EXPECT_EQ(card.find_entry_by_label(label).attribute("ID").as_uint(), c.ids[i]) << c.counter << " " << i;
        }
        EXPECT_NE(card.store_text().find(std::string("<NextObjectID>") + c.next + "</NextObjectID>"),
                  std::string::npos)
            << c.counter << ": " << card.store_text();
        // Moving the counter past its end must not renumber an entry that is there, since its ID
        // is in use as a handle.
        EXPECT_EQ(card.find_entry_by_label("first").attribute("ID").as_uint(), 1u);
    }
}

TEST_F(SmartFileTest, ABoundCardNeedsASystemThatReadsSerials) {
    C_SMART_FILE card;
    ASSERT_EQ(card.create(path_, "pin", "bound", "SERIAL-1"), SMART_SUCCESS);
    S_SMART_HDR hdr;
    ASSERT_EQ(C_SMART_FILE::peek_header(path_, &hdr), 1);
    EXPECT_EQ(uint32_t(hdr.usb_bound), 1u);
    // The password is right in both opens below, so the results come from the binding alone: this
    // profile cannot read serials at all, while the next one can but finds no matching disk.
    select_platform_profile("9x");
    EXPECT_EQ(card.open(path_, "pin"), SMART_NEEDS_SERIALS);
    select_platform_profile("NT");
    // No USB disk carries the serial here.
    vmk_test::ScopedEnv sys("VELLUMARK_SYSFS_ROOT", (dir_ / "nosys").c_str());
    EXPECT_EQ(card.open(path_, "pin"), SMART_WRONG_USB);
}

TEST(PinFileTest, OnlyAPrintablePinIsUsed) {
    TempDir dir;
    struct Case {
        std::string contents;
        bool usable;
        std::string pin;
    };
    // The third text is split in two literals because a hex escape takes all hex digits that
    // follow, so \x0134 would be read as one character. The last one has its PIN after 600 spaces,
    // beyond the 512 bytes read, so nothing is left after trimming.
    const std::vector<Case> cases = {
        {"  1234 \r\n", true, "1234"},
        {"12 34", true, "12 34"},
        {"12\x01" "34", false, ""},
        {" \t\n", false, ""},
        {std::string(300, '7'), true, std::string(256, '7')},
        {std::string(600, ' ') + "1234", false, ""},  // past what is read
    };
    for (const Case& c : cases) {
        write_file(dir / "PIN.TXT", c.contents);
        // Starts with a text in it, so the unusable cases also check that the function empties the
        // result and does not leave an old PIN there.
        std::string pin = "old";
        EXPECT_EQ(read_pin_file(dir.path(), &pin), c.usable) << c.contents;
        EXPECT_EQ(pin, c.pin);
    }
    std::filesystem::remove(dir / "PIN.TXT");
    std::string pin;
    EXPECT_FALSE(read_pin_file(dir.path(), &pin));
}

TEST(SmartHeaderTest, CheckTextAndPlacesAreFixed) {
    // Both texts are stored in every card, so a changed constant would shut out the cards already
    // made; the literals here catch that.
    EXPECT_STREQ(SMART_CHECK_TEXT, "Vellumark smart card.");
    EXPECT_STREQ(SMART_MAGIC, "VellumarkVirtualSmartcard");
    EXPECT_EQ(smart_file_path("/media/ann/STICK"), "/media/ann/STICK/Vellumark/Vellumark.smart");
    // A drive root that ends in a slash must give the same path, without a double slash.
    EXPECT_EQ(smart_file_path("/media/ann/STICK/"), "/media/ann/STICK/Vellumark/Vellumark.smart");
}

}  // namespace
