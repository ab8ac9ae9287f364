// An allocator mix-in for vectors that are grown before they are filled.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace pelrin {

// construct() without a value default-initialises, leaving scalars
// uninitialised, so a vector resized before it is filled is written once.
struct DefaultInitConstruct {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// std::allocator with DefaultInitConstruct: the elements a vector adds by
// resize are left uninitialised, for vectors grown before they are filled
// (or cleared at once by a memset).
template <class T>
struct UninitializedAllocator : std::allocator<T>, DefaultInitConstruct {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  explicit UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
};

}  // namespace pelrin
