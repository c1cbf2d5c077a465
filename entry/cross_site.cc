#include "entry/cross_site.h"

#include <stdlib.h>
#include <strings.h>

#include <cctype>

namespace entry {
namespace {

// The longest host name DNS allows, with room for an IPv6 literal's brackets.
constexpr size_t kMaxHostBytes = 255;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Authority {
  std::string host;
  long port = 0;
};

// A port as a number, so that ":080" is 80; false for anything but digits or
// for a number no port has.
bool ParsePort(const std::string& text, long& out) {
  long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
    if (port > 65535) return false;
  }
  out = port;
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; the port defaults to
// the scheme's. False for anything else, so that a doubtful origin never
// matches, also when both sides are doubtful in the same way.
bool ParseAuthority(const std::string& text, bool https, Authority& out) {
  std::string host = text;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos || close == 1) return false;
    std::string rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (char c : host) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' &&
        c != ']') {
      return false;
    }
  }
  long number = https ? 443 : 80;
  if (!port.empty() && !ParsePort(port, number)) return false;
  out = {Lower(host), number};
  return true;
}

bool IsOwnOrigin(const std::string& origin, const RequestSite& site) {
  const std::string own_scheme = site.https ? "https://" : "http://";
  const std::string lowered = Lower(origin);
  if (lowered.compare(0, own_scheme.size(), own_scheme) != 0) return false;
  Authority claimed;
  Authority own;
  return ParseAuthority(origin.substr(own_scheme.size()), site.https, claimed) &&
         ParseAuthority(site.host, site.https, own) && claimed.host == own.host &&
         claimed.port == own.port;
}

}  // namespace

RequestSite RequestSiteFromEnvironment() {
  RequestSite site;
  site.origin = Env("HTTP_ORIGIN");
  site.sec_fetch_site = Env("HTTP_SEC_FETCH_SITE");
  site.host = Env("HTTP_HOST");
  site.https = strcasecmp(Env("HTTPS").c_str(), "on") == 0;
  return site;
}

std::optional<EntryError> RefuseCrossSite(const RequestSite& site) {
  const std::string fetch_site = Lower(site.sec_fetch_site);
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    return EntryError{kCrossSite, "requests made for another site's page are refused"};
  }
  if (!site.origin.empty() && !IsOwnOrigin(site.origin, site)) {
    return EntryError{kCrossSite, "requests from another origin are refused"};
  }
  return std::nullopt;
}

}  // namespace entry
