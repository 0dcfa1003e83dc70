// The global allocation operators of a program that uses the system's allocator. Linked
// into the programs that want the out-of-memory prompt (not into the shared library, so
// a program that keeps the runtime's allocator is not changed behind its back).
#include <new>

#include "platform/processes/process_heap.h"

void* operator new(std::size_t size) { return heap_alloc_or_exit(size); }
void* operator new[](std::size_t size) { return heap_alloc_or_exit(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return heap_alloc_or_exit(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return heap_alloc_or_exit(size); }
void operator delete(void* block) noexcept { heap_free(block); }
void operator delete[](void* block) noexcept { heap_free(block); }
void operator delete(void* block, std::size_t) noexcept { heap_free(block); }
void operator delete[](void* block, std::size_t) noexcept { heap_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { heap_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { heap_free(block); }
