// The entry's backend: the SCGI backend that lighttpd starts (bin-path) and
// starts again when it ends. Its template has the entry's libraries and the
// module loaded once and keeps spares forked ahead; a spare accepts one
// connection, reads the SCGI head and runs the entry's request path as a
// process of its own, the connection as its standard input and output
// (docs/entry.md).
#pragma once

namespace entry {

// Serves the listening socket on standard input (as lighttpd hands it to a
// backend it starts) until killed; dies with the process that started it.
// This process keeps the template, a child that it starts again at once
// whenever it ends, logging how it ended; neither accepts, only spares do.
// Only peers of this process's user are served. Returns an exit code when it
// cannot serve.
int ServeTemplate();

}  // namespace entry
