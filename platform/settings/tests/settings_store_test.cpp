/*
 * Tests the settings store and the registry routines on top of it, using real hive files in a
 * temporary folder that the environment overrides point to. Most tests write through one store
 * object and read back through another call, a freshly loaded tree or the raw file, so what is
 * checked is what reached the disk. Two tests fork writer processes, which inherit the overrides
 * and so share the parent's hive, to check the lock and the replacement of the file by rename.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/settings/registry.h"
#include "platform/settings/settings_store.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vmk-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set before a test makes a store, so that no test touches the real hives. The two folders
        // are only named here, not created, because some tests check that they are still absent.
        setenv("VELLUMARK_CONFIG_HOME", (dir_ / "user").c_str(), 1);
        setenv("VELLUMARK_MACHINE_CONFIG", (dir_ / "machine").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VELLUMARK_CONFIG_HOME");
        unsetenv("VELLUMARK_MACHINE_CONFIG");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

const char k_key[] = "Software\\Morvane\\Vellumark16\\LastRun";

TEST_F(Store, HiveFilesFollowTheOverrides) {
    EXPECT_EQ(SettingsStore::hive_file(SettingsHive::user), (dir_ / "user" / "user.reg").string());
    EXPECT_EQ(SettingsStore::hive_file(SettingsHive::machine), (dir_ / "machine" / "machine.reg").string());
    // The places are tried in order: the override, then an absolute XDG_CONFIG_HOME, then .config
    // under HOME. Each step here takes away the choice before it.
    unsetenv("VELLUMARK_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(SettingsStore::hive_file(SettingsHive::user), "/xdg/vellumark/user.reg");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(SettingsStore::hive_file(SettingsHive::user), "/home/ann/.config/vellumark/user.reg");
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Store, TypedValuesNamesWithoutCaseAndFirstSave) {
    SettingsStore user(SettingsHive::user);
    std::string text = "untouched";
    EXPECT_EQ(user.read_text(k_key, "VolumeFile", &text), ENOENT);
    EXPECT_FALSE(fs::exists(dir_ / "user"));  // nothing is created by reading

    // Fields that a type does not use hold their defaults, so the loop below can compare every
    // field whatever the type. The rows cover the edges: quotes, a backslash and an equals sign in
    // a name, control characters and UTF-8 in a text, the largest and smallest u32, a zero byte in
    // a blob, and the empty name.
    struct Case {
        const char* name;
        SettingType type;
        std::string text;
        uint32_t number;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {"VolumeFile", SettingType::text, "/home/ann/x y.vmkv", 0, {}},
        {"Odd \"name\"\\=", SettingType::text, "line\none\ttab \x01 \"q\" \\ caf\xC3\xA9", 0, {}},
        {"Empty", SettingType::text, "", 0, {}},
        {"Count", SettingType::u32, "", 0xFFFFFFFFu, {}},
        {"Zero", SettingType::u32, "", 0, {}},
        {"Blob", SettingType::binary, "", 0, {0x00, 0xFF, 0x0A, 0x5B}},
        {"", SettingType::text, "default value", 0, {}},
    };
    for (const Case& c : cases) {
        int e = 0;
        if (c.type == SettingType::text) e = user.write_text(k_key, c.name, c.text);
        if (c.type == SettingType::u32) e = user.write_u32(k_key, c.name, c.number);
        if (c.type == SettingType::binary) e = user.write_binary(k_key, c.name, c.bytes);
        ASSERT_EQ(e, 0) << c.name;
    }
    struct stat st;
    // The first write made both the folder and the file. Settings of a user are readable by that
    // user alone: 0600 for the file, 0700 for the folder. The mask drops the file type bits from
    // st_mode.
    ASSERT_EQ(stat(user.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ / "user").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second store object reads the file afresh; names match in any case.
    SettingsStore again(SettingsHive::user);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string upper = c.name;
        // toupper is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        SettingValue v;
        ASSERT_EQ(again.read("software\\MORVANE\\vellumark16\\lastrun", upper, &v), 0);
        EXPECT_EQ(v.name, c.name);  // keeps its case
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.number, c.number);
        EXPECT_EQ(v.bytes, c.bytes);
    }
    // Wrong type, and overwriting keeps the first spelling of the name.
    uint32_t n = 7;
    // A failed read leaves the output alone, so a caller can preset its default, here 7, and
    // ignore the error.
    EXPECT_EQ(again.read_u32(k_key, "volumefile", &n), EILSEQ);
    EXPECT_EQ(n, 7u);
    // Writing replaces the type together with the value: the text becomes a u32 under the same
    // name, without a second entry.
    ASSERT_EQ(again.write_u32(k_key, "VOLUMEFILE", 3), 0);
    SettingValue v;
    ASSERT_EQ(again.read(k_key, "volumefile", &v), 0);
    EXPECT_EQ(v.name, "VolumeFile");
    EXPECT_EQ(v.type, SettingType::u32);

    // One value a line, readable.
    const std::string file = slurp(again.file());
    EXPECT_NE(file.find("[Software\\Morvane\\Vellumark16\\LastRun]\n"), std::string::npos);
    EXPECT_NE(file.find("\"Count\"=u32:4294967295\n"), std::string::npos);
    EXPECT_NE(file.find("\"Blob\"=binary:00ff0a5b\n"), std::string::npos);
}

TEST_F(Store, KeysAndSubkeys) {
    SettingsStore user(SettingsHive::user);
    ASSERT_EQ(user.create_key("Software\\Morvane\\Vellumark16\\LastRun\\a"), 0);
    // The parents were created by the call before, so the different case in this path finds them
    // and does not rename them.
    ASSERT_EQ(user.write_text("SOFTWARE\\morvane\\Vellumark16\\LastRun\\B", "VolumeFile", "x"), 0);
    SettingsTree tree;
    ASSERT_EQ(user.load(&tree), 0);
    EXPECT_TRUE(tree.key_exists("Software"));
    EXPECT_TRUE(tree.key_exists("software\\morvane\\\\vellumark16\\"));  // empty parts do not count
    // Byte order would put "B" (0x42) before "a" (0x61); this order shows that the sort ignores
    // case.
    EXPECT_EQ(tree.subkeys(k_key), (std::vector<std::string>{"a", "B"}));
    EXPECT_EQ(tree.subkeys("Software"), (std::vector<std::string>{"Morvane"}));  // parents keep their case

    EXPECT_EQ(user.write_text("Software\\Missing", "x", "y", false), ENOENT);
    // A key is stored as one bracketed line, so a line break in its path cannot be represented; an
    // empty path names no key at all.
    EXPECT_EQ(user.write_text("Bad\nKey", "x", "y"), EINVAL);
    EXPECT_EQ(user.write_text("", "x", "y"), EINVAL);
    EXPECT_EQ(user.delete_tree("Software\\Morvane\\Vellumark16\\LastRun"), 0);
    // The tree still holds the earlier load. Loading again must replace its contents, or the
    // deleted key would still be found.
    ASSERT_EQ(user.load(&tree), 0);
    EXPECT_FALSE(tree.key_exists("Software\\Morvane\\Vellumark16\\LastRun\\B"));
    EXPECT_TRUE(tree.key_exists("Software\\Morvane\\Vellumark16"));
    EXPECT_EQ(user.delete_tree("Software\\Morvane\\Vellumark16\\LastRun"), ENOENT);
}

// What the uninstaller leaves: a hive without values goes with its folder, one with values
// stays, and deleting from a hive that is not there makes nothing.
TEST_F(Store, AHiveWithoutValuesGoesAndNothingIsMadeToDeleteFrom) {
    SettingsStore machine(SettingsHive::machine);
    EXPECT_EQ(machine.delete_tree("Software\\Morvane\\Vellumark16"), ENOENT);
    EXPECT_EQ(machine.delete_value(k_key, "Count"), ENOENT);
    EXPECT_FALSE(fs::exists(dir_ / "machine"));
    EXPECT_EQ(machine.remove_if_empty(), 0);

    ASSERT_EQ(machine.write_u32(k_key, "Count", 3), 0);
    ASSERT_EQ(machine.create_key("Software\\Classes\\CLSID"), 0);  // a key without values counts for nothing
    // Count is what holds the file here, not the empty CLSID key: once the tree with Count is
    // deleted, CLSID remains and the hive still goes.
    EXPECT_EQ(machine.remove_if_empty(), ENOTEMPTY);
    EXPECT_TRUE(fs::exists(machine.file()));
    ASSERT_EQ(machine.delete_tree("Software\\Morvane\\Vellumark16"), 0);
    EXPECT_EQ(machine.remove_if_empty(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "machine"));

    // A folder holding more than the hive stays.
    ASSERT_EQ(machine.write_u32(k_key, "Count", 3), 0);
    std::ofstream(dir_ / "machine" / "other") << "x";
    ASSERT_EQ(machine.delete_value(k_key, "Count"), 0);
    // Success although the folder stays: the result tells about the hive file, and a folder with
    // other content is simply left.
    EXPECT_EQ(machine.remove_if_empty(), 0);
    EXPECT_FALSE(fs::exists(machine.file()));
    EXPECT_TRUE(fs::exists(dir_ / "machine" / "other"));
}

TEST_F(Store, DamagedFileIsRefusedAndKept) {
    SettingsStore user(SettingsHive::user);
    fs::create_directories(dir_ / "user");
    // Each text breaks one rule: a missing closing quote, a number one above the u32 maximum of
    // 4294967295, an odd count of hex digits, an unknown type, a value before any key line, a line
    // that is neither key nor value, and an unknown escape.
    const char* damaged[] = {
        "[Key]\n\"v\"=text:\"unterminated\n",
        "[Key]\n\"v\"=u32:4294967296\n",
        "[Key]\n\"v\"=binary:abc\n",
        "[Key]\n\"v\"=float:1\n",
        "\"v\"=text:\"no key\"\n",
        "[Key]\nplain line\n",
        "[Key]\n\"v\"=text:\"bad \\q escape\"\n",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        // The temporary stream truncates the file and closes it at the end of the statement, so
        // the text is complete on disk before the store reads it.
        std::ofstream(user.file()) << text;
        std::string v;
        EXPECT_EQ(user.read_text("Key", "v", &v), EBADMSG);
        // A write has to parse the old file first. Writing without it would drop whatever else the
        // damaged file still holds, so the error is passed on and the file stays byte for byte.
        EXPECT_EQ(user.write_text("Key", "w", "new"), EBADMSG);
        EXPECT_EQ(slurp(user.file()), text);  // never overwritten
    }
    // Comments, blank lines and CR LF line ends are fine.
    std::ofstream(user.file()) << "; note\r\n\r\n# other\r\n[Key]\r\n\"v\"=u32:12\r\n";
    uint32_t n = 0;
    EXPECT_EQ(user.read_u32("key", "V", &n), 0);
    EXPECT_EQ(n, 12u);
}

TEST_F(Store, ParallelWritersLoseNothing) {
    // Several processes add values at once; every one of them must be there afterwards.
    constexpr int k_children = 4, k_each = 25;
    std::vector<pid_t> pids;
    for (int c = 0; c < k_children; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit in both cases. Returning would run TearDown in the child
        // and delete the folder under the other writers. Failures travel back as exit code 1,
        // since a failed expectation in the child would not reach the parent's results.
        if (pid == 0) {
            SettingsStore user(SettingsHive::user);
            for (int i = 0; i < k_each; ++i)
                if (user.write_u32("Parallel", "v" + std::to_string(c) + "-" + std::to_string(i), i) != 0) _exit(1);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SettingsTree tree;
    ASSERT_EQ(SettingsStore(SettingsHive::user).load(&tree), 0);
    // Names such as "v2-13" are unique across the children, so 4 times 25 writes must give exactly
    // 100 values. An update based on a stale read would drop another child's value and lower the
    // count.
    EXPECT_EQ(tree.values("Parallel").size(), static_cast<size_t>(k_children * k_each));
}

TEST_F(Store, WriteKilledMidwayLeavesOldOrNewFile) {
    // A writer rewrites a large hive over and over, each generation consistent in itself;
    // killing it at random moments must leave one whole generation.
    SettingsStore user(SettingsHive::user);
    const std::string payload(200000, 'p');
    // The generation number is stored three times: as its own value and at both ends of the long
    // payload, so generation 7 gives "7pp...p7". A mix of two generations or a cut payload
    // therefore shows up as a mismatch. A non-zero result from the first set ends the change and
    // nothing is written.
    auto write_generation = [&](SettingsStore& s, uint32_t gen) {
        return s.update([&](SettingsTree& t) {
            SettingValue g;
            g.name = "Generation";
            g.type = SettingType::u32;
            g.number = gen;
            SettingValue p;
            p.name = "Payload";
            p.text = std::to_string(gen) + payload + std::to_string(gen);
            int e = t.set("Crash", g, true);
            return e ? e : t.set("Crash", p, true);
        });
    };
    // Kills land anywhere within a few writes, however fast this build writes.
    const auto started = std::chrono::steady_clock::now();
    // Generation 0 is written before any child starts, so even a writer killed at once leaves a
    // hive that can be loaded. The same write is timed to scale the delays below.
    ASSERT_EQ(write_generation(user, 0), 0);
    // The floor of 200 microseconds also keeps the divisor of the random delay above zero.
    const long write_us = std::max<long>(
        200, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    srand(42);
    int interrupted = 0;  // rounds that killed the writer between temp file and rename
    uint32_t newest = 0;
    // At least 25 rounds, and more until one kill caught a write midway.
    for (int round = 0; round < 400 && (round < 25 || interrupted == 0 || newest == 0); ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SettingsStore s(SettingsHive::user);
            // This loop has no exit, so the child can end only by a signal, which is what
            // WIFSIGNALED checks after the kill.
            for (uint32_t gen = 1;; ++gen) write_generation(s, gen);
        }
        // The delay runs from one write time to just under five: with 1000 microseconds measured,
        // 1000 to 4999.
        usleep(static_cast<useconds_t>(write_us + rand() % (4 * write_us)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        // A killed process cannot clean up, so its temporary file stays behind if the kill came
        // before the rename.
        if (fs::exists(user.file() + ".new")) ++interrupted;

        SettingsTree tree;
        ASSERT_EQ(user.load(&tree), 0) << "round " << round;
        const SettingValue* g = tree.find("Crash", "Generation");
        const SettingValue* p = tree.find("Crash", "Payload");
        ASSERT_TRUE(g && p);
        const std::string gen = std::to_string(g->number);
        EXPECT_EQ(p->text, gen + payload + gen);
        // Every round starts again at generation 1, so a later round may end lower than an earlier
        // one; the maximum only records that some child finished a write.
        newest = std::max(newest, g->number);
    }
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(newest, 0u);
    // The lock died with the writer: the next write goes through.
    EXPECT_EQ(write_generation(user, 1000), 0);
}

TEST_F(Store, RegistryRoutinesReportTheRealResult) {
    const char* sub = "Software\\Morvane\\Vellumark16";
    // Writers create nothing: into a missing key they fail, and say so.
    EXPECT_EQ(write_registry_text(SettingsHive::user, sub, "Directory", "/opt/v"), 0);
    EXPECT_EQ(write_registry_dword(SettingsHive::user, sub, "N", 1), 0);
    EXPECT_EQ(create_registry_key(SettingsHive::user, sub, "LastRun"), 0);  // parent missing
    ASSERT_EQ(SettingsStore(SettingsHive::user).create_key(sub), 0);
    EXPECT_EQ(create_registry_key(SettingsHive::user, sub, "LastRun"), 1);
    EXPECT_EQ(write_registry_text(SettingsHive::user, sub, "Directory", "/opt/v"), 1);
    EXPECT_EQ(write_registry_dword(SettingsHive::user, sub, "N", 42), 1);

    // Eight bytes hold "/opt/v" with its terminator, which takes seven. The call below that passes
    // a size of 6 leaves no room for the terminator and must fail.
    char buffer[8] = "keep";
    EXPECT_EQ(read_registry_text(SettingsHive::user, "Software\\None", "Directory", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "keep");  // key missing: untouched
    EXPECT_EQ(read_registry_text(SettingsHive::user, sub, "Missing", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");  // value missing: emptied
    EXPECT_EQ(read_registry_text(SettingsHive::user, sub, "Directory", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "/opt/v");
    EXPECT_EQ(read_registry_text(SettingsHive::user, sub, "Directory", buffer, 6), 0);  // too long: no cut path
    EXPECT_STREQ(buffer, "");
    uint32_t n = 0;
    EXPECT_EQ(read_registry_dword(SettingsHive::user, sub, "n", &n), 1);
    EXPECT_EQ(n, 42u);
    n = 5;
    // A value of another type counts as a failure and leaves the number as it was.
    EXPECT_EQ(read_registry_dword(SettingsHive::user, sub, "Directory", &n), 0);
    EXPECT_EQ(n, 5u);

    EXPECT_EQ(delete_registry_value(SettingsHive::user, sub, "N"), 1);
    EXPECT_EQ(delete_registry_value(SettingsHive::user, sub, "N"), 0);
    // The missing level between LastRun and deep is created too, so the deletion below has to
    // remove a key that has subkeys.
    ASSERT_EQ(SettingsStore(SettingsHive::user).create_key(std::string(sub) + "\\LastRun\\a\\deep"), 0);
    // An empty or null subkey would leave only the parent path, and the deletion would then take
    // the whole parent tree.
    EXPECT_EQ(delete_key_tree(SettingsHive::user, sub, ""), REGISTRY_BAD_KEY);
    EXPECT_EQ(delete_key_tree(SettingsHive::user, sub, nullptr), REGISTRY_BAD_KEY);
    EXPECT_EQ(delete_registry_key(SettingsHive::user, sub, "LastRun"), 1);
    EXPECT_EQ(delete_key_tree(SettingsHive::user, sub, "LastRun"), REGISTRY_NOT_FOUND);

    // A machine hive that cannot be written (its folder is a file) is reported as such.
    std::ofstream(dir_ / "machine") << "not a folder";
    EXPECT_EQ(write_registry_text(SettingsHive::machine, sub, "Directory", "/opt/v"), 0);
    // The write fault must not be reported as a missing key, although X does not exist either.
    EXPECT_EQ(delete_key_tree(SettingsHive::machine, sub, "X"), REGISTRY_WRITE_FAULT);
}

}  // namespace
