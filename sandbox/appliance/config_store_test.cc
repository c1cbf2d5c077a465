#include "sandbox/appliance/config_store.h"

#include "sandbox/appliance/administrator.h"
#include "sandbox/appliance/sample_config.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

Json::Value J(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

std::vector<std::string> Names(const Json::Value& doc) {
  std::vector<std::string> names;
  for (const Json::Value& item : doc["items"]) names.push_back(item["name"].asString());
  return names;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  TempStateDir state_;
};

TEST_F(ConfigStoreTest, CatalogueServicesBelongToKnownCategories) {
  ASSERT_EQ(6u, ServiceCatalogue().size());
  for (const ServiceInfo& s : ServiceCatalogue()) {
    bool found = false;
    for (const CategoryInfo& c : CategoryCatalogue())
      found = found || std::string(c.id) == s.category;
    EXPECT_TRUE(found) << s.id;
    EXPECT_EQ(&s, FindService(s.id));
  }
  EXPECT_EQ(nullptr, FindService("nope"));
}

TEST_F(ConfigStoreTest, EveryServiceRoundTrips) {
  struct Case {
    const char* id;
    const char* doc;
  };
  const Case cases[] = {
      {"user", R"({"items":[{"name":"a","uid":1,"description":"A","groups":["g"],"admin":true},
                            {"name":"b","uid":2,"description":"","groups":[],"admin":false}]})"},
      {"group", R"({"items":[{"name":"g","gid":7,"members":["a","b"]}]})"},
      {"share",
       R"({"items":[{"name":"s","volume":"/volume1","path":"/volume1/s","description":"d"}]})"},
      {"network", R"({"hostname":"box-1","dns":["192.0.2.1"],"web_port":5001})"},
      {"time", R"({"timezone":"Europe/Berlin","ntp":["a.example","b.example"]})"},
      {"file_service", R"({"smb":false,"nfs":true})"},
  };
  for (const Case& c : cases) {
    WriteService(c.id, J(c.doc));
    EXPECT_EQ(J(c.doc), ReadService(c.id)) << c.id;
  }
}

TEST_F(ConfigStoreTest, OptionalItemFieldsReadBackWithDefaults) {
  WriteService("user", J(R"({"items":[{"name":"a","uid":5}]})"));
  EXPECT_EQ(J(R"({"items":[{"name":"a","uid":5,"description":"","groups":[],"admin":false}]})"),
            ReadService("user"));
}

TEST_F(ConfigStoreTest, MembershipIsSharedByUsersAndGroups) {
  WriteService("group", J(R"({"items":[{"name":"staff","gid":1},{"name":"media","gid":2}]})"));
  WriteService("user", J(R"({"items":[{"name":"bob","uid":2,"groups":["staff","media"]},
                                      {"name":"al","uid":1,"groups":["staff"]}]})"));
  EXPECT_EQ(J(R"({"items":[{"name":"media","gid":2,"members":["bob"]},
                           {"name":"staff","gid":1,"members":["al","bob"]}]})"),
            ReadService("group"));
}

// The links of each item are found beside it in byte order: names that are
// prefixes of others, names past ASCII, items without links and links of
// members that are no user all keep to their own.
TEST_F(ConfigStoreTest, LinksStayWithTheirOwnItems) {
  WriteService("group", J(R"({"items":[{"name":"g1","gid":1,"members":["ab","ghost"]},
                                       {"name":"g2","gid":2,"members":["a\u00e9"]}]})"));
  WriteService("user", J(R"({"items":[{"name":"a","uid":1},{"name":"ab","uid":2,"groups":["g1"]},
                                      {"name":"a\u00e9","uid":3,"groups":["g1","g2"]},
                                      {"name":"b","uid":4,"groups":["g2"]}]})"));
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  const Json::Value users = ReadService("user");
  for (const Json::Value& u : users["items"]) {
    std::vector<std::string> groups;
    for (const Json::Value& g : u["groups"]) groups.push_back(g.asString());
    got.emplace_back(u["name"].asString(), groups);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"a", {}}, {"ab", {"g1"}}, {"a\xc3\xa9", {"g1", "g2"}}, {"b", {"g2"}}};
  EXPECT_EQ(want, got);
}

TEST_F(ConfigStoreTest, BadDocumentsAreRefusedAndKeepTheOldOne) {
  struct Case {
    const char* id;
    const char* doc;
  };
  // clang-format off
  const Case cases[] = {
      {"user",          R"([])"},
      {"user",          R"({"items":{}})"},
      {"user",          R"({"items":[{"uid":1}]})"},
      {"user",          R"({"items":[{"name":"","uid":1}]})"},
      {"user",          R"({"items":[{"name":"a","uid":-1}]})"},
      {"user",          R"({"items":[{"name":"a","uid":"1"}]})"},
      {"user",          R"({"items":[{"name":"a","uid":1,"groups":"g"}]})"},
      {"user",          R"({"items":[{"name":"a","uid":1},{"name":"a","uid":2}]})"},
      {"group",         R"({"items":[{"name":"g","gid":1,"members":[1]}]})"},
      {"share",         R"({"items":[{"name":"s","volume":"volume1","path":"/v/s"}]})"},
      {"network",       R"({"hostname":"a\"b","dns":[],"web_port":80})"},
      {"network",       R"({"hostname":"ok","dns":[],"web_port":70000})"},
      {"time",          R"({"timezone":"UTC"})"},
      {"file_service",  R"({"smb":1,"nfs":false})"},
      {"nope",          R"({})"},
  };
  // clang-format on
  WriteSampleServices();
  for (const Case& c : cases) {
    Json::Value before = FindService(c.id) ? ReadService(c.id) : Json::Value();
    EXPECT_THROW(WriteService(c.id, J(c.doc)), std::invalid_argument) << c.id << " " << c.doc;
    if (FindService(c.id)) {
      EXPECT_EQ(before, ReadService(c.id)) << c.id;
    }
  }
}

