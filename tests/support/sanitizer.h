// Tests that misuse a mutex on purpose, to see the lock helpers' failure lines, do not run under
// ThreadSanitizer: it reports that misuse as a bug of its own, and every other report stays on.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define OZ_SKIP_UNDER_TSAN() GTEST_SKIP() << "misuses a mutex on purpose"
#else
#define OZ_SKIP_UNDER_TSAN() (void)0
#endif
