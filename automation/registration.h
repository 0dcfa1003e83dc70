// The classes root: the machine hive's "Software\Classes", where registration writes the
// keys of both classes and of the type library, and where creation by ProgID looks.
#pragma once

#include <string>

#include "automation/com_types.h"

extern const char k_classes_root[];

HRESULT register_classes(const std::string& library_path);
HRESULT unregister_classes();

// The class a ProgID names, as creation by ProgID finds it: REGDB_E_CLASSNOTREG when the
// ProgID, its CLSID or the class's in-process server is not registered, or when the
// registered server is another file than this library.
HRESULT class_from_progid(const char* progid, GUID* clsid);
