#include "sandbox/ctl/passwd_command.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace sandbox {
namespace {

class PasswdCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/passwd_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VELT_SANDBOX_STATE", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> Lines() {
    std::map<std::string, std::string> out;
    std::ifstream in(PasswordFilePath());
    std::string line;
    while (std::getline(in, line)) {
      size_t colon = line.find(':');
      EXPECT_EQ(out.count(line.substr(0, colon)), 0u) << "user twice: " << line;
      out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
  }

  static bool Verifies(const std::string& password, const std::string& hash) {
    struct crypt_data data {};
    const char* out = crypt_r(password.c_str(), hash.c_str(), &data);
    return out != nullptr && hash == out;
  }

  std::string dir_;
};

TEST_F(PasswdCommandTest, StoresOnlySaltedSha512HashesOneLinePerUser) {
  std::string error;
  ASSERT_TRUE(SetWebPassword("admin", "first secret", &error)) << error;
  ASSERT_TRUE(SetWebPassword("alice", "alice's", &error)) << error;
  ASSERT_TRUE(SetWebPassword("admin", "second secret", &error)) << error;

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines["admin"].rfind("$6$", 0), 0u) << lines["admin"];
  EXPECT_TRUE(Verifies("second secret", lines["admin"]));
  EXPECT_FALSE(Verifies("first secret", lines["admin"]));
  EXPECT_TRUE(Verifies("alice's", lines["alice"]));

  std::ifstream in(PasswordFilePath());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("secret"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(PasswordFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same password twice gives two different hashes: the salt is fresh.
  ASSERT_TRUE(SetWebPassword("bob", "same", &error));
  std::string first = Lines()["bob"];
  ASSERT_TRUE(SetWebPassword("bob", "same", &error));
  EXPECT_NE(Lines()["bob"], first);
}

TEST_F(PasswdCommandTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    std::string user, password;
  } cases[] = {
      {"", "x"}, {"a:b", "x"}, {"a\nb", "x"}, {std::string(65, 'u'), "x"}, {"admin", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(SetWebPassword(c.user, c.password, &error)) << c.user;
    EXPECT_FALSE(error.empty()) << c.user;
  }
  EXPECT_FALSE(std::filesystem::exists(PasswordFilePath()));
}

}  // namespace
}  // namespace sandbox
