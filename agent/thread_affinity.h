#pragma once

#include <cassert>
#include <thread>

namespace korvane {

// The thread an object belongs to: the one that made it. Entry points that must run there (the
// main thread's handlers, which must never block on a camera) say so with
// KORVANE_ASSERT_ON_OWNER_THREAD; debug builds stop at once when one is called on another thread,
// release builds check nothing. Copying keeps the owner.
class ThreadAffinity {
 public:
  bool onOwnerThread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace korvane

#ifdef NDEBUG
#define KORVANE_ASSERT_ON_OWNER_THREAD(affinity) static_cast<void>(affinity)
#else
#define KORVANE_ASSERT_ON_OWNER_THREAD(affinity) \
  assert((affinity).onOwnerThread() && "called off the thread that owns this object")
#endif
