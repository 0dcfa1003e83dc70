// Volumes written by golden_volume.py, a reader and writer of the header layout that shares
// no code with the engine (hashlib and python3-cryptography): the engine must open them
// with their password, decrypt their image and find their files; and what the engine
// writes back must open in the script again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/header/header.h"
#include "engine/volume/tests/format_fixture.h"

namespace {

using format_test::RunResult;

// A JSON value of the script's flat answer: the text after "key": up to the next comma,
// brace or line end, without quotes.
std::string json_value(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "(no " + key + ")";
    size_t begin = at + tag.size();
    if (json[begin] == '"') return json.substr(begin + 1, json.find('"', begin + 1) - begin - 1);
    const size_t end = json.find_first_of(",}\n", begin);
    return json.substr(begin, end - begin);
}

RunResult golden(const std::string& arguments) {
    return format_test::run("/usr/bin/python3 '" GOLDEN_VOLUME_SCRIPT "' " + arguments);
}

std::string key_hex(const C_HEADER& h) {
    std::string hex;
    char two[3];
    for (uint32_t i = 0; i < h.key_length(); ++i) {
        std::snprintf(two, sizeof two, "%02x", h.key()[i]);
        hex += two;
    }
    return hex;
}

struct GoldenCase {
    const char* name;
    uint16_t type;
    uint16_t version;
    uint16_t chunk_kind;
};

// One volume per header cipher family and key derivation the script can make. Twofish
// (types 19, 20) and the Fast scrambler (type 1) are missing from python3-cryptography.
const GoldenCase k_cases[] = {
    {"DES 0x300", 2, HEADER_VERSION_300, CHUNK_PASS_DES},
    {"DES/40 0x200", 3, HEADER_VERSION_200, CHUNK_PASS_DES},
    {"None 0x300", 6, HEADER_VERSION_300, CHUNK_PASS_DES},
    {"Blowfish 448 0x300", 10, HEADER_VERSION_300, CHUNK_PASS_BF},
    {"Blowfish 128 0x200", 9, HEADER_VERSION_200, CHUNK_PASS_BF},
    {"Triple-DES 168 0x300", 13, HEADER_VERSION_300, CHUNK_PASS_TDES},
    {"Triple-DES 128 0x200", 12, HEADER_VERSION_200, CHUNK_PASS_TDES},
    {"AES 256 0x300", 18, HEADER_VERSION_300, CHUNK_PASS_NATIVE},
    {"AES 128 0x200", 17, HEADER_VERSION_200, CHUNK_PASS_NATIVE},
};

constexpr char k_password[] = "Golden Gate 1937";
constexpr char k_new_password[] = "Silver Bridge 2";
constexpr uint32_t k_creator_stamp = 0x0E85D805;

TEST(GoldenVolume, EngineOpensScriptVolumesAndScriptOpensWhatTheEngineWrites) {
    format_test::TempDir dir;
    for (const GoldenCase& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string volume = dir.file("golden.vmkv");
        std::remove(volume.c_str());
        const RunResult made = golden("make --out '" + volume + "' --type " + std::to_string(c.type) +
                                      " --version " + std::to_string(c.version) + " --password '" + k_password +
                                      "' --description 'made elsewhere' --file 'HELLO.TXT=hello, engine' "
                                      "--file 'NOTES.TXT=second file'");
        ASSERT_EQ(made.status, 0) << made.output;

        {
            C_HEADER h;
            ASSERT_EQ(h.open(volume.c_str(), 0), VE_SUCCESS);
            EXPECT_EQ(h.header_version(), c.version);
            EXPECT_EQ(h.header_size(), 4096);
            EXPECT_EQ(h.encryption_type(), c.type);
            EXPECT_EQ(h.description(), "made elsewhere");
            EXPECT_EQ(h.creator_title(), "Vellumark");
            EXPECT_EQ(h.creator_stamp(), k_creator_stamp);
            EXPECT_EQ(h.decrypt_by_password(nullptr, "not the password"), VE_WRONG_PASSWORD);
            C_CHUNK_PASS* chunk = nullptr;
            ASSERT_EQ(h.decrypt_by_password(&chunk, k_password), VE_SUCCESS);
            EXPECT_EQ(chunk->type(), c.chunk_kind);
            EXPECT_EQ(key_hex(h), json_value(made.output, "key"));
            EXPECT_EQ(h.check_words()[0], k_creator_stamp) << "the check chunk opened under the volume key";
            char serial[40];
            EXPECT_EQ(h.GetSerialNumberString(serial, sizeof serial), 1);
            EXPECT_EQ(std::string(serial), json_value(made.output, "serial"));
            EXPECT_EQ(h.min_password_length(), 1);
            EXPECT_EQ(h.max_password_length(), 255);

            // The image, decrypted sector by sector with the volume's cipher.
            const std::vector<uint8_t> image = format_test::read_file(volume, h.header_size());
            ASSERT_EQ(image.size() % 512, 0u);
            std::vector<uint8_t> plain = image;
            for (size_t s = 0; s < plain.size() / 512; ++s)
                h.cipher()(0, plain.data() + 512 * s, 512, h.key(), static_cast<uint32_t>(s));
            const std::string plain_path = dir.file("plain.img");
            format_test::write_file(plain_path, plain);
            EXPECT_EQ(format_test::fsck_findings(plain_path, false), std::vector<std::string>{});
            const RunResult hello = format_test::run("MTOOLS_SKIP_CHECK=1 mtype -i '" + plain_path + "' ::HELLO.TXT");
            EXPECT_EQ(hello.output, "hello, engine");
            const RunResult notes = format_test::run("MTOOLS_SKIP_CHECK=1 mtype -i '" + plain_path + "' ::NOTES.TXT");
            EXPECT_EQ(notes.output, "second file");

            // What the engine writes, the script reads: a new password over the same key.
            ASSERT_EQ(h.change_password(k_new_password), VE_SUCCESS);
            ASSERT_EQ(h.write_changes(), VE_SUCCESS);
        }
        const RunResult old_password = golden("read '" + volume + "' --password '" + k_password + "'");
        EXPECT_EQ(old_password.status, 1) << old_password.output;
        const RunResult read = golden("read '" + volume + "' --password '" + k_new_password + "'");
        ASSERT_EQ(read.status, 0) << read.output;
        EXPECT_EQ(json_value(read.output, "key"), json_value(made.output, "key"));
        EXPECT_EQ(json_value(read.output, "check_stamp"), std::to_string(k_creator_stamp));
        EXPECT_EQ(json_value(read.output, "description"), "made elsewhere");
    }
}

}  // namespace
