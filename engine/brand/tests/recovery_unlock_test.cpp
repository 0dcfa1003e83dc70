// Administrator recovery on real headers: a volume made under a brand opens by the
// passphrase, by the administrator's secret and by its shared secret alike, and by nothing
// else; the coded chunk opens by passphrase, by session key and by challenge and response.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>

#include "engine/brand/coded_unlock.h"
#include "engine/brand/dh_groups.h"
#include "engine/brand/recovery_unlock.h"
#include "engine/brand/tests/brand_fixture.h"
#include "platform/tests/test_util.h"
#include "engine/brand/tests/recovery_prompter.h"
#include "engine/header/check_texts.h"
#include "engine/header/header.h"
#include "engine/keys/encryption_types.h"
#include "engine/keys/random_pool.h"
#include "engine/prompts/terminal_prompter.h"
#include "engine/prompts/tests/pty_session.h"
#include "engine/prompts/user_interface.h"
#include "engine/volume/new_volume.h"

using namespace vmk_test;
using namespace vmk_brand_test;

namespace {

// Checks recovery from both ends, the volume's stored chunk and the administrator's knowledge, for
// two kinds of chunk. The first fixture makes a real branded volume and unlocks its header; the
// second builds a coded chunk by hand and calls recovery_unlock directly. In both, the data
// argument picks the way in: text is a passphrase, a leading zero byte announces binary key data,
// and null asks through the prompter. Brand and prompter are global settings, so each fixture sets
// them up and takes them away again.
constexpr char k_password[] = "user's own password";

// Byte 0 is zero, which no typed passphrase can start with; byte 1 tells whether the bytes after
// it are the administrator's secret or the shared secret.
std::vector<uint8_t> admin_data(uint8_t form, const uint8_t* bytes) {
    std::vector<uint8_t> data(ADMIN_DATA_SIZE);
    data[0] = 0;
    data[1] = form;
    std::memcpy(data.data() + 2, bytes, BRAND_SECRET_SIZE);
    return data;
}

class AdminRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        load_record(&brand, 2);
        // The brand is in force only while the volume is created. It is taken away again below, so
        // every unlock has to manage with the record copy inside the volume.
        set_library_brand(&volume_brand);
        set_prompter(&prompter);
        C_NEWVOL_200 nv;
        nv.filesystem(FS_FAT12, volume.c_str());
        ASSERT_EQ(nv.attempt_create_volume(volume.c_str(), 64, k_password), VE_SUCCESS);
        set_library_brand(nullptr);
    }
    void TearDown() override {
        // Repeated here because a failed assertion in SetUp returns before its own reset, and the
        // brand would then reach the next test.
        set_library_brand(nullptr);
        set_prompter(nullptr);
    }

    // The key the header unlocks with the data, or the failure.
    VOLUME_ERROR unlock(const void* data, std::vector<uint8_t>* key) {
        C_HEADER h;
        VOLUME_ERROR e = h.open(volume.c_str(), 1);
        if (e != VE_SUCCESS) return e;
        uint8_t out[HEADER_KEY_MAX] = {};
        // Goes in as the room in out and comes back as the length of the key.
        uint32_t length = sizeof out;
        e = h.decrypt_by_backdoor(out, &length, data);
        // On failure the caller's key stays as it was.
        if (e == VE_SUCCESS && key) key->assign(out, out + length);
        return e;
    }

    C_BRAND_FILE brand;
    // Built from brand, so it has to be declared after it.
    C_FILE_VOLUME_BRAND volume_brand{brand};
    C_RECOVERY_PROMPTER prompter;
    TempDir dir;
    std::string volume = dir / "branded.vmkv";
};

