// The host's state behind the request and response objects.
#pragma once

#include "platform/webapi/api.h"
#include "sandbox/webapi/host.h"

#include <json/value.h>

#include <string>

namespace VELT {

struct APIRequest::Impl {
  Json::Value params;
  std::string login_user;
};

struct APIResponse::Impl {
  sandbox::Reply reply;
};

}  // namespace VELT
