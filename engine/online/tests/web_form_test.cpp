// Form posts against a real HTTPS server on 127.0.0.1 (Python's http.server over ssl,
// certificates made by the openssl command): what the server receives, the answers the
// caller is given, every way a post must fail, and the waits with and without events.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/online/web_form.h"
#include "platform/processes/program_runner.h"
#include "platform/settings/settings_store.h"
#include "platform/tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the command through the shell with standard error folded into the output and hands that
// output back. A non-zero exit fails the test but does not stop it. Arguments are spliced in
// unquoted, so paths must hold no blanks.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
    }
    return out;
}

// One request as the server logged it.
struct LOGGED {
    std::string method, path, content_type, body;
    bool has_content_type = false;
};

// The script, the title, the comment and the island must all stay out of the page text, which
// leaves just OK. The island's &amp; must come back undecoded. The same constant serves as the
// expected page source.
constexpr char k_answer_page[] =
    "<!DOCTYPE html><html><head><title>Answer</title><script>var x = '<b>no</b>';</script></head>"
    "<body><!-- status follows --><p>OK</p>"
    "<xml id=\"xmlData\"><Information><Status>Approved</Status><Data>A&amp;B</Data></Information></xml>"
    "</body></html>";

class FormServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vmk_test::TempDir;
        const std::string d = dir_->path();
        machine_ = new vmk_test::ScopedEnv("VELLUMARK_MACHINE_CONFIG", (d + "/machine").c_str());
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // Both authorities are self-signed; ca signs both server certificates and stranger
        // neither, so trusting stranger alone must make a post fail.
        for (const char* ca : {"ca", "stranger"})
            shell("openssl req -x509" + key + " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
                  ".pem -days 2 -subj /CN=" + ca);
        const std::vector<std::pair<std::string, std::string>> leaves = {
            {"local", "subjectAltName=IP:127.0.0.1,DNS:localhost"}, {"other", "subjectAltName=DNS:other.example"}};
        for (const auto& [name, san] : leaves) {
            shell("openssl req -new" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                  ".csr -subj /CN=" + name);
            // openssl x509 -req does not carry the request's extensions over by default, so the
            // alternative name is handed in through this file when signing.
            vmk_test::write_file(d + "/" + name + ".ext", san + "\n");
            shell("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
        }
        const std::string page = std::regex_replace(k_answer_page, std::regex("\""), "\\\"");
        // The delays are tied to the tests: /silent answers after 8 seconds, beyond the 5 seconds
        // its tests allow, and /slow after half a second, well behind a 50 ms timer. /big is 2
        // MiB, meant to exceed the answer cap. The script is written before any server has a port,
        // so the redirects carry a {port} mark.
        vmk_test::write_file(d + "/script.json",
                             "{\"/answer\": {\"body\": \"" + page + "\"},"
                             " \"/ok\": {\"body\": \"OK\", \"headers\": {\"Content-Type\": \"text/plain\"}},"
                             " \"/fail\": {\"status\": 500, \"body\": \"broken\"},"
                             " \"/big\": {\"size\": 2097152},"
                             " \"/slow\": {\"body\": \"<p>late</p>\", \"delay\": 0.5},"
                             " \"/silent\": {\"body\": \"never\", \"delay\": 8},"
                             " \"/to-https\": {\"status\": 302, \"headers\": {\"Location\": \"https://127.0.0.1:{port}/ok\"}},"
                             " \"/to-http\": {\"status\": 302, \"headers\": {\"Location\": \"http://127.0.0.1:{port}/ok\"}}}");
        for (int i = 0; i < 2; ++i) {
            const std::string name = i == 0 ? "local" : "other";
            servers_[i] = new ProgramRunner;
            ASSERT_EQ(servers_[i]->start("/usr/bin/python3",
                                         {FORM_SERVER, d + "/" + name + ".pem", d + "/" + name + ".key",
                                          d + "/script.json", d + "/" + name + ".log", d + "/" + name + ".port"}),
                      0);
            // The port is known only once this file exists, so no address can be built before it
            // appears.
            ASSERT_TRUE(vmk_test::eventually([&] { return std::filesystem::exists(d + "/" + name + ".port"); }));
            ports_[i] = vmk_test::read_file(d + "/" + name + ".port");
        }
    }

    static void TearDownTestSuite() {
        // Servers go first, since their certificates, script and logs lie in the directory deleted
        // last. Entries are null where the set-up stopped early.
        for (ProgramRunner*& server : servers_) {
            if (server) server->kill();  // by its pid
            delete server;
            server = nullptr;
        }
        delete machine_;
        delete dir_;
    }

    // Written anew before each test, because the failure cases leave other authorities in this
    // setting.
    void SetUp() override { set_ca_file(dir_->path() + "/ca.pem"); }

    static void set_ca_file(const std::string& file) {
        ASSERT_EQ(SettingsStore(SettingsHive::machine).write_text(k_settings_root, k_admin_service_ca_setting, file), 0);
    }

    static std::string url(const std::string& path, int server = 0) {
        return "https://127.0.0.1:" + ports_[server] + path;
    }

    // The server's log, one request a line: method, path, whether a Content-Type came, its
    // value, and the body in hex, separated by tabs.
    static std::vector<LOGGED> log() {
        // The log holds one JSON object a line; Python reduces each to five tab-separated fields.
        // The body travels as hex because its bytes could be tabs or line ends, and a dash stands
        // for an empty one. Just server 0's log is read.
        const std::string table = shell(
            "python3 -c 'import json,sys\n"
            "for line in open(sys.argv[1]):\n"
            "  e = json.loads(line); h = e[\"headers\"]\n"
            "  print(e[\"method\"], e[\"path\"], \"content-type\" in h, h.get(\"content-type\", \"-\"),\n"
            "        e[\"body\"].encode(\"latin-1\").hex() or \"-\", sep=\"\\t\")' " +
            dir_->path() + "/local.log");
        std::vector<LOGGED> entries;
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            LOGGED e;
            std::string has, type, hex;
            std::getline(fields, e.method, '\t');
            std::getline(fields, e.path, '\t');
            std::getline(fields, has, '\t');
            std::getline(fields, type, '\t');
            std::getline(fields, hex, '\t');
            e.has_content_type = has == "True";
            if (e.has_content_type) e.content_type = type;
            // Two digits make one byte: 6f6b gives 6f, then 6b, which is ok. A dash skips the loop
            // and leaves the body empty.
            for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
                e.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            entries.push_back(e);
        }
        return entries;
    }

    static vmk_test::TempDir* dir_;
    static vmk_test::ScopedEnv* machine_;
    static ProgramRunner* servers_[2];
    static std::string ports_[2];
};

