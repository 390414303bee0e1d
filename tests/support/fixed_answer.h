// An action of the agent's pipe that always succeeds with the same data: the stand-in agents of
// the benches and of the tests answer the sign-in component's calls with it.
#pragma once

#include <string_view>
#include <utility>

#include "base/json_codec.h"
#include "ipc/handle_request.h"
#include "ipc/protocol.h"

namespace q9::testing {

class FixedAnswer final : public ipc::IHandler {
 public:
  explicit FixedAnswer(json::Value data) : data_(std::move(data)) {}
  ipc::Response Handle(std::string_view /*data*/) override {
    ipc::Response r;
    r.SetData(true, data_);
    return r;
  }
  void AfterHandle(const ipc::Response& /*response*/) override {}

 private:
  json::Value data_;
};

}  // namespace q9::testing
