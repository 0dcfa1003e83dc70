// Processor faults as typed exceptions, for routines that call code they do not trust
// (vendor smart-card modules, the token server, file-system streams). A routine declares
// a C_SE_SCOPE first; while it lives, a bad memory access, a division by zero or any
// other fault on that thread is thrown as access_violation, divide_by_zero or
// structured_exception and lands in the routine's own handlers. Outside every scope a
// fault takes its default course (the process ends), as if nothing were installed.
//
// The fault is thrown from the signal handler. Sources that open a scope are compiled with
// -fnon-call-exceptions, so that a faulting instruction of their own can throw; a fault in
// foreign code (another library, a function pointer) needs only the unwind tables every
// x86-64 and arm64 build carries.
#pragma once

#include <exception>

// Fault codes as the system names them.
enum : unsigned {
    EXCEPTION_ACCESS_VIOLATION = 0xC0000005u,
    EXCEPTION_IN_PAGE_ERROR = 0xC0000006u,
    EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du,
    EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
    EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    EXCEPTION_OTHER_FAULT = 0xE0000001u,
};

class structured_exception : public std::exception {
public:
    explicit structured_exception(const void* where) noexcept : where_(where) {}
    structured_exception(const structured_exception&) noexcept = default;
    const char* what() const noexcept override { return "unspecified Structured Exception"; }
    // The address of the faulting instruction.
    const void* where() const noexcept { return where_; }

private:
    const void* where_;
};

class access_violation : public structured_exception {
public:
    using structured_exception::structured_exception;
    const char* what() const noexcept override { return "access violation"; }
};

class divide_by_zero : public structured_exception {
public:
    using structured_exception::structured_exception;
    const char* what() const noexcept override { return "divide by zero"; }
};

// A thread's translator: called for a fault on that thread, with the fault code and the
// address of the faulting instruction. It must not return.
using SE_TRANSLATOR = void (*)(unsigned code, const void* where);

// Installs the calling thread's translator (null for none); returns the one it replaces.
SE_TRANSLATOR set_se_translator(SE_TRANSLATOR translator);

// Throws the class that matches the code.
[[noreturn]] void se_translator(unsigned code, const void* where);

class C_SE_SCOPE {
public:
    C_SE_SCOPE() { install(); }
    virtual ~C_SE_SCOPE();
    C_SE_SCOPE(const C_SE_SCOPE&) = delete;
    C_SE_SCOPE& operator=(const C_SE_SCOPE&) = delete;

private:
    void install();
    SE_TRANSLATOR previous_ = nullptr;
};
