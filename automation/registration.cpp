// Registration and unregistration run as one change of the machine hive, so a failure
// leaves the keys as they were.
#include "automation/registration.h"

#include <sys/stat.h>

#include <cerrno>

#include "automation/member_table.h"
#include "automation/module.h"
#include "platform/settings/settings_store.h"

// Writes, removes and follows the keys through which scripts find the classes. Registering and
// unregistering each pass one callback to the machine store's update; the callback returns an
// errno-style code, zero for success, which hresult_of turns into a status. class_from_progid
// walks the written keys the other way, from ProgID to CLSID to server file, and accepts the class
// only when that file is this library.
const char k_classes_root[] = "Software\\Classes";

namespace {
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

// "CLSID" becomes "Software\Classes\CLSID"; the other helpers take paths relative to the classes
// root and pass through here.
std::string key(const std::string& path) { return std::string(k_classes_root) + "\\" + path; }

int set_default(SettingsTree& tree, const std::string& path, const std::string& text) {
    SettingValue v;
    // The empty name addresses the key's default value.
    v.name = "";
    v.type = SettingType::text;
    v.text = text;
    return tree.set(key(path), v, true);
}

int set_named(SettingsTree& tree, const std::string& path, const char* name, const std::string& text) {
    SettingValue v;
    v.name = name;
    v.type = SettingType::text;
    v.text = text;
    return tree.set(key(path), v, true);
}

int remove_if_present(SettingsTree& tree, const std::string& path) {
    const int e = tree.remove_tree(key(path));
    // A key that is already absent counts as removed, so a first registration and a repeated
    // unregistration both succeed.
    return e == ENOENT ? 0 : e;
}

// "/opt/lib/a.so" gives "/opt/lib"; a bare file name gives an empty text.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int write_class(SettingsTree& tree, const CLASS_INFO& cls, const std::string& library_path) {
    const std::string clsid = guid_text(cls.clsid);
    int e = 0;
    // Remembers the first error and ignores later ones. The following steps still run, but the
    // caller sees the code of the step that failed first.
    auto step = [&e](int r) {
        if (!e) e = r;
    };
    step(set_default(tree, cls.versioned_progid, cls.description));
    step(set_default(tree, std::string(cls.versioned_progid) + "\\CLSID", clsid));
    step(set_default(tree, cls.progid, cls.description));
    step(set_default(tree, std::string(cls.progid) + "\\CLSID", clsid));
    // Leads from the version-independent name to the versioned one, here "VellumarkCOM.VellAdmin"
    // to "VellumarkCOM.VellAdmin.1".
    step(set_default(tree, std::string(cls.progid) + "\\CurVer", cls.versioned_progid));
    const std::string class_key = "CLSID\\" + clsid;
    // Drops the whole class key first, so subkeys and values of an earlier registration do not
    // survive beside the new ones. It must stay ahead of the writes below.
    step(remove_if_present(tree, class_key));
    step(set_default(tree, class_key, cls.description));
    step(set_default(tree, class_key + "\\ProgID", cls.versioned_progid));
    step(set_default(tree, class_key + "\\VersionIndependentProgID", cls.progid));
    step(tree.create_key(key(class_key + "\\Programmable")));
    step(set_default(tree, class_key + "\\InprocServer32", library_path));
    // Apartment means that an object is used from the thread that created it.
    step(set_named(tree, class_key + "\\InprocServer32", "ThreadingModel", "Apartment"));
    step(set_default(tree, class_key + "\\TypeLib", guid_text(LIBID_VELLUMARKCOMLib)));
    return e;
}

// The type library's keys: its help text and file, and the interfaces it describes.
int write_type_library(SettingsTree& tree, const std::string& library_path) {
    // The last part is the type library's version and must agree with the "Version" value written
    // for each interface below.
    const std::string lib = "TypeLib\\" + guid_text(LIBID_VELLUMARKCOMLib) + "\\1.0";
    int e = 0;
    auto step = [&e](int r) {
        if (!e) e = r;
    };
    step(set_default(tree, lib, k_type_library_help));
    step(set_default(tree, lib + "\\0\\linux", library_path));
    step(set_default(tree, lib + "\\FLAGS", "0"));
    step(set_default(tree, lib + "\\HELPDIR", folder_of(library_path)));
    // Each interface key points back to the one type library that describes both.
    for (const CLASS_INFO* cls : k_classes) {
        const std::string itf = "Interface\\" + guid_text(cls->iid);
        step(set_default(tree, itf, cls->interface_name));
        step(set_default(tree, itf + "\\TypeLib", guid_text(LIBID_VELLUMARKCOMLib)));
        step(set_named(tree, itf + "\\TypeLib", "Version", "1.0"));
    }
    return e;
}

// Missing rights get their own status, so a caller can tell them from any other failure.
HRESULT hresult_of(int e) {
    if (e == 0) return S_OK;
    if (e == EACCES || e == EPERM) return E_ACCESSDENIED;
    return SELFREG_E_CLASS;
}

// Compares device and inode instead of the spelling, so a link to the library or another path to
// it still matches. An empty path or a file that cannot be examined matches nothing.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
}  // namespace

HRESULT register_classes(const std::string& library_path) {
    // Without a path the server keys would name no file, so nothing is written at all.
    if (library_path.empty()) return E_FAIL;
    SettingsStore store(SettingsHive::machine);
    return hresult_of(store.update([&](SettingsTree& tree) {
        // A nonzero code ends the callback at once, and the type library is not attempted after a
        // failed class.
        for (const CLASS_INFO* cls : k_classes)
            if (const int e = write_class(tree, *cls, library_path)) return e;
        return write_type_library(tree, library_path);
    }));
}

HRESULT unregister_classes() {
    SettingsStore store(SettingsHive::machine);
    return hresult_of(store.update([](SettingsTree& tree) {
        for (const CLASS_INFO* cls : k_classes) {
            // These four keys hold everything registered for one class; subkeys such as
            // InprocServer32 go with their parent. The type library is shared, so it is removed
            // once, after the loop.
            for (const std::string& path : {std::string(cls->versioned_progid), std::string(cls->progid),
                                            "CLSID\\" + guid_text(cls->clsid), "Interface\\" + guid_text(cls->iid)})
                if (const int e = remove_if_present(tree, path)) return e;
        }
        return remove_if_present(tree, "TypeLib\\" + guid_text(LIBID_VELLUMARKCOMLib));
    }));
}

HRESULT class_from_progid(const char* progid, GUID* clsid) {
    if (!progid || !*progid || !clsid) return E_INVALIDARG;
    SettingsStore store(SettingsHive::machine);
    std::string clsid_text, server;
    // The identifier is filled in here, before the server is checked, so a caller must go by the
    // returned status and not by whether the output changed.
    if (store.read_text(key(std::string(progid) + "\\CLSID"), "", &clsid_text) != 0 ||
        !parse_guid(clsid_text, clsid))
        return REGDB_E_CLASSNOTREG;
    // Uses the CLSID text as it was stored, since that is the key's name.
    if (store.read_text(key("CLSID\\" + clsid_text + "\\InprocServer32"), "", &server) != 0)
        return REGDB_E_CLASSNOTREG;
    // Only this library serves its classes: a path in the classes root is never loaded.
    if (!same_file(server, module_path())) return REGDB_E_CLASSNOTREG;
    return S_OK;
}

// Registers the path the loader reported for this library, the same one class_from_progid later
// compares with.
extern "C" HRESULT DllRegisterServer() { return register_classes(module_path()); }

extern "C" HRESULT DllUnregisterServer() { return unregister_classes(); }
