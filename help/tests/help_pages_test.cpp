// The built help pages: a page for every context id the programs ask for, pages that parse
// as XML and as HTML, links that lead somewhere, and a builder that refuses broken sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "platform/desktop/browser.h"
#include "platform/tests/test_util.h"

using vmk_test::command_output;
using vmk_test::read_file;
using vmk_test::TempDir;

namespace {

// VMK_BIN names the folder with the built programs and their help; without it the tests look in
// the current folder.
std::string bin_folder() {
    const char* bin = getenv("VMK_BIN");
    return bin ? bin : ".";
}

std::string pages_folder() { return bin_folder() + "/help/vellumark"; }

// Every context id a Help button, page or dialog passes to ShowHelp, with where it asks.
struct ASKED {
    unsigned id;
    const char* where;
};
// A screen that starts passing a new id to ShowHelp needs a row here, or its page goes unchecked.
// The second column only appears in failure messages.
constexpr ASKED k_asked[] = {
    {1600, "vmkopen sheet"},
    {2400, "vmkwatch monitor window"},
    {1500, "vmkmake welcome"}, {1502, "vmkmake name"}, {1503, "vmkmake size"},
    {1510, "vmkmake auto-resize"}, {1504, "vmkmake encryption"}, {1521, "vmkmake password policy"},
    {1506, "vmkmake password"}, {1520, "vmkmake smart card"}, {1508, "vmkmake create"},
    {1700, "vmkrekey sheet"},
    {1900, "vmkresize volume"}, {1901, "vmkresize new size"}, {1902, "vmkresize run"},
    {2200, "vmkinfo sheet"},
    {1750, "admin sheet contact"}, {1751, "admin sheet local reset"}, {1752, "admin sheet remote reset"},
    {1800, "agent primary volume"}, {1801, "agent open volumes"}, {1802, "agent tools"},
    {1803, "agent options"}, {1804, "agent about"},
    {1805, "smartcard about"}, {1806, "smartcard tools"}, {1807, "smartcard options"},
    {1808, "smartcard library"}, {1809, "smartcard virtual card"}, {1810, "smartcard passwords"},
    {1811, "virtual card creation dialog"},
    {1950, "vmklivery welcome"}, {1951, "vmklivery task"}, {1952, "vmklivery group name"},
    {1953, "vmklivery administrator password"}, {1954, "vmklivery contact"}, {1955, "vmklivery notice"},
    {1956, "vmklivery store on card"}, {1958, "vmklivery card options"}, {1959, "vmklivery open brand"},
    {1960, "vmklivery output file"}, {1961, "vmklivery update source"}, {1962, "vmklivery change group"},
    {1963, "vmklivery confirm group"}, {1965, "vmklivery entry name"}, {1966, "vmklivery expiration"},
    {1967, "vmklivery internet features"}, {1968, "vmklivery service account"},
    {1871, "rolloutaid welcome"}, {1850, "rolloutaid branded"}, {1860, "rolloutaid files"},
    {1869, "rolloutaid source password"}, {1856, "rolloutaid window title"}, {1864, "rolloutaid features"},
    {1853, "rolloutaid options"}, {1858, "rolloutaid directory"}, {1859, "rolloutaid menu"},
    {1851, "rolloutaid create volume"}, {1855, "rolloutaid password reset"}, {1872, "rolloutaid navigator"},
    {1857, "rolloutaid config"}, {1852, "rolloutaid encryption"}, {1865, "rolloutaid password policy"},
    {1870, "rolloutaid location"}, {1868, "rolloutaid smartcard policy"}, {1863, "rolloutaid welcome text"},
    {1862, "rolloutaid password provider"}, {1861, "rolloutaid install password"}, {1867, "rolloutaid ready"},
    {1866, "rolloutaid progress"},
};

// Returns bare file names, so they compare directly with link targets. Subfolders are not entered,
// and a missing folder throws, which gtest reports as a failure of the test.
std::set<std::string> html_files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(pages_folder()))
        if (entry.path().extension() == ".html") names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

// Goes from an id to a file through help_page, then looks for the same id in the contents and the
// guide. Id 1600 needs 1600.html with a heading, a link to 1600.html in the index and an element
// with the id t1600 in the guide.
TEST(HelpPages, EveryContextIdTheProgramsAskForHasItsPage) {
    const std::string help_file = bin_folder() + "/VELLUMARK.CHM";
    const std::string index = read_file(pages_folder() + "/index.html");
    const std::string guide = read_file(pages_folder() + "/guide.html");
    // Without these two pages the loop would fail once for each id instead of once here.
    ASSERT_FALSE(index.empty());
    ASSERT_FALSE(guide.empty());
    for (const ASKED& asked : k_asked) {
        const std::string id = std::to_string(asked.id);
        // The page ShowHelp opens is the topic's own, not the contents it falls back to.
        const std::string page = help_page(help_file.c_str(), 1, asked.id);
        EXPECT_EQ(page, pages_folder() + "/" + id + ".html") << asked.where;
        const std::string text = read_file(page);
        EXPECT_NE(text.find("<h1>"), std::string::npos) << asked.where;
        EXPECT_NE(index.find("href=\"" + id + ".html\""), std::string::npos) << asked.where << ": not in the contents";
        // The closing quote makes the match exact, as t150 would otherwise be found inside t1500.
        EXPECT_NE(guide.find("id=\"t" + id + "\""), std::string::npos) << asked.where << ": not in the guide";
    }
    // The contents, for a topic of 0 and for the contents command.
    EXPECT_EQ(help_page(help_file.c_str(), 3, 0), pages_folder() + "/index.html");
    // A relative help file is the program folder's: the browser gets an absolute address.
    for (const char* relative : {"VELLUMARK.CHM", "./VELLUMARK.CHM", "sub/VELLUMARK.CHM"})
        EXPECT_EQ(help_page(relative, 1, 1600).front(), '/') << relative;
}

