// The sanitizer a test is built with, as 0 or 1 (GCC and Clang):
// HVX_TEST_ASAN, HVX_TEST_TSAN. Under AddressSanitizer freed memory sits in
// the sanitizer's quarantine (up to 256 MiB), so resident memory says nothing
// about leaks (LeakSanitizer checks at exit instead); a sanitizer's shadow
// memory also rules out limits on the address space.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HVX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HVX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define HVX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HVX_TEST_TSAN 1
#endif
#endif
#ifndef HVX_TEST_ASAN
#define HVX_TEST_ASAN 0
#endif
#ifndef HVX_TEST_TSAN
#define HVX_TEST_TSAN 0
#endif
