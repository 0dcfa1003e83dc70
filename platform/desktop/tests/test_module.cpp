// A small shared library: the tests add resources to it and load it afterwards.
#include <cstdint>

extern "C" int vmk_test_answer() { return 42; }

// Version 3.7, as the system's libraries answer it.
extern "C" int DllGetVersion(uint32_t* record) {
    if (!record || record[0] != 20) return 1;
    record[1] = 3;
    record[2] = 7;
    record[3] = 0;
    return 0;
}
