// Fuzz harness of the native library: turns a byte string into valid layouts
// (sizes, replicate counts, clusterings, positions, runs, labels,
// hyperparameters) and calls every exported function on them, with every
// array guarded on both sides, and compares with the oracles where one
// exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ZELMO_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMO_FUZZ_ASAN 1
#endif
#endif

#ifdef ZELMO_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zelmo::fuzz {

// Reads decisions from the input bytes, so that any byte string decodes to a
// layout. Past the end the bytes continue from a generator seeded by the
// input's length and first bytes: short inputs still make ordinary layouts.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        state_ = 0x9e3779b97f4a7c15ULL ^ size;
        for (std::size_t i = 0; i < size && i < 8; ++i) state_ = state_ * 131 + data[i];
    }
    std::uint8_t byte() {
        if (pos_ < size_) return data_[pos_++];
        ++pos_;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint8_t>(state_ >> 24);
    }
    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }
    // Integer in [lo, hi].
    int in(int lo, int hi) {
        const std::uint64_t span =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
        const std::uint64_t draw = span <= 256 ? byte() : word();
        return static_cast<int>(lo + static_cast<std::int64_t>(draw % span));
    }
    // True with probability about per256 / 256.
    bool chance(int per256) { return byte() < per256; }
    // A real in [lo, hi].
    double real(double lo, double hi) {
        return lo + (hi - lo) * (static_cast<double>(word()) / 4294967295.0);
    }
    std::size_t used() const { return pos_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t state_;
};

// An array of n values with guard zones of canary values on both sides. Under
// AddressSanitizer the guard zones are also poisoned, so that a read or write
// into them stops the run at once; the canaries catch writes in any build.
// The end of the array sits on an 8-byte boundary, so that the first byte
// past it is poisoned exactly.
template <class T>
class Guarded {
  public:
    static constexpr std::size_t kGuard = 16;

    Guarded(std::size_t n, T fill) : n_(n) {
        pad_ = ((n * sizeof(T)) % 8) / sizeof(T);
        store_.assign(n + pad_ + 2 * kGuard, canary());
        for (std::size_t i = 0; i < n_; ++i) data()[i] = fill;
        poison(true);
    }
    Guarded(const std::vector<T>& values, std::size_t at_least = 0)
        : Guarded(values.size() > at_least ? values.size() : at_least, T{}) {
        for (std::size_t i = 0; i < values.size(); ++i) data()[i] = values[i];
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    ~Guarded() { poison(false); }

    T* data() { return store_.data() + kGuard + pad_; }
    const T* data() const { return store_.data() + kGuard + pad_; }
    std::size_t size() const { return n_; }
    T& operator[](std::size_t i) { return data()[i]; }
    std::vector<T> values() const { return std::vector<T>(data(), data() + n_); }

    // True when every canary on both sides still holds its value.
    bool intact() const {
        poison(false);
        bool ok = true;
        const T c = canary();
        const std::size_t front = kGuard + pad_;
        for (std::size_t i = 0; i < front && ok; ++i) ok = same_bits(store_[i], c);
        for (std::size_t i = front + n_; i < store_.size() && ok; ++i) ok = same_bits(store_[i], c);
        poison(true);
        return ok;
    }

    static bool same_bits(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

  private:
    static T canary() {
        if constexpr (sizeof(T) == 8) {
            const std::uint64_t bits = 0x7ff4deadbeef4242ULL;  // a signalling NaN
            T value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        } else {
            return static_cast<T>(0x5a5a5a5a);
        }
    }
    void poison([[maybe_unused]] bool on) const {
#ifdef ZELMO_FUZZ_ASAN
        const std::size_t front = (kGuard + pad_) * sizeof(T);
        const std::size_t back = kGuard * sizeof(T);
        const char* base = reinterpret_cast<const char*>(store_.data());
        const char* end_of_data = base + front + n_ * sizeof(T);
        if (on) {
            ASAN_POISON_MEMORY_REGION(base, front);
            ASAN_POISON_MEMORY_REGION(end_of_data, back);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(base, front);
            ASAN_UNPOISON_MEMORY_REGION(end_of_data, back);
        }
#endif
    }

    std::size_t n_;
    std::size_t pad_ = 0;
    std::vector<T> store_;
};

// What one input found.
struct Report {
    std::vector<std::string> failures;
    std::int64_t calls = 0;        // exported functions called
    std::int64_t comparisons = 0;  // results compared with an oracle or a twin
    std::int64_t near_ties = 0;    // search results that differ only at a tie within rounding
    std::int64_t literal = 0;      // comparisons with the literal search or driver
    std::int64_t dense = 0;        // comparisons with the dense block route
    // Layouts of the numerical families: data far from zero (offsets up to
    // 1e12), at scales 1e-300 .. 1e150, with identical replicates, with
    // logits whose p or 1 - p is lost in double (+-40, +-800).
    std::int64_t offset_layouts = 0, scale_layouts = 0, identical_layouts = 0,
                 extreme_logit_layouts = 0;
    void fail(const std::string& what) {
        if (failures.size() < 20) failures.push_back(what);
    }
};

// Which parts of the harness to run on an input.
struct Options {
    bool oracles = true;     // the literal search and the dense block route (slow)
    bool interrupts = true;  // abandoned search and driver calls
    bool verbose = false;    // print the decoded layout
};

// Decodes one input and runs every family on it.
Report run_input(const std::uint8_t* data, std::size_t size, const Options& options = {});

}  // namespace zelmo::fuzz