TEST_F(AdminRecovery, PassphraseSecretAndSharedSecretGiveTheVolumeKey) {
    std::vector<uint8_t> by_password, by_passphrase, by_secret, by_shared, by_prompt;
    {
        C_HEADER h;
        ASSERT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
        EXPECT_EQ(h.has_backdoor(), 1);
        EXPECT_EQ(h.backdoor_groupname(), "Accounts Dept");
        EXPECT_EQ(h.backdoor_contact(), "Call Ann on 4417");
        ASSERT_EQ(h.decrypt_by_password(nullptr, k_password), VE_SUCCESS);
        by_password.assign(h.key(), h.key() + h.key_length());
    }
    // Passed as plain text: its first byte is not zero, so it is taken for a passphrase.
    ASSERT_EQ(unlock(k_admin_password, &by_passphrase), VE_SUCCESS);

    uint8_t secret[BRAND_SECRET_SIZE], pub[BRAND_PUBLIC_SIZE], shared[BRAND_SECRET_SIZE];
    ASSERT_TRUE(brand.derive_secret(k_admin_password, secret));
    {
        C_HEADER h;
        ASSERT_EQ(h.open(volume.c_str(), 1), VE_SUCCESS);
        ASSERT_EQ(h.GetBackdoorPublic(pub, sizeof pub), 1);
    }
    // The administrator's secret and the volume's public value together give the shared secret, so
    // this can be worked out away from the volume.
    brand.recover_volume_key(shared, secret, pub);
    ASSERT_EQ(unlock(admin_data(ADMIN_DATA_SECRET, secret).data(), &by_secret), VE_SUCCESS);
    ASSERT_EQ(unlock(admin_data(ADMIN_DATA_SHARED, shared).data(), &by_shared), VE_SUCCESS);
    prompter.passphrases.push_back({PROMPT_ENTERED, k_admin_password});
    ASSERT_EQ(unlock(nullptr, &by_prompt), VE_SUCCESS);
    // The administrator chunk asks in mode 1, the coded chunk further down in mode 0.
    EXPECT_EQ(prompter.passphrase_modes, std::vector<int>{1});

    // Without this, five empty keys would count as equal.
    EXPECT_FALSE(by_password.empty());
    for (const auto* key : {&by_passphrase, &by_secret, &by_shared, &by_prompt}) EXPECT_EQ(*key, by_password);
    // The volume key is the start of the shared secret.
    EXPECT_EQ(hex(shared, by_password.size()), hex(by_password.data(), by_password.size()));
}

TEST_F(AdminRecovery, WrongDataAndCancelledPromptsChangeNothing) {
    // Compared at the very end, after all failed, cancelled and silent attempts, to show that none
    // of them wrote to the volume.
    const std::string before = read_file(volume);
    uint8_t zero[BRAND_SECRET_SIZE] = {}, other_secret[BRAND_SECRET_SIZE];
    ASSERT_TRUE(brand.derive_secret("not the passphrase", other_secret));
    const std::vector<uint8_t> bad_form = [] {
        std::vector<uint8_t> d(ADMIN_DATA_SIZE, 0);
        // A leading zero with an unknown form number is a mistake in the call and gets
        // VE_BAD_PARAMETER, not a wrong password.
        d[1] = 3;
        return d;
    }();
    const struct {
        const char* what;
        // Passphrases given here carry their terminating zero, since the data comes without a
        // length.
        std::vector<uint8_t> data;  // empty: ask
        std::deque<C_RECOVERY_PROMPTER::ANSWER> answers;
        VOLUME_ERROR expected;
    } cases[] = {
        {"wrong passphrase", {'n', 'o', 0}, {}, VE_WRONG_PASSWORD},
        {"passphrase in other case", [] {
             std::string s = "group admin pa55word";
             return std::vector<uint8_t>(s.begin(), s.end() + 1);
         }(), {}, VE_WRONG_PASSWORD},
        {"wrong secret", admin_data(ADMIN_DATA_SECRET, other_secret), {}, VE_WRONG_PASSWORD},
        {"zero shared secret", admin_data(ADMIN_DATA_SHARED, zero), {}, VE_WRONG_PASSWORD},
        {"unknown form", bad_form, {}, VE_BAD_PARAMETER},
        {"cancelled", {}, {{PROMPT_CANCELLED, ""}}, VE_CANCELLED},
        {"wrong typed passphrase", {}, {{PROMPT_ENTERED, "Group Admin Pa55wor"}}, VE_WRONG_PASSWORD},
    };
    for (const auto& c : cases) {
        // Replaces the whole script, so an answer one row left unused cannot serve the next.
        prompter.passphrases = c.answers;
        EXPECT_EQ(unlock(c.data.empty() ? nullptr : c.data.data(), nullptr), c.expected) << c.what;
    }
    // A silent run asks nobody.
    set_prompter(nullptr);
    set_prompts_silent(true);
    // With no prompter and silence on, the unlock returns PROMPT_SILENT as its result, which is
    // different from a user's cancel.
    EXPECT_EQ(unlock(nullptr, nullptr), PROMPT_SILENT);
    // Silence is a global switch and would otherwise last into later tests.
    set_prompts_silent(false);
    EXPECT_EQ(read_file(volume), before);
}

