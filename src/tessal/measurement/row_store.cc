/*
 * Keeps measured rows in a ring of fixed capacity, addressed by sequence number, and turns ranges
 * of them into column streams for shipping. A write claims the slot of its number, allocates the
 * slot's chunk on first use and replaces the row held there before; a reader knows a row by
 * comparing the number stored in the slot with the one it wants. DriverLog moves a cursor over the
 * store to ship each range once, and EchoRows maps the 32-bit numbers of replies back to rows.
 * Steps that belong together run under the store's lock through WithLock.
 */
#include "tessal/measurement/row_store.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tessal::measurement {

namespace {

// Copies the description of a column; Build adds the values and the presence flags.
protocol::RawColumn ColumnHeader(const protocol::ColumnSpec& spec) {
  protocol::RawColumn column;
  column.name = std::string(spec.name);
  column.type = spec.type;
  column.enc = spec.enc;
  column.role = spec.role;
  column.nullable = spec.nullable;
  return column;
}

}  // namespace

// Keeps just the columns this side records, while the key is looked up among all columns of the
// stream, since its values can come from the sequence numbers. A capacity below kMinCapacity is
// raised to it.
RowStore::RowStore(const protocol::StreamSpec& stream, protocol::Side side, std::int32_t capacity,
                   corvan::core::INodeLog* log)
    : stream_(stream),
      columns_(stream.ColumnsFor(side)),
      capacity_(std::max(capacity, kMinCapacity)),
      log_(log) {
  if (stream.key) {
    key_column_ = stream.FindColumn(*stream.key);
    if (key_column_ == nullptr) {
      throw std::invalid_argument("stream " + std::string(stream.name) + " names the key " +
                                  std::string(*stream.key) + " that none of its columns has");
    }
  }
  for (const protocol::ColumnSpec& column : columns_)
    any_nullable_ = any_nullable_ || column.nullable;
  const auto slots = static_cast<std::size_t>(capacity_);
  // Rounded up so that a partial chunk gets a place; the chunks themselves are allocated by the
  // first write that needs them. With 1000 slots a chunk, a capacity of 2500 would need 3.
  chunks_.resize((slots + kChunkSlots - 1) / kChunkSlots);
}

std::size_t RowStore::ChunkSize(std::size_t index) const noexcept {
  const std::size_t first = index * kChunkSlots;
  // The last chunk holds what is left of the capacity, 500 slots in that example.
  return std::min<std::size_t>(kChunkSlots, static_cast<std::size_t>(capacity_) - first);
}

std::int32_t RowStore::ColumnIndex(std::string_view name) const {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].name == name) return static_cast<std::int32_t>(c);
  }
  throw std::invalid_argument("column " + std::string(name) +
                              " is not recorded on this side of stream " +
                              std::string(stream_.name));
}

void RowStore::CheckColumn(std::int32_t column) const {
  if (column < 0 || static_cast<std::size_t>(column) >= columns_.size()) {
    throw std::out_of_range("column index " + std::to_string(column) +
                            " is not recorded on this side of stream " + std::string(stream_.name));
  }
}

void RowStore::CheckSeq(std::int64_t seq) {
  if (seq < 0) throw std::out_of_range("a row's sequence number is never negative");
}

