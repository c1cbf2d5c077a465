// A stand-in module for the dispatch test: handlers that misbehave the ways
// the entry must answer for (two answers, an exception), and one that works.
#include "module/api_table.h"
#include "platform/webapi/api.h"

#include <json/value.h>

#include <stdexcept>

namespace {

constexpr char kApi[] = "X.Dispatch";

void AnswersOnce(VELT::APIRequest*, VELT::APIResponse* response) {
  Json::Value payload(Json::objectValue);
  payload["n"] = 1;
  response->SetSuccess(payload);
}

void AnswersTwice(VELT::APIRequest*, VELT::APIResponse* response) {
  response->SetError(4401);
  response->SetSuccess();
}

void Throws(VELT::APIRequest*, VELT::APIResponse*) { throw std::runtime_error("no disk"); }

bool Passes(VELT::APIRequest*, VELT::APIResponse*) { return true; }

bool CheckThrows(VELT::APIRequest*, VELT::APIResponse*) { throw std::runtime_error("bad check"); }

// clang-format off
const APITableEntry kHandlers[] = {
    {kApi,    1, "once",        AnswersOnce},
    {kApi,    1, "twice",       AnswersTwice},
    {kApi,    1, "throws",      Throws},
    {kApi,    1, "check_throws", AnswersOnce},
    {nullptr, 0, nullptr,       nullptr},
};
const APICheckTableEntry kChecks[] = {
    {kApi,    1, "once",        Passes,      0, 0},
    {kApi,    1, "twice",       Passes,      0, 0},
    {kApi,    1, "throws",      Passes,      0, 0},
    {kApi,    1, "check_throws", CheckThrows, 0, 0},
    {nullptr, 0, nullptr,       nullptr,     0, 0},
};
// clang-format on

}  // namespace

extern "C" {
const APITableEntry* GetAPITable() { return kHandlers; }
const APICheckTableEntry* GetAPICheckTable() { return kChecks; }
}
