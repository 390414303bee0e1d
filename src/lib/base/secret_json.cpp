#include "base/secret_json.h"

namespace q9::json {

void WipeStrings(Value& value) noexcept {
  if (value.is_string()) {
    WipeString(value.get_ref<std::string&>());
    return;
  }
  if (value.is_structured()) {
    for (Value& item : value) WipeStrings(item);
  }
}

SecretString DumpSecret(const Value& value) {
  // nlohmann writes dump() into a std::string that it grows as it goes; its serializer writes
  // into any string-like target, here one whose every buffer is wiped when released.
  SecretString text;
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char, SecretString>(text), ' ',
                                             Value::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return text;
}

}  // namespace q9::json
