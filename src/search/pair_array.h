// Storage of one side's per-pair sums. The engine reads pairs all across the
// triangle (a merged cluster's pairs lie one per triangle row), so on Linux
// the block is mapped on its own and asked for huge pages: with small pages
// nearly every such read would also miss the TLB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmo::search {

class PairArray {
  public:
    PairArray() = default;
    ~PairArray() { release(); }
    PairArray(const PairArray&) = delete;
    PairArray& operator=(const PairArray&) = delete;

    // `count` zeros, replacing what was held; std::bad_alloc when the system
    // has no room (what was held is then gone).
    void reset(std::size_t count);

    std::int64_t* data() { return data_; }
    const std::int64_t* data() const { return data_; }
    std::int64_t& operator[](std::size_t i) { return data_[i]; }
    const std::int64_t& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return count_; }

  private:
    void release();

    std::int64_t* data_ = nullptr;
    std::size_t count_ = 0;
    void* mapping_ = nullptr;  // what to unmap (Linux), or null
    std::size_t mapped_bytes_ = 0;
};

}  // namespace zelmo::search
