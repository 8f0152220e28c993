// Measured rows between flushes. A RowStore is a fixed ring of rows of one stream as one side
// records it, addressed by 64-bit sequence numbers; a DriverLog hands the rows its block appends
// out once each, in order, once they are ready; EchoRows adds the rule of the echo kinds' "msg"
// stream. Writers (block tasks, the UDP receive loop, TCP readers) and flushes on other threads
// meet only under each store's own lock. A store's slots are taken in chunks as rows arrive, up to
// its capacity: its memory follows the rows recorded, not the capacity a request asks for, and
// recording a row allocates only when it opens a chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvan/core/log.h"
#include "tessal/protocol/kinds.h"
#include "tessal/protocol/raw_chunk.h"

namespace tessal::measurement {

// One initial cell of an appended row: the index of a recorded column and its value.
struct RowCell {
  std::int32_t column = 0;
  std::int64_t value = 0;
};

class RowStore {
 public:
  static constexpr std::int32_t kMinCapacity = 16;
  // Slots are allocated this many at a time, the first time one of them holds a row.
  static constexpr std::int32_t kChunkSlots = 1024;

  // The rows of `stream` as `side` records them, in `capacity` slots (at least kMinCapacity).
  // `log`, when given, receives one warn line the first time a row that was never taken for
  // shipping is overwritten; it must outlive the store. Throws std::invalid_argument when the
  // stream names a key that none of its columns has.
  RowStore(const protocol::StreamSpec& stream, protocol::Side side, std::int32_t capacity,
           corvan::core::INodeLog* log = nullptr);
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  const protocol::StreamSpec& Stream() const noexcept { return stream_; }
  // The columns this side records, in stream order; never the key column.
  std::span<const protocol::ColumnSpec> Columns() const noexcept { return columns_; }
  // The stream's column named by its key, or nullptr when the stream has no key.
  const protocol::ColumnSpec* KeyColumn() const noexcept { return key_column_; }
  std::int32_t Capacity() const noexcept { return capacity_; }

  // The index in Columns() of the column `name`. Throws std::invalid_argument ("column x is not
  // recorded on this side of stream y") for a column this side does not record.
  std::int32_t ColumnIndex(std::string_view name) const;

  // The number of rows ever appended: the sequence number the next appended row gets.
  std::int64_t Count() const;

  // Appends a row with its initial cells in one step (no reader sees it without them) and
  // returns its sequence number.
  std::int64_t Append(std::initializer_list<RowCell> cells);
  std::int64_t Append(std::span<const RowCell> cells);
  // Writes one cell, creating the row when it does not exist; a nullable cell becomes present.
  void Set(std::int64_t seq, std::int32_t column, std::int64_t value);
  // Writes one value per recorded column, in the order of Columns(). Throws
  // std::invalid_argument when the count differs.
  void SetRow(std::int64_t seq, std::span<const std::int64_t> values);
  // Writes the cell only when the row exists and the cell is absent (nullable columns; a
  // non-nullable cell of an existing row is always there). True when it wrote.
  bool CompleteIfAbsent(std::int64_t seq, std::int32_t column, std::int64_t value);

  // The sequence number is not negative and its row exists.
  bool Contains(std::int64_t seq) const;
  // The cell, or nothing for a negative number, a row that does not exist or an absent cell.
  std::optional<std::int64_t> TryGet(std::int64_t seq, std::int32_t column) const;

  // The rows appended since the last TakeNew, as one stream; afterwards they count as taken.
  protocol::RawStream TakeNew(bool include_key);
  // The existing rows with numbers in [max(start, 0), end), as a consistent snapshot: the
  // stream's columns in stream order, the key column (the row numbers) only when `include_key`.
  protocol::RawStream Build(std::int64_t start, std::int64_t end, bool include_key) const;

  // Rows overwritten before anything took them for shipping.
  std::int64_t LostCount() const;
  // Slots allocated so far: a multiple of kChunkSlots (or the capacity), never above capacity.
  std::int64_t AllocatedSlots() const;

  // Unlocked access for a step made of several operations; only WithLock hands one out.
  class Access {
   public:
    std::int64_t Count() const noexcept { return store_.next_; }
    bool Contains(std::int64_t seq) const noexcept;
    std::optional<std::int64_t> TryGet(std::int64_t seq, std::int32_t column) const noexcept;
    std::int64_t Append(std::span<const RowCell> cells);
    void Set(std::int64_t seq, std::int32_t column, std::int64_t value);
    bool CompleteIfAbsent(std::int64_t seq, std::int32_t column, std::int64_t value);
    // Rows below `seq` are taken for shipping: overwriting them is no loss.
    void MarkTaken(std::int64_t seq) noexcept;

