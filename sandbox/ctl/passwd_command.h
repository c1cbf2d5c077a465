// `sandboxctl passwd USER`: sets the web login password of a user, kept only
// as a crypt SHA-512 hash in the state folder's password file, which the web
// server's authentication reads.
#pragma once

#include <string>

namespace sandbox {

// The password file: the state folder's "htpasswd" (lines "user:$6$...").
std::string PasswordFilePath();

// Sets `user`'s password to `password` in the password file (mode 0600),
// replacing the user's line and keeping the others. False with `error` set for a
// user name the file cannot hold, an empty password, or a file that cannot be written.
bool SetWebPassword(const std::string& user, const std::string& password, std::string* error);

// Runs `sandboxctl passwd USER` (argv[0] is "passwd"): reads the password from
// the first line of standard input; returns the exit status.
int PasswdCommand(int argc, char** argv);

}  // namespace sandbox
