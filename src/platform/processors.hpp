#pragma once
// How many processors this process may run on.

namespace ruvo::platform {

// The processors of the process's affinity mask, which a container's CPU set or a pinned run narrows; at least 1.
// std::thread::hardware_concurrency counts every processor of the machine, so work split that many ways on two
// allowed processors only makes its threads take turns.
unsigned usable_processors();

}  // namespace ruvo::platform
