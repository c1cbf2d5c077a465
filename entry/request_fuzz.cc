// Fuzz target of the request reading: the bytes of one request body (and a
// query string) go through ReadCall under each content type the entry reads.
// Build with clang: cmake -DVELT_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ...
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "entry/request_reader.h"

namespace {

const char* const kContentTypes[] = {
    "multipart/form-data; boundary=XB",
    "application/x-www-form-urlencoded",
    "application/json",
    "multipart/form-data; boundary=\"a b\"",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: content type; second: how much of the rest is the query string.
  const char* type = kContentTypes[data[0] % (sizeof kContentTypes / sizeof kContentTypes[0])];
  size_t query_len = std::min<size_t>(data[1], size - 2);
  std::string query(reinterpret_cast<const char*>(data + 2), query_len);
  const uint8_t* body = data + 2 + query_len;
  size_t body_len = size - 2 - query_len;

  int fd = memfd_create("body", 0);
  if (fd < 0) abort();
  if (write(fd, body, body_len) != static_cast<ssize_t>(body_len)) abort();
  lseek(fd, 0, SEEK_SET);

  static const std::string uploads = [] {
    char tmpl[] = "/tmp/entry_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    static const std::string root = tmpl;
    atexit([] { std::filesystem::remove_all(root); });
    return root + "/uploads";
  }();
  entry::ReadLimits limits;
  limits.upload_bytes = 4096;
  limits.field_bytes = 4096;
  entry::CgiRequest cgi{"POST", query, type, std::to_string(body_len), "admin"};
  {
    entry::Call call;
    auto error = entry::ReadCall(cgi, fd, limits, uploads, call);
    // Whatever the outcome, a client never names the stored upload.
    if (!error && call.params.isMember(entry::kUploadPathParam) &&
        (!call.upload || call.params[entry::kUploadPathParam].asString() != call.upload->path())) {
      abort();
    }
  }
  close(fd);
  return 0;
}
