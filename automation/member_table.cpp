// The member tables of IVellumarkUtility and IVellAdmin. The first seven slots of every
// dual interface belong to IDispatch.
#include "automation/member_table.h"

#include <strings.h>

// Describes both classes as constant data and answers lookups in it. Calls by name first turn the
// name into a DISPID with find_dispid, then find_member picks the row by DISPID and kind, and the
// signature of that row decides which arguments are accepted. Registration reads the same class
// records for its keys, so a changed identifier or ProgID here changes what is registered too.
const char k_type_library_name[] = "VELLUMARKCOMLib";
const char k_type_library_help[] = "VellumarkCOM 1.0 Type Library";
const GUID LIBID_VELLUMARKCOMLib = {0x4BAA898C, 0x346B, 0x4810, {0xA4, 0xB2, 0x6E, 0xCE, 0xC8, 0x31, 0xBC, 0x1E}};

namespace {
// Short names that keep each table row on one line.
constexpr int32_t M = INVOKE_METHOD, G = INVOKE_PROPERTYGET, P = INVOKE_PROPERTYPUT;

// The row for ExecuteProgram reads: slot 11, DISPID 5, a method taking three texts and a boolean
// and giving one integer. Slots run on without a break while DISPIDs may skip, as here from 5 to
// 7, so neither can be worked out from the other or from the row's position.
const MEMBER k_utility_members[] = {
    {7, 1, "About", G, ">s"},
    {8, 2, "DriverVersion", G, ">s"},
    {9, 3, "MappedDriveLetters", G, ">s"},
    {10, 4, "GetVolumeFilepathFromDriveLetter", M, "s>s"},
    {11, 5, "ExecuteProgram", M, "sssb>i"},
    {12, 7, "PerformPasswordReset", M, "ssss>i"},
    {13, 8, "GetPasswordResetRequest", M, "s>ssi"},
    {14, 9, "PerformLocalPasswordReset", M, "sss>i"},
    {15, 10, "GetVolumeProperties", M, "s>si"},
};

// A property that can be read and written has two rows with one DISPID and separate slots:
// BrandFile is DISPID 6 in slot 12 for reading and slot 13 for writing. A put has nothing after
// '>', so it takes one value and gives none.
const MEMBER k_admin_members[] = {
    {7, 1, "About", G, ">s"},
    {8, 2, "VersionString", G, ">s"},
    {9, 3, "VersionMajor", G, ">i"},
    {10, 4, "VersionMinor", G, ">i"},
    {11, 5, "VersionRevision", G, ">i"},
    {12, 6, "BrandFile", G, ">s"},
    {13, 6, "BrandFile", P, "s>"},
    {14, 7, "BrandFileTimeCreated", G, ">s"},
    {15, 8, "BrandFileGroupName", G, ">s"},
    {16, 9, "BrandFileGroupSerialNumber", G, ">s"},
    {17, 10, "IsBrandFileLoaded", G, ">b"},
    {18, 11, "AdministratorPassword", G, ">s"},
    {19, 11, "AdministratorPassword", P, "s>"},
    {20, 12, "RemoteResetResponse", G, ">s"},
    {21, 13, "RemoteResetRequest", G, ">s"},
    {22, 13, "RemoteResetRequest", P, "s>"},
    {23, 14, "IsSmartcardAvailable", G, ">b"},
    {24, 15, "SmartcardDeviceName", G, ">s"},
    {25, 16, "MachineName", G, ">s"},
    {26, 17, "SmartcardPrivateKeyName", G, ">s"},
    {27, 18, "SmartcardPrivateKeySerialNumber", G, ">s"},
    {28, 19, "SmartcardPrivateKeyGroupName", G, ">s"},
    {29, 20, "SmartcardPrivateKeyTimeCreated", G, ">s"},
    {30, 21, "IsSmartcardPrivateKeyLoaded", G, ">b"},
    {31, 22, "ClearAll", M, ">"},
    {32, 23, "ClearBrandFile", M, ">"},
    {33, 24, "ClearSmartcardPrivateKey", M, ">"},
    {34, 26, "LoadSmartcardPrivateKey", M, ">s"},
    {35, 27, "DeleteSmartcardPrivateKey", M, "s>b"},
    {36, 28, "ListSmartcardPrivateKeys", M, ">s"},
    {37, 29, "LoggedOnUser", G, ">s"},
    {38, 30, "GenerateRemoteResetResponse", M, ">s"},
    {39, 31, "IsCorrectPassword", M, "s>b"},
    {40, 32, "ListSmartcardVolumes", M, ">s"},
    {41, 35, "WriteSmartcardVolume", M, "ssss>b"},
    {42, 36, "ReadSmartcardVolume", M, "s>ssssb"},
    {43, 37, "DeleteSmartcardVolume", M, "s>b"},
    {44, 38, "ReadSmartcardVolumePassword", M, "s>s"},
    {45, 39, "ComputeSharedSecret", M, "s>s"},
    {46, 40, "EnumerateAdminSmartcards", M, ">s"},
    {47, 41, "CreateBrand", M, "sssss>i"},
};
}  // namespace

