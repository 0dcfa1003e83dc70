// make_setup_package OUTPUT VMKSETUP VERSION LIST [STAGE]: makes a setup package from the
// setup program and the files LIST names, one a line:
//     <path> <octal mode> <group> <internal name or -> [<name in the package>]
// Each program and library is stamped with VERSION (a version it carries already is kept)
// and its internal name on the way in;
// with STAGE, the stamped files are also left there (flat), for the install rules.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "deployment/gatekeeper.h"
#include "deployment/setup/setup_package.h"
#include "platform/desktop/module_resources.h"
#include "platform/desktop/resource_file.h"
#include "platform/files/atomic_file.h"

namespace {

// The stream buffer is copied in one go. An empty file still succeeds with an empty string,
// because the failbit raised by inserting nothing lands on s, while the result tests in. When the
// file cannot be opened, *out is left alone.
bool read_whole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
    return static_cast<bool>(in) || in.eof();
}

// The top byte is widened before its shift: as a plain int, a byte of 0x80 or more would be
// shifted into the sign bit. The bytes 04 00 03 00 give 0x00030004.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The versions a file already carries (a library its own build stamped), else the product's.
void versions_of(const std::string& path, uint64_t product, uint64_t* file_version, uint64_t* product_version) {
    *file_version = *product_version = product;
    ResourceFile file;
    std::vector<uint8_t> record;
    // Both outputs already hold the product's version, so each early return leaves that default in
    // place.
    if (file.open(path) != 0) return;
    const RESOURCE_ENTRY* entry = file.find(k_resource_type_version, resource_id(1));
    // The size is tested before memcmp and le32 touch the bytes. After the 8-byte tag come four
    // words, high half first: file version at 8 and 12, product version at 16 and 20. Halves
    // 0x00030004 and 0x00050006 join to 0x0003000400050006.
    if (!entry || file.read(*entry, &record) != 0 || record.size() < k_version_record_size ||
        std::memcmp(record.data(), "VMKVER01", 8) != 0)
        return;
    *file_version = uint64_t(le32(record.data() + 8)) << 32 | le32(record.data() + 12);
    *product_version = uint64_t(le32(record.data() + 16)) << 32 | le32(record.data() + 20);
}

