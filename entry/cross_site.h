// Refusal of API requests that a browser made for another site's page: the
// browser adds the cached login to those too, so they must not reach the module.
#pragma once

#include "entry/entry_codes.h"

#include <optional>
#include <string>

namespace entry {

// What the browser and the web server say about where a request comes from.
struct RequestSite {
  std::string origin;          // HTTP_ORIGIN ("" when not sent)
  std::string sec_fetch_site;  // HTTP_SEC_FETCH_SITE ("" when not sent)
  std::string host;            // HTTP_HOST: host and port as the client reached them
  bool https = false;          // HTTPS is "on"
};

// The request-site variables of this process.
RequestSite RequestSiteFromEnvironment();

// kCrossSite when `site` marks the request as made for another site:
// Sec-Fetch-Site other than "same-origin" or "none", or an Origin other than
// the appliance's own (scheme, host and port of `host`). A client that sends
// neither header passes.
std::optional<EntryError> RefuseCrossSite(const RequestSite& site);

}  // namespace entry