   private:
    friend class RowStore;
    explicit Access(RowStore& store) noexcept : store_(store) {}
    RowStore& store_;
  };

  // Runs `step` with the store's lock held and returns what it returns. `step` must not call
  // out of the store (no logging, no other lock, no blocking).
  template <class Step>
  decltype(auto) WithLock(Step&& step) {
    struct ReportAfter {
      RowStore& store;
      ~ReportAfter() { store.ReportLoss(); }
    } report{*this};
    std::lock_guard lock(mutex_);
    Access access(*this);
    return std::forward<Step>(step)(access);
  }

 private:
  // A run of slots with their row numbers, cells (column-major) and, when the stream has
  // nullable columns, presence flags (column-major too).
  struct Chunk {
    std::unique_ptr<std::int64_t[]> seqs;
    std::unique_ptr<std::int64_t[]> cells;
    std::unique_ptr<std::uint8_t[]> present;
  };

  std::size_t SlotOf(std::int64_t seq) const noexcept {
    return static_cast<std::size_t>(seq % capacity_);
  }
  static std::size_t ChunkIndex(std::size_t slot) noexcept { return slot / kChunkSlots; }
  static std::size_t Offset(std::size_t slot) noexcept { return slot % kChunkSlots; }
  // The number of slots of chunk `index`: kChunkSlots, less for the last one.
  std::size_t ChunkSize(std::size_t index) const noexcept;
  // The row number a slot holds, -1 when it holds none (its chunk not allocated included).
  std::int64_t SeqAt(std::size_t slot) const noexcept {
    const Chunk* chunk = chunks_[ChunkIndex(slot)].get();
    return chunk != nullptr ? chunk->seqs[Offset(slot)] : -1;
  }
  // The cell of a slot whose chunk exists (every slot that holds a row).
  std::int64_t& Cell(std::int32_t column, std::size_t slot) noexcept {
    const std::size_t index = ChunkIndex(slot);
    return chunks_[index]
        ->cells[static_cast<std::size_t>(column) * ChunkSize(index) + Offset(slot)];
  }
  std::int64_t CellValue(std::int32_t column, std::size_t slot) const noexcept {
    const std::size_t index = ChunkIndex(slot);
    return chunks_[index]
        ->cells[static_cast<std::size_t>(column) * ChunkSize(index) + Offset(slot)];
  }
  // Presence of a nullable column's cell in a slot whose chunk exists.
  std::uint8_t& Present(std::int32_t column, std::size_t slot) noexcept {
    const std::size_t index = ChunkIndex(slot);
    return chunks_[index]
        ->present[static_cast<std::size_t>(column) * ChunkSize(index) + Offset(slot)];
  }
  std::uint8_t PresentValue(std::int32_t column, std::size_t slot) const noexcept {
    const std::size_t index = ChunkIndex(slot);
    return chunks_[index]
        ->present[static_cast<std::size_t>(column) * ChunkSize(index) + Offset(slot)];
  }
  bool Nullable(std::int32_t column) const noexcept {
    return columns_[static_cast<std::size_t>(column)].nullable;
  }
  // Copies `count` slots from `first` on (wrapping around the ring) into the given arrays: the
  // row numbers (-1 for empty slots), and per recorded column its cells and, for a nullable one,
  // its flags.
  void CopySlots(std::size_t first, std::size_t count, std::int64_t* seqs,
                 std::vector<std::vector<std::int64_t>>& values,
                 std::vector<std::vector<std::uint8_t>>& flags) const;
  // The rows a build found, in row order: their numbers, and per recorded column their values and
  // presence flags (empty for a column that is not nullable).
  struct Found {
    std::vector<std::int64_t> seqs;
    std::vector<std::vector<std::int64_t>> values;
    std::vector<std::vector<std::uint8_t>> flags;
  };
  // The rows of a range [start, end) no wider than the ring, and of a wider one.
  Found FindWithinRing(std::int64_t start, std::int64_t end) const;
  Found FindAcrossRing(std::int64_t start, std::int64_t end) const;
  // Makes the slot of `seq` hold that row, discarding the row it held before.
  std::size_t ClaimLocked(std::int64_t seq);
  void CheckColumn(std::int32_t column) const;
  static void CheckSeq(std::int64_t seq);
  // Logs the first loss, outside the lock.
  void ReportLoss() noexcept;