// Returns 1, the exit code, so that main can report and leave in one statement.
int fail(const std::string& why) {
    std::fprintf(stderr, "make_setup_package: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && !std::strcmp(argv[1], "--help")) {
        std::printf("usage: make_setup_package OUTPUT VMKSETUP VERSION LIST [STAGE]\n");
        return 0;
    }
    if (argc != 5 && argc != 6) return fail("expected OUTPUT VMKSETUP VERSION LIST [STAGE] (see --help)");
    const std::string output = argv[1], setup = argv[2], version = argv[3], list = argv[4];
    const std::string stage = argc == 6 ? argv[5] : "";
    const uint64_t version_number = parse_version_text(version.c_str());

    std::string text;
    if (!read_whole(list, &text)) return fail("cannot read " + list);
    std::string setup_bytes;
    if (!read_whole(setup, &setup_bytes)) return fail("cannot read " + setup);
    // The package is built beside OUTPUT, so the final rename stays within one folder and an
    // existing OUTPUT keeps its old content until the new one is complete.
    const std::string temp = output + ".new";
    if (int e = replace_file(temp, setup_bytes, 0755)) return fail("cannot write " + temp + ": " + strerror(e));
    if (!stage.empty()) make_folders(stage, 0755);

    ResourceUpdate update;
    // From here e keeps the first error: the loop stops on it and the steps after the loop run
    // only while it is zero, which brings a failure down to the cleanup at the end.
    int e = update.begin(temp, true);
    std::vector<PACKAGE_FILE> files;
    std::istringstream lines(text);
    std::string line;
    while (!e && std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string path, mode, group, internal, name;
        words >> path >> mode >> group >> internal >> name;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
        // name. For "bin/tool" the slash is at 3 and substr(4) gives "tool".
        if (name.empty()) name = path.substr(path.rfind('/') + 1);
        PACKAGE_FILE f;
        f.name = name;
        // Read in base 8, so "755" becomes 0755 (493), the form replace_file takes below.
        f.mode = static_cast<uint32_t>(std::stoul(mode, nullptr, 8));
        // Any word other than admin or manual selects core.
        f.group = group == "admin" ? PACKAGE_GROUP::admin : group == "manual" ? PACKAGE_GROUP::manual : PACKAGE_GROUP::core;
        // This check has to come before the name is joined to the stage path or stored in the
        // package.
        if (!package_name_is_safe(name)) return fail("unsafe name " + name);
        std::string bytes;
        if (!read_whole(path, &bytes)) return fail("cannot read " + path);
        if (internal != "-") {
            // Stamped in a copy; the built file stays as the linker left it.
            const std::string copy = temp + ".stamp";
            uint64_t file_version = 0, product_version = 0;
            if ((e = replace_file(copy, bytes, f.mode)) == 0) {
                // The old versions must be read before set_file_version writes the new record, or
                // the file's own version would be lost.
                versions_of(copy, version_number, &file_version, &product_version);
                // On success bytes is reloaded with the stamped content, which both the stage and
                // the package then receive. read_whole reports no error number, hence EIO.
                if ((e = set_file_version(copy, file_version, product_version, internal)) == 0 && !read_whole(copy, &bytes))
                    e = EIO;
            }
            // Removed before e is looked at, so the copy goes away on success and failure alike.
            unlink(copy.c_str());
            if (e) return fail("cannot stamp " + path + ": " + strerror(e));
        }
        if (!stage.empty()) {
            const std::string staged = stage + "/" + name;
            make_folders(parent_folder(staged), 0755);
            if ((e = replace_file(staged, bytes, f.mode)) != 0) return fail("cannot write " + staged + ": " + strerror(e));
        }
        e = update.update(k_package_file_type, name, k_language_neutral, bytes.data(), bytes.size());
        // Collected in list order; the manifest can be formatted only after the loop, when every
        // entry is known.
        files.push_back(f);
    }
    auto put_text = [&](const char* name, const std::string& value) {
        // The extra byte stores the terminating zero: "/opt/vellumark" has 14 characters and takes
        // 15 bytes. The manifest below is stored without one.
        if (!e) e = update.update(k_resource_type_rcdata, name, k_language_neutral, value.c_str(), value.size() + 1);
    };
    const std::string manifest = format_manifest(files);
    if (!e) e = update.update(k_resource_type_rcdata, k_package_manifest, k_language_neutral, manifest.data(), manifest.size());
    // The number 1 as four little-endian bytes, spelled out so that the build machine's byte order
    // has no effect.
    const uint8_t api[4] = {1, 0, 0, 0};
    if (!e) e = update.update(k_resource_type_rcdata, "DEPLOYAPIVER", k_language_neutral, api, sizeof api);
    put_text("VELLUMARKVERSION", version);
    put_text("WIZARDCAPTION", "Vellumark Setup");
    put_text("WIZARDPROGRAMSMENUNAME", "Vellumark Utilities");
    put_text("WIZARDDEFAULTDIRECTORY", "/opt/vellumark");
    put_text("WIZARDCREATEVOLUME", "");
    uint8_t gate[k_gatekeeper_size];
    // True marks the package as needing no installer password. The values are default-constructed,
    // not taken from gatekeeper_values(), so machine settings on the build host cannot change the
    // record.
    make_gatekeeper(S_GATEKEEPER_VALUES(), true, "", gate);
    if (!e) e = update.update(k_resource_type_rcdata, "GATEKEEPER", k_language_neutral, gate, sizeof gate);
    if (!e) e = update.commit();
    // OUTPUT is replaced only after a successful commit. errno is saved at once, because the
    // unlink below may overwrite it.
    if (!e && rename(temp.c_str(), output.c_str()) != 0) e = errno;
    if (e) {
        unlink(temp.c_str());
        return fail("cannot write " + output + ": " + strerror(e));
    }
    return 0;
}