vmk_test::TempDir* FormServer::dir_ = nullptr;
vmk_test::ScopedEnv* FormServer::machine_ = nullptr;
ProgramRunner* FormServer::servers_[2] = {};
std::string FormServer::ports_[2];

TEST_F(FormServer, PostSendsTheFieldsInOrderAndHandsBackTheAnswerPage) {
    C_WEB_FORM form(false);
    form.add_field("login", "ann smith");
    form.add_field("xmldata", "<a>&b</a>");
    // E9 is a lone byte here, not valid UTF-8: it must go out as %e9 rather than be converted. The
    // characters *-._ stay as they are, while ~ becomes %7e.
    form.add_field("name", "\xE9t\xE9*-._~");
    const std::string expected = "login=ann+smith&xmldata=%3ca%3e%26b%3c%2fa%3e&name=%e9t%e9*-._%7e";
    EXPECT_EQ(form.body(), expected);
    ASSERT_EQ(form.post(url("/answer?x=1").c_str()), 1);
    EXPECT_EQ(form.completed(), 1);
    EXPECT_EQ(form.error_status(), 0);
    // A post consumes its fields, so a second one on this form would be a GET.
    EXPECT_EQ(form.body(), "");

    const LOGGED sent = log().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/answer?x=1");
    EXPECT_EQ(sent.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body, expected);

    EXPECT_EQ(form.page_source(), k_answer_page);
    EXPECT_EQ(form.page_text(), "OK");
    EXPECT_EQ(form.data_island(), "<Information><Status>Approved</Status><Data>A&amp;B</Data></Information>");
}

