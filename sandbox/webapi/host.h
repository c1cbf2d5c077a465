// The host side of the web-API objects: how the entry program and tests make a
// request and a response, read back the reply, and choose where downloads go.
#pragma once

#include "platform/webapi/api.h"

#include <json/value.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace sandbox {

// A request carrying `params` (a JSON object; anything else counts as no
// parameters) for the authenticated user `loginUser`.
std::unique_ptr<VELT::APIRequest> NewRequest(const Json::Value& params,
                                             const std::string& loginUser);
// A response on which nothing has been set yet.
std::unique_ptr<VELT::APIResponse> NewResponse();

// What a handler did to a response.
struct Reply {
  enum Kind { kNone, kSuccess, kError };
  Kind kind = kNone;
  Json::Value payload;  // of SetSuccess
  int code = 0;         // of SetError
  Json::Value detail;   // of SetError
  bool output_enabled = true;
  // Calls of SetSuccess and SetError together; only the first one counts, so
  // anything above 1 is a handler's defect.
  int replies = 0;
};
// A copy of the reply set on `response` so far.
Reply ReplyOf(const VELT::APIResponse& response);
// The reply set on `response`, moved out: its payload and detail are left
// empty there.
Reply TakeReply(VELT::APIResponse& response);

// Downloads go to file descriptor `fd` (standard output, 1, until set).
void SetDownloadFd(int fd);
int DownloadFd();
// The kernel calls that send a download's body, as a test replaces them to
// make one fail; a null member stands for the kernel's own call.
struct DownloadKernel {
  ssize_t (*splice)(int in, loff_t* in_offset, int out, size_t size) = nullptr;
  ssize_t (*sendfile)(int out, int in, off_t* in_offset, size_t size) = nullptr;
};
void SetDownloadKernel(const DownloadKernel& calls);
// The number of downloads that this process has written completely.
int DownloadsWritten();

}  // namespace sandbox
