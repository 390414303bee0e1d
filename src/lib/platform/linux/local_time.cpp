#include "platform/local_time.h"

namespace q9::platform {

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