// The chunk's record copy decides the group and the key; a copy that fails its checks or
// a volume value that would make the key a known number opens nothing (121).
TEST_F(AdminRecovery, DamagedChunksAreRefused) {
    uint8_t shared[BRAND_SECRET_SIZE], pub[BRAND_PUBLIC_SIZE];
    // Gives both halves: the shared secret to compare with, and the public value that goes into
    // the chunk.
    brand.make_volume_key(shared, pub);
    std::unique_ptr<C_CHUNK> good;
    ASSERT_EQ(make_admin_chunk(brand, pub, shared, &good), VE_SUCCESS);

    // The check block is what Blowfish-CBC under the first 56 shared bytes makes of its
    // plain text: nine random bytes, the check text, seven random bytes.
    uint8_t plain[32];
    // Taken as a copy because the decryption below works in place, and the good chunk is still
    // needed.
    std::memcpy(plain, good->data() + C_CHUNK_ADMIN::k_check_offset, 32);
    ASSERT_EQ(exp_header_bf_crypt(0, plain, 32, shared, 56), VE_SUCCESS);
    // 9 random bytes, 16 of check text and 7 random bytes make up the 32, so the check text begins
    // at 9.
    EXPECT_EQ(std::memcmp(plain + 9, CHECK_TEXT_LONG, 16), 0);
    // The other direction: the Python side encrypts the recovered plain text, and the result must
    // be the block stored in the chunk.
    EXPECT_EQ(run_capture("python3 " + k_oracle + " bf-cbc " + hex(shared, 56) + " " + hex(plain, 32)),
              hex(good->data() + C_CHUNK_ADMIN::k_check_offset, 32));
    EXPECT_EQ(std::memcmp(good->data() + C_CHUNK_ADMIN::k_brand_offset, made_record(2).data(), BRAND_RECORD_SIZE), 0);

    // Each case changes a new copy, so the damage of one row never adds to that of another.
    auto variant = [&](const std::function<void(uint8_t*)>& change) {
        auto chunk = make_new_chunk(CHUNK_ADMIN);
        std::memcpy(chunk->data(), good->data(), good->size());
        change(chunk->data());
        return chunk;
    };
    auto put_public = [&](uint8_t* bytes, const C_BIGNUM& value) {
        value.get_bytes_le(bytes + C_CHUNK_ADMIN::k_public_offset, BRAND_PUBLIC_SIZE);
    };
    // 0, 1 and p - 1 are the values whose powers are known without the secret: 0 stays 0, 1 stays
    // 1, and p - 1 gives only 1 or p - 1. A key made from them would protect nothing, so they are
    // refused even with the right passphrase.
    C_BIGNUM p_minus_1(*dh_group_prime(2));
    p_minus_1.sub_word(1);
    const struct {
        const char* what;
        std::function<void(uint8_t*)> change;
        // VE_DAMAGED is for a chunk that fails its own checks. A changed check block gives
        // VE_WRONG_PASSWORD, because the check text then comes out wrong just as it does under a
        // wrong key.
        VOLUME_ERROR expected;
    } cases[] = {
        {"as made", [](uint8_t*) {}, VE_SUCCESS},
        {"record bit flipped", [](uint8_t* b) { b[C_CHUNK_ADMIN::k_brand_offset + 100] ^= 4; }, VE_DAMAGED},
        {"record of group 3", [](uint8_t* b) {
             // Offset 964 holds the group number. The checksum is worked out anew below, so the
             // record is whole and is refused for its group, unlike the row with the flipped bit.
             vmk::store_le32(b + C_CHUNK_ADMIN::k_brand_offset + 964, 3);
             auto* r = reinterpret_cast<S_BRAND_RECORD*>(b + C_CHUNK_ADMIN::k_brand_offset);
             r->checksum = brand_checksum(*r);
         }, VE_DAMAGED},
        {"volume value 1", [&](uint8_t* b) { put_public(b, C_BIGNUM(1u)); }, VE_DAMAGED},
        {"volume value 0", [&](uint8_t* b) { put_public(b, C_BIGNUM(0u)); }, VE_DAMAGED},
        {"volume value p - 1", [&](uint8_t* b) { put_public(b, p_minus_1); }, VE_DAMAGED},
        {"check block changed", [](uint8_t* b) { b[C_CHUNK_ADMIN::k_check_offset + 12] ^= 1; }, VE_WRONG_PASSWORD},
    };
    for (const auto& c : cases) {
        auto chunk = variant(c.change);
        uint8_t key[HEADER_KEY_MAX];
        // Set again for every case, as the call overwrites it with the key's length.
        uint32_t length = sizeof key;
        EXPECT_EQ(recovery_unlock(*chunk, k_admin_password, key, &length), c.expected) << c.what;
        if (c.expected == VE_SUCCESS) {
            // An administrator chunk gives a key of the full HEADER_KEY_MAX bytes, all taken from
            // the start of the shared secret.
            EXPECT_EQ(length, HEADER_KEY_MAX);
            EXPECT_EQ(std::memcmp(key, shared, length), 0);
        }
    }
    OPENSSL_cleanse(shared, sizeof shared);
}

