#include "effects/EffectLines.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <semaphore.h>
#include <sys/mman.h>

namespace tav
{

void* mapLinePages (std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    if (! linePagesFromSystem)
    {
        if (void* p = std::calloc (bytes, 1))
            return p;
        throw std::bad_alloc();
    }
    void* p = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return p;
}

void unmapLinePages (void* p, std::size_t bytes) noexcept
{
    if (! linePagesFromSystem)
        std::free (p);
    else if (p != nullptr && bytes != 0)
        ::munmap (p, bytes);
}

// One effect's lines, every page written. Made and freed with malloc: the background
// thread that makes them allocates nothing through operator new.
struct EffectLines::Set
{
    LineBuffer buffers[maxLines];
    int count = 0;

    static Set* make (const int* lengths, int count)
    {
        void* p = std::malloc (sizeof (Set));
        if (p == nullptr)
            return nullptr;
        Set* s = ::new (p) Set;
        try
        {
            for (int k = 0; k < count; ++k)
            {
                s->buffers[k].resize ((std::size_t) lengths[k]);
                std::fill (s->buffers[k].begin(), s->buffers[k].end(), 0.0f);
            }
        }
        catch (const std::bad_alloc&)
        {
            destroy (s);
            return nullptr;
        }
        s->count = count;
        return s;
    }

    static void destroy (Set* s) noexcept
    {
        if (s == nullptr)
            return;
        s->~Set();
        std::free (s);
    }
};

namespace
{
using Set = EffectLines::Set;

// The written sets waiting, one slot per layout of lines in use (an effect's kind at a
// rate), and the thread that writes a new set when one is taken. The audio thread only
// ever takes a set (an atomic exchange) and wakes the thread (sem_post, which neither
// blocks nor allocates); everything else happens under the lock, off the audio thread.
class Reserve
{
public:
    static constexpr int numSlots = 16;

    // Made on first use and destroyed with the program's (or the unloaded library's) static
    // objects; an effect that outlives it leaves nothing (its set went with the reserve).
    static Reserve* get() noexcept
    {
        static Reserve reserve;
        return alive.load (std::memory_order_acquire) ? &reserve : nullptr;
    }

    // The slot of a layout, with one more user; its set is written here if none waits.
    int enter (const int* lengths, int count)
    {
        std::lock_guard<std::mutex> life (lifeLock);
        std::lock_guard<std::mutex> lock (slotLock);
        int slot = -1;
        for (int s = 0; s < numSlots && slot < 0; ++s)
            if (slots[s].users > 0 && slots[s].count == count && std::equal (lengths, lengths + count, slots[s].lengths))
                slot = s;
        for (int s = 0; s < numSlots && slot < 0; ++s)
            if (slots[s].users == 0)
            {
                slot = s;
                slots[s].count = count;
                std::copy (lengths, lengths + count, slots[s].lengths);
            }
        if (slot < 0)
            return -1; // more layouts at once than slots: such effects write their own pages
        ++slots[slot].users;
        ++users;
        if (slots[slot].set.load (std::memory_order_acquire) == nullptr)
            slots[slot].set.store (Set::make (lengths, count), std::memory_order_release);
        if (! worker.joinable())
        {
            stopping.store (false, std::memory_order_relaxed);
            worker = std::thread ([this] { writeSets(); });
        }
        return slot;
    }

    // One user fewer; a slot nobody uses frees its set, and the thread ends with the last user.
    void leave (int slot)
    {
        std::lock_guard<std::mutex> life (lifeLock);
        {
            std::lock_guard<std::mutex> lock (slotLock);
            if (--slots[slot].users == 0)
            {
                Set::destroy (slots[slot].set.exchange (nullptr, std::memory_order_acq_rel));
                slots[slot].count = 0;
            }
            if (--users > 0)
                return;
        }
        stopWorker();
    }

