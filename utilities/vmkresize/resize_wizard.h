// The wizard of vmkresize: the volume and its password, the new size inside the volume's
// limits, and the resize with its progress. Each page's object name is its dialog
// number and every control's its id.
#pragma once

#include <memory>
#include <string>

#include "engine/common/result_codes.h"
#include "utilities/vmkresize/resize_job.h"

class QWizard;

enum RESIZE_PAGE : int {
    PAGE_RESIZE_VOLUME = 1080,
    PAGE_RESIZE_SIZE = 1191,
    PAGE_RESIZE_RUN = 1192,
};

enum RESIZE_CONTROL : int {
    IDC_RESIZE_BROWSE = 10804,
    IDC_RESIZE_VOLUME_LIST = 10806,
    IDC_RESIZE_FOLDER = 10807,
    IDC_RESIZE_STATUS = 10808,
    IDC_RESIZE_PASSWORD = 11602,
    IDC_RESIZE_CURRENT = 11910,
    IDC_RESIZE_MINIMUM = 11911,
    IDC_RESIZE_MAXIMUM = 11912,
    IDC_RESIZE_SIZE = 11913,
    IDC_RESIZE_UNIT = 11914,
    IDC_RESIZE_PREINIT = 11915,
    IDC_RESIZE_PREINIT_NOTE = 11916,
    IDC_RESIZE_TEXT = 11920,
    IDC_RESIZE_BUTTON = 11921,
    IDC_RESIZE_PROGRESS = 11922,
    IDC_RESIZE_TIME = 11923,
    IDC_RESIZE_DONE = 11924,
};

constexpr char RESIZE_HOST_COMPRESSED[] = "Unknown, host is compressed.";
constexpr char RESIZE_PREINIT_TEXT[] = "Preinitialize new unallocated areas with random data.";
constexpr char RESIZE_PREINIT_NOTE[] = "New areas of a volume on a compressed host are always preinitialized.";

// Builds the wizard over the job (which must outlive it), not yet shown: on its last page
// when the job has go, a volume, a password and a size, else on its first.
std::unique_ptr<QWizard> make_resize_wizard(S_RESIZE_JOB& job, unsigned long window);
// Shows the wizard until it is closed: the result of its last resize attempt, 2 when none.
VOLUME_ERROR run_resize_wizard(S_RESIZE_JOB& job, unsigned long window);