// Makes the slot of `seq` belong to it and returns the slot; the caller holds the mutex. A row
// already there keeps its cells, so a row can be filled in over several calls.
std::size_t RowStore::ClaimLocked(std::int64_t seq) {
  const std::size_t slot = SlotOf(seq);
  std::unique_ptr<Chunk>& chunk = chunks_[ChunkIndex(slot)];
  if (!chunk) {
    // The chunk is built whole before it is stored: a failed allocation leaves the store as it was.
    const std::size_t size = ChunkSize(ChunkIndex(slot));
    auto fresh = std::make_unique<Chunk>();
    fresh->seqs = std::make_unique_for_overwrite<std::int64_t[]>(size);
    // -1 marks an empty slot, as no row has a negative number. The array comes uninitialized, so
    // every entry must be set before the chunk is published.
    std::fill_n(fresh->seqs.get(), size, std::int64_t{-1});
    fresh->cells = std::make_unique<std::int64_t[]>(size * columns_.size());  // zeroed
    if (any_nullable_) fresh->present = std::make_unique<std::uint8_t[]>(size * columns_.size());
    chunk = std::move(fresh);
    allocated_slots_ += static_cast<std::int64_t>(size);
  }
  const std::int64_t held = chunk->seqs[Offset(slot)];
  if (held == seq) return slot;
  // Rows from taken_ on have not been handed out yet, so replacing one loses data. With 1024
  // slots, row 1034 lands on row 10: that is a loss while taken_ is 8, but not once it is 11.
  if (held >= taken_) {
    ++lost_;
    // Just the first loss is kept for the log, and it is only flagged here because the mutex is
    // held; ReportLoss writes the message later. lost_ still counts every loss.
    if (!loss_logged_ && !loss_pending_.load(std::memory_order_relaxed)) {
      first_lost_seq_ = held;
      loss_pending_.store(true, std::memory_order_release);
    }
  }
  chunk->seqs[Offset(slot)] = seq;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const auto column = static_cast<std::int32_t>(c);
    // Without this reset, columns the new row never sets would show the values of the row it
    // replaced.
    Cell(column, slot) = 0;
    if (columns_[c].nullable) Present(column, slot) = 0;
  }
  return slot;
}

// Logs the first loss once. The check without the lock keeps the usual case cheap, and the check
// under the lock lets one of several racing callers win. The logger is called after the mutex is
// released, so slow logging does not hold up writers.
void RowStore::ReportLoss() noexcept {
  if (!loss_pending_.load(std::memory_order_acquire)) return;
  std::int64_t first = -1;
  {
    std::lock_guard lock(mutex_);
    if (!loss_pending_.load(std::memory_order_relaxed)) return;
    loss_pending_.store(false, std::memory_order_relaxed);
    loss_logged_ = true;
    first = first_lost_seq_;
  }
  if (log_ != nullptr) {
    log_->Warn("rows overwritten before shipping",
               {{"stream", stream_.name}, {"seq", first}, {"capacity", capacity_}});
  }
}

std::int64_t RowStore::Count() const {
  std::lock_guard lock(mutex_);
  // This is the number the next appended row will get, so it includes rows that have been
  // overwritten since.
  return next_;
}

std::int64_t RowStore::Append(std::initializer_list<RowCell> cells) {
  return Append(std::span<const RowCell>(cells.begin(), cells.size()));
}

std::int64_t RowStore::Append(std::span<const RowCell> cells) {
  return WithLock([&](Access& rows) { return rows.Append(cells); });
}

void RowStore::Set(std::int64_t seq, std::int32_t column, std::int64_t value) {
  WithLock([&](Access& rows) { rows.Set(seq, column, value); });
}

// Takes one value for each column recorded on this side, in their order, and marks every nullable
// one present. The arguments are checked before the lock, so a bad call changes nothing.
void RowStore::SetRow(std::int64_t seq, std::span<const std::int64_t> values) {
  CheckSeq(seq);
  if (values.size() != columns_.size()) {
    throw std::invalid_argument("a row of stream " + std::string(stream_.name) + " takes " +
                                std::to_string(columns_.size()) + " values on this side, not " +
                                std::to_string(values.size()));
  }
  WithLock([&](Access&) {
    const std::size_t slot = ClaimLocked(seq);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const auto column = static_cast<std::int32_t>(c);
      Cell(column, slot) = values[c];
      if (columns_[c].nullable) Present(column, slot) = 1;
    }
  });
}

bool RowStore::CompleteIfAbsent(std::int64_t seq, std::int32_t column, std::int64_t value) {
  return WithLock([&](Access& rows) { return rows.CompleteIfAbsent(seq, column, value); });
}

bool RowStore::Contains(std::int64_t seq) const {
  std::lock_guard lock(mutex_);
  return seq >= 0 && SeqAt(SlotOf(seq)) == seq;
}

