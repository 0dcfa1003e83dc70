// The package records byte for byte against Python's struct module, file stamps, dotted
// versions and the installer password's scrambled form.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "deployment/deploy_info.h"
#include "deployment/gatekeeper.h"
#include "platform/desktop/module_resources.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

namespace {

// Two lower-case digits a byte, high half first (0xA1 gives "a1"), which is the form Python's
// bytes.hex() prints for the comparison below.
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) out += {digits[data[i] >> 4], digits[data[i] & 15]};
    return out;
}

TEST(DeployInfo, RecordMatchesPythonStructPack) {
    S_DEPLOYINFO info;
    // The four bytes of the start value differ as well, so a wrong byte order shows too. The 18
    // words run up to 0x01020315.
    uint32_t next = 0x01020304;
    // Every word a different value, so a field at a wrong offset shows.
    for (uint32_t* w : {&info.install_group_admin, &info.install_group_activcard, &info.install_group_manual,
                        &info.install_group_desktop_icons, &info.allow_edit_menu, &info.allow_edit_dir,
                        &info.custom_password_dll, &info.custom_welcome, &info.custom_config_ini,
                        &info.custom_vmkcore_lib, &info.activate_monitor, &info.activate_vmkagent,
                        &info.enable_smartcard, &info.force_unmap_close, &info.launch_explorer,
                        &info.open_as_removable, &info.play_sounds, &info.map_primary_drive})
        *w = next++;
    info.password_dll_stamp = {1, 2, 3, 4, 5, 6};
    info.config_ini_stamp = {7, 8, 9, 10, 11, 12};
    info.vmkcore_stamp = {13, 14, 15, 16, 17, 0xFFFFFFFF};
    info.navigator_stamp = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    info.navigator_included = 0xDEADBEEF;
    const auto bytes = write_deploy_info(info);
    // 18 words (72 bytes), three stamps of 24 (72), a gap of 50, the navigator stamp (24) and its
    // flag (4) make 222.
    ASSERT_EQ(bytes.size(), 222u);

    // The "<" selects little-endian without padding. This matters after the 50-byte gap: the
    // navigator stamp starts at 72 + 72 + 50 = 194, which is not a multiple of 4, so native
    // alignment would move it.
    const std::string python =
        "python3 -c 'import struct,sys; w=list(range(0x01020304,0x01020304+18));"
        "b=struct.pack(\"<18I6I6I6I50s6II\",*w,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,0xFFFFFFFF,"
        "bytes(50),0xA1,0xA2,0xA3,0xA4,0xA5,0xA6,0xDEADBEEF); assert len(b)==222; sys.stdout.write(b.hex())'";
    EXPECT_EQ(hex(bytes.data(), bytes.size()), vmk_test::command_output(python));

    // Reading the bytes back checks the reader against the writer, whose layout Python has just
    // confirmed.
    S_DEPLOYINFO back;
    ASSERT_TRUE(read_deploy_info(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back, info);
    // One byte short of the full record must be refused.
    EXPECT_FALSE(read_deploy_info(bytes.data(), 221, &back));
}

TEST(DeployInfo, FileStampTakesSizeTimeVersionAndInternalName) {
    vmk_test::TempDir dir;
    const std::string file = dir / "libvmkcore.so";
    vmk_test::write_file(file, std::string(5000, 'x'));
    // 2024-01-02 03:04:05.1234567 UTC; FILETIME computed independently by Python.
    ASSERT_EQ(vmk_test::run_quietly("touch -d '2024-01-02 03:04:05.1234567Z' '" + file + "'"), 0);
    ASSERT_EQ(set_file_version(file, parse_version_text("3.4.5.6"), 0, "VMKCORE"), 0);
    struct stat st {};
    // Taken after the stamping, because the 5000 bytes written above are no longer the whole file.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The resource was added after the touch; take the time the file has now.
    const std::string expect_time = vmk_test::command_output(
        "python3 -c 'import os; s=os.stat(\"" + file + "\"); print((s.st_mtime_ns//100)+116444736000000000, end=\"\")'");

    S_FILE_STAMP stamp;
    std::string name;
    ASSERT_TRUE(get_file_stamp(file, &stamp, &name));
    // Each half packs two numbers, the first in the upper 16 bits: 3.4 gives 3 << 16 | 4 =
    // 0x00030004, and 5.6 gives 0x00050006.
    EXPECT_EQ(stamp.version_ms, 0x00030004u);
    EXPECT_EQ(stamp.version_ls, 0x00050006u);
    EXPECT_EQ(stamp.size_low, static_cast<uint32_t>(st.st_size));
    EXPECT_EQ(stamp.size_high, 0u);
    // The two halves are joined into one count of 100-nanosecond units, the same unit the Python
    // line prints.
    EXPECT_EQ(std::to_string(uint64_t(stamp.time_high) << 32 | stamp.time_low), expect_time);
    EXPECT_EQ(name, "VMKCORE");

    EXPECT_FALSE(get_file_stamp(dir / "missing", &stamp, &name));
    EXPECT_FALSE(get_file_stamp("", &stamp));
    // The Unix epoch lies 11644473600 seconds after the start of 1601, where FILETIME begins;
    // times ten million units a second, that is the expected number.
    EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ull);
    // One second before 1601 cannot be expressed, so the result must be 0 instead of a wrapped,
    // huge value.
    EXPECT_EQ(filetime_from_unix(-11644473601, 0), 0u);

    // Six words in declaration order, each little-endian, make 24 bytes or 48 hex digits.
    const auto raw = write_file_stamp({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(hex(raw.data(), raw.size()), "010000000200000003000000040000000500000006000000");
    EXPECT_EQ(read_file_stamp(raw.data()), (S_FILE_STAMP{1, 2, 3, 4, 5, 6}));
}

TEST(DeployInfo, DottedVersionNeedsExactlyFourNumbers) {
    // The numbers are packed two to a word: 88 is 0x58, so "88.0" gives 0x00580000. Modulo 65536,
    // 65536 becomes 0 and 65537 becomes 1, hence 0x00000001. The twenty nines are 10^20 - 1; 10^20
    // is divisible by 65536, so the remainder is 65535, or 0xFFFF.
    const struct {
        const char* text;
        bool ok;
        uint32_t high, low;
    } cases[] = {
        {"3.4.88.0", true, 0x00030004, 0x00580000},
        {"65536.65537.1.2", true, 0x00000001, 0x00010002},   // each taken modulo 65536
        {"99999999999999999999.0.0.1", true, 0xFFFF0000, 1},  // no overflow on the way
        {"3.4.88", false, 0, 0},                              // short
        {"3.4.88.0.1", false, 0, 0},                          // long
        {"3.4.x.0", false, 0, 0},                             // not digits
        {"3..4.0", false, 0, 0},
        {"3.4.88.0 ", false, 0, 0},
        {"-3.4.88.0", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Marker values that no row expects: a refused text must leave both outputs untouched,
        // which the else branch checks.
        uint32_t high = 0xAAAA, low = 0xBBBB;
        EXPECT_EQ(parse_dotted_version(c.text, &high, &low), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(high, c.high) << c.text;
            EXPECT_EQ(low, c.low) << c.text;
        } else {
            EXPECT_EQ(high, 0xAAAAu) << c.text;
            EXPECT_EQ(low, 0xBBBBu) << c.text;
        }
    }
    uint32_t high = 0, low = 0;
    EXPECT_FALSE(parse_dotted_version(nullptr, &high, &low));
}

TEST(Gatekeeper, SharedValuesAndScrambledForm) {
    // The values the setup package agrees on; changing one breaks every package made before.
    EXPECT_STREQ(k_default_gatekeeper_sentinel, "VMK-NO-INSTALLER-PASSWORD-1");
    // The length is pinned apart from the text; the scramble value on the next line is part of the
    // same agreed format.
    EXPECT_EQ(std::strlen(k_default_gatekeeper_sentinel), 27u);
    EXPECT_EQ(k_default_gatekeeper_scramble, 0xA7);

    const S_GATEKEEPER_VALUES values;
    uint8_t out[k_gatekeeper_size];
    make_gatekeeper(values, false, "Ab1", out);
    EXPECT_EQ(out[0], 'A' ^ 0xA7);
    EXPECT_EQ(out[2], '1' ^ 0xA7);
    // Unused bytes are zero before scrambling, and 0 ^ 0xA7 is 0xA7, so the padding must show that
    // value up to the end of the buffer.
    for (size_t i = 3; i < k_gatekeeper_size; ++i) ASSERT_EQ(out[i], 0xA7) << i;

    std::string password;
    // Starts as the opposite of the expected answer, so the check below proves that
    // read_gatekeeper set it.
    bool none = true;
    ASSERT_TRUE(read_gatekeeper(values, out, sizeof out, &password, &none));
    EXPECT_EQ(password, "Ab1");
    EXPECT_FALSE(none);
    // The same record that was just accepted is refused when its stated size is only 127.
    EXPECT_FALSE(read_gatekeeper(values, out, 127, &password, &none));

    // With true the password argument must have no effect: reading back gives an empty password
    // and none set.
    make_gatekeeper(values, true, "ignored", out);
    ASSERT_TRUE(read_gatekeeper(values, out, sizeof out, &password, &none));
    EXPECT_TRUE(none);
    EXPECT_EQ(password, "");

    // An empty password asked for is an empty text, not the sentinel.
    make_gatekeeper(values, false, "", out);
    ASSERT_TRUE(read_gatekeeper(values, out, sizeof out, &password, &none));
    EXPECT_FALSE(none);
    EXPECT_EQ(password, "");

    // 130 bytes are cut to 127; a two-byte character across the limit goes whole.
    make_gatekeeper(values, false, std::string(130, 'p'), out);
    read_gatekeeper(values, out, sizeof out, &password, &none);
    EXPECT_EQ(password, std::string(127, 'p'));
    // The byte after the 127 kept characters is the scrambled terminating zero.
    EXPECT_EQ(out[127], 0xA7);
    // The two-byte character would fill bytes 127 and 128, one past the limit. Keeping only its
    // first byte would leave broken UTF-8, so the text ends at 126 and "tail" is dropped as well.
    make_gatekeeper(values, false, std::string(126, 'p') + "\xC3\xA9" + "tail", out);
    read_gatekeeper(values, out, sizeof out, &password, &none);
    EXPECT_EQ(password, std::string(126, 'p'));
}

TEST(Gatekeeper, MachineSettingsReplaceTheDefaults) {
    // Declared before the environment override that points into it, so the folder outlives the
    // override when both are destroyed in reverse order.
    vmk_test::TempDir temp;
    vmk_test::ScopedEnv machine("VELLUMARK_MACHINE_CONFIG", (temp / "machine").c_str());
    EXPECT_EQ(gatekeeper_values().sentinel, k_default_gatekeeper_sentinel);
    SettingsStore store(SettingsHive::machine);
    ASSERT_EQ(store.write_text(k_deployment_key, "GatekeeperSentinel", "SITE-NONE"), 0);
    ASSERT_EQ(store.write_u32(k_deployment_key, "GatekeeperScramble", 0x3C), 0);
    // gatekeeper_values() is called again after each write and has to show the new settings, so it
    // must not hold on to values read earlier.
    EXPECT_EQ(gatekeeper_values().sentinel, "SITE-NONE");
    EXPECT_EQ(gatekeeper_values().scramble, 0x3C);
    // 256 does not fit in a byte. Cut down it would be 0, and XOR with 0 scrambles nothing, so the
    // default must come back instead.
    ASSERT_EQ(store.write_u32(k_deployment_key, "GatekeeperScramble", 256), 0);
    ASSERT_EQ(store.write_text(k_deployment_key, "GatekeeperSentinel", ""), 0);
    EXPECT_EQ(gatekeeper_values().scramble, k_default_gatekeeper_scramble);
    EXPECT_EQ(gatekeeper_values().sentinel, k_default_gatekeeper_sentinel);
}

}  // namespace
