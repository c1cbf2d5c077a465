// The smallest CGI program that answers like the entry: a fixed JSON reply.
// The HTTP benchmark measures the entry against it.
#include <unistd.h>

int main() {
  static const char kReply[] =
      "Status: 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 66\r\n\r\n"
      "{\"data\":{\"finish\":true,\"task_id\":\"confbkp_bkp_1\"},\"success\":true}\n";
  return write(STDOUT_FILENO, kReply, sizeof kReply - 1) == sizeof kReply - 1 ? 0 : 1;
}