// A coded chunk as the old scheme made them, for an administrator passphrase.
class CodedRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters from here on: generator and prime first, then the administrator's
        // secret, which needs the prime, then the public value made from both.
        get_base_and_prime(&generator, prime);
        hash_passphrase_to_admin_secret(admin_secret, prime, "Old Admin Phrase");
        area = {};
        // A branded area of the test's own, so the administrator's side can answer although the
        // library's area is unbranded.
        std::memcpy(area.marker, BRAND_DH_MARKER, sizeof area.marker);
        area.branded = 1;
        std::memcpy(area.prime, prime, sizeof prime);
        area.generator = generator;
        compute_public_from_secret(area.admin_public, admin_secret, generator, prime);

        uint8_t volume_secret[16];
        ASSERT_EQ(get_random_key(volume_secret, sizeof volume_secret), VE_SUCCESS);
        // Clears the top bit of byte 15, so that 0xC3, for example, becomes 0x43.
        volume_secret[15] &= 0x7F;
        compute_public_from_secret(volume_public, volume_secret, generator, prime);
        // The volume's secret with the administrator's public value gives the same session key as
        // the administrator's secret with the volume's public value. That is why the volume's
        // secret can be dropped when SetUp ends, while the public value is kept in the chunk.
        compute_session_key(session, area.admin_public, volume_secret, prime);
        chunk = make_new_chunk(CHUNK_CODED);
        // The chunk's data has the prime at 8, the volume's public value at 24 and the check text
        // at 40.
        std::memcpy(chunk->data() + 8, prime, 16);
        std::memcpy(chunk->data() + 24, volume_public, 16);
        std::memcpy(chunk->data() + 40, CHECK_TEXT_SHORT, 8);
        // Encrypts the 8 bytes of check text in place under the session key. A key is recognised
        // as right when this block turns back into the text.
        exp_header_des_crypt(1, chunk->data() + 40, 8, session, nullptr);
        set_prompter(&prompter);
    }
    void TearDown() override { set_prompter(nullptr); }

    VOLUME_ERROR unlock(const void* data, std::vector<uint8_t>* key = nullptr) {
        uint8_t out[HEADER_KEY_MAX];
        uint32_t length = sizeof out;
        const VOLUME_ERROR e = recovery_unlock(*chunk, data, out, &length);
        if (e == VE_SUCCESS && key) key->assign(out, out + length);
        return e;
    }
    // The administrator's answer to a challenge, through the test-branded area.
    std::string respond(const std::string& challenge, const char* passphrase = "Old Admin Phrase",
                        VOLUME_ERROR* result = nullptr) {
        // Zeroed first, so a refused challenge gives an empty string.
        char out[CODED_RESPONSE_TEXT_SIZE] = {};
        const VOLUME_ERROR e = coded_unlock_response_for(area, out, sizeof out, challenge.c_str(), passphrase);
        if (result) *result = e;
        return out;
    }

    uint16_t generator = 0;
    uint8_t prime[16], admin_secret[16], volume_public[16], session[16];
    S_BRAND_DH area;
    std::unique_ptr<C_CHUNK> chunk;
    C_RECOVERY_PROMPTER prompter;
};