// Throws for a column index out of range, but gives nullopt for a row that is not held or a
// nullable value not set. A column that is not nullable reads as 0 until it is written.
std::optional<std::int64_t> RowStore::TryGet(std::int64_t seq, std::int32_t column) const {
  CheckColumn(column);
  std::lock_guard lock(mutex_);
  if (seq < 0 || SeqAt(SlotOf(seq)) != seq) return std::nullopt;
  const std::size_t slot = SlotOf(seq);
  if (Nullable(column) && PresentValue(column, slot) == 0) return std::nullopt;
  return CellValue(column, slot);
}

protocol::RawStream RowStore::TakeNew(bool include_key) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  {
    std::lock_guard lock(mutex_);
    start = shipped_;
    end = next_;
    // The range is claimed under the lock before it is built, so two concurrent calls get separate
    // ranges and no row goes out twice through this path.
    shipped_ = end;
    taken_ = std::max(taken_, end);
  }
  // Rows of the range may be overwritten between the two steps; they were taken, and a row that
  // is gone is simply not in the stream.
  return Build(start, end, include_key);
}

// Needs 0 <= start < end and a range no longer than the capacity, so that each number of the range
// has a slot to itself.
RowStore::Found RowStore::FindWithinRing(std::int64_t start, std::int64_t end) const {
  const std::size_t column_count = columns_.size();
  // Copy the slots of the range as they are, a run per chunk, and sort out which rows exist
  // after letting go of the lock: writers on the receive path wait only for a few block copies,
  // not for the whole build.
  const auto n = static_cast<std::size_t>(end - start);
  Found found{std::vector<std::int64_t>(n), std::vector<std::vector<std::int64_t>>(column_count),
              std::vector<std::vector<std::uint8_t>>(column_count)};
  auto& [seqs, values, flags] = found;
  // The vectors get their full size before the lock is taken, which keeps allocation out of the
  // locked copy.
  for (std::size_t c = 0; c < column_count; ++c) {
    values[c].resize(n);
    if (columns_[c].nullable) flags[c].resize(n);
  }
  {
    std::lock_guard lock(mutex_);
    CopySlots(SlotOf(start), n, seqs.data(), values, flags);
  }
  // Closes the gaps in place. For the range 10 to 13 with slots holding 10, -1 and 12, row 12
  // moves to index 1 and two rows are kept. `kept` never passes `i`, so no unread entry is
  // overwritten.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t seq = start + static_cast<std::int64_t>(i);
    if (seqs[i] != seq) continue;
    seqs[kept] = seq;
    for (std::size_t c = 0; c < column_count; ++c) {
      values[c][kept] = values[c][i];
      if (!flags[c].empty()) flags[c][kept] = flags[c][i];
    }
    ++kept;
  }
  seqs.resize(kept);
  for (std::size_t c = 0; c < column_count; ++c) {
    values[c].resize(kept);
    if (!flags[c].empty()) flags[c].resize(kept);
  }
  return found;
}

// For ranges longer than the ring, where several numbers share a slot and at most one of them is
// still held. The work depends on the capacity and not on the length of the range, but the lock is
// held throughout.
RowStore::Found RowStore::FindAcrossRing(std::int64_t start, std::int64_t end) const {
  const std::size_t column_count = columns_.size();
  Found found{{},
              std::vector<std::vector<std::int64_t>>(column_count),
              std::vector<std::vector<std::uint8_t>>(column_count)};
  // Every row lives in one slot, so look at each slot once.
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int64_t, std::size_t>> held_slots;
  for (std::size_t index = 0; index < chunks_.size(); ++index) {
    const Chunk* chunk = chunks_[index].get();
    if (chunk == nullptr) continue;
    for (std::size_t offset = 0; offset < ChunkSize(index); ++offset) {
      const std::int64_t held = chunk->seqs[offset];
      if (held >= start && held < end) held_slots.emplace_back(held, index * kChunkSlots + offset);
    }
  }
  // After a wrap the slot order is no longer the row order, so the rows are sorted by sequence
  // number.
  std::sort(held_slots.begin(), held_slots.end());
  for (const auto& [seq, slot] : held_slots) {
    found.seqs.push_back(seq);
    for (std::size_t c = 0; c < column_count; ++c) {
      const auto column = static_cast<std::int32_t>(c);
      found.values[c].push_back(CellValue(column, slot));
      if (columns_[c].nullable) found.flags[c].push_back(PresentValue(column, slot));
    }
  }
  return found;
}

