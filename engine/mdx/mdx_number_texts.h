// The MDX builder's second thread: the sorter's texts of exact numbers made
// beside the scan of a large table.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/base/platform.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"
#include "engine/mdx/mdx_builder.h"

namespace keyscope {

// The sorter's texts of exact numbers made on a second thread while the scan
// reads and evaluates the records after them: working out a value's digits
// takes about as long as reading its record. The scan fills blocks of pairs
// (a value, or a text it made itself) and hands them over; they come back
// with their texts in the order handed over, and the scan offers them to the
// sorter then, so that it sees every pair in the order of the records.
class TMdxNumberTexts {
 public:
  struct TItem {
    double Number = 0;  // a number's value, Width, Decimals and Integer
    int32_t RecNo = 0;
    int16_t Width = 0;
    int16_t Decimals = 0;
    bool Integer = false;
    uint8_t Length = 0;  // of Text; kToMake: Text to be made from the number
    char Text[TMdxBuilder::kNumberTextBytes];
  };
  // Length marks: the worker makes the text of an exact number, and leaves
  // others (kThroughStoredKey) to the scan's thread, which offers them.
  static constexpr uint8_t kToMake = 0xFF;
  static constexpr uint8_t kThroughStoredKey = 0xFE;

  TMdxNumberTexts(TMdxBuilder& builder, bool descending)
      : builder_(builder), descending_(descending) {}
  ~TMdxNumberTexts() { Stop(); }

  // False when no thread could be started.
  bool Start() {
    worker_ = Env().StartThread([this] { Work(); });
    return worker_ != nullptr;
  }
  // The next item of the block being filled.
  TItem& Next() {
    if (!filling_) filling_ = TakeFree();
    if (filling_->Count == kBlock) {
      HandOver();
      filling_ = TakeFree();
    }
    return filling_->Items[filling_->Count++];
  }
  // Hands over what is filled and offers every pair still out.
  void Drain() {
    HandOver();
    while (outstanding_ > 0) OfferDone(true);
  }

 private:
  static constexpr size_t kBlock = 4096;
  static constexpr size_t kInFlight = 4;
  struct TBlock {
    std::array<TItem, kBlock> Items;
    size_t Count = 0;
  };

  void HandOver() {
    if (!filling_ || filling_->Count == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      todo_.push_back(std::move(filling_));
    }
    ++outstanding_;
    wake_.notify_all();
  }
  // A block to fill: a new one while few are out, else one handed back,
  // whose pairs are offered first.
  std::unique_ptr<TBlock> TakeFree() {
    OfferDone(false);
    if (!free_.empty()) {
      std::unique_ptr<TBlock> b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    if (outstanding_ < kInFlight) return std::make_unique<TBlock>();
    OfferDone(true);
    std::unique_ptr<TBlock> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Offers the pairs of the blocks handed back (waiting for one when wait).
  void OfferDone(bool wait) {
    std::deque<std::unique_ptr<TBlock>> done;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wait) wake_.wait(lock, [this] { return !done_.empty(); });
      done.swap(done_);
    }
    for (std::unique_ptr<TBlock>& b : done) {
      for (size_t i = 0; i < b->Count; ++i) {
        const TItem& item = b->Items[i];
        if (item.Length == kThroughStoredKey) {
          TExprValue value;
          value.Type = 'N';
          value.Number = item.Number;
          value.Width = item.Width;
          value.Decimals = item.Decimals;
          value.Integer = item.Integer;
          builder_.AddKey(item.RecNo, builder_.ValueSortKey(value));
        } else {
          builder_.AddKey(item.RecNo, std::string_view(item.Text, item.Length));
        }
      }
      b->Count = 0;
      --outstanding_;
      free_.push_back(std::move(b));
    }
  }
  void Work() {
    for (;;) {
      std::unique_ptr<TBlock> b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        b = std::move(todo_.front());
        todo_.pop_front();
      }
      for (size_t i = 0; i < b->Count; ++i) {
        TItem& item = b->Items[i];
        int64_t scaled = 0;
        if (item.Length != kToMake) continue;
        if (!expr::ExactDecimal(item.Number, item.Decimals, scaled)) {
          item.Length = kThroughStoredKey;
          continue;
        }
        item.Length = static_cast<uint8_t>(
            TMdxBuilder::ExactNumberText(scaled, item.Decimals, descending_, item.Text));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(std::move(b));
      }
      wake_.notify_all();
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_) worker_->Join();
  }

  TMdxBuilder& builder_;
  const bool descending_;
  std::unique_ptr<TThread> worker_;
  std::unique_ptr<TBlock> filling_;
  std::vector<std::unique_ptr<TBlock>> free_;
  size_t outstanding_ = 0;  // blocks handed over, not yet offered
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<TBlock>> todo_, done_;  // under mutex_
  bool stop_ = false;                                // under mutex_
};

// Tables smaller than this are built on one thread.
inline constexpr int32_t kMdxNumberTextsFrom = 1 << 16;

}  // namespace keyscope