  const protocol::StreamSpec& stream_;
  std::vector<protocol::ColumnSpec> columns_;
  const protocol::ColumnSpec* key_column_ = nullptr;
  std::int32_t capacity_;
  corvan::core::INodeLog* log_;

  bool any_nullable_ = false;

  mutable std::mutex mutex_;
  // ceil(capacity / kChunkSlots) chunks, null until a row lands in them.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::int64_t allocated_slots_ = 0;
  std::int64_t next_ = 0;
  std::int64_t shipped_ = 0;
  // Rows below this number were taken for shipping (by TakeNew or a DriverLog).
  std::int64_t taken_ = 0;
  std::int64_t lost_ = 0;
  std::int64_t first_lost_seq_ = -1;
  bool loss_logged_ = false;
  std::atomic<bool> loss_pending_{false};  // a first loss not yet logged
};

// The rows of a stream that its block appends in order, handed out once each.
class DriverLog {
 public:
  // Called with the store's lock held: reads rows only through the access it is given.
  using ReadyTest = std::function<bool(const RowStore::Access&, std::int64_t seq)>;

  static constexpr std::int32_t kNoLimit = 0x7fffffff;

  DriverLog(const protocol::StreamSpec& stream, protocol::Side side, std::int32_t capacity,
            corvan::core::INodeLog* log = nullptr)
      : rows_(stream, side, capacity, log) {}

  // The block writes its rows here.
  RowStore& Rows() noexcept { return rows_; }
  const RowStore& Rows() const noexcept { return rows_; }
  const protocol::StreamSpec& Stream() const noexcept { return rows_.Stream(); }
  // The first sequence number not yet handed out.
  std::int64_t Cursor() const;

  // The rows from the cursor on, at most `maximum`, up to the first existing row that `ready`
  // calls not ready (a final take, or no test, takes them all). Rows that no longer exist are
  // passed over and lost. Nothing when no row was passed or none of them still exists.
  std::optional<protocol::RawStream> Take(const ReadyTest& ready, bool final, std::int32_t maximum);

 private:
  mutable std::mutex mutex_;  // taken before the store's
  RowStore rows_;
  std::int64_t cursor_ = 0;
};

// The probe's side of the echo kinds' "msg" stream: one row per request with its size, its send
// time t1 and the receive time t4 of the first matching reply.
class EchoRows {
 public:
  // The "msg" stream of `kind` (which must have one), side Probe.
  EchoRows(const protocol::KindSpec& kind, std::int32_t capacity, std::int64_t window_us,
           bool ship_answered_early, corvan::core::INodeLog* log = nullptr);

  DriverLog& Log() noexcept { return log_; }
  std::int64_t WindowUs() const noexcept { return window_us_; }
  bool ShipAnsweredEarly() const noexcept { return ship_answered_early_; }

  // Appends a request's row with its size and t1; returns the low 32 bits of its number, which
  // the request carries.
  std::uint32_t Begin(std::int32_t size, std::int64_t t1);
  // Sets t4 of the row a reply answers, when that row still exists and has no t4 yet. The 32-bit
  // number is taken as the newest row number below Count() with those low bits, so requests past
  // 2^32 still match. True when it set t4.
  bool Complete(std::uint32_t seq, std::int64_t t4);
  // The same, and only when the reply's echoed send time equals the row's t1: a replayed old
  // reply with the same low bits never fills in a row that was really lost.
  bool Complete(std::uint32_t seq, std::int64_t t4, std::int64_t echoed_t1);

  // The row a reply's 32-bit number names when `count` rows were appended: the newest row below
  // `count` with those low bits, or -1 when there is none.
  static std::int64_t RowOfReply(std::uint32_t seq, std::int64_t count) noexcept;

  // The rows ready at `now_us` (or, when final, every row not yet handed out), in order.
  std::optional<protocol::RawStream> Take(std::int64_t now_us, bool final);

 private:
  bool CompleteLocked(RowStore::Access& rows, std::uint32_t seq, std::int64_t t4,
                      const std::int64_t* echoed_t1);

  DriverLog log_;
  std::int64_t window_us_;
  std::int32_t size_column_;
  std::int32_t t1_column_;
  std::int32_t t4_column_;
  bool ship_answered_early_;
};

}  // namespace tessal::measurement
