#include "platform/local_time.h"

namespace q9::platform {
namespace {

// glibc reads the zone on the first conversion and allocates its names then, under a lock of its
// own that other tools (ThreadSanitizer) cannot see. Reading it while the program is still one
// thread makes that allocation happen before any thread that reads a zone name starts.
[[maybe_unused]] const bool zone_loaded = [] {
  tzset();
  return true;
}();

}  // namespace

LocalTime LocalTimeAt(std::time_t secs) {
  LocalTime out;
  if (localtime_r(&secs, &out.calendar) == nullptr) {
    gmtime_r(&secs, &out.calendar);
    out.zone = "UTC";
    return out;
  }
  out.offset_seconds = static_cast<int32_t>(out.calendar.tm_gmtoff);
  if (out.calendar.tm_zone != nullptr) out.zone = out.calendar.tm_zone;
  return out;
}

}  // namespace q9::platform
