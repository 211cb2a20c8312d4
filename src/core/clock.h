// Time: the monotonic clock the scheduler runs on, and local time for people.
#pragma once

#include <chrono>
#include <string>

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kZeroTime{};  // "never" / "nothing scheduled"

// Local time as "2024/03/05 07:09:02" (used by the fatal start-up line).
std::string localDateTime();