TEST_F(CodedRecovery, PassphraseAndSessionKeyUnlock) {
    std::vector<uint8_t> key;
    ASSERT_EQ(unlock("Old Admin Phrase", &key), VE_SUCCESS);
    EXPECT_EQ(key, std::vector<uint8_t>(session, session + 16));
    // A zero byte and then the 16 bytes of the session key; unlike the administrator chunk's data,
    // there is no form byte.
    uint8_t data[17] = {0};
    std::memcpy(data + 1, session, 16);
    key.clear();
    ASSERT_EQ(unlock(data, &key), VE_SUCCESS);
    EXPECT_EQ(key, std::vector<uint8_t>(session, session + 16));
    EXPECT_EQ(unlock("old admin phrase"), VE_WRONG_PASSWORD);
    // Byte 5 of the data is byte 4 of the key. DES ignores the lowest bit of each key byte, so a
    // change to 0x01 would still have opened the volume.
    data[5] ^= 0x10;  // not a DES parity bit
    EXPECT_EQ(unlock(data), VE_WRONG_PASSWORD);
    prompter.passphrases = {{PROMPT_ENTERED, "Old Admin Phrase"}};
    EXPECT_EQ(unlock(nullptr), VE_SUCCESS);
    EXPECT_EQ(prompter.passphrase_modes, std::vector<int>{0});
}

