// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a
// member, which lock a function expects held, which locks come after which. They state the
// locking rules where the members are declared. clang checks them against mutex types that are
// annotated capabilities (libc++'s are, libstdc++'s are not); GCC, which has no such analysis,
// sees nothing.
#pragma once

#if defined(__clang__)
#define TOLVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVAR_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with `mu` held.
#define TOLVAR_GUARDED_BY(mu) TOLVAR_THREAD_ANNOTATION(guarded_by(mu))
// The pointed-to data is read and written only with `mu` held.
#define TOLVAR_PT_GUARDED_BY(mu) TOLVAR_THREAD_ANNOTATION(pt_guarded_by(mu))
// The function is called with `...` held (the "Locked" suffix of our helpers).
#define TOLVAR_REQUIRES(...) TOLVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes `...` itself: callers must not hold it.
#define TOLVAR_EXCLUDES(...) TOLVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// This mutex is taken only after (while holding) the ones named.
#define TOLVAR_ACQUIRED_AFTER(...) TOLVAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
