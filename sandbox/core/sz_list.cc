// The string list. The list header and its item array are one allocation, so
// growing it may move the list: that is why a push takes the list's address.
#include "platform/veltcore/veltcore.h"
#include "sandbox/core/last_error.h"
#include "sandbox/state/fault_plan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

size_t BlockSize(int items) {
  return sizeof(VLIBSZLIST) + sizeof(char*) * static_cast<size_t>(items);
}

PVLIBSZLIST Place(void* block, int items) {
  PVLIBSZLIST list = static_cast<PVLIBSZLIST>(block);
  list->nAlloc = items;
  list->ppszItem = reinterpret_cast<char**>(list + 1);
  return list;
}

}  // namespace

extern "C" {

PVLIBSZLIST VLIBCSzListAlloc(int size) {
  Json::Value args;
  args["size"] = size;
  if (std::optional<sandbox::Answer> answer = sandbox::Enter("VLIBCSzListAlloc", args)) {
    VELT_SET_ERROR_FROM(*answer, ENOMEM);
    return nullptr;
  }
  if (size <= 0) {
    VELT_SET_ERROR(EINVAL);
    return nullptr;
  }
  void* block = std::malloc(BlockSize(size));
  if (!block) {
    VELT_SET_ERROR(ENOMEM);
    return nullptr;
  }
  PVLIBSZLIST list = Place(block, size);
  list->nItem = 0;
  return list;
}

int VLIBCSzListPush(PVLIBSZLIST* list, const char* text) {
  Json::Value args;
  args["text"] = text ? Json::Value(text) : Json::Value();
  if (std::optional<sandbox::Answer> answer = sandbox::Enter("VLIBCSzListPush", args)) {
    int result = answer->get("result", -1).asInt();
    if (result < 0) VELT_SET_ERROR_FROM(*answer, ENOMEM);
    return result;
  }
  if (!list || !*list || !text) {
    VELT_SET_ERROR(EINVAL);
    return -1;
  }
  PVLIBSZLIST current = *list;
  if (current->nItem >= current->nAlloc) {
    if (current->nAlloc > std::numeric_limits<int>::max() / 2) {
      VELT_SET_ERROR(ENOMEM);
      return -1;
    }
    int grown = current->nAlloc * 2;
    void* block = std::realloc(current, BlockSize(grown));
    if (!block) {
      VELT_SET_ERROR(ENOMEM);
      return -1;
    }
    current = Place(block, grown);
    *list = current;
  }
  char* copy = strdup(text);
  if (!copy) {
    VELT_SET_ERROR(ENOMEM);
    return -1;
  }
  current->ppszItem[current->nItem] = copy;
  return current->nItem++;
}

const char* VLIBCSzListGet(PVLIBSZLIST list, int index) {
  if (!list || index < 0 || index >= list->nItem) return nullptr;
  return list->ppszItem[index];
}

void VLIBCSzListFree(PVLIBSZLIST list) {
  Json::Value args;
  args["items"] = list ? list->nItem : 0;
  if (list) {
    for (int i = 0; i < list->nItem; ++i) std::free(list->ppszItem[i]);
    std::free(list);
  }
  sandbox::Enter("VLIBCSzListFree", args);  // journalled only: a list is always freed
}

}  // extern "C"
