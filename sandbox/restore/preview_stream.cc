// Items go to the thread in a few batches of fixed size that travel back and
// forth, so memory does not grow with the list and the strings of a slot keep
// their room from one item to the next.
#include "sandbox/restore/preview_stream.h"

#include <exception>
#include <memory>
#include <utility>

namespace sandbox {
namespace {

const size_t kBatches = 4;
const size_t kBatchItems = 1024;

// Ends the thread's join early: the reader stopped, or an item came out of order.
struct Abandoned {};

}  // namespace

// The backup's items as the thread takes them, checked to come in strict name order.
class StreamedListPreview::Cursor : public ItemCursor {
 public:
  explicit Cursor(StreamedListPreview& owner) : owner_(owner), batch_(owner.batches_.size()) {}
  ~Cursor() override { Release(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  bool Next(ListItem& item) override {
    while (batch_ == owner_.batches_.size() || at_ == owner_.batches_[batch_].size) {
      Release();
      std::unique_lock<std::mutex> lock(owner_.mutex_);
      owner_.changed_.wait(
          lock, [&] { return !owner_.ready_.empty() || owner_.ended_ || owner_.stopped_; });
      if (owner_.stopped_) throw Abandoned();
      if (owner_.ready_.empty()) return false;
      batch_ = owner_.ready_.front();
      owner_.ready_.pop_front();
      at_ = 0;
    }
    ListItem& next = owner_.batches_[batch_].items[at_++];
    if (any_ && next.name.compare(last_) <= 0) throw Abandoned();
    any_ = true;
    last_ = next.name;
    std::swap(item, next);
    return true;
  }

 private:
  void Release() {
    if (batch_ == owner_.batches_.size()) return;
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.free_.push_back(batch_);
    batch_ = owner_.batches_.size();
    owner_.changed_.notify_all();
  }

  StreamedListPreview& owner_;
  size_t batch_;
  size_t at_ = 0;
  bool any_ = false;
  std::string last_;
};

StreamedListPreview::StreamedListPreview(std::string service)
    : service_(std::move(service)), batches_(kBatches), filling_(kBatches) {
  for (size_t i = 0; i < kBatches; ++i) free_.push_back(i);
  thread_ = std::thread([this] { Run(); });
}

StreamedListPreview::~StreamedListPreview() { Stop(); }

void StreamedListPreview::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void StreamedListPreview::Run() {
  bool complete = false;
  try {
    Cursor backup(*this);
    std::unique_ptr<ItemCursor> local = LocalListItems(service_, true);
    PreviewList(service_, backup, *local, preview_);
    complete = true;
  } catch (const Abandoned&) {
  } catch (const std::exception&) {
    // The join from the index after the reading meets the same failure and
    // reports it.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  complete_ = complete;
  stopped_ = true;
  changed_.notify_all();
}

bool StreamedListPreview::Pass() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    batches_[filling_].size = 0;  // the thread is gone: the batch is used again
    return false;
  }
  ready_.push_back(filling_);
  filling_ = batches_.size();
  changed_.notify_all();
  return true;
}

void StreamedListPreview::Add(const ListItem& item) {
  if (filling_ == batches_.size()) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) return;
    filling_ = free_.front();
    free_.pop_front();
    batches_[filling_].size = 0;
  }
  Batch& batch = batches_[filling_];
  if (batch.items.size() == batch.size) batch.items.emplace_back();
  batch.items[batch.size++] = item;
  if (batch.size == kBatchItems) Pass();
}

bool StreamedListPreview::Finish(Json::Value* preview) {
  if (filling_ != batches_.size() && batches_[filling_].size > 0) Pass();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (!complete_) return false;
  *preview = preview_.ToJson()[service_];
  return true;
}

}  // namespace sandbox
