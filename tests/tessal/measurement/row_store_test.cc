/*
 * Checks a ring of numbered rows and the two layers that ship from it. A row's slot is its number
 * modulo the capacity, so a newer number displaces the older row in the same slot. DriverLog walks
 * the appended rows with a cursor that stops at the first row not ready, and EchoRows decides
 * readiness from a row's send time, the window and, if asked to, its reply. The threaded tests use
 * stores large enough to lose nothing, so their totals must match exactly.
 */
#include "tessal/measurement/row_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_log.h"
#include "tessal/protocol/kinds.h"

namespace tessal::measurement {
namespace {

using protocol::Kinds;
using protocol::RawStream;
using protocol::Side;
using ::testing::ElementsAre;

std::vector<std::string> ColumnNames(const RawStream& stream) {
  std::vector<std::string> names;
  for (const auto& column : stream.columns) names.push_back(column.name);
  return names;
}

// A column that is not in the stream gives the same empty list as a column without rows;
// ColumnNames tells the two apart.
std::vector<std::int64_t> Values(const RawStream& stream, const std::string& name) {
  const protocol::RawColumn* column = stream.FindColumn(name);
  return column != nullptr ? column->values : std::vector<std::int64_t>{};
}

// Gives an empty list for a column without presence flags as well as for one that does not exist.
std::vector<bool> Present(const RawStream& stream, const std::string& name) {
  const protocol::RawColumn* column = stream.FindColumn(name);
  return column != nullptr && column->present ? *column->present : std::vector<bool>{};
}

// The probe's side of the echo "msg" stream records size, t1 and t4; the agent's t2 and t3.
struct EchoStore {
  // The 4 is raised to 16, and the tests that overwrite rows count on 16 slots. The store is
  // declared first because the indices below are initialised from it.
  RowStore store{Kinds::EchoMsg, Side::Probe, 4};
  std::int32_t size = store.ColumnIndex("size");
  std::int32_t t1 = store.ColumnIndex("t1");
  std::int32_t t4 = store.ColumnIndex("t4");