TEST_F(FormServer, WithoutFieldsThePostIsAPlainGetAndRedirectsStayOnHttps) {
    C_WEB_FORM form(false);
    ASSERT_EQ(form.post(url("/to-https").c_str()), 1);
    EXPECT_EQ(form.page_text(), "OK");
    EXPECT_EQ(form.data_island(), "");
    const std::vector<LOGGED> entries = log();
    // Guards the index size() - 2 below, which would wrap around for a shorter log. The redirect
    // makes two requests, /to-https and then /ok.
    ASSERT_GE(entries.size(), 2u);
    for (const LOGGED& e : {entries[entries.size() - 2], entries.back()}) {
        EXPECT_EQ(e.method, "GET");
        EXPECT_FALSE(e.has_content_type);
        EXPECT_EQ(e.body, "");
    }
    EXPECT_EQ(entries.back().path, "/ok");
}

TEST_F(FormServer, EveryFailureGivesZeroAndNoAnswer) {
    struct Case {
        const char* what;
        std::string url;
        std::string ca_file;
        int status;  // expected error status; -1: any negative transport code
    };
    const std::string d = dir_->path();
    const std::vector<Case> cases = {
        {"missing page", url("/missing"), d + "/ca.pem", 404},
        {"server error", url("/fail"), d + "/ca.pem", 500},
        {"unknown authority", url("/ok"), d + "/stranger.pem", -1},
        {"no setting: the system's bundle, which knows no test authority", url("/ok"), "", -1},
        {"certificate for another name", url("/ok", 1), d + "/ca.pem", -1},
        {"plain http", "http://127.0.0.1:" + ports_[0] + "/ok", d + "/ca.pem", -1},
        {"redirect to plain http", url("/to-http"), d + "/ca.pem", -1},
        {"answer over the cap", url("/big"), d + "/ca.pem", -1},
        {"no address", "", d + "/ca.pem", -1},
    };
    for (const Case& c : cases) {
        // post() reads the setting anew at each call, so this write takes effect on the post
        // below.
        set_ca_file(c.ca_file);
        C_WEB_FORM form(true);
        form.add_field("login", "ann");
        EXPECT_EQ(form.post(c.url.c_str()), 0) << c.what;
        EXPECT_EQ(form.completed(), 0) << c.what;
        if (c.status > 0)
            EXPECT_EQ(form.error_status(), c.status) << c.what;
        else
            EXPECT_LT(form.error_status(), 0) << c.what;
        EXPECT_EQ(form.page_source(), "") << c.what;
        EXPECT_EQ(form.page_text(), "") << c.what;
    }
}

TEST_F(FormServer, AnEarlierAnswerIsGoneAfterAFailedPost) {
    C_WEB_FORM form(false);
    ASSERT_EQ(form.post(url("/answer").c_str()), 1);
    EXPECT_EQ(form.post(url("/fail").c_str()), 0);
    EXPECT_EQ(form.data_island(), "");
    EXPECT_EQ(form.page_text(), "");
}

