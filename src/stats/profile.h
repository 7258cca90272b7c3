// Profiles of this process for the debug endpoints, the same in the service and in a handler.
// "cpu" samples the process for a bounded time with the CPU profiler; "heap" and "growth" are the
// allocator's heap sample and growth stacks (only when the allocator that records them is linked);
// "threads" lists every thread with its state. Profile data is opaque bytes to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "types/errors.h"

namespace tolvar::stats {

inline constexpr int kDefaultCPUProfileSeconds = 30;
// A request cannot hold the process's single CPU sampler longer than this.
inline constexpr int kMaxCPUProfileSeconds = 300;

// `seconds` applies to "cpu" (0 or less: the default; capped at the maximum); `debug` selects the
// text rendering of the other profiles where they have one. `canceled` is polled while sampling;
// when it turns true the call fails with "context canceled" (canceled). Unknown or unavailable
// names fail with "profile not found" (not_found).
Result<std::string> Profile(const std::string& name, int seconds, int debug,
                            const std::function<bool()>& canceled = {});

// The sampling time of a "cpu" request for `requested` seconds: the default for 0 or less, capped.
int CPUProfileSeconds(int requested);

// The names this build offers.
std::vector<std::string> ProfileNames();

// Hands the allocator's free memory back to the system. A long job's heap churns through buffers of
// many sizes (encoded frames, muxer tables); the allocator keeps what was freed for reuse and gives
// it back only slowly, so without this a handler's resident memory creeps up by tens of megabytes
// over minutes while what it really uses stays flat.
void ReleaseFreeMemory();

}  // namespace tolvar::stats
