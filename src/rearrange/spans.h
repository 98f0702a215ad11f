// Runs of consecutive members (rows, columns or units) and the small amount
// of interval arithmetic the rearrangement functions share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>

namespace zelmo::rearrange {

// Members first .. first + count - 1, 0-based. An empty span has count 0.
struct Span {
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t end() const { return first + count; }
};

// The part of [first, first + count) that lies in [0, total).
inline Span clip(std::int64_t first, std::int64_t count, std::int64_t total) {
    const std::int64_t lo = std::max<std::int64_t>(first, 0);
    const std::int64_t hi = std::min<std::int64_t>(first + std::max<std::int64_t>(count, 0), total);
    if (hi <= lo) return {};
    return {lo, hi - lo};
}

// The run of cluster `position` (1-based) for a size vector, clipped to
// [0, total). Reads sizes[0 .. position - 1]; a position below 1 is empty.
inline Span cluster_span(const int* sizes, int position, std::int64_t total) {
    if (position < 1) return {};
    std::int64_t first = 0;
    for (int c = 0; c + 1 < position; ++c) first += sizes[c];
    return clip(first, sizes[position - 1], total);
}

// A member order given as at most eight spans, copied one after another.
struct SpanList {
    Span spans[8];
    int size = 0;
    void add(Span s) {
        if (s.count > 0) spans[size++] = s;
    }
    const Span* begin() const { return spans; }
    const Span* end() const { return spans + size; }
};

// Merged-first order of [0, total): a, then the members of b outside a, then
// every remaining member in increasing order. a and b lie in [0, total).
inline SpanList merged_first(std::int64_t total, Span a, Span b) {
    SpanList order;
    order.add(a);
    // b minus a: the pieces before and after a (an empty a removes nothing).
    const Span b_before =
        a.count > 0 ? clip(b.first, std::min(b.end(), a.first) - b.first, total) : b;
    const Span b_after =
        a.count > 0 ? clip(std::max(b.first, a.end()), b.end() - std::max(b.first, a.end()), total)
                    : Span{};
    order.add(b_before);
    order.add(b_after);
    // The rest: sweep the (at most three) taken spans in increasing order.
    Span taken[3] = {a, b_before, b_after};
    std::sort(std::begin(taken), std::end(taken),
              [](const Span& x, const Span& y) { return x.first < y.first; });
    std::int64_t next = 0;
    for (const Span& s : taken) {
        if (s.count == 0) continue;
        order.add({next, s.first - next});
        next = s.end();
    }
    order.add({next, total - next});
    return order;
}

// Whether two arrays share any storage.
template <class T>
bool overlaps(const T* a, std::int64_t na, const T* b, std::int64_t nb) {
    if (na <= 0 || nb <= 0) return false;
    std::less<const T*> before;
    return before(a, b + nb) && before(b, a + na);
}

// The input to read from while `out` is written: `in` itself, or a copy of
// its first n values (kept in `copy`) when `out` shares storage with it.
template <class T>
const T* unaliased_input(const T* in, T* out, std::int64_t n, std::vector<T>& copy) {
    if (!overlaps(in, n, static_cast<const T*>(out), n)) return in;
    copy.assign(in, in + n);
    return copy.data();
}

}  // namespace zelmo::rearrange