TEST(HelpPages, PagesParseAndTheirLinksLeadSomewhere) {
    const std::set<std::string> names = html_files();
    // Strictly more, since index.html and guide.html come on top of the topic pages.
    ASSERT_GT(names.size(), std::size(k_asked));
    // Group 1 is the page and group 3 the anchor without its #: 1600.html#size gives 1600.html and
    // size, #t1600 gives an empty page and t1600, and style.css leaves group 3 unmatched.
    const std::regex link("href=\"([^\"#]*)(#([^\"]*))?\"");
    // Every page at once through xmllint, as XML and as HTML: silence and 0 mean no fault.
    std::string all;
    for (const std::string& name : names) all += " '" + pages_folder() + "/" + name + "'";
    // The output holds the messages and the exit code together, so a single warning in front of
    // rc=0 fails the comparison even when xmllint returns 0.
    EXPECT_EQ(command_output("xmllint --noout" + all + " 2>&1; echo rc=$?"), "rc=0\n");
    EXPECT_EQ(command_output("xmllint --html --noout" + all + " 2>&1; echo rc=$?"), "rc=0\n");
    for (const std::string& name : names) {
        // The regex iterator refers into this string, so it has to be a named variable that
        // outlives the loop.
        const std::string text = read_file(pages_folder() + "/" + name);
        for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
            // A link with only an anchor points into the page it stands on.
            const std::string target = (*m)[1].str().empty() ? name : (*m)[1].str();
            if (target != "style.css") {
                // An address outside the help folder is not among the names either, so it fails
                // here too. The ASSERT ends the whole test at the first such link.
                ASSERT_TRUE(names.count(target)) << name << " links to a missing page " << target;
            } else {
                EXPECT_TRUE(std::filesystem::is_regular_file(pages_folder() + "/style.css"));
            }
            if ((*m)[3].matched) {
                const std::string anchored = read_file(pages_folder() + "/" + target);
                EXPECT_NE(anchored.find("id=\"" + (*m)[3].str() + "\""), std::string::npos)
                    << name << " links to a missing place " << m->str();
            }
        }
    }
    // The printable guide stands alone: no style sheet or page outside itself.
    const std::string guide = read_file(pages_folder() + "/guide.html");
    EXPECT_EQ(guide.find("style.css"), std::string::npos);
    // Matches a link whose first character is anything but #, and also an empty one, where that
    // character is the closing quote. Only jumps within the guide pass.
    EXPECT_EQ(std::regex_search(guide, std::regex("href=\"[^#]")), false);
}

TEST(HelpPages, TheBuilderRefusesBrokenSourcesAndWritesNothing) {
    // Each source breaks one rule, and complaint is a part of the message expected for it. In the
    // first, topic 10 links to 11 while 10 is the only topic.
    struct CASE {
        const char* source;
        const char* complaint;
    } cases[] = {
        {"## Group\n# 10 One\nText [[11]].\n", "topic 11, which does not exist"},
        {"## Group\n# 10 One\nText.\n# 10 Again\nText.\n", "topic 10 is also at"},
        {"Text before any topic.\n", "text outside a topic"},
        {"## Group\n# 10 One\n* A term without its explanation\n", "a term without"},
        {"## Group\n# index Contents\nText.\n", "a page the build makes itself"},
        {"## Group\n# 10 One\n\n# 11 Two\nText.\n", "topic 10 has no text"},
    };
    const std::string builder = std::string(VMK_HELP_SOURCE) + "/make_help.py";
    for (const CASE& c : cases) {
        // A new folder for each case, so an index.html found below can only come from this run.
        TempDir dir;
        std::filesystem::create_directories(dir / "source");
        vmk_test::write_file(dir / "source/a.txt", c.source);
        // Standard error is folded into the output and the exit code printed after it, so one
        // string carries both the complaint and the rc that the checks look for.
        const std::string out =
            command_output(std::string(VMK_PYTHON3) + " '" + builder + "' '" + dir / "source" + "' '" + dir / "out" + "' 2>&1; echo rc=$?");
        EXPECT_NE(out.find(c.complaint), std::string::npos) << out;
        EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(dir / "out/index.html")) << c.complaint;
    }
}
