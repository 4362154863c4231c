// Whether the build runs under ThreadSanitizer (GCC says so with __SANITIZE_THREAD__, clang with
// __has_feature): the kernel-object emulation then describes its locks to the race checker, and
// the lock-order probe test is built.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_SANITIZER 1
#endif
#endif
