#include "sandbox/cfx/document_writer.h"

#include "sandbox/appliance/config_store.h"
#include "sandbox/cfx/backup_file.h"
#include "sandbox/cfx/current_backup.h"
#include "sandbox/state/json_text.h"
#include "sandbox/testing/backup_files.h"
#include "sandbox/testing/temp_state.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(TryParseJson(text, v)) << text;
  return v;
}

class DocumentWriterTest : public ::testing::Test {
 protected:
  TempStateDir state_;
};

// Items of plain text and items that need escapes side by side: each comes
// out as the JSON text RapidJSON's writer gives, keys in jsoncpp's order.
TEST_F(DocumentWriterTest, ListItemsComeOutInOneTextWhateverTheyHold) {
  struct Case {
    const char* id;
    const char* doc;
    const char* text;
  };
  // clang-format off
  const Case cases[] = {
      {"user",
       R"({"items":[{"name":"ann","uid":1000,"description":"Ann B.","groups":["g1","g2"],"admin":true},
                    {"name":"bob","uid":1001,"description":"say \"hi\" \\ bye\n\t\u0001\u007f","groups":["g1"]},
                    {"name":"caf\u00e9","uid":4294967295},
                    {"name":"dan","uid":0,"groups":["\u00fcber"]}]})",
       R"({"items":[{"admin":true,"description":"Ann B.","groups":["g1","g2"],"name":"ann","uid":1000},)"
       R"({"admin":false,"description":"say \"hi\" \\ bye\n\t\u0001)" "\x7f" R"(","groups":["g1"],"name":"bob","uid":1001},)"
       R"({"admin":false,"description":"","groups":[],"name":"caf)" "\xc3\xa9" R"(","uid":4294967295},)"
       R"({"admin":false,"description":"","groups":[")" "\xc3\xbc" R"(ber"],"name":"dan","uid":0}]})"},
      {"group",
       R"({"items":[{"name":"g1","gid":100,"members":["ann","bob"]},{"name":"g\u00e9","gid":7}]})",
       R"({"items":[{"gid":100,"members":["ann","bob"],"name":"g1"},)"
       R"({"gid":7,"members":[],"name":"g)" "\xc3\xa9" R"("}]})"},
      {"share",
       R"({"items":[{"name":"docs","volume":"/volume1","path":"/volume1/docs","description":"a/b"},
                    {"name":"pics","volume":"/volume1","path":"/volume1/\"pics\""}]})",
       R"({"items":[{"description":"a/b","name":"docs","path":"/volume1/docs","volume":"/volume1"},)"
       R"({"description":"","name":"pics","path":"/volume1/\"pics\"","volume":"/volume1"}]})"},
      {"share", R"({"items":[]})", R"({"items":[]})"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    WriteService("user", Parse(R"({"items":[]})"));
    WriteService("group", Parse(R"({"items":[]})"));
    WriteService(c.id, Parse(c.doc));
    const std::string text = ServiceDocumentText(c.id);
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(ReadService(c.id), Parse(text));
  }
}

}  // namespace
}  // namespace sandbox