// Builds the stream from whichever rows of [start, end) are still held; the count can be smaller
// than the range. A negative start is raised to 0, and an empty range still gives all the column
// headers with no values.
protocol::RawStream RowStore::Build(std::int64_t start, std::int64_t end, bool include_key) const {
  start = std::max<std::int64_t>(start, 0);
  Found found;
  if (start >= end) {
    found.values.resize(columns_.size());
    found.flags.resize(columns_.size());
  } else if (end - start <= capacity_) {
    found = FindWithinRing(start, end);
  } else {
    found = FindAcrossRing(start, end);
  }
  auto& [seqs, values, flags] = found;

  protocol::RawStream stream;
  stream.name = std::string(stream_.name);
  stream.count = static_cast<std::int32_t>(seqs.size());
  // Walks the full stream definition so that the columns keep its order. Columns that this side
  // does not record are left out.
  for (const protocol::ColumnSpec& spec : stream_.columns) {
    if (include_key && key_column_ != nullptr && spec.name == key_column_->name) {
      protocol::RawColumn column = ColumnHeader(spec);
      // The key's values are the sequence numbers of the rows found, which stay correct when some
      // rows of the range are gone.
      column.values = seqs;
      stream.columns.push_back(std::move(column));
      continue;
    }
    const auto recorded =
        std::find_if(columns_.begin(), columns_.end(),
                     [&](const protocol::ColumnSpec& c) { return c.name == spec.name; });
    if (recorded == columns_.end()) continue;
    const auto index = static_cast<std::size_t>(recorded - columns_.begin());
    protocol::RawColumn column = ColumnHeader(*recorded);
    column.values = std::move(values[index]);
    if (recorded->nullable) {
      column.present = std::vector<bool>(flags[index].begin(), flags[index].end());
    }
    stream.columns.push_back(std::move(column));
  }
  return stream;
}

std::int64_t RowStore::LostCount() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

std::int64_t RowStore::AllocatedSlots() const {
  std::lock_guard lock(mutex_);
  return allocated_slots_;
}

// Copies `count` slots from `first` on, wrapping at the capacity; the caller holds the mutex and
// has sized the outputs. With 1000 slots a chunk and a capacity of 2500, 200 slots from 2400 on
// are copied as 100 from the last chunk and 100 from slot 0.
void RowStore::CopySlots(std::size_t first, std::size_t count, std::int64_t* seqs,
                         std::vector<std::vector<std::int64_t>>& values,
                         std::vector<std::vector<std::uint8_t>>& flags) const {
  const auto capacity = static_cast<std::size_t>(capacity_);
  std::size_t slot = first;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t index = ChunkIndex(slot);
    const std::size_t offset = Offset(slot);
    const std::size_t size = ChunkSize(index);
    const std::size_t run = std::min(count - done, size - offset);
    const Chunk* chunk = chunks_[index].get();
    if (chunk == nullptr) {
      // A chunk never allocated holds no rows. Marking its slots -1 is enough, because the caller
      // drops them by number and does not look at their values.
      std::fill_n(seqs + done, run, std::int64_t{-1});
    } else {
      std::copy_n(chunk->seqs.get() + offset, run, seqs + done);
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        // Within a chunk each column's cells lie together, column c starting at c * size, so a run
        // is one block copy for each column.
        std::copy_n(chunk->cells.get() + c * size + offset, run, values[c].data() + done);
        if (columns_[c].nullable) {
          std::copy_n(chunk->present.get() + c * size + offset, run, flags[c].data() + done);
        }
      }
    }
    done += run;
    slot = (slot + run) % capacity;
  }
}

bool RowStore::Access::Contains(std::int64_t seq) const noexcept {
  return seq >= 0 && store_.SeqAt(store_.SlotOf(seq)) == seq;
}

