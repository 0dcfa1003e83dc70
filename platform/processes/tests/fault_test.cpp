/*
 * Tests two things: that the heap routines either return memory or end the process, and that
 * hardware faults inside a C_SE_SCOPE turn into typed C++ exceptions. Cases that exit or crash run
 * as death tests in a child process, which reports through its exit code, signal and stderr text.
 * Changes the child makes to globals, resource limits or the out-of-memory prompt therefore never
 * reach the other tests. The remaining scope tests run in the test process itself and put the
 * thread's translator back.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/processes/process_heap.h"
#include "platform/processes/se_translator.h"

namespace {

// The sanitizers replace the allocation operators with their own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// Far more than any machine has: the allocation fails at once.
constexpr size_t k_impossible = SIZE_MAX / 4;

// Called in children that are meant to die from a signal, so that an expected crash leaves no core
// file behind.
void no_core_dump() {
    rlimit none;
    none.rlim_cur = none.rlim_max = 0;
    setrlimit(RLIMIT_CORE, &none);
}

TEST(ProcessHeap, AllocatesAndFrees) {
    void* p = heap_alloc_or_exit(100);
    ASSERT_NE(p, nullptr);
    heap_free(p);
    heap_free(nullptr);
    p = heap_alloc_or_exit(0);  // never null, even for nothing
    EXPECT_NE(p, nullptr);
    heap_free(p);
    char* q = new char[10];
    delete[] q;
    int* none = nullptr;
    delete none;
}

// Exit code 7 marks the case where the allocation call returned; the test passes only if the
// process ended inside it with code 1 and the message on stderr.
TEST(ProcessHeapDeathTest, CancelEndsTheProcessWithExitCodeOne) {
    EXPECT_EXIT(
        {
            heap_alloc_or_exit(k_impossible);
            std::exit(7);
        },
        ::testing::ExitedWithCode(1), "Out of memory\\.  Close some applications\\.");
}

// Even the nothrow form, which normally reports failure with null, has to end the process. The
// volatile pointer keeps the compiler from dropping an allocation whose result is otherwise
// unused.
TEST(ProcessHeapDeathTest, OperatorNewNeverReturnsNull) {
    if (k_sanitized) GTEST_SKIP() << "the address sanitizer brings its own operator new";
    EXPECT_EXIT(
        {
            char* volatile p = new (std::nothrow) char[k_impossible];
            std::fprintf(stderr, "returned %p\n", static_cast<void*>(p));
            std::exit(7);
        },
        ::testing::ExitedWithCode(1), "OUT OF MEMORY");
}

// These are globals because the prompt is a lambda without captures and has no other way to keep
// state between calls.
int g_prompts = 0;
void* volatile g_hold = nullptr;
void* g_reserve = nullptr;

TEST(ProcessHeapDeathTest, RetryAsksAgainUntilCancel) {
    EXPECT_EXIT(
        {
            set_out_of_memory_prompt([]() {
                std::fprintf(stderr, "prompt %d\n", ++g_prompts);
                // Prompts 1 and 2 answer retry and prompt 3 answers cancel, so the stderr text
                // shows three rounds before exit code 1.
                return g_prompts < 3 ? OOM_RETRY : OOM_CANCEL;
            });
            heap_alloc_or_exit(k_impossible);
            std::exit(7);
        },
        ::testing::ExitedWithCode(1), "prompt 1.*prompt 2.*prompt 3");
}

// Memory runs out for real under a data limit; the prompt frees a reserve and retries.
[[noreturn]] void exhaust_then_retry() {
    // Blocks are 64 MiB and the limit is 256 MiB, so the reserve and a few more blocks use it up.
    // Exit codes 3, 4 and 5 tell a failed limit, a failed reserve and a wrong outcome apart.
    constexpr size_t k_block = 64u << 20;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = 256u << 20;
    if (setrlimit(RLIMIT_DATA, &limit) != 0) std::exit(3);
    g_reserve = std::malloc(k_block);
    if (!g_reserve) std::exit(4);
    // The blocks are deliberately not freed: memory has to stay exhausted for the later request to
    // fail. Storing each pointer in the volatile g_hold keeps the compiler from removing the
    // malloc calls.
    for (;;) {
        void* p = std::malloc(k_block);
        g_hold = p;
        if (!p) break;
    }
    set_out_of_memory_prompt([]() {
        // The reserve is as large as the block being asked for, so giving it back lets the first
        // retry succeed. That is why exactly one prompt is expected.
        std::free(g_reserve);
        g_reserve = nullptr;
        ++g_prompts;
        return OOM_RETRY;
    });
    void* p = heap_alloc_or_exit(k_block);
    std::exit(p && g_prompts == 1 ? 0 : 5);
}

TEST(ProcessHeapDeathTest, RetryAfterMemoryWasFreedReturnsTheBlock) {
    if (k_sanitized) GTEST_SKIP() << "the sanitizer's allocator does not honour the data limit";
    EXPECT_EXIT(exhaust_then_retry(), ::testing::ExitedWithCode(0), "");
}

// Faults, kept out of line so the compiler cannot see through them.
__attribute__((noinline)) int read_bad_pointer(uintptr_t address) { return *reinterpret_cast<volatile int*>(address); }

// The volatile operands force a real division at run time, and the attribute keeps the
// undefined-behaviour sanitizer from reporting it before the processor faults.
__attribute__((noinline, no_sanitize("undefined"))) int divide(int a, int b) {
    volatile int x = a, y = b;
    return x / y;
}

__attribute__((noinline)) void illegal_instruction() { __builtin_trap(); }

// Called through pointers, as foreign code is: the compiler cannot decide they never throw.
int (*volatile g_read_bad_pointer)(uintptr_t) = read_bad_pointer;
int (*volatile g_divide)(int, int) = divide;
void (*volatile g_illegal_instruction)() = illegal_instruction;
volatile int g_sink;

// A bad pointer that is not null, so no sanitizer check stands before the fault.
volatile uintptr_t k_bad_pointer = 0x10;

// Each step that catches the right exception sets its own bit: 1 + 2 + 4 + 8 + 16 = 31. A failure
// prints the sum, which shows the missing steps; 27, for example, means the step with bit 4
// failed.
TEST(SeScopeDeathTest, FaultsInsideAScopeBecomeTypedExceptions) {
    // Run in a child: if translation failed, the fault must not take the test run with it.
    EXPECT_EXIT(
        {
            int caught = 0;
            {
                C_SE_SCOPE scope;
                try {
                    g_sink = g_read_bad_pointer(k_bad_pointer);
                } catch (const access_violation& e) {
                    if (std::string(e.what()) == "access violation" && e.where() != nullptr) caught |= 1;
                }
                try {
                    g_sink = g_divide(1, 0);
                } catch (const divide_by_zero& e) {
                    if (std::string(e.what()) == "divide by zero") caught |= 2;
                }
                // Caught also by the base classes, again and again on the same thread.
                try {
                    // A second fault of the same kind shows that the first one left the thread
                    // able to catch more, for instance with its signal not still blocked.
                    g_sink = g_divide(7, 0);
                } catch (const structured_exception& e) {
                    if (std::string(e.what()) == "divide by zero") caught |= 4;
                }
                try {
                    g_sink = g_read_bad_pointer(k_bad_pointer);
                } catch (const std::exception& e) {
                    if (std::string(e.what()) == "access violation") caught |= 8;
                }
                try {
                    // The two specific handlers stand before the base class and set nothing, so
                    // bit 16 is set only if the exception is neither of those types.
                    g_illegal_instruction();
                } catch (const access_violation&) {
                } catch (const divide_by_zero&) {
                } catch (const structured_exception& e) {
                    if (std::string(e.what()) == "unspecified Structured Exception") caught |= 16;
                }
            }
            std::fprintf(stderr, "caught %d\n", caught);
            std::exit(caught == 31 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "caught 31");
}

// Entering and leaving a scope first shows that nothing of the translation stays in force. If the
// fault were survived, the child would exit with 0 and fail the expected signal check.
TEST(SeScopeDeathTest, OutsideAScopeAFaultTakesItsDefaultCourse) {
    EXPECT_EXIT(
        {
            no_core_dump();
            { C_SE_SCOPE scope; }  // installed once, then left
            g_sink = g_read_bad_pointer(k_bad_pointer);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            no_core_dump();
            { C_SE_SCOPE scope; }
            g_sink = g_divide(1, 0);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGFPE), "");
}

SE_TRANSLATOR g_seen = nullptr;
// Serves only as a recognisable address to compare with; no test here triggers a call to it.
[[noreturn]] void marker_translator(unsigned, const void*) { throw 7; }

// set_se_translator returns the translator it replaces, so the test reads the current one by
// setting a value and looking at what comes back.
TEST(SeScope, ScopesNestAndRestoreTheThreadsTranslator) {
    const SE_TRANSLATOR first = set_se_translator(marker_translator);
    {
        C_SE_SCOPE outer;
        {
            C_SE_SCOPE inner;
            // Setting the same translator again reads it without changing what the scopes have to
            // restore.
            EXPECT_EQ(set_se_translator(se_translator), se_translator);
        }
        g_seen = set_se_translator(se_translator);
        EXPECT_EQ(g_seen, se_translator);  // the outer scope is in force again
    }
    EXPECT_EQ(set_se_translator(first), marker_translator);  // the thread's first translator is back

    // Per thread: a scope here does nothing for another thread.
    C_SE_SCOPE here;
    SE_TRANSLATOR other = se_translator;
    // The new thread reports null although this thread has a scope open. The join comes before the
    // comparison, so other is written by then.
    std::thread([&] { other = set_se_translator(nullptr); }).join();
    EXPECT_EQ(other, nullptr);
}

// Calls the translator directly with a code and an address, which checks the mapping without a
// real fault. Copies must keep the address because a thrown exception may be copied on its way to
// the handler.
TEST(SeScope, ExceptionsCopyTheirFaultAddress) {
    int where = 0;
    const divide_by_zero d(&where);
    const divide_by_zero copy(d);
    EXPECT_EQ(copy.where(), &where);
    try {
        se_translator(EXCEPTION_INT_DIVIDE_BY_ZERO, &where);
    } catch (const structured_exception& e) {
        EXPECT_STREQ(e.what(), "divide by zero");
        EXPECT_EQ(e.where(), &where);
    }
    // Integer and floating-point division share one exception type, and a null address is
    // accepted.
    EXPECT_THROW(se_translator(EXCEPTION_FLT_DIVIDE_BY_ZERO, nullptr), divide_by_zero);
    EXPECT_THROW(se_translator(EXCEPTION_ACCESS_VIOLATION, nullptr), access_violation);
    try {
        se_translator(EXCEPTION_ILLEGAL_INSTRUCTION, nullptr);
    } catch (const access_violation&) {
        FAIL();
    } catch (const divide_by_zero&) {
        FAIL();
    } catch (const structured_exception& e) {
        EXPECT_STREQ(e.what(), "unspecified Structured Exception");
    }
}

}  // namespace