// The member count is taken from the array itself, so an added row is found without further
// change.
const CLASS_INFO k_utility_class = {
    "VellumarkUtility",
    "VellumarkUtility Class",
    "VellumarkCOM.VellumarkUtility",
    "VellumarkCOM.VellumarkUtility.1",
    {0x59DE35E2, 0x8686, 0x4243, {0x9F, 0xD5, 0xBF, 0xDB, 0x5A, 0xC4, 0x2C, 0x5C}},
    "IVellumarkUtility",
    "IVellumarkUtility Interface",
    {0x133ABE2F, 0x8DB3, 0x4A6E, {0x8D, 0xFF, 0x51, 0xB5, 0xFD, 0xD8, 0xA4, 0x58}},
    k_utility_members,
    sizeof k_utility_members / sizeof k_utility_members[0],
};

// Same field order as the utility's record; the first identifier names the class, the second its
// interface.
const CLASS_INFO k_admin_class = {
    "VellAdmin",
    "VellAdmin Class",
    "VellumarkCOM.VellAdmin",
    "VellumarkCOM.VellAdmin.1",
    {0x0C2D78C3, 0x4324, 0x4677, {0xAC, 0x5C, 0x31, 0xBC, 0x1A, 0x04, 0x02, 0x0E}},
    "IVellAdmin",
    "IVellAdmin Interface",
    {0x79EAE204, 0x4CB7, 0x4E59, {0xB8, 0xE6, 0xA1, 0xB3, 0x3B, 0x03, 0x62, 0x60}},
    k_admin_members,
    sizeof k_admin_members / sizeof k_admin_members[0],
};

// Registration and unregistration walk this list, so it decides which classes get keys.
const CLASS_INFO* const k_classes[2] = {&k_utility_class, &k_admin_class};

// Matches the class identifier only; an interface identifier finds nothing and gives null.
const CLASS_INFO* find_class(const GUID& clsid) {
    for (const CLASS_INFO* cls : k_classes)
        if (cls->clsid == clsid) return cls;
    return nullptr;
}

// The kind must be equal, not merely share a bit: a caller passing 3, method and property get
// combined, gets null even for a DISPID that has one of them.
const MEMBER* find_member(const CLASS_INFO& cls, int32_t dispid, int32_t kind) {
    for (size_t i = 0; i < cls.member_count; ++i)
        if (cls.members[i].dispid == dispid && cls.members[i].kind == kind) return &cls.members[i];
    return nullptr;
}

// The first row with the name answers. For a readable and writable property that is enough, since
// both rows carry the same DISPID: "brandfile" gives 6 for either use.
int32_t find_dispid(const CLASS_INFO& cls, const char* name) {
    if (!name) return -1;
    for (size_t i = 0; i < cls.member_count; ++i)
        if (strcasecmp(cls.members[i].name, name) == 0) return cls.members[i].dispid;
    return -1;
}
