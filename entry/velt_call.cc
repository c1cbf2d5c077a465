// velt-call: calls one method of the module in this process, as the entry
// would for an HTTP request, and prints the answer's envelope.
//   velt-call API VERSION METHOD [JSON-PARAMS] [--user USER]
#include "entry/dispatch.h"
#include "entry/envelope.h"
#include "entry/module_tables.h"
#include "sandbox/state/default_state.h"

#include <json/reader.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

int Usage() {
  std::cerr << "usage: velt-call API VERSION METHOD [JSON-PARAMS] [--user USER]\n"
               "  JSON-PARAMS is a JSON object (default {}); USER defaults to admin.\n"
               "  The state folder is $VELT_SANDBOX_STATE, else the running appliance's, else the "
               "checkout's state/; the module "
               "$VELT_MODULE or the build's.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  openlog("velt-call", LOG_PID | LOG_PERROR, LOG_USER);
  // What the call writes (exports, session copies) is the owner's alone.
  umask(077);
  try {
    sandbox::ToolState state =
        sandbox::ChooseToolState(sandbox::RunFolder(), sandbox::CheckoutStateFolder());
    if (!state.why.empty())
      std::cerr << "velt-call: on " << state.folder << " (" << state.why << ")\n";
  } catch (const std::exception& e) {
    std::cerr << "velt-call: " << e.what() << "\n";
    return 1;
  }
  std::string user = "admin";
  std::string positional[4];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (count < 4 && (arg.empty() || arg[0] != '-' || arg == "-")) {
      positional[count++] = arg;
    } else {
      return Usage();
    }
  }
  if (count < 3) return Usage();
  char* end = nullptr;
  long version = std::strtol(positional[1].c_str(), &end, 10);
  if (*end != '\0' || version <= 0 || version > 1000000) return Usage();

  Json::Value params(Json::objectValue);
  if (count == 4) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const std::string& text = positional[3];
    if (!reader->parse(text.data(), text.data() + text.size(), &params, &errors) ||
        !params.isObject()) {
      std::cerr << "velt-call: JSON-PARAMS must be a JSON object\n";
      return 2;
    }
  }

  entry::Dispatched answer;
  try {
    if (auto refused = entry::Authorize(user)) {
      answer.outcome = entry::Refusal(*refused);
    } else {
      std::string error;
      auto module = entry::ModuleTables::Load(entry::ModulePath(), &error);
      if (!module) {
        std::cerr << "velt-call: " << error << "\n";
        return 1;
      }
      answer = entry::Dispatch(*module, positional[0], static_cast<int>(version), positional[2],
                               params, user);
    }
  } catch (const std::exception& e) {
    std::cerr << "velt-call: " << e.what() << "\n";
    return 1;
  }
  if (!answer.output_enabled) return 0;  // the handler wrote the answer (a download)
  if (answer.outcome.kind == entry::Outcome::Kind::kNone) {
    answer.outcome = entry::Refusal({entry::kInternalError, "the handler ended without a reply"});
  }
  std::cout << entry::EnvelopeJson(answer.outcome) << std::endl;
  return answer.outcome.kind == entry::Outcome::Kind::kSuccess ? 0 : 1;
}
