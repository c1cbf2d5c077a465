// The restore preview of one list service worked out while the file's items
// stream in: a thread of its own joins them with the local items as the
// reader goes on, so that the session opening does not read the list twice.
// The thread lives only between the constructor and finish() or the
// destructor, inside the call that opens the session.
#pragma once

#include "sandbox/appliance/config_store.h"
#include "sandbox/restore/restore_preview.h"

#include <json/value.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class StreamedListPreview {
 public:
  // Starts the thread, which reads the local items of list service `service`.
  explicit StreamedListPreview(std::string service);
  // Stops the thread if finish() did not, dropping what it worked out.
  ~StreamedListPreview();
  StreamedListPreview(const StreamedListPreview&) = delete;
  StreamedListPreview& operator=(const StreamedListPreview&) = delete;

  // The next item of the backup (copied); waits while the thread is behind by
  // more than a few thousand items.
  void Add(const ListItem& item);
  // Ends the items and waits for the thread. True with `preview` set to the
  // service's preview (as RestorePreview::ToJson gives it for the service)
  // when the items came in strict name order and the local items could be
  // read; else false, and the caller works the preview out from the index.
  bool Finish(Json::Value* preview);

 private:
  struct Batch {
    std::vector<ListItem> items;
    size_t size = 0;
  };
  class Cursor;

  void Run();
  // Hands the batch in hand to the thread; false when the thread has stopped.
  bool Pass();
  void Stop();

  const std::string service_;
  std::vector<Batch> batches_;
  size_t filling_;  // the batch the items go into; batches_.size() when none
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<size_t> ready_, free_;
  bool ended_ = false;    // no more items will come
  bool stopped_ = false;  // the thread has ended or must end
  bool complete_ = false;
  RestorePreview preview_;
  std::thread thread_;
};

}  // namespace sandbox
