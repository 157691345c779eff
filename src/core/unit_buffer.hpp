// A growable array of code units that, unlike std::vector, does not zero what it is about to
// overwrite: the rewrite appends millions of short lines and must not pay twice per byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace zarvo {

template <class Unit>
class UnitBuffer {
  static_assert(std::is_trivially_copyable_v<Unit>);

 public:
  Unit* data() { return storage_.get(); }
  const Unit* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  std::span<const Unit> units() const { return {storage_.get(), size_}; }

  void clear() { size_ = 0; }

  // Sets the size; new units are left uninitialised for the caller to fill.
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }

  void reserve(std::size_t wanted) {
    if (wanted <= capacity_) return;
    const std::size_t grown = std::max(wanted, 2 * capacity_);
    std::unique_ptr<Unit[]> bigger(new Unit[grown]);
    if (size_ != 0) std::memcpy(bigger.get(), storage_.get(), size_ * sizeof(Unit));
    storage_ = std::move(bigger);
    capacity_ = grown;
  }

  void append(const Unit* units, std::size_t count) {
    reserve(size_ + count);
    if (count != 0) std::memcpy(storage_.get() + size_, units, count * sizeof(Unit));
    size_ += count;
  }
  void append(std::span<const Unit> units) { append(units.data(), units.size()); }

  // Makes room for `count` more units and returns where they go, for the caller to fill.
  Unit* extend(std::size_t count) {
    reserve(size_ + count);
    Unit* const end = storage_.get() + size_;
    size_ += count;
    return end;
  }
  void push_back(Unit unit) {
    reserve(size_ + 1);
    storage_[size_++] = unit;
  }

  // Gives memory back after an unusually long line, so that one such line does not keep
  // every buffer of the pipeline at its size.
  void shrink_if_above(std::size_t limit) {
    if (capacity_ <= limit) return;
    storage_.reset();
    capacity_ = 0;
    size_ = 0;
  }

 private:
  std::unique_ptr<Unit[]> storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zarvo
