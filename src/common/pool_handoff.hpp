// Task hand-offs through the oneTBB worker pool, shown to ThreadSanitizer.
//
// libtbb is not built with -fsanitize=thread, so TSan does not see how the
// pool passes a task to a worker and how the caller learns that every task
// ended: it reports the caller's writes before the spawn, read by a task,
// and a task's writes, read by the caller after the wait, as races. The pair
// below states those two edges on one address per parallel loop: the caller
// releases before the loop and acquires after it; each task acquires when it
// starts and releases when it ends. Builds without ThreadSanitizer compile
// them to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VIDU_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VIDU_TSAN_BUILD 1
#endif
#endif

#if defined(VIDU_TSAN_BUILD)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace viduvurar {

// The caller before it hands work to the pool; a task when it ends.
inline void pool_handoff_release([[maybe_unused]] const void* token) noexcept {
#if defined(VIDU_TSAN_BUILD)
  __tsan_release(const_cast<void*>(token));
#endif
}

// A task when it starts; the caller once the pool's wait returned.
inline void pool_handoff_acquire([[maybe_unused]] const void* token) noexcept {
#if defined(VIDU_TSAN_BUILD)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace viduvurar
