// A real HTTPS server on 127.0.0.1 standing in for the online administration service
// (Python's http.server over ssl, certificates made by the openssl command), named by the
// service host setting of a temp machine hive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/online/web_form.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

namespace vmk_service_test {

inline std::string shell(const std::string& command) {
    const std::string out = vmk_test::command_output(command);
    return out;
}

// Python's login hash: PBKDF2-HMAC-SHA1 of the password over the account with its ASCII
// letters in lower case and the pepper, 1,000 rounds, 32 bytes, last byte first in hex.
inline std::string python_hash(const std::string& account_hex, const std::string& password_hex, const std::string& pepper) {
    // The script sits between single quotes, so the pepper must hold no single quote of its own.
    // Only bytes 65 to 90 gain 32: hex 41 (A) becomes 61 (a), and bytes above 127 stay as they
    // are. The empty end of the print keeps a newline out of the 64 digits returned.
    return shell("python3 -c 'import hashlib,sys\n"
                 "a = bytes.fromhex(sys.argv[1]); a = bytes(c + 32 if 65 <= c <= 90 else c for c in a)\n"
                 "k = hashlib.pbkdf2_hmac(\"sha1\", bytes.fromhex(sys.argv[2]), a + sys.argv[3].encode(), 1000, 32)\n"
                 "print(k[::-1].hex().upper(), end=\"\")' " +
                 account_hex + " " + password_hex + " '" + pepper + "'");
}

// Gives two lower-case digits a byte, in the form python_hash takes its account and password: "Az"
// becomes 417a. The bytes are read as unsigned, since a negative char would index outside the
// digits.
inline std::string hex_of(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        const char digits[] = "0123456789abcdef";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // An empty text becomes a pair of quotes, which the shell passes on as an empty argument; with
    // nothing there, the arguments after it would move up one place.
    return out.empty() ? "''" : out;
}

// The certificate folder and the hive's path are shared by the whole suite, while a server belongs
// to one test and ends with it at the latest.
class OnlineService : public ::testing::Test {
protected:
    // Runs once, before the first fixture is constructed, so the tests share one set of keys and
    // certificates, each valid for two days.
    static void SetUpTestSuite() {
        dir_ = new vmk_test::TempDir;
        const std::string d = dir_->path();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // Both authorities sign themselves, but only "ca" signs the server's certificate below; a
        // client that trusts "stranger" alone has no chain to it.
        for (const char* ca : {"ca", "stranger"})
            shell("openssl req -x509" + key + " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
                  ".pem -days 2 -subj /CN=" + ca);
        shell("openssl req -new" + key + " -keyout " + d + "/local.key -out " + d + "/local.csr -subj /CN=local");
        vmk_test::write_file(d + "/local.ext", "subjectAltName=IP:127.0.0.1\n");
        shell("openssl x509 -req -in " + d + "/local.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -extfile " + d + "/local.ext -out " + d + "/local.pem");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The constructor has already set machine_, so this write lands in the temp hive.
    void SetUp() override {
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_ca_setting,
                                                                  dir_->path() + "/ca.pem"),
                  0);
    }
    void TearDown() override { stop_server(); }

    // A server answering each path with {status, body}; the service host setting names it.
    void start_server(const std::string& script) {
        // A second call within one test replaces the server and its script.
        stop_server();
        const std::string d = dir_->path();
        // The wait below ends as soon as the port file exists, so one left by an earlier server
        // would end it at once with the wrong port. The old log goes too, so that requests() lists
        // this server's requests only.
        std::filesystem::remove(d + "/port");
        std::filesystem::remove(d + "/requests.log");
        vmk_test::write_file(d + "/script.json", script);
        server_ = std::make_unique<ProgramRunner>();
        ASSERT_EQ(server_->start("/usr/bin/python3", {FORM_SERVER, d + "/local.pem", d + "/local.key",
                                                      d + "/script.json", d + "/requests.log", d + "/port"}),
                  0);
        ASSERT_TRUE(vmk_test::eventually([&] { return std::filesystem::exists(d + "/port"); }));
        port_ = vmk_test::read_file(d + "/port");
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_host_setting,
                                                                  "127.0.0.1:" + port_),
                  0);
    }
    void stop_server() {
        // TearDown comes here even when a test started no server, hence the check.
        if (server_) server_->kill();  // by its pid
        server_.reset();
    }

    // Path and body of each request the server got, the body byte for byte.
    std::vector<std::pair<std::string, std::string>> requests() const {
        // Each log line is a JSON object whose body holds one character a byte. Hex keeps spaces,
        // newlines and zero bytes whole through the word-by-word reading below, and "-" stands for
        // an empty body, as a missing word would make the next path be read as the body.
        const std::string table = shell("python3 -c 'import json,sys\n"
                                        "for line in open(sys.argv[1]):\n"
                                        "  e = json.loads(line)\n"
                                        "  print(e[\"path\"], e[\"body\"].encode(\"latin-1\").hex() or \"-\")' " +
                                        dir_->path() + "/requests.log");
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream lines(table);
        for (std::string path, hex; lines >> path >> hex;) {
            std::string body;
            // Two digits make one byte: 410a gives "A" and a newline.
            for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
                body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            out.emplace_back(path, body);
        }
        return out;
    }

    static inline vmk_test::TempDir* dir_ = nullptr;
    // Its initialiser uses dir_, which is why the folder must be made in SetUpTestSuite and not in
    // SetUp.
    vmk_test::ScopedEnv machine_{"VELLUMARK_MACHINE_CONFIG", (dir_->path() + "/machine").c_str()};
    std::unique_ptr<ProgramRunner> server_;
    std::string port_;
};

}  // namespace vmk_service_test