std::optional<std::int64_t> RowStore::Access::TryGet(std::int64_t seq,
                                                     std::int32_t column) const noexcept {
  // Unlike RowStore::TryGet this is noexcept, so a bad column gives nullopt and does not throw.
  if (column < 0 || static_cast<std::size_t>(column) >= store_.columns_.size()) {
    return std::nullopt;
  }
  if (!Contains(seq)) return std::nullopt;
  const std::size_t slot = store_.SlotOf(seq);
  if (store_.Nullable(column) && store_.PresentValue(column, slot) == 0) return std::nullopt;
  return store_.CellValue(column, slot);
}

std::int64_t RowStore::Access::Append(std::span<const RowCell> cells) {
  // All columns are checked before the slot is claimed, so a bad index neither uses up a number
  // nor evicts a row.
  for (const RowCell& cell : cells) store_.CheckColumn(cell.column);
  const std::int64_t seq = store_.next_;
  const std::size_t slot = store_.ClaimLocked(seq);
  // The number advances after the claim: if allocating a chunk throws, the next append uses the
  // same number and leaves no gap.
  ++store_.next_;
  for (const RowCell& cell : cells) {
    store_.Cell(cell.column, slot) = cell.value;
    if (store_.Nullable(cell.column)) store_.Present(cell.column, slot) = 1;
  }
  return seq;
}

void RowStore::Access::Set(std::int64_t seq, std::int32_t column, std::int64_t value) {
  CheckSeq(seq);
  store_.CheckColumn(column);
  // The row need not exist yet; claiming its slot creates it with the other cells at 0 or absent.
  const std::size_t slot = store_.ClaimLocked(seq);
  store_.Cell(column, slot) = value;
  if (store_.Nullable(column)) store_.Present(column, slot) = 1;
}

// Sets a value once: it never creates a row, and the first value stays when a second one arrives.
// A column that is not nullable is refused, as it has no flag to tell that its value is missing.
bool RowStore::Access::CompleteIfAbsent(std::int64_t seq, std::int32_t column, std::int64_t value) {
  store_.CheckColumn(column);
  if (!Contains(seq)) return false;
  const std::size_t slot = store_.SlotOf(seq);
  if (!store_.Nullable(column) || store_.PresentValue(column, slot) != 0) return false;
  store_.Cell(column, slot) = value;
  store_.Present(column, slot) = 1;
  return true;
}

void RowStore::Access::MarkTaken(std::int64_t seq) noexcept {
  // `seq` is the end of the taken range, not its last row, and the mark never moves back.
  store_.taken_ = std::max(store_.taken_, seq);
}

std::int64_t DriverLog::Cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

// Ships rows from the cursor on and stops at the first held row that is not ready. With the cursor
// at 10, rows 10, 11 and 13 ready and 12 not, rows 10 and 11 go out and 13 waits behind 12.
// `final` skips the test. `maximum` bounds the numbers covered, not the rows found.
std::optional<protocol::RawStream> DriverLog::Take(const ReadyTest& ready, bool final,
                                                   std::int32_t maximum) {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  {
    std::lock_guard lock(mutex_);
    begin = cursor_;
    // One pass under the store's lock rather than one lock per row; the order of the two locks
    // stays that of every other path.
    end = rows_.WithLock([&](RowStore::Access& rows) {
      const std::int64_t count = rows.Count();
      std::int64_t i = begin;
      while (i < count && i - begin < maximum) {
        // A number whose row is not held cannot become ready, so it is passed over and does not
        // block the cursor.
        if (!final && ready && rows.Contains(i) && !ready(rows, i)) break;
        ++i;
      }
      // Marked under the same lock as the scan, so a write that replaces one of these rows before
      // Build copies it is not counted as lost.
      rows.MarkTaken(i);
      return i;
    });
    if (end == begin) return std::nullopt;
    cursor_ = end;
  }
  protocol::RawStream stream = rows_.Build(begin, end, Stream().key.has_value());
  // The cursor has moved even when every row of the range was gone, so the next call starts behind
  // it.
  if (stream.count == 0) return std::nullopt;
  return stream;
}

