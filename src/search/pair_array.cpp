/*
 * Gives a PairArray zeroed storage, either from an anonymous mapping (Linux, 2 MiB and up) or from
 * new[]; a non-null mapping_ tells release() which of the two to undo.
 */
#include "search/pair_array.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zelmo::search {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void PairArray::reset(std::size_t count) {
    release();
    if (count == 0) return;
    // Keeps both the byte count and the extra huge page added to it below from wrapping around.
    if (count > static_cast<std::size_t>(-1) / sizeof(std::int64_t) - kHugePage)
        throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(std::int64_t);
#if defined(__linux__)
    if (bytes >= kHugePage) {
        // One huge page more than needed, so that the array can start on a
        // huge page boundary. Fresh mappings read as zeros.
        const std::size_t total = bytes + kHugePage;
        void* base =
            mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        // Rounds up to a 2 MiB boundary: base 0x201000 gives 0x400000. This skips less than one
        // huge page, so the array still fits.
        const std::uintptr_t start =
            (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
#if defined(MADV_HUGEPAGE)
        madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);  // a hint only
#endif
        mapping_ = base;
        mapped_bytes_ = total;
        data_ = reinterpret_cast<std::int64_t*>(start);
        count_ = count;
        return;
    }
#endif
    data_ = new std::int64_t[count]();
    count_ = count;
}

void PairArray::release() {
#if defined(__linux__)
    if (mapping_ != nullptr) {
        munmap(mapping_, mapped_bytes_);
        mapping_ = nullptr;
        mapped_bytes_ = 0;
        // data_ points into the mapping, not at a new[] block, so it must be null before the
        // delete[] below.
        data_ = nullptr;
    }
#endif
    delete[] data_;
    data_ = nullptr;
    count_ = 0;
}

}  // namespace zelmo::search
