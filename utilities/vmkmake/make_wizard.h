// The wizard of vmkmake: nine pages that collect a new volume's choices, keep them
// consistent with what the volume can take, and run the create step with a progress bar.
// Each page's id is its dialog number, and every control's object name is its id.
#pragma once

#include <memory>

#include "engine/common/result_codes.h"
#include "ui/common_ui.h"
#include "utilities/vmkmake/make_options.h"

class QWizard;

// Page ids, in the order the pages stand.
enum MAKE_PAGE : int {
    PAGE_WELCOME = 1091,
    PAGE_NAME = 1140,
    PAGE_SIZE = 1191,
    PAGE_AUTO_RESIZE = 1012,
    PAGE_ENCRYPTION = 1050,
    PAGE_POLICY = 1193,
    PAGE_PASSWORD = 1161,
    PAGE_SMART_CARD = 1192,
    PAGE_CREATE = 1180,
};

// Control ids (object names).
enum MAKE_CONTROL : int {
    IDC_ADVANCED = 1001,
    IDC_FOLDER = 1002,
    IDC_BROWSE = 1003,
    IDC_FILE_NAME = 1004,
    IDC_EXTENSION = 1005,
    IDC_DESCRIPTION = 1006,
    IDC_SIZE = 1010,
    IDC_UNIT = 1011,
    IDC_RANGE = 1013,
    IDC_FILESYSTEM = 1014,
    IDC_PREINIT = 1015,
    IDC_FREE_SPACE = 1016,
    IDC_ESTIMATE = 1017,
    IDC_SIZE_MESSAGE = 1018,
    IDC_EXPAND_PERCENT = 1020,
    IDC_SHRINK_PERCENT = 1021,
    IDC_SIZE_NOTIFY = 1022,
    IDC_ENCRYPTION_LIST = 1030,
    IDC_ENCRYPTION_TEXT = 1031,
    IDC_MIN_LENGTH = 1040,
    IDC_MAX_LENGTH = 1041,
    IDC_EXPIRES = 1042,
    IDC_CHANGE_DAYS = 1043,
    IDC_GRACE_DAYS = 1044,
    IDC_PASSWORD = 1060,
    IDC_RETYPE = 1061,
    IDC_STRENGTH = 1062,
    IDC_MINIMUM_TEXT = 1063,
    IDC_BRANDED = 1007,
    IDC_STORE_ON_DEVICE = 1070,
    IDC_DEVICE_NAME = 1071,
    IDC_SUMMARY = 1080,
    IDC_SHORTCUT = 1081,
    IDC_PROGRESS = 1082,
    IDC_PROGRESS_TEXT = 1083,
    IDC_CREATE = 1084,
    IDC_CREATED = 1085,
};

// Builds the wizard over the options (which must outlive it), not yet shown.
std::unique_ptr<QWizard> make_wizard(S_MAKE_OPTIONS& options, unsigned long window);
// Shows the wizard until it is closed; the result of its last create attempt, 2 when none.
VOLUME_ERROR run_make_wizard(S_MAKE_OPTIONS& options, unsigned long window);

// The help topic of a page.
unsigned help_topic(int page);
// The strength picture's colour bars for strength 0..4.
int strength_bars(int strength);
