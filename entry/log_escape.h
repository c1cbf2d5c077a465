// One log line out of any message: control characters and bytes that are not
// UTF-8 written as "#" and three octal digits, as syslog daemons do, so that a
// logged value can neither start a line of its own nor garble the log.
#pragma once

#include <string>

namespace entry {

// `message` with one trailing newline dropped, then every C0 or C1 control
// character, DEL and every byte outside a well-formed UTF-8 sequence escaped
// ("\r\n" becomes "#015#012", a lone 0xFF "#377"); '#' itself stays.
std::string EscapeLogMessage(const std::string& message);

}  // namespace entry