EchoRows::EchoRows(const protocol::KindSpec& kind, std::int32_t capacity, std::int64_t window_us,
                   bool ship_answered_early, corvan::core::INodeLog* log)
    : log_(
          [&]() -> const protocol::StreamSpec& {
            // The lookup runs inside the initializer because the log takes the stream by
            // reference; a kind without it throws before the log is built.
            const protocol::StreamSpec* msg = kind.FindStream("msg");
            if (msg == nullptr) {
              throw std::invalid_argument("kind " + std::string(kind.id) + " has no stream msg");
            }
            return *msg;
          }(),
          protocol::Side::Probe, capacity, log),
      window_us_(window_us),
      size_column_(log_.Rows().ColumnIndex("size")),
      t1_column_(log_.Rows().ColumnIndex("t1")),
      t4_column_(log_.Rows().ColumnIndex("t4")),
      ship_answered_early_(ship_answered_early) {}

std::uint32_t EchoRows::Begin(std::int32_t size, std::int64_t t1) {
  const std::int64_t seq = log_.Rows().Append({{size_column_, size}, {t1_column_, t1}});
  // The message carries the low 32 bits of the row number; RowOfReply restores the rest.
  return static_cast<std::uint32_t>(seq);
}

// Finds the newest row whose low 32 bits are `seq`, or -1 when no such row was begun. With
// 4294967301 rows the newest is 4294967300: seq 3 gives row 4294967299, while seq 4294967290 would
// lie past the newest and so falls back by 2^32 to row 4294967290. With 5 rows, seq 9 gives -1.
std::int64_t EchoRows::RowOfReply(std::uint32_t seq, std::int64_t count) noexcept {
  if (count <= 0) return -1;
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  const std::int64_t newest = count - 1;
  std::int64_t row = (newest & ~(kWrap - 1)) | static_cast<std::int64_t>(seq);
  if (row > newest) row -= kWrap;
  return row < 0 ? -1 : row;
}

// Runs under the store's lock, so the row cannot be replaced between the checks and the write. It
// returns false for an unknown, overwritten or already answered row.
bool EchoRows::CompleteLocked(RowStore::Access& rows, std::uint32_t seq, std::int64_t t4,
                              const std::int64_t* echoed_t1) {
  const std::int64_t row = RowOfReply(seq, rows.Count());
  if (row < 0) return false;
  if (echoed_t1 != nullptr) {
    const std::optional<std::int64_t> t1 = rows.TryGet(row, t1_column_);
    // The echoed send time must equal the stored one, which rejects a reply whose number now maps
    // to a different row.
    if (!t1 || *t1 != *echoed_t1) return false;
  }
  return rows.CompleteIfAbsent(row, t4_column_, t4);
}

bool EchoRows::Complete(std::uint32_t seq, std::int64_t t4) {
  return log_.Rows().WithLock(
      [&](RowStore::Access& rows) { return CompleteLocked(rows, seq, t4, nullptr); });
}

bool EchoRows::Complete(std::uint32_t seq, std::int64_t t4, std::int64_t echoed_t1) {
  return log_.Rows().WithLock(
      [&](RowStore::Access& rows) { return CompleteLocked(rows, seq, t4, &echoed_t1); });
}

// A row is held back until its reply window has passed, so that a reply can still complete it.
// With a window of 2,000,000 us and now at 10,000,000, rows sent at 8,000,000 or before may go. A
// reply that comes after its row was taken no longer reaches the shipped stream.
std::optional<protocol::RawStream> EchoRows::Take(std::int64_t now_us, bool final) {
  const DriverLog::ReadyTest ready = [this, now_us](const RowStore::Access& rows,
                                                    std::int64_t seq) {
    // The test reads through `rows` because the store's lock is already held here; the store's own
    // TryGet would lock it again.
    if (ship_answered_early_ && rows.TryGet(seq, t4_column_)) return true;
    const std::optional<std::int64_t> t1 = rows.TryGet(seq, t1_column_);
    return t1.has_value() && *t1 <= now_us - window_us_;
  };
  return log_.Take(ready, final, DriverLog::kNoLimit);
}

}  // namespace tessal::measurement
