// Where a program's window finds the administrator's "Password Reset" sheet. The sheet is
// put in by the program that carries it (its main joins AdminPropertySheet); a window with
// none keeps its reset entry disabled, and tests put in a stand-in.
#pragma once

#include <functional>
#include <string>

class QWidget;

// The administrator's sheet for a volume (owner, volume file): 0 unless a reset failed.
using ADMIN_SHEET_RUNNER = std::function<int(QWidget* owner, const std::string& volume_file)>;

void set_admin_sheet_runner(ADMIN_SHEET_RUNNER runner);
// The sheet in force; empty when none was put in.
const ADMIN_SHEET_RUNNER& admin_sheet_runner();
