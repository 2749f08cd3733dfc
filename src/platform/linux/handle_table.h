// Handles as slot numbers with a generation, so that a closed or made-up
// handle is recognised instead of reaching a freed object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mox::platform_linux {

/// Objects are shared, so a wait in one thread survives a close in another.
template <class T>
class HandleTable {
 public:
  /// The new handle, or 0 when the table is full.
  std::uintptr_t Add(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else if (slots_.size() < kMaxSlots) {
      index = slots_.size();
      slots_.emplace_back();
    } else {
      return 0;
    }
    slots_[index].object = std::move(object);
    return (slots_[index].generation << kIndexBits) | (index + 1);
  }

  std::shared_ptr<T> Get(std::uintptr_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot* slot = Find(value);
    return slot != nullptr ? slot->object : nullptr;
  }

  std::shared_ptr<T> Remove(std::uintptr_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot* slot = Find(value);
    if (slot == nullptr) return nullptr;
    std::shared_ptr<T> object = std::move(slot->object);
    ++slot->generation;
    free_.push_back((value & kIndexMask) - 1);
    return object;
  }

  /// Calls `f` on every object in the table, under the table's lock.
  template <class F>
  void ForEach(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Slot& slot : slots_) {
      if (slot.object) f(*slot.object);
    }
  }

 private:
  static constexpr unsigned kIndexBits = 16;
  static constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
  static constexpr std::size_t kMaxSlots = kIndexMask;  // index + 1 must fit

  struct Slot {
    std::shared_ptr<T> object;
    std::uintptr_t generation = 0;
  };

  Slot* Find(std::uintptr_t value) {
    const std::uintptr_t index_plus_one = value & kIndexMask;
    if (index_plus_one == 0 || index_plus_one > slots_.size()) return nullptr;
    Slot& slot = slots_[index_plus_one - 1];
    if (!slot.object || slot.generation != (value >> kIndexBits)) return nullptr;
    return &slot;
  }

  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
};

}  // namespace mox::platform_linux