TEST_F(CodedRecovery, ChallengeAndResponse) {
    // The passphrase dialog's remote unlock code is what leads on to the challenge dialog.
    prompter.passphrases = {{PROMPT_REMOTE_UNLOCK, ""}};
    prompter.coded = [&](const std::string& challenge) {
        return C_RECOVERY_PROMPTER::ANSWER{PROMPT_ENTERED, respond(challenge)};
    };
    std::vector<uint8_t> key;
    ASSERT_EQ(unlock(nullptr, &key), VE_SUCCESS);
    EXPECT_EQ(key, std::vector<uint8_t>(session, session + 16));
    ASSERT_EQ(prompter.challenges.size(), 1u);
    const std::string challenge = prompter.challenges[0];
    // 48 hex digits and 11 spaces.
    EXPECT_EQ(challenge.size(), 59u);
    // A right response at the first try brings up no retry question.
    EXPECT_TRUE(prompter.asked.empty());

    // A response typed with dashes and in upper case reads the same.
    std::string typed = respond(challenge);
    for (auto& c : typed) c = c == ' ' ? '-' : static_cast<char>(std::toupper(c));
    prompter.passphrases = {{PROMPT_REMOTE_UNLOCK, ""}};
    prompter.coded = [&](const std::string&) { return C_RECOVERY_PROMPTER::ANSWER{PROMPT_ENTERED, typed}; };
    // (a new challenge each unlock: the typed answer belongs to the old one)
    prompter.questions = {ANSWER_NO};
    // A response that does not fit leads to the retry question, and a no there counts as a cancel,
    // not as a wrong password.
    EXPECT_EQ(unlock(nullptr), VE_CANCELLED);
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0], CODED_RETRY_QUESTION);

    // A garbled response is offered again with the same challenge; the right one then opens.
    int round = 0;
    // The records still hold the entries of the two unlocks above, and the counts below are for
    // this one alone.
    prompter.asked.clear();
    prompter.challenges.clear();
    prompter.passphrases = {{PROMPT_REMOTE_UNLOCK, ""}};
    prompter.questions = {ANSWER_YES};
    prompter.coded = [&](const std::string& shown) {
        std::string r = respond(shown);
        // Only the first answer is spoilt: round is 0 once, and the second call sends the response
        // as it was made.
        if (round++ == 0) r[38] = r[38] == '0' ? '1' : '0';  // the response's first byte
        for (auto& c : r) c = static_cast<char>(std::toupper(c));
        return C_RECOVERY_PROMPTER::ANSWER{PROMPT_ENTERED, r};
    };
    EXPECT_EQ(unlock(nullptr), VE_SUCCESS);
    ASSERT_EQ(prompter.challenges.size(), 2u);
    // The retry must not draw a new challenge, or a response already on its way from the
    // administrator would be worthless.
    EXPECT_EQ(prompter.challenges[0], prompter.challenges[1]);
    EXPECT_EQ(prompter.asked.size(), 1u);

    prompter.passphrases = {{PROMPT_REMOTE_UNLOCK, ""}};
    // Cancelling the response dialog itself ends the unlock, with no answer to a retry question in
    // the script.
    prompter.coded = [&](const std::string&) { return C_RECOVERY_PROMPTER::ANSWER{PROMPT_CANCELLED, ""}; };
    EXPECT_EQ(unlock(nullptr), VE_CANCELLED);
}

