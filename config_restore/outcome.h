// What a restore handler answers, decided before the resources it holds are
// released, so that sessions and lists are gone by the time the reply is sent.
#pragma once

#include "common/error_code.h"
#include "platform/webapi/api.h"

#include <json/value.h>

#include <utility>

namespace config_restore {

struct Outcome {
  bool success = false;
  Json::Value payload;     // the success payload
  int code = kErrGeneric;  // the error code
  Json::Value detail;      // the error detail

  // By value: a listing's payload is moved in rather than copied.
  static Outcome Success(Json::Value payload = Json::Value()) {
    Outcome outcome;
    outcome.success = true;
    outcome.payload = std::move(payload);
    return outcome;
  }
  static Outcome Error(int code, const Json::Value& detail = Json::Value()) {
    Outcome outcome;
    outcome.code = code;
    outcome.detail = detail;
    return outcome;
  }

  // Ends the request with this outcome (one SetSuccess or SetError).
  void SendTo(VELT::APIResponse* response) const {
    if (success) {
      response->SetSuccess(payload);
    } else {
      response->SetError(code, detail);
    }
  }
};

}  // namespace config_restore
