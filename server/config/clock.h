// The steady clock that the server measures intervals on (up-time, idle
// databases), so that a change of the wall clock or of summer time moves no
// interval. Objects that measure take a clock function, which tests replace.
#pragma once

#include <cstdint>
#include <functional>

namespace tarn {

// Milliseconds on a clock that only moves forward.
using xTSteadyClock = std::function<std::int64_t()>;

// The system's steady clock, in milliseconds.
std::int64_t SteadyMilliseconds();

}  // namespace tarn
