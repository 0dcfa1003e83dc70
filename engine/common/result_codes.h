// Result codes shared by every volume operation, driver request and utility run.
#pragma once

#include <cstdint>

typedef int32_t VOLUME_ERROR;

// Names for the codes the code base refers to most; every code keeps its number.
enum : VOLUME_ERROR {
    VE_SUCCESS = 0,
    VE_FAILED = 1,
    VE_CANCELLED = 2,
    VE_UNKNOWN = 4,
    VE_INTERNAL = 5,
    VE_INVALID_ERROR_CODE = 6,
    VE_BAD_PARAMETER = 7,
    VE_DISK_ERROR = 20,
    VE_DISK_TOO_LARGE = 21,
    VE_PASSWORD_EXPIRED_GRACE = 50,
    VE_INIT_FAILURE = 100,
    VE_OUT_OF_MEMORY = 101,
    VE_DRIVER_NOT_INSTALLED = 102,
    VE_DRIVER_WRONG_VERSION = 103,
    VE_DRIVER_COMM = 104,
    VE_DRIVER_BAD_PARAMETER = 106,
    VE_FILENAME_MISSING = 110,
    VE_FILENAME_BAD = 111,
    VE_ON_MAP_DRIVE = 112,
    VE_FILE_NOT_FOUND = 113,
    VE_CANNOT_OPEN_FILE = 114,
    VE_CANNOT_WRITE_FILE = 115,
    VE_NOT_A_VOLUME = 116,
    VE_ALREADY_OPEN = 117,
    VE_INCOMPATIBLE_VERSION = 118,
    VE_UNSUPPORTED_ENCRYPTION = 119,
    VE_INCOMPATIBLE_DRIVE = 120,
    VE_DAMAGED = 121,
    VE_PERMISSION_DENIED = 125,
    VE_HEADER_FULL = 127,
    VE_READ_ONLY_FILE = 129,
    VE_TARGET_DRIVE_MISSING = 130,
    VE_NOT_VELLUMARK_DRIVE = 131,
    VE_DRIVE_IN_USE = 132,
    VE_NO_DRIVE_AVAILABLE = 133,
    VE_FILES_OPEN = 134,
    VE_CANNOT_OPEN_VOLUME = 136,
    VE_CANNOT_CLOSE_VOLUME = 137,
    VE_NOT_OPEN = 138,
    VE_CANNOT_CREATE_DEVICE = 139,
    VE_PASSWORD_MISSING = 140,
    VE_PASSWORD_INVALID = 141,
    VE_WRONG_PASSWORD = 142,
    VE_PASSWORD_EXPIRED = 143,
    VE_VERIFY_MISMATCH = 144,
    VE_PASSWORD_NOT_DIFFERENT = 145,
    VE_BAD_ACTIVCARD_RESPONSE = 150,
    VE_FILENAME_MISSING_NEW = 170,
    VE_FILE_EXISTS = 171,
    VE_SIZE_MISSING = 172,
    VE_SIZE_TOO_LARGE = 173,
    VE_SIZE_UNSUPPORTED = 174,
    VE_SIZE_TOO_SMALL = 175,
    VE_SIZE_EXCEEDS_LIMIT = 176,
    VE_BAD_EXPANSION_SIZE = 190,
    VE_BRANDING_AREA_MISSING = 191,
    VE_NTFS_NOT_RESIZABLE = 192,
    VE_SECURITY_FAILURE = 201,
    VE_DRIVER_LOCKED = 202,
    VE_DRIVER_CANNOT_OPEN = 203,
};

// Number of slots in the text table (codes 0 to 209).
constexpr int ERROR_TEXT_SLOTS = 210;

// The text of a result code: never null, constant, owned by the library. Codes outside
// the table and empty slots give the text of code 6.
const char* error_descrip(int code);
