#include "entry/cross_site.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

struct Case {
  const char* label;
  RequestSite site;
};

// clang-format off
const Case kPassing[] = {
    {"curl: neither header",              {"", "", "127.0.0.1:8080", false}},
    {"the page's own fetch",              {"http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", false}},
    {"typed into the address bar",        {"", "none", "127.0.0.1:8080", false}},
    {"header values in another case",     {"HTTP://Appliance.LAN:8080", "Same-Origin", "appliance.lan:8080", false}},
    {"https, default port left out",      {"https://nas.example", "same-origin", "nas.example:443", true}},
    {"http, default port in the origin",  {"http://nas.example:80", "", "nas.example", false}},
    {"IPv6 host",                         {"https://[fd00::2]:8443", "same-origin", "[fd00::2]:8443", true}},
    {"no Host and no Origin",             {"", "same-origin", "", false}},
    {"ports compare as numbers",          {"http://127.0.0.1:080", "", "127.0.0.1:80", false}},
    {"leading zeros in the Host's port",  {"http://nas.example", "", "nas.example:000080", false}},
    {"Host's empty port is the default",  {"https://nas.example", "", "nas.example:", true}},
    {"host of the longest length",        {"http://" + std::string(255, 'a'), "", std::string(255, 'a') + ":80", false}},
};

const Case kRefused[] = {
    {"Sec-Fetch-Site cross-site",         {"", "cross-site", "127.0.0.1:8080", false}},
    {"Sec-Fetch-Site same-site",          {"", "same-site", "127.0.0.1:8080", false}},
    {"Sec-Fetch-Site unknown value",      {"", "somewhere", "127.0.0.1:8080", false}},
    {"cross-site despite own Origin",     {"http://127.0.0.1:8080", "cross-site", "127.0.0.1:8080", false}},
    {"another host",                      {"http://evil.example", "", "127.0.0.1:8080", false}},
    {"another host, same-origin claimed", {"http://evil.example:8080", "same-origin", "127.0.0.1:8080", false}},
    {"another port",                      {"http://127.0.0.1:8081", "", "127.0.0.1:8080", false}},
    {"another scheme",                    {"https://127.0.0.1:8080", "", "127.0.0.1:8080", false}},
    {"plain http origin to https",        {"http://nas.example", "", "nas.example", true}},
    {"opaque origin",                     {"null", "", "127.0.0.1:8080", false}},
    {"origin with a path",                {"http://127.0.0.1:8080/x", "", "127.0.0.1:8080", false}},
    {"origin with credentials",           {"http://a@127.0.0.1:8080", "", "127.0.0.1:8080", false}},
    {"own host as a suffix",              {"http://127.0.0.1:8080.evil.example", "", "127.0.0.1:8080", false}},
    {"host as a prefix of the origin",    {"http://127.0.0.10:8080", "", "127.0.0.1:8080", false}},
    {"origin but no Host",                {"http://127.0.0.1:8080", "", "", false}},
    {"bad port",                          {"http://127.0.0.1:80a", "", "127.0.0.1:80a", false}},
    // Doubtful on both sides in the same way: equal, yet never a match.
    {"empty host",                        {"http://:8080", "", ":8080", false}},
    {"empty host, default port",          {"http://", "", "", false}},
    {"empty IPv6 host",                   {"http://[]:8080", "", "[]:8080", false}},
    {"IPv6 host, no colon before port",   {"http://[::1]x8080", "", "[::1]x8080", false}},
    {"IPv6 origin, no colon before port", {"http://[::1]x8080", "", "[::1]:8080", false}},
    {"over-long host",                    {"http://" + std::string(256, 'a'), "", std::string(256, 'a'), false}},
    {"over-long IPv6 host",               {"http://[" + std::string(254, 'f') + "]", "", "[" + std::string(254, 'f') + "]", false}},
    {"port past the last one",            {"http://127.0.0.1:65616", "", "127.0.0.1:65616", false}},
    {"port of many digits",               {"http://127.0.0.1:99999999999999999999", "", "127.0.0.1:99999999999999999999", false}},
};
// clang-format on

TEST(CrossSiteTest, OwnOriginAndNonBrowserClientsPass) {
  for (const Case& c : kPassing) {
    auto refused = RefuseCrossSite(c.site);
    EXPECT_FALSE(refused.has_value()) << c.label << ": " << refused->message;
  }
}

TEST(CrossSiteTest, OtherSitesAreRefusedWithTheirCode) {
  for (const Case& c : kRefused) {
    auto refused = RefuseCrossSite(c.site);
    ASSERT_TRUE(refused.has_value()) << c.label;
    EXPECT_EQ(refused->code, kCrossSite) << c.label;
    EXPECT_EQ(HttpStatusOf(refused->code), 403) << c.label;
  }
}

TEST(CrossSiteTest, ReadsTheCgiVariables) {
  setenv("HTTP_ORIGIN", "https://nas.example:5001", 1);
  setenv("HTTP_SEC_FETCH_SITE", "same-origin", 1);
  setenv("HTTP_HOST", "nas.example:5001", 1);
  setenv("HTTPS", "on", 1);
  RequestSite site = RequestSiteFromEnvironment();
  EXPECT_EQ(site.origin, "https://nas.example:5001");
  EXPECT_EQ(site.sec_fetch_site, "same-origin");
  EXPECT_EQ(site.host, "nas.example:5001");
  EXPECT_TRUE(site.https);
  EXPECT_FALSE(RefuseCrossSite(site).has_value());
  unsetenv("HTTPS");
  site = RequestSiteFromEnvironment();
  EXPECT_FALSE(site.https);
  EXPECT_TRUE(RefuseCrossSite(site).has_value());
  for (const char* name : {"HTTP_ORIGIN", "HTTP_SEC_FETCH_SITE", "HTTP_HOST"}) unsetenv(name);
}

}  // namespace
}  // namespace entry
