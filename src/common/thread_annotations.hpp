#pragma once
// Clang's thread-safety attributes: say what each mutex guards and let the compiler
// check it (the test command runs a Clang pass with -Wthread-safety). Other compilers
// see nothing.
#if defined(__clang__)
#define ZS_TSA(x) __attribute__((x))
#else
#define ZS_TSA(x)
#endif

#define CAPABILITY(x) ZS_TSA(capability(x))
#define SCOPED_CAPABILITY ZS_TSA(scoped_lockable)
#define GUARDED_BY(x) ZS_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZS_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZS_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZS_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZS_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZS_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZS_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZS_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZS_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZS_TSA(no_thread_safety_analysis)
