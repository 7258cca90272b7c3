// A listing of every thread of this process (id, name, wait channel, stat line), read from
// /proc/self/task: the "threads" profile of the debug endpoints and the task dump of a failed job.
#pragma once

#include <string>

namespace tolvar::stats {

std::string ThreadDump();

}  // namespace tolvar::stats
