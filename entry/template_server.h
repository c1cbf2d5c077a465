// The entry's template: a process that has the entry's libraries and the
// module loaded once, and forks a child for each request of the CGI front
// (entry/front.c), ahead of time, so that a request costs neither an exec nor
// the loading of every library. Each child is a request's own process, as a
// direct run of the entry is (docs/entry.md).
#pragma once

#include <sys/types.h>

#include <string>

namespace entry {

// Listens on the unix socket `socket_path` (replacing a stale one) and serves
// fronts until killed; dies with `parent` (the process that started it), and
// refuses to start when `parent` is gone already. Only peers of this
// process's user are served. Never runs a request itself. Returns an exit
// code when it cannot serve.
int ServeTemplate(const std::string& socket_path, pid_t parent);

}  // namespace entry
