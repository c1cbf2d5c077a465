// The entry's reading of a whole CGI request, its variables included. The
// input is four lines (request method, content type, content length, query
// string) and then the body. Whatever arrives: a stored upload is named only
// by the entry, and once the call is gone nothing stays in the upload folder.
#include "entry/request_reader.h"
#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Takes the text up to the next newline off the front of `rest`.
std::string Line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string line(rest.substr(0, end));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

bool FolderEmpty(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return true;  // not made yet
  bool empty = true;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzsupport::Require;
  static const std::string uploads = fuzzsupport::StateFolder() + "/uploads";
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  entry::CgiRequest cgi;
  cgi.request_method = Line(rest);
  cgi.content_type = Line(rest);
  cgi.content_length = Line(rest);
  cgi.query = Line(rest);
  cgi.remote_user = "admin";

  const int fd = memfd_create("body", MFD_CLOEXEC);
  Require(fd >= 0, "memfd_create");
  Require(write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()), "write body");
  lseek(fd, 0, SEEK_SET);

  entry::ReadLimits limits;
  limits.upload_bytes = 2048;
  limits.field_bytes = 2048;
  {
    entry::Call call;
    const auto refusal = entry::ReadCall(cgi, fd, limits, uploads, call);
    if (refusal) {
      Require(!call.upload, "a refused call keeps no upload");
      Require(FolderEmpty(uploads), "a refused call leaves nothing in the upload folder");
    } else {
      Require(!call.params.isMember("api") && !call.params.isMember("method") &&
                  !call.params.isMember("version"),
              "the method's names are not parameters");
      const bool named = call.params.isMember(entry::kUploadPathParam);
      Require(named == static_cast<bool>(call.upload), "cfx_file_tmp is there only with an upload");
      if (named) {
        Require(call.params[entry::kUploadPathParam].asString() == call.upload->Path(),
                "cfx_file_tmp is the stored file");
      }
    }
  }
  Require(FolderEmpty(uploads), "the stored upload goes with the call");
  close(fd);
  return 0;
}
