/*
 * Keeps one runner for the whole process in a function-local static, empty until the setter
 * replaces it.
 */
#include "ui/admin/admin_sheet_runner.h"

namespace {

ADMIN_SHEET_RUNNER& runner_in_force() {
    static ADMIN_SHEET_RUNNER runner;
    return runner;
}

}  // namespace

void set_admin_sheet_runner(ADMIN_SHEET_RUNNER runner) { runner_in_force() = std::move(runner); }

const ADMIN_SHEET_RUNNER& admin_sheet_runner() { return runner_in_force(); }
