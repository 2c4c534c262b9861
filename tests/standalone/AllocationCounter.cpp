/*
 * Replaces the C allocation functions and every form of operator new and delete, so each
 * allocation in the process passes through one counting point. The real work goes to the C
 * library's internal entry points, so the replacements never call themselves. A thread-local flag
 * decides whether the calling thread's allocations count, while the total is one atomic shared by
 * all threads. operator new goes through the replaced malloc or memalign, so one new adds one to
 * the count, and every release goes to free, which is never counted.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// The C allocator is replaced as well as operator new: the framework's containers allocate
// through malloc and realloc, which a counting operator new alone would never see. glibc's
// own entry points do the work. In a file of its own: inlined next to its callers, the
// replacement confuses the compiler's matching of allocation and release.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
}

namespace
{
std::atomic<long> allocationsWhileCounting { 0 };
// Thread-local, so turning counting on for one thread leaves allocations on every other thread
// uncounted.
thread_local bool counting = false;

void noteAllocation() noexcept
{
    // Relaxed order is enough: only the total matters, not its order relative to other memory.
    if (counting)
        allocationsWhileCounting.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

void countAllocationsOnThisThread (bool shouldCount) noexcept { counting = shouldCount; }
long allocationsCounted() noexcept { return allocationsWhileCounting.load(); }

extern "C"
{
    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }

    void* realloc (void* p, size_t size)
    {
        // realloc counts as one allocation even when it shrinks a block or is given a null
        // pointer.
        noteAllocation();
        return __libc_realloc (p, size);
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    void* memalign (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        // Counted before the checks, so a call refused with EINVAL still adds one.
        noteAllocation();

        // Alignment must be a multiple of the pointer size and a power of two: with 8-byte
        // pointers, 16 passes, while 24 fails because 24 & 23 is 16.
        if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;

        *result = __libc_memalign (alignment, size);
        // A null result is an error only for a nonzero size.
        return *result != nullptr || size == 0 ? 0 : ENOMEM;
    }
}

namespace
{
void* allocateOrThrow (std::size_t size)
{
    // A zero-byte request becomes one byte, so new still returns a distinct non-null pointer.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    if (auto* p = memalign ((std::size_t) alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