  // Makes t1 ten times the size, so that a mix-up of the two columns shows, and leaves t4
  // unwritten, as for a request without a reply.
  std::int64_t AppendRow(std::int64_t value) {
    return store.Append({{size, value}, {t1, value * 10}});
  }
};

// Small and negative capacities become 16; a larger one is taken as it is, so 100 is not rounded
// to a power of two.
TEST(RowStoreTest, CapacityIsRaisedToSixteen) {
  EXPECT_EQ(RowStore(Kinds::EchoMsg, Side::Probe, 4).Capacity(), 16);
  EXPECT_EQ(RowStore(Kinds::EchoMsg, Side::Probe, -3).Capacity(), 16);
  EXPECT_EQ(RowStore(Kinds::EchoMsg, Side::Probe, 100).Capacity(), 100);
}

// Indices count the columns recorded on the given side, not those of the whole stream: t2 is 0 on
// the agent although other columns exist on the probe. The key is the row number itself and has no
// index.
TEST(RowStoreTest, ColumnsAreThoseOfTheSideWithoutTheKey) {
  RowStore probe(Kinds::EchoMsg, Side::Probe, 16);
  ASSERT_EQ(probe.Columns().size(), 3u);
  EXPECT_EQ(probe.Columns()[0].name, "size");
  EXPECT_EQ(probe.Columns()[1].name, "t1");
  EXPECT_EQ(probe.Columns()[2].name, "t4");
  ASSERT_NE(probe.KeyColumn(), nullptr);
  EXPECT_EQ(probe.KeyColumn()->name, "seq");

  RowStore agent(Kinds::EchoMsg, Side::Agent, 16);
  EXPECT_EQ(agent.ColumnIndex("t2"), 0);
  EXPECT_EQ(agent.ColumnIndex("t3"), 1);

  // A stream may have no key at all, and the store then returns null for it.
  RowStore conn(*Kinds::Connect.FindStream("conn"), Side::Probe, 16);
  EXPECT_EQ(conn.KeyColumn(), nullptr);
}

TEST(RowStoreTest, ColumnIndexOfAColumnNotRecordedOnThisSideNamesItAndTheStream) {
  RowStore probe(Kinds::EchoMsg, Side::Probe, 16);
  // Three different reasons for one error: t2 belongs to the other side, seq is the key, and nope
  // does not exist.
  for (const char* name : {"t2", "seq", "nope"}) {
    try {
      probe.ColumnIndex(name);
      // Reached when the lookup did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "column " + std::string(name) + " is not recorded on this side of stream msg");
    }
  }
}

TEST(RowStoreTest, AStreamWhoseKeyIsNoColumnIsRefused) {
  static constexpr protocol::ColumnSpec kColumns[] = {{"a", protocol::ColumnType::I64}};
  // The key names seq, but the stream does not list such a column, so the constructor has nothing
  // to resolve it to.
  static constexpr protocol::StreamSpec kBroken{"broken", kColumns, Side::Probe, "seq", false};
  EXPECT_THROW(RowStore(kBroken, Side::Probe, 16), std::invalid_argument);
}

TEST(RowStoreTest, AppendNumbersRowsAndWritesTheirInitialCells) {
  EchoStore echo;
  EXPECT_EQ(echo.store.Count(), 0);
  EXPECT_EQ(echo.AppendRow(7), 0);
  EXPECT_EQ(echo.AppendRow(8), 1);
  EXPECT_EQ(echo.store.Count(), 2);
  EXPECT_EQ(echo.store.TryGet(1, echo.size), 8);
  EXPECT_EQ(echo.store.TryGet(1, echo.t1), 80);
  // A nullable cell that was never written is absent; a plain one reads 0.
  EXPECT_EQ(echo.store.TryGet(1, echo.t4), std::nullopt);
  // An append without cells still takes the next number, here 2.
  const std::int64_t bare = echo.store.Append({});
  EXPECT_EQ(echo.store.TryGet(bare, echo.size), 0);
}

TEST(RowStoreTest, ContainsAndTryGetRefuseNegativeAndMissingRows) {
  EchoStore echo;
  echo.AppendRow(1);
  EXPECT_FALSE(echo.store.Contains(-1));
  EXPECT_FALSE(echo.store.Contains(1));
  EXPECT_TRUE(echo.store.Contains(0));
  EXPECT_EQ(echo.store.TryGet(-1, echo.size), std::nullopt);
  EXPECT_EQ(echo.store.TryGet(5, echo.size), std::nullopt);
}

// Row 16 falls on slot 16 mod 16 = 0 and pushes out row 0. Rows 1 to 16 remain, and since each
// size equals its row number, both columns must read the same.
TEST(RowStoreTest, SeventeenAppendsToSixteenSlotsDiscardRowZero) {
  EchoStore echo;
  for (int i = 0; i < 17; ++i) echo.AppendRow(i);
  EXPECT_FALSE(echo.store.Contains(0));
  EXPECT_EQ(echo.store.TryGet(0, echo.size), std::nullopt);
  EXPECT_EQ(echo.store.TryGet(0, echo.t1), std::nullopt);
  const RawStream built = echo.store.Build(0, 17, true);
  EXPECT_EQ(built.count, 16);
  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back(i);
  EXPECT_EQ(Values(built, "seq"), expected);
  EXPECT_EQ(Values(built, "size"), expected);
}

// 20 mod 16 = 4, so row 20 takes the slot of row 4. The old size of 5 and t4 of 99 must be
// cleared, or they would pass for cells of row 20.
TEST(RowStoreTest, SetOfAFarNumberTakesTheSlotOfTheRowItDisplaces) {
  EchoStore echo;
  for (int i = 0; i < 5; ++i) echo.AppendRow(i + 1);
  echo.store.Set(4, echo.t4, 99);
  echo.store.Set(20, echo.t1, 200);
  EXPECT_FALSE(echo.store.Contains(4));
  EXPECT_TRUE(echo.store.Contains(20));
  EXPECT_EQ(echo.store.TryGet(20, echo.t1), 200);
  EXPECT_EQ(echo.store.TryGet(20, echo.size), 0);
  EXPECT_EQ(echo.store.TryGet(20, echo.t4), std::nullopt);
  // Set does not move the append counter: the next Append would still get number 5.
  EXPECT_EQ(echo.store.Count(), 5);
}

// Set creates the row when it is missing, unlike CompleteIfAbsent. A negative row and a column
// index beyond the three recorded ones are refused.
TEST(RowStoreTest, SetCreatesARowAndMarksNullableCellsPresent) {
  EchoStore echo;
  echo.store.Set(3, echo.t4, 42);
  EXPECT_TRUE(echo.store.Contains(3));
  EXPECT_EQ(echo.store.TryGet(3, echo.t4), 42);
  EXPECT_EQ(echo.store.Count(), 0);
  EXPECT_THROW(echo.store.Set(-1, echo.t4, 1), std::out_of_range);
  EXPECT_THROW(echo.store.Set(1, 7, 1), std::out_of_range);
}

// The values go by column index, so 100 lands in t2 and 150 in t3; their number must match the
// recorded columns exactly.
TEST(RowStoreTest, SetRowWritesEveryRecordedColumnInOrder) {
  RowStore agent(Kinds::EchoMsg, Side::Agent, 16);
  const std::int64_t values[] = {100, 150};
  agent.SetRow(9, values);
  EXPECT_EQ(agent.TryGet(9, 0), 100);
  EXPECT_EQ(agent.TryGet(9, 1), 150);
  const RawStream built = agent.Build(0, 10, true);
  EXPECT_THAT(ColumnNames(built), ElementsAre("seq", "t2", "t3"));
  EXPECT_THAT(Present(built, "t2"), ElementsAre(true));
  const std::int64_t too_few[] = {1};
  EXPECT_THROW(agent.SetRow(1, too_few), std::invalid_argument);
}

TEST(RowStoreTest, BuildListsColumnsInStreamOrderWithOrWithoutTheKey) {
  EchoStore echo;
  echo.AppendRow(1);
  echo.AppendRow(2);
  echo.store.Set(1, echo.t4, 25);
  const RawStream with_key = echo.store.Build(0, 2, true);
  EXPECT_EQ(with_key.name, "msg");
  EXPECT_EQ(with_key.count, 2);
  EXPECT_THAT(ColumnNames(with_key), ElementsAre("seq", "size", "t1", "t4"));
  EXPECT_THAT(Values(with_key, "seq"), ElementsAre(0, 1));
  EXPECT_THAT(Values(with_key, "t1"), ElementsAre(10, 20));
  EXPECT_THAT(Present(with_key, "t4"), ElementsAre(false, true));
  // Row 0 has no t4, so what its value slot holds is left unchecked; the presence flag is what
  // counts.
  EXPECT_EQ(Values(with_key, "t4")[1], 25);
  // Only nullable columns carry presence flags; the key never does.
  EXPECT_FALSE(with_key.FindColumn("seq")->present.has_value());
  EXPECT_FALSE(with_key.FindColumn("t1")->present.has_value());
  EXPECT_EQ(with_key.FindColumn("seq")->type, protocol::ColumnType::U32);
  EXPECT_EQ(with_key.FindColumn("t1")->role, protocol::ColumnRole::TsProbe);
  EXPECT_TRUE(with_key.FindColumn("t4")->nullable);

  const RawStream without_key = echo.store.Build(0, 2, false);
  EXPECT_THAT(ColumnNames(without_key), ElementsAre("size", "t1", "t4"));
  // There is no expectation here: the test passes if the check accepts both forms and returns.
  protocol::CheckRawStreams(std::vector<RawStream>{with_key, without_key});
}

// Bounds are clipped rather than refused, and an inverted range is simply empty. With an end of
// INT64_MAX, Build cannot step through every number asked for; it has to limit itself to rows that
// can exist.
TEST(RowStoreTest, BuildRanges) {
  EchoStore echo;
  for (int i = 0; i < 5; ++i) echo.AppendRow(i);
  struct Case {
    std::int64_t start;
    std::int64_t end;
    std::vector<std::int64_t> seqs;
  };
  const Case cases[] = {
      {-5, 2, {0, 1}},       // a negative start begins at 0
      {3, 3, {}},            // empty range
      {4, 2, {}},            // start after end
      {2, 1000, {2, 3, 4}},  // past the rows appended
      {0, INT64_MAX, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    const RawStream built = echo.store.Build(c.start, c.end, true);
    EXPECT_EQ(Values(built, "seq"), c.seqs) << c.start << ".." << c.end;
    EXPECT_EQ(built.count, static_cast<std::int32_t>(c.seqs.size()));
    // An empty stream still lists its columns.
    EXPECT_THAT(ColumnNames(built), ElementsAre("seq", "size", "t1", "t4"));
  }
}

// With 16 slots, rows 1'000'003, 5 and 40 sit in slots 3, 5 and 8. The result must be ordered by
// row number, so a plain walk over the slots would put the largest row first.
TEST(RowStoreTest, BuildOverAWideRangeFindsRowsSetAnywhere) {
  RowStore agent(Kinds::EchoMsg, Side::Agent, 16);
  agent.Set(5, 0, 50);
  agent.Set(1'000'003, 0, 70);
  agent.Set(40, 0, 40);
  const RawStream built = agent.Build(0, 2'000'000, true);
  EXPECT_THAT(Values(built, "seq"), ElementsAre(5, 40, 1'000'003));
  EXPECT_THAT(Values(built, "t2"), ElementsAre(50, 40, 70));
}

// A store's memory follows the rows it holds: a train's three million slots cost nothing until
// packets arrive, and then one chunk per stretch of row numbers that has any.
TEST(RowStoreTest, SlotsAreAllocatedAChunkAtATimeAsRowsArrive) {
  RowStore pkt(*Kinds::UdpTrain.FindStream("pkt"), Side::Probe, 3'000'000);
  const std::int32_t t_recv = pkt.ColumnIndex("t_recv");
  EXPECT_EQ(pkt.AllocatedSlots(), 0);
  EXPECT_FALSE(pkt.Contains(2'999'999));
  EXPECT_EQ(pkt.Build(0, 3'000'000, true).count, 0);
  EXPECT_EQ(pkt.AllocatedSlots(), 0);  // reading never allocates

  pkt.Set(0, t_recv, 10);
  // The last slot of the first chunk, so this write must not allocate a second one.
  pkt.Set(RowStore::kChunkSlots - 1, t_recv, 11);
  EXPECT_EQ(pkt.AllocatedSlots(), RowStore::kChunkSlots);
  pkt.Set(2'999'999, t_recv, 12);  // in the last, shorter chunk
  EXPECT_EQ(pkt.AllocatedSlots(), RowStore::kChunkSlots + 3'000'000 % RowStore::kChunkSlots);

  const RawStream built = pkt.Build(0, 3'000'000, true);
  EXPECT_THAT(Values(built, "seq"), ElementsAre(0, RowStore::kChunkSlots - 1, 2'999'999));
  EXPECT_THAT(Values(built, "t_recv"), ElementsAre(10, 11, 12));
  EXPECT_THAT(Present(built, "t_recv"), ElementsAre(true, true, true));
  // A range that starts in an unallocated chunk and ends in an allocated one.
  EXPECT_THAT(Values(pkt.Build(2'000'000, 3'000'000, true), "seq"), ElementsAre(2'999'999));
  // The same through the range wider than the ring.
  EXPECT_THAT(Values(pkt.Build(0, 7'000'000, true), "seq"),
              ElementsAre(0, RowStore::kChunkSlots - 1, 2'999'999));
}

// After 3 * capacity + 7 appends the oldest row kept is 2 * capacity + 7, in slot 7. Reading all
// rows therefore runs from slot 7 to the end of the ring and goes on at slot 0.
TEST(RowStoreTest, ARingThatWrapsNeverAllocatesBeyondItsCapacity) {
  const std::int32_t capacity = 3 * RowStore::kChunkSlots + 5;
  RowStore ring(Kinds::EchoMsg, Side::Probe, capacity);
  const std::int32_t size = ring.ColumnIndex("size");
  for (std::int64_t i = 0; i < 3 * static_cast<std::int64_t>(capacity) + 7; ++i) {
    ring.Append({{size, i}});
  }
  // The last chunk holds just the 5 slots left over; rounding it up would exceed the capacity.
  EXPECT_EQ(ring.AllocatedSlots(), capacity);
  const std::int64_t count = ring.Count();
  // Rows across the wrap point, and across a chunk edge, read back in order.
  const RawStream built = ring.Build(count - capacity, count, true);
  ASSERT_EQ(built.count, capacity);
  EXPECT_EQ(Values(built, "seq").front(), count - capacity);
  EXPECT_EQ(Values(built, "size").back(), count - 1);
  // The number just below the oldest row kept; its slot now holds the newest row.
  EXPECT_FALSE(ring.Contains(count - capacity - 1));
}

// The chunk of a store this small is cut to its capacity instead of taking kChunkSlots.
TEST(RowStoreTest, ASmallStoreTakesOnlyItsOwnSlots) {
  RowStore small(Kinds::EchoMsg, Side::Probe, 16);
  small.Append({});
  EXPECT_EQ(small.AllocatedSlots(), 16);
}

// The store remembers where the last TakeNew ended. With nothing new it returns a stream of no
// rows that still lists its columns, whereas DriverLog::Take returns no value.
TEST(RowStoreTest, TakeNewHandsOutEachRowOnce) {
  RowStore info(Kinds::TcpInfo, Side::Probe, 16);
  const std::int32_t ts = info.ColumnIndex("ts");
  info.Append({{ts, 1}});
  info.Append({{ts, 2}});
  const RawStream first = info.TakeNew(false);
  EXPECT_EQ(first.name, "tcp_info");
  EXPECT_THAT(Values(first, "ts"), ElementsAre(1, 2));
  const RawStream second = info.TakeNew(false);
  EXPECT_EQ(second.count, 0);
  EXPECT_EQ(second.columns.size(), first.columns.size());
  info.Append({{ts, 3}});
  EXPECT_THAT(Values(info.TakeNew(false), "ts"), ElementsAre(3));
}

// A reply must neither create a row nor change one already answered. A plain column such as t1
// counts as written from the start, so completing it fails too.
TEST(RowStoreTest, CompleteIfAbsentWritesOnlyAnAbsentCellOfAnExistingRow) {
  EchoStore echo;
  echo.AppendRow(1);
  EXPECT_FALSE(echo.store.CompleteIfAbsent(1, echo.t4, 5));
  EXPECT_FALSE(echo.store.Contains(1));
  EXPECT_TRUE(echo.store.CompleteIfAbsent(0, echo.t4, 5));
  EXPECT_FALSE(echo.store.CompleteIfAbsent(0, echo.t4, 6));
  EXPECT_EQ(echo.store.TryGet(0, echo.t4), 5);
  EXPECT_FALSE(echo.store.CompleteIfAbsent(0, echo.t1, 6));
}

// Overwriting a row is a loss only if it was not taken before. The count covers each lost row,
// while the log line is written for the first one alone.
TEST(RowStoreTest, OverwritingRowsNotYetTakenLogsOneWarnLinePerStore) {
  corvan::testing::RecordingLog log;
  RowStore info(Kinds::TcpInfo, Side::Probe, 16, &log);
  const std::int32_t ts = info.ColumnIndex("ts");
  for (int i = 0; i < 16; ++i) info.Append({{ts, i}});
  EXPECT_EQ(log.Count(), 0u);
  info.TakeNew(false);
  // Rows already taken are overwritten without a loss.
  for (int i = 0; i < 16; ++i) info.Append({{ts, i}});
  EXPECT_EQ(info.LostCount(), 0);
  EXPECT_EQ(log.Count(), 0u);
  // These are rows 32 to 71. They overwrite rows 16 to 55, none of them taken, so 40 are lost and
  // the line names 16 as the first.
  for (int i = 0; i < 40; ++i) info.Append({{ts, i}});
  EXPECT_EQ(info.LostCount(), 40);
  const auto lines = log.WithMessage("rows overwritten before shipping");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, corvan::core::NodeLogLevel::Warn);
  EXPECT_EQ(lines[0].Field("stream"), "tcp_info");
  EXPECT_EQ(lines[0].Field("seq"), "16");
  EXPECT_EQ(lines[0].Field("capacity"), "16");

  // Another store logs its own line.
  RowStore other(Kinds::TcpInfo, Side::Probe, 16, &log);
  for (int i = 0; i < 17; ++i) other.Append({{ts, i}});
  EXPECT_EQ(log.WithMessage("rows overwritten before shipping").size(), 2u);
}

// Inside the callback the work goes through the Access passed in, and the callback's result is
// handed back to the caller, here the new row number.
TEST(RowStoreTest, WithLockMakesSeveralOperationsOneStep) {
  EchoStore echo;
  const std::int64_t seq = echo.store.WithLock([&](RowStore::Access& rows) {
    const std::int64_t s = rows.Append(std::vector<RowCell>{{echo.size, 3}});
    rows.Set(s, echo.t1, 30);
    return s;
  });
  EXPECT_EQ(echo.store.TryGet(seq, echo.t1), 30);
}

// A null readiness test lets every row pass. The cursor moves by the one row handed out, and even
// a final take gives no value when nothing is new.
TEST(DriverLogTest, TakeWithNothingNewReturnsNothingAndKeepsTheCursor) {
  DriverLog log(Kinds::EchoMsg, Side::Probe, 16);
  EXPECT_EQ(log.Take(nullptr, false, DriverLog::kNoLimit), std::nullopt);
  EXPECT_EQ(log.Cursor(), 0);
  log.Rows().Append({});
  ASSERT_TRUE(log.Take(nullptr, false, DriverLog::kNoLimit).has_value());
  EXPECT_EQ(log.Cursor(), 1);
  EXPECT_EQ(log.Take(nullptr, true, DriverLog::kNoLimit), std::nullopt);
  EXPECT_EQ(log.Cursor(), 1);
}

// The limit cuts a take short without skipping anything: 40'000, 40'000 and the remaining 20'000,
// each starting where the one before ended.
TEST(DriverLogTest, TakeHandsOutAtMostTheMaximumInOrder) {
  DriverLog log(Kinds::TcpInfo, Side::Probe, 100'000);
  const std::int32_t ts = log.Rows().ColumnIndex("ts");
  for (int i = 0; i < 100'000; ++i) log.Rows().Append({{ts, i}});
  const auto first = log.Take(nullptr, false, 40'000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->count, 40'000);
  EXPECT_EQ(Values(*first, "ts").front(), 0);
  const auto second = log.Take(nullptr, false, 40'000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->count, 40'000);
  EXPECT_EQ(Values(*second, "ts").front(), 40'000);
  const auto third = log.Take(nullptr, false, 40'000);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->count, 20'000);
  EXPECT_EQ(log.Cursor(), 100'000);
}

// Row 3 is ready but stays behind row 2, because a single cursor cannot mark a gap. Rows 0 and 1
// go out, and the cursor waits at 2 until the final take.
TEST(DriverLogTest, ReadyRowsBehindARowNotReadyWait) {
  DriverLog log(Kinds::TcpInfo, Side::Probe, 16);
  const std::int32_t ts = log.Rows().ColumnIndex("ts");
  for (int i = 0; i < 4; ++i) log.Rows().Append({{ts, i}});
  const DriverLog::ReadyTest ready = [ts](const RowStore::Access& rows, std::int64_t seq) {
    return rows.TryGet(seq, ts) != 2;
  };
  const auto first = log.Take(ready, false, DriverLog::kNoLimit);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(Values(*first, "ts"), ElementsAre(0, 1));
  EXPECT_EQ(log.Take(ready, false, DriverLog::kNoLimit), std::nullopt);
  // A final take ignores readiness.
  const auto rest = log.Take(ready, true, DriverLog::kNoLimit);
  ASSERT_TRUE(rest.has_value());
  EXPECT_THAT(Values(*rest, "ts"), ElementsAre(2, 3));
}

// 20 appends to 16 slots leave rows 4 to 19. The readiness test refuses rows 0 to 3, which would
// block the cursor for good if missing rows were asked about.
TEST(DriverLogTest, OverwrittenRowsArePassedOverAndLost) {
  corvan::testing::RecordingLog node_log;
  DriverLog log(Kinds::TcpInfo, Side::Probe, 16, &node_log);
  const std::int32_t ts = log.Rows().ColumnIndex("ts");
  for (int i = 0; i < 20; ++i) log.Rows().Append({{ts, i}});
  // Rows 0 to 3 are gone; a test that refuses them cannot hold the walk back.
  const DriverLog::ReadyTest never_ready = [](const RowStore::Access&, std::int64_t seq) {
    return seq >= 4;
  };
  const auto taken = log.Take(never_ready, false, DriverLog::kNoLimit);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->count, 16);
  EXPECT_EQ(Values(*taken, "ts").front(), 4);
  EXPECT_EQ(log.Rows().LostCount(), 4);
  EXPECT_EQ(node_log.WithMessage("rows overwritten before shipping").size(), 1u);
  // Once taken, rows may be overwritten without loss.
  for (int i = 0; i < 16; ++i) log.Rows().Append({{ts, i}});
  EXPECT_EQ(log.Rows().LostCount(), 4);
}

// Rows 16 and 17 take slots 0 and 1, where the two appended rows were. The take finds nothing in
// its range but still moves the cursor to 2, or later takes would go over the same gap again.
TEST(DriverLogTest, APassedRangeWhoseRowsAreAllGoneYieldsNothing) {
  DriverLog log(Kinds::TcpInfo, Side::Probe, 16);
  // Only Set rows far ahead: the appended numbers 0..2 never exist.
  log.Rows().Append({});
  log.Rows().Append({});
  log.Rows().Set(16, 0, 1);
  log.Rows().Set(17, 0, 1);
  EXPECT_EQ(log.Take(nullptr, false, DriverLog::kNoLimit), std::nullopt);
  EXPECT_EQ(log.Cursor(), 2);
}

// The store has 65'536 slots for 20'000 rows, so none is overwritten. A total equal to kRows then
// means that the two readers together missed no row and got none twice.
TEST(DriverLogTest, ConcurrentTakesHandOutDisjointRanges) {
  DriverLog log(Kinds::TcpInfo, Side::Probe, 1 << 16);
  const std::int32_t ts = log.Rows().ColumnIndex("ts");
  constexpr int kRows = 20'000;
  std::atomic<std::int64_t> taken{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) log.Rows().Append({{ts, i}});
    done = true;
  });
  auto reader = [&] {
    while (true) {
      // Read before the take, not after it: if the writer finished between an empty take and a
      // later read of the flag, the reader would leave with rows still in the log.
      const bool finished = done.load();
      if (auto rows = log.Take(nullptr, false, 100)) {
        const auto values = Values(*rows, "ts");
        // Rows come out in order within one take.
        for (std::size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 1);
        taken += rows->count;
      } else if (finished) {
        break;
      }
    }
  };
  std::thread a(reader);
  std::thread b(reader);
  writer.join();
  a.join();
  b.join();
  EXPECT_EQ(taken.load(), kRows);
}

class EchoRowsTest : public ::testing::Test {
 protected:
  // No value and a stream without rows both become an empty list.
  static std::vector<std::int64_t> Seqs(const std::optional<RawStream>& rows) {
    return rows ? Values(*rows, "seq") : std::vector<std::int64_t>{};
  }
};

// Without early shipping even an answered row waits until its t1 is a full window old: 1'999'999
// is one short, 2'000'000 is enough.
TEST_F(EchoRowsTest, UdpEchoRowsWaitForTheirWindowUnlessTheFlushIsFinal) {
  EchoRows echo(Kinds::UdpEcho, 16384, 2'000'000, false);
  const std::int64_t t1 = 1'000'000;
  const std::uint32_t seq = echo.Begin(64, t1);
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(echo.Complete(seq, t1 + 1000));
  EXPECT_EQ(echo.Take(t1 + 1'999'999, false), std::nullopt);
  const auto rows = echo.Take(t1 + 2'000'000, false);
  ASSERT_TRUE(rows.has_value());
  EXPECT_THAT(ColumnNames(*rows), ElementsAre("seq", "size", "t1", "t4"));
  EXPECT_THAT(Values(*rows, "size"), ElementsAre(64));
  EXPECT_THAT(Values(*rows, "t4"), ElementsAre(t1 + 1000));
}

// A final take ignores the window, so row 0 goes out unanswered with t4 marked absent. The second
// final take finds nothing left.
TEST_F(EchoRowsTest, AFinalFlushRightAfterSendingShipsEveryRow) {
  EchoRows echo(Kinds::UdpEcho, 16384, 2'000'000, false);
  echo.Begin(64, 100);
  echo.Begin(64, 200);
  echo.Complete(1, 250);
  const auto rows = echo.Take(201, true);
  ASSERT_TRUE(rows.has_value());
  EXPECT_THAT(Values(*rows, "seq"), ElementsAre(0, 1));
  EXPECT_THAT(Present(*rows, "t4"), ElementsAre(false, true));
  EXPECT_EQ(echo.Take(201, true), std::nullopt);
}

// With the last argument true, an answered row is ready at once. Row 2 is answered but must wait
// behind row 1, which has no reply and becomes ready when its own t1, one later than the base, is
// a full window old.
TEST_F(EchoRowsTest, TcpEchoShipsAnsweredRowsEarlyButInOrder) {
  EchoRows echo(Kinds::TcpEcho, 16384, 30'000'000, true);
  const std::int64_t t1 = 5'000'000;
  for (int i = 0; i < 3; ++i) echo.Begin(32, t1 + i);
  echo.Complete(0, t1 + 100);
  echo.Complete(2, t1 + 102);
  EXPECT_THAT(Seqs(echo.Take(t1 + 200, false)), ElementsAre(0));
  EXPECT_EQ(echo.Take(t1 + 1 + 29'999'999, false), std::nullopt);
  const auto rest = echo.Take(t1 + 1 + 30'000'000, false);
  EXPECT_THAT(Seqs(rest), ElementsAre(1, 2));
  EXPECT_THAT(Present(*rest, "t4"), ElementsAre(false, true));
}

// A second reply, such as a duplicated datagram, returns false and leaves the first t4 in place.
TEST_F(EchoRowsTest, TheFirstReplyWins) {
  EchoRows echo(Kinds::UdpEcho, 16384, 2'000'000, false);
  echo.Begin(64, 10);
  EXPECT_TRUE(echo.Complete(0, 20));
  EXPECT_FALSE(echo.Complete(0, 30));
  EXPECT_THAT(Values(*echo.Take(0, true), "t4"), ElementsAre(20));
}

TEST_F(EchoRowsTest, RepliesForRowsThatDoNotExistChangeNothing) {
  EchoRows echo(Kinds::UdpEcho, 16, 2'000'000, false);
  EXPECT_FALSE(echo.Complete(0, 5));  // nothing sent yet
  // The 17th request, row 16, takes the slot of row 0, so a late reply to row 0 must not be
  // written into row 16.
  for (int i = 0; i < 17; ++i) echo.Begin(64, i);
  EXPECT_FALSE(echo.Complete(0, 5));   // overwritten
  EXPECT_FALSE(echo.Complete(17, 5));  // never sent
  EXPECT_TRUE(echo.Complete(16, 5));
}

// The optional third argument is the send time the reply carries. A mismatch leaves the row open,
// so the right reply can still complete it afterwards.
TEST_F(EchoRowsTest, AReplyCompletesARowOnlyWhenItEchoesTheRowsSendTime) {
  EchoRows echo(Kinds::UdpEcho, 16384, 2'000'000, false);
  echo.Begin(64, 1000);
  EXPECT_FALSE(echo.Complete(0, 2000, 999));
  EXPECT_TRUE(echo.Complete(0, 2001, 1000));
  EXPECT_THAT(Values(*echo.Take(0, true), "t4"), ElementsAre(2001));
}

// A reply carries just the low 32 bits of its row number. The result is the newest row below count
// with those bits, or -1 if there is none. For 7 with 3 * kWrap + 5 rows, row 3 * kWrap + 7 is not
// sent yet, so the answer lies one wrap back.
TEST_F(EchoRowsTest, ThirtyTwoBitNumbersMapToTheNewestRowWithThoseLowBits) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  struct Case {
    std::uint32_t seq;
    std::int64_t count;
    std::int64_t row;
  };
  const Case cases[] = {
      {0, 0, -1},  // nothing appended
      {0, 1, 0},
      {5, 5, -1},  // not sent yet, and no earlier row has those bits
      {4, 5, 4},
      {0xffffffffu, kWrap, kWrap - 1},  // the last row before the wrap
      {0, kWrap + 1, kWrap},            // the first row after it
      {0xffffffffu, kWrap + 1, kWrap - 1},
      {7, 3 * kWrap + 5, 2 * kWrap + 7},  // wrapped three times, 7 is not sent in this round
      {2, 3 * kWrap + 5, 3 * kWrap + 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EchoRows::RowOfReply(c.seq, c.count), c.row) << c.seq << " of " << c.count;
  }
}

TEST_F(EchoRowsTest, CompleteFindsTheRowOfAReplyAmongTheNewestRows) {
  EchoRows echo(Kinds::UdpEcho, 16, 2'000'000, false);
  // 21 rows in 16 slots leave rows 5 to 20.
  for (int i = 0; i < 21; ++i) echo.Begin(64, 1000 + i);
  EXPECT_FALSE(echo.Complete(3, 1, 1003));  // overwritten by row 19
  EXPECT_TRUE(echo.Complete(17, 2, 1017));
  EXPECT_TRUE(echo.Complete(5, 3, 1005));
  const auto rows = echo.Take(0, true);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(Values(*rows, "seq").front(), 5);
  // Row 5 is the first entry and row 17 the thirteenth, at index 17 - 5 = 12.
  EXPECT_THAT(Present(*rows, "t4"),
              ElementsAre(true, false, false, false, false, false, false, false, false, false,
                          false, false, true, false, false, false));
}

// With a window of 0 and a take time of 20'000, a row is ready as soon as it exists. A row may
// therefore ship before its reply arrives, which is why the test counts rows and not replies.
TEST_F(EchoRowsTest, SenderReceiverAndFlushesMeetOnlyInTheStore) {
  EchoRows echo(Kinds::UdpEcho, 1 << 15, 0, false);
  constexpr int kRequests = 20'000;
  std::atomic<std::int64_t> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      echo.Begin(64, i);
      // Published after Begin has returned. The release here pairs with the acquire in the
      // receiver, so a reply is not attempted for a row that does not exist yet.
      sent.store(i + 1, std::memory_order_release);
    }
  });
  std::thread receiver([&] {
    std::int64_t answered = 0;
    while (answered < kRequests) {
      if (answered < sent.load(std::memory_order_acquire)) {
        echo.Complete(static_cast<std::uint32_t>(answered), answered + 1, answered);
        ++answered;
      }
    }
  });
  std::int64_t shipped = 0;
  std::int64_t next_seq = 0;
  while (shipped < kRequests) {
    // With a zero window every row whose t1 is not in the future is ready.
    if (auto rows = echo.Take(kRequests, false)) {
      // The expected number runs on across takes, so a gap, a repeat or a swap between two takes
      // shows as well.
      for (const std::int64_t seq : Values(*rows, "seq")) EXPECT_EQ(seq, next_seq++);
      shipped += rows->count;
    }
  }
  sender.join();
  receiver.join();
  EXPECT_EQ(shipped, kRequests);
  // 32'768 slots hold all 20'000 rows, so any loss would be an error and not a matter of timing.
  EXPECT_EQ(echo.Log().Rows().LostCount(), 0);
}

}  // namespace
}  // namespace tessal::measurement
