// Times as the commands print them.
#pragma once

#include <cstdint>
#include <string>

namespace q9::cli {

// Seconds since 1970 as local time, "2026-12-17 05:36:38 +01:00"; "never" for 0.
std::string LocalTimeText(int64_t secs);

// How long ago `then` was at `now`: "42 s ago", "5 min ago", "3 h ago", "2 d ago".
std::string AgoText(int64_t then, int64_t now);

int64_t NowSeconds();

}  // namespace q9::cli