    Set* take (int slot) noexcept
    {
        Set* s = slots[slot].set.exchange (nullptr, std::memory_order_acq_rel);
        if (s != nullptr)
            ::sem_post (&wake);
        return s;
    }

    bool holds (int slot) const noexcept { return slots[slot].set.load (std::memory_order_acquire) != nullptr; }

private:
    struct Slot
    {
        int lengths[EffectLines::maxLines] = {};
        int count = 0;
        int users = 0;
        std::atomic<Set*> set { nullptr };
    };

    std::mutex lifeLock; // enter and leave, one at a time
    std::mutex slotLock; // the slots' layouts and users, and the writing of sets
    Slot slots[numSlots];
    int users = 0;
    std::thread worker;
    std::atomic<bool> stopping { false };
    sem_t wake;

    static inline std::atomic<bool> alive { false };

    Reserve()
    {
        ::sem_init (&wake, 0, 0);
        alive.store (true, std::memory_order_release);
    }

    ~Reserve()
    {
        alive.store (false, std::memory_order_release);
        stopWorker();
        for (auto& s : slots)
            Set::destroy (s.set.exchange (nullptr));
        ::sem_destroy (&wake);
    }

    void stopWorker()
    {
        if (! worker.joinable())
            return;
        stopping.store (true, std::memory_order_relaxed);
        ::sem_post (&wake);
        worker.join();
    }

    // The background thread: after every take, a new written set for each slot in use
    // that has none.
    void writeSets()
    {
        for (;;)
        {
            while (::sem_wait (&wake) != 0 && errno == EINTR)
            {
            }
            if (stopping.load (std::memory_order_relaxed))
                return;
            std::lock_guard<std::mutex> lock (slotLock);
            for (auto& s : slots)
                if (s.users > 0 && s.set.load (std::memory_order_acquire) == nullptr)
                    s.set.store (Set::make (s.lengths, s.count), std::memory_order_release);
        }
    }
};
} // namespace

EffectLines::~EffectLines()
{
    if (Reserve* r = Reserve::get(); r != nullptr && slot >= 0)
        r->leave (slot);
    Set::destroy (given);
}

void EffectLines::prepare (DelayLine* const* lines, const int* lengths, int count)
{
    for (int k = 0; k < count; ++k)
        lines[k]->sizeUnwritten (lengths[k]);
    isReady = false;
    Set::destroy (given);
    given = nullptr;

    // The new layout's slot first: a slot whose only user prepares again keeps its set.
    const int previous = slot;
    Reserve* r = Reserve::get();
    slot = r != nullptr ? r->enter (lengths, count) : -1;
    if (r != nullptr && previous >= 0)
        r->leave (previous);
}

void EffectLines::writeNow (DelayLine* const* lines, int count)
{
    if (isReady)
        return;
    for (int k = 0; k < count; ++k)
        std::fill (lines[k]->buffer.begin(), lines[k]->buffer.end(), 0.0f);
    isReady = true;
}

void EffectLines::makeReady (DelayLine* const* lines, int count) noexcept
{
    if (isReady)
        return;
    isReady = true;

    // Lines that have never been written hold only zeros, as the set does: an exchange
    // of buffers leaves every sample as it was.
    Reserve* r = slot >= 0 ? Reserve::get() : nullptr;
    Set* s = r != nullptr ? r->take (slot) : nullptr;
    if (s != nullptr)
    {
        for (int k = 0; k < count; ++k)
            lines[k]->buffer.swap (s->buffers[k]);
        given = s;
        return;
    }

    for (int k = 0; k < count; ++k)
        std::fill (lines[k]->buffer.begin(), lines[k]->buffer.end(), 0.0f);
    ++lateWrites;
}

bool EffectLines::reserveHoldsSet() const noexcept
{
    const Reserve* r = slot >= 0 ? Reserve::get() : nullptr;
    return r != nullptr && r->holds (slot);
}

} // namespace tav
