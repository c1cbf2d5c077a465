#include "sandbox/ctl/passwd_command.h"

#include "sandbox/state/state.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

namespace sandbox {
namespace {

// A line longer than this is not a password anyone typed.
constexpr size_t kMaxPassword = 4096;

bool ValidUserName(const std::string& user) {
  if (user.empty() || user.size() > 64) return false;
  for (char c : user) {
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "$6$" with a salt from the system's random source.
bool HashPassword(const std::string& password, std::string* hash) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return false;
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char* out = crypt_r(password.c_str(), salt, &data);
  if (out == nullptr || out[0] != '$') return false;  // "*0" style failure tokens
  *hash = out;
  explicit_bzero(&data, sizeof data);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Turns off the terminal's echo for its lifetime, when standard input is one.
class NoEcho {
 public:
  NoEcho() : active_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~NoEcho() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::cerr << "\n";
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  struct termios saved_;
  bool active_;
};

}  // namespace

std::string PasswordFilePath() { return StateDir() + "/htpasswd"; }

bool SetWebPassword(const std::string& user, const std::string& password, std::string* error) {
  if (!ValidUserName(user)) {
    *error = "a user name must be 1 to 64 characters without ':' or control characters";
    return false;
  }
  if (password.empty()) {
    *error = "the password is empty";
    return false;
  }
  std::string hash;
  if (!HashPassword(password, &hash)) {
    *error = "cannot hash the password";
    return false;
  }
  const std::string path = PasswordFilePath();
  std::string text;
  {
    std::ifstream in(path);
    std::string line;
    const std::string prefix = user + ":";
    while (std::getline(in, line)) {
      if (!line.empty() && line.rfind(prefix, 0) != 0) text += line + "\n";
    }
  }
  text += user + ":" + hash + "\n";

  // A new file renamed over the old one, so the web server never reads half a file.
  const std::string tmp = path + ".new";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

int PasswdCommand(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sandboxctl passwd USER   (the password is read from standard input)\n";
    return 2;
  }
  std::string password;
  {
    if (isatty(STDIN_FILENO)) std::cerr << "password for " << argv[1] << ": " << std::flush;
    NoEcho quiet;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
      if (password.size() >= kMaxPassword) {
        std::cerr << "sandboxctl passwd: the password is too long\n";
        return 1;
      }
      password.push_back(static_cast<char>(c));
    }
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string error;
  bool ok = SetWebPassword(argv[1], password, &error);
  explicit_bzero(password.data(), password.size());
  if (!ok) {
    std::cerr << "sandboxctl passwd: " << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace sandbox