TEST_F(FormServer, ASilentServerEndsThePostAtTheTimeOut) {
    // Both kinds of wait must end after about one second. The server answers after 8, so a return
    // within 5 shows that the time-out ended the post. No QCoreApplication exists here, so the
    // pumping wait has to work without one.
    for (bool events : {false, true}) {
        C_WEB_FORM form(events);
        form.timeout = 1;
        const auto start = Clock::now();
        EXPECT_EQ(form.post(url("/silent").c_str()), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(form.completed(), 0);
        EXPECT_EQ(form.error_status(), 0);
    }
}

TEST_F(FormServer, EventsKeepTurningDuringAPumpingWait) {
    int argc = 1;
    char name[] = "web_form_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    bool fired = false;
    // Nothing here calls exec(), so the timer can fire only if the wait inside post() handles
    // events; the answer takes ten times longer than the timer's 50 ms.
    QTimer::singleShot(50, [&] { fired = true; });
    C_WEB_FORM form(true);
    EXPECT_EQ(form.post(url("/slow").c_str()), 1);
    EXPECT_TRUE(fired);
    EXPECT_EQ(form.page_text(), "late");
}

// The post runs inside app.exec(), started by a timer, and a quit arrives 200 ms into it. The wait
// must end early, and the same quit must then also end the outer loop: exec() gives 0 for quit()
// and 9 if the guard had to stop it.
TEST_F(FormServer, AQuitDuringThePostEndsItNotCompletedAndStillEndsTheProgramsLoop) {
    int argc = 1;
    char name[] = "web_form_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    C_WEB_FORM form(true);
    form.add_field("requestid", "0011");
    // Starts at -1, which post() never returns, so a callback that did not run is told from a
    // failed post.
    int result = -1;
    Clock::duration spent{};
    QTimer::singleShot(0, &app, [&] {
        QTimer::singleShot(200, &app, [] { QCoreApplication::quit(); });
        const auto start = Clock::now();
        result = form.post(url("/silent").c_str());
        spent = Clock::now() - start;
    });
    QTimer::singleShot(30000, &app, [] { QCoreApplication::exit(9); });  // guard
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(result, 0);
    EXPECT_LT(spent, std::chrono::seconds(5));
    EXPECT_EQ(form.completed(), 0);
    EXPECT_EQ(form.error_status(), 0);
    EXPECT_EQ(form.page_source(), "");
}

// The worker thread runs no event loop, so the form waits without events. join() comes before
// result and text are read, because the worker writes both.
TEST_F(FormServer, WithoutEventsAPostWorksOnAWorkerThread) {
    int result = -1;
    std::string text;
    std::thread worker([&] {
        C_WEB_FORM form(false);
        form.add_field("login", "ann");
        result = form.post(url("/ok").c_str());
        text = form.page_text();
    });
    worker.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(text, "OK");
}

TEST_F(FormServer, TheServiceAddressComesFromTheMachineSetting) {
    SettingsStore machine(SettingsHive::machine);
    machine.delete_value(k_settings_root, k_admin_service_host_setting);
    EXPECT_EQ(admin_service_url("/API/V100/QueryStatus.ashx"),
              std::string("https://") + k_admin_service_default_host + "/API/V100/QueryStatus.ashx");
    // In turn: a path, a blank, a scheme, a user name, a colon without a port, a port of six
    // digits, and an unclosed bracket. Each must give an empty address rather than fall back to
    // the default host.
    for (const char* bad : {"evil.example/x", "a b", "http://x", "user@host", "host:", "host:123456", "[::1"}) {
        ASSERT_EQ(machine.write_text(k_settings_root, k_admin_service_host_setting, bad), 0);
        EXPECT_EQ(admin_service_url("/ok"), "") << bad;
    }
    ASSERT_EQ(machine.write_text(k_settings_root, k_admin_service_host_setting, "127.0.0.1:" + ports_[0]), 0);
    C_WEB_FORM form(false);
    form.add_field("login", "ann");
    EXPECT_EQ(form.post(admin_service_url("/ok").c_str()), 1);
    EXPECT_EQ(log().back().path, "/ok");
    // SetUp() restores only the authority file, so this setting must be removed here.
    machine.delete_value(k_settings_root, k_admin_service_host_setting);
}

TEST(AnswerPage, TextAndIslandAreReadAsABrowserShowsThem) {
    struct Case {
        std::string page, text, island;
    };
    // In the second page the inline b leaves O and K joined, br gives a blank, runs of blanks
    // shrink to one, and &#33; becomes an exclamation mark. In the fourth the xml content is
    // dropped from the text but kept in the island. A self-closed element has an empty island, an
    // unclosed one runs to the end of the page, and a > inside a quoted attribute does not end the
    // tag.
    const std::vector<Case> cases = {
        {"OK", "OK", ""},
        {"<html><body>\n  <b>O</b>K <br>done &amp; dusted&#33;</body></html>", "OK done & dusted!", ""},
        {"<body><style>p{}</style><!-- <p>hidden</p> --><div>INVALID</div></body>", "INVALID", ""},
        {"<body><div id='xmlData'><xml id=x><a/></xml><i>t</i></div></body>", "t", "<xml id=x><a/></xml><i>t</i>"},
        {"<body><span id=\"xmlData\" /><p>x</p></body>", "x", ""},
        {"<body><xml id=\"xmlData\"><Information><Status>Denied", "", "<Information><Status>Denied"},
        {"<body title='a>b'>DENIED</body>", "DENIED", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(html_page_text(c.page), c.text) << c.page;
        EXPECT_EQ(html_element_source(c.page, "xmlData"), c.island) << c.page;
    }
}

}  // namespace