TEST_F(ConfigStoreTest, MergeModesKeepOrReplaceSameNamedItems) {
  const char* current = R"({"items":[{"name":"a","uid":1},{"name":"b","uid":2}]})";
  const char* incoming = R"({"items":[{"name":"b","uid":20},{"name":"c","uid":3}]})";
  struct Case {
    ApplyMode mode;
    std::vector<std::string> names;
    int uid_of_b;
  };
  const Case cases[] = {
      {ApplyMode::kReplace, {"b", "c"}, 20},
      {ApplyMode::kMergeOverwrite, {"a", "b", "c"}, 20},
      {ApplyMode::kMergeKeep, {"a", "b", "c"}, 2},
  };
  for (const Case& c : cases) {
    WriteService("user", J(current));
    MergeService("user", J(incoming), c.mode);
    Json::Value doc = ReadService("user");
    EXPECT_EQ(c.names, Names(doc)) << static_cast<int>(c.mode);
    for (const Json::Value& item : doc["items"]) {
      if (item["name"] == "b") {
        EXPECT_EQ(c.uid_of_b, item["uid"].asInt()) << static_cast<int>(c.mode);
      }
    }
  }
}

// bob holds uid 1026, staff gid 200, photos its path: whoever writes an item
// of another name with that identity is refused, and nothing is removed.
TEST_F(ConfigStoreTest, AnIdentityAnotherNameHoldsIsRefusedWhoeverWrites) {
  struct Case {
    const char* service;
    const char* here;
    const char* other;
  };
  const Case cases[] = {
      {"user", R"({"items":[{"name":"bob","uid":1026}]})",
       R"({"items":[{"name":"bobby","uid":1026}]})"},
      {"group", R"({"items":[{"name":"staff","gid":200}]})",
       R"({"items":[{"name":"crew","gid":200}]})"},
      {"share", R"({"items":[{"name":"photos","volume":"/volume1","path":"/volume1/photos"}]})",
       R"({"items":[{"name":"pictures","volume":"/volume1","path":"/volume1/photos"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    WriteService(c.service, J(c.here));
    const Json::Value before = ReadService(c.service);
    for (ApplyMode mode : {ApplyMode::kMergeOverwrite, ApplyMode::kMergeKeep}) {
      EXPECT_THROW(MergeService(c.service, J(c.other), mode), std::runtime_error);
      EXPECT_EQ(before, ReadService(c.service));
    }
    // The same identity under its own name is written in place.
    EXPECT_NO_THROW(MergeService(c.service, J(c.here), ApplyMode::kMergeOverwrite));
    EXPECT_EQ(before, ReadService(c.service));
  }
}

TEST_F(ConfigStoreTest, AdministratorsByFlagOrMembership) {
  WriteService("user", J(R"({"items":[{"name":"viagroup","uid":4}]})"));
  WriteService("group",
               J(R"({"items":[{"name":"administrators","gid":101,"members":["viagroup"]}]})"));
  MergeService("user", J(R"({"items":[{"name":"flag","uid":1,"admin":true},
                                      {"name":"viauser","uid":2,"groups":["administrators"]},
                                      {"name":"plain","uid":3,"groups":["users"]}]})"),
               ApplyMode::kMergeOverwrite);
  struct Case {
    const char* user;
    bool admin;
  };
  const Case cases[] = {
      {"flag", true}, {"viauser", true}, {"viagroup", true}, {"plain", false}, {"ghost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.admin, IsAdministrator(c.user)) << c.user;
}

TEST_F(ConfigStoreTest, SampleHasAnAdministratorAndThreeShares) {
  WriteSampleServices();
  EXPECT_TRUE(IsAdministrator("admin"));
  EXPECT_FALSE(IsAdministrator("alice"));
  EXPECT_EQ("velt-sandbox", ReadService("network")["hostname"].asString());
  EXPECT_EQ(3u, ReadService("share")["items"].size());
}

TEST_F(ConfigStoreTest, GeneratedConfigurationHasTheAskedSizes) {
  WriteGeneratedServices(50, 5, 3);
  EXPECT_EQ(50u, ReadService("user")["items"].size());
  Json::Value groups = ReadService("group");
  ASSERT_EQ(5u, groups["items"].size());
  EXPECT_EQ(10u, groups["items"][0]["members"].size());
  EXPECT_EQ(3u, ReadService("share")["items"].size());
}

}  // namespace
}  // namespace sandbox
