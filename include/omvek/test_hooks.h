// Test hooks: the variables through which in-kernel tests watch or steer
// production code. They exist only in the test build of kernbody, where the
// few files that carry them are compiled with OMVEK_TEST_HOOKS (the list is
// KERNEL_TEST_HOOK_SOURCES in CMakeLists.txt). Elsewhere the code under
// `if constexpr (test_hooks)` is still compiled and then dropped, and the
// hook variables are declared but not defined.
#pragma once

#ifdef OMVEK_TEST_HOOKS
inline constexpr bool test_hooks = true;
#else
inline constexpr bool test_hooks = false;
#endif
