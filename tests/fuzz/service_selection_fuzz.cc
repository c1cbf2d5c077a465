// The service selection on arbitrary JSON: a non-array is refused; an array
// without "all" yields exactly its string elements split at every ",", in
// order, however long the list grows; an array with "all" ends at it.
#include "config_restore/service_list.h"
#include "tests/fuzz/fuzz_support.h"

#include <json/value.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The items a selection names, up to and without an "all" element.
std::vector<std::string> Expected(const Json::Value& selection, bool* has_all) {
  std::vector<std::string> items;
  *has_all = false;
  for (const Json::Value& element : selection) {
    if (!element.isString()) continue;
    const std::string text = element.asString();
    if (text == "all") {
      *has_all = true;
      return items;
    }
    std::string::size_type start = 0;
    for (;;) {
      const std::string::size_type comma = text.find(',', start);
      items.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzsupport::Require;
  fuzzsupport::StateFolder();
  Json::Value selection;
  if (!fuzzsupport::ParseJson(data, size, &selection)) return 0;

  config_restore::ServiceIdList list;
  Require(static_cast<bool>(list), "the list is allocated");
  const bool filled = ConfigRestoreFillServiceList(selection, list.address());
  if (!selection.isArray()) {
    Require(!filled, "a selection that is no array is refused");
    return 0;
  }
  Require(filled, "an array selection is accepted");
  bool has_all = false;
  const std::vector<std::string> expected = Expected(selection, &has_all);
  PVLIBSZLIST items = list.get();
  Require(items->nItem >= 0 && items->nItem <= items->nAlloc, "the count fits the allocation");
  if (has_all) {
    Require(static_cast<size_t>(items->nItem) > expected.size(), "all adds the services");
  } else {
    Require(static_cast<size_t>(items->nItem) == expected.size(), "one item per id");
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const char* item = VLIBCSzListGet(items, static_cast<int>(i));
    // The list holds C strings: an id ends at a NUL that the JSON text carried.
    Require(item != nullptr && std::strcmp(expected[i].c_str(), item) == 0,
            "the items keep the ids in order");
  }
  return 0;
}
