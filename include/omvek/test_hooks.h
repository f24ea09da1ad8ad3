// Test hooks: the variables through which in-kernel tests watch or steer
// production code. They exist only in the test build of kernbody, where every
// kernel file is compiled a second time with OMVEK_TEST_HOOKS. In the
// shipped kernel the code under `if constexpr (test_hooks)` is still
// compiled and then dropped, and the hook variables are declared but not
// defined.
#pragma once

#ifdef OMVEK_TEST_HOOKS
inline constexpr bool test_hooks = true;
#else
inline constexpr bool test_hooks = false;
#endif