// Over a terminal without a display (ssh): an empty line at the passphrase asks for the
// remote unlock, the challenge is shown, and the administrator's response typed back
// opens the volume.
TEST_F(CodedRecovery, ChallengeAndResponseAtATerminal) {
    // The child unlocks at a terminal of its own while the test plays user and administrator. Its
    // result comes back as the error code, a colon and the key in hex.
    vmk_test::C_PTY_CHILD child([&] {
        C_TERMINAL_PROMPTER terminal("vmkrekey");
        set_prompter(&terminal);
        std::vector<uint8_t> key;
        const VOLUME_ERROR e = unlock(nullptr, &key);
        // The terminal prompter lives only inside this function, so the global pointer to it is
        // cleared before it goes.
        set_prompter(nullptr);
        return std::to_string(e) + ":" + hex(key.data(), key.size());
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Administrator Passphrase: ")) << child.shown();
    child.type("\n");
    ASSERT_TRUE(child.wait_for("Challenge Sequence: ")) << child.shown();
    ASSERT_TRUE(child.wait_for("\n")) << child.shown();
    const std::string shown = child.shown();
    // Finds the last prompt on the screen and steps over it, so what follows up to the line end is
    // the challenge alone.
    const size_t at = shown.rfind("Challenge Sequence: ") + std::strlen("Challenge Sequence: ");
    std::string challenge = shown.substr(at, shown.find('\n', at) - at);
    // A terminal ends its lines with a carriage return and a newline; the cut at the newline
    // leaves the first of them behind.
    if (!challenge.empty() && challenge.back() == '\r') challenge.pop_back();
    ASSERT_EQ(challenge.size(), 59u) << shown;
    const std::string response = respond(challenge);
    ASSERT_FALSE(response.empty());
    // Typing waits for this prompt, because text sent before the child has turned the echo off
    // would show on the screen.
    ASSERT_TRUE(child.wait_for("Response: ")) << child.shown();
    child.type(response + "\n");
    int status = 0;
    // The 0 is VE_SUCCESS, and the key must be the session key that SetUp worked out.
    EXPECT_EQ(child.finish(&status), "0:" + hex(session, sizeof session)) << child.shown();
    EXPECT_EQ(child.shown().find(response), std::string::npos) << "the response is not echoed";
}

TEST_F(CodedRecovery, AdministratorSideChecksItsInput) {
    S_CODED_CHALLENGE challenge;
    // The volume's side needs nothing but its public value to make a challenge.
    ASSERT_EQ(make_coded_challenge(volume_public, &challenge), VE_SUCCESS);
    const std::string text = challenge.text;
    VOLUME_ERROR e;
    // Only the result code counts in these calls; the returned text is not used.
    respond(text, "Old Admin Phrase", &e);
    EXPECT_EQ(e, VE_SUCCESS);
    respond(text, "old admin phrase", &e);
    EXPECT_EQ(e, VE_WRONG_PASSWORD);
    respond(text.substr(0, 54), "Old Admin Phrase", &e);
    EXPECT_EQ(e, VE_BAD_PARAMETER) << "only 15 digits of k";
    respond(std::string(text).replace(10, 1, "g"), "Old Admin Phrase", &e);
    EXPECT_EQ(e, VE_BAD_PARAMETER) << "not a digit";

    // Each single changed digit: most fail the sum (7); those that keep it still get a
    // response, which does not open the volume.
    int refused = 0, answered = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        std::string changed = text;
        // Changes every digit for certain: a 7 becomes 8, anything else becomes 7.
        changed[i] = changed[i] == '7' ? '8' : '7';
        const std::string r = respond(changed, "Old Admin Phrase", &e);
        if (e == VE_BAD_PARAMETER) {
            ++refused;
            continue;
        }
        ASSERT_EQ(e, VE_SUCCESS);
        ++answered;
        uint8_t key[16];
        read_coded_response(challenge, r.c_str(), key);
        // An answered challenge with a changed digit was answered for other numbers, so the key
        // read from it must not be the session key.
        EXPECT_NE(std::memcmp(key, session, 16), 0) << "digit " << i;
    }
    // At least 41 of the 48 changes have to be caught by the sum. The exact number depends on the
    // random challenge, so it is not fixed here.
    EXPECT_GT(refused, 40);
    // One try for each digit of the challenge, so none was skipped or counted twice.
    EXPECT_EQ(refused + answered, 48);

    // The library's own area is not branded.
    char out[CODED_RESPONSE_TEXT_SIZE];
    // Goes by the library's own area instead of the one built in SetUp, so even a good challenge
    // with the right passphrase is turned down.
    EXPECT_EQ(coded_unlock_compute_response(out, sizeof out, text.c_str(), "Old Admin Phrase"),
              VE_BRANDING_AREA_MISSING);
    EXPECT_EQ(brand_dh()->branded.get(), 0u);
    // The marker has 16 characters and no terminator, hence memcmp with a fixed length.
    EXPECT_EQ(std::memcmp(brand_dh()->marker, "VMK-BRAND-DH-ARE", 16), 0);
    EXPECT_STREQ(error_descrip(VE_BRANDING_AREA_MISSING), "Cannot brand file - branding area not found.");
}

}  // namespace
