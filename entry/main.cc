// velt-entry: the program that serves one API request (as a CGI program, or
// forked by its template), and the template itself:
//   velt-entry            serve the request in the environment
//   velt-entry --serve    the SCGI backend on the listening socket of
//                         standard input (entry/template_server.h)
#include "entry/request_run.h"
#include "entry/template_server.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) {
    // Every library's functions bound once, in the template, rather than
    // looked up again by each child on its first calls.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (std::getenv("LD_BIND_NOW") == nullptr && n > 0) {
      self[n] = '\0';
      setenv("LD_BIND_NOW", "1", 1);
      execv(self, argv);  // by its own name, which its children's process names keep
    }
    return entry::ServeTemplate();
  }
  return entry::RunRequest();
}
