// Cutting a byte stream into frames as it arrives: wherever the stream is cut, at the limit, and
// with the memory it may hold.

#include "channel/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fakes/value_printer.h"

namespace tvx {
namespace {

using Status = FrameReader::Status;

struct Fed {
  std::vector<Bytes> bodies;
  Status last = Status::needMore;
};

// Hands `pieces` to `reader` one after another, each as one or more reads of at most its room,
// taking every whole frame after each read, as a connection's owner does.
Fed feed(FrameReader& reader, const std::vector<ByteView>& pieces) {
  Fed fed;
  for (ByteView piece : pieces) {
    while (!piece.empty()) {
      auto room = reader.room();
      EXPECT_FALSE(room.empty());
      if (room.empty()) return fed;
      std::size_t n = std::min(room.size(), piece.size());
      std::copy_n(piece.begin(), n, room.begin());
      reader.received(n);
      piece = piece.subspan(n);
      ByteView body;
      while ((fed.last = reader.next(body)) == Status::frame) {
        fed.bodies.emplace_back(body.begin(), body.end());
      }
      if (fed.last != Status::needMore) return fed;
    }
  }
  return fed;
}

// The stream cut into pieces of `chunk` bytes.
std::vector<ByteView> chunks(ByteView stream, std::size_t chunk) {
  std::vector<ByteView> pieces;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    pieces.push_back(stream.subspan(at, std::min(chunk, stream.size() - at)));
  }
  return pieces;
}

Bytes header(std::uint32_t size) {
  Bytes bytes(Frame::kHeaderSize);
  Frame::putHeader(size, bytes.data());
  return bytes;
}

// Requests as the helper's socket carries them: ids of both widths, an empty body, and one body
// larger than the reader's first buffer.
std::vector<Bytes> sampleBodies() {
  return {
      MessageCodec::encode(Value(ValueList{Value(std::int32_t{1}), Value("getVersion")})),
      Bytes{},
      MessageCodec::encode(Value(ValueList{Value(std::int64_t{1} << 40), Value("op")})),
      MessageCodec::encode(
          Value(ValueList{Value(std::int32_t{-2}), Value(std::string(150 * 1024, 'x'))})),
      MessageCodec::encode(Value(ValueList{Value(std::int64_t{-(std::int64_t{1} << 35)})})),
  };
}

Bytes streamOf(const std::vector<Bytes>& bodies) {
  Bytes stream;
  for (const Bytes& body : bodies) {
    Bytes frame = Frame::around(body);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

TEST(FrameReaderTest, FramesArriveWholeWhereverTheStreamIsCut) {
  const std::vector<Bytes> bodies = sampleBodies();
  const Bytes stream = streamOf(bodies);
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{7},
        std::size_t{4096}, FrameReader::kSmallFrame, FrameReader::kSmallFrame + 1, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    Fed fed = feed(reader, chunks(stream, chunk));
    EXPECT_EQ(fed.last, Status::needMore);
    EXPECT_EQ(fed.bodies, bodies);
    EXPECT_FALSE(reader.midFrame());
  }
}

TEST(FrameReaderTest, EverySplitOfAShortStreamGivesTheSameFrames) {
  const std::vector<Bytes> bodies = {
      MessageCodec::encode(Value(ValueList{Value(std::int32_t{3}), Value("a")})),
      Bytes{},
      MessageCodec::encode(Value(ValueList{Value(std::int64_t{1} << 40)})),
  };
  const Bytes stream = streamOf(bodies);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FrameReader reader;
    ByteView all(stream);
    Fed fed = feed(reader, {all.first(cut), all.subspan(cut)});
    EXPECT_EQ(fed.bodies, bodies);
    EXPECT_FALSE(reader.midFrame());
  }
}

TEST(FrameReaderTest, IdsOfBothWidthsComeThroughAsTheyWereSent) {
  const std::vector<Bytes> bodies = sampleBodies();
  FrameReader reader;
  Bytes stream = streamOf(bodies);
  Fed fed = feed(reader, chunks(stream, 1000));
  ASSERT_EQ(fed.bodies.size(), bodies.size());
  std::vector<std::optional<std::int64_t>> ids;
  for (const Bytes& body : fed.bodies) {
    if (body.empty()) continue;
    auto value = MessageCodec::decode(body);
    ASSERT_TRUE(value.ok());
    ids.push_back(Frame::messageId(value.value().getIf<ValueList>()->at(0)));
  }
  EXPECT_EQ(ids, (std::vector<std::optional<std::int64_t>>{1, std::int64_t{1} << 40, -2,
                                                           -(std::int64_t{1} << 35)}));
}

// A length over the limit is refused on the header alone; a length at the limit waits for its
// bytes without making room for them ahead of time.
TEST(FrameReaderTest, ALengthOverTheLimitIsRefusedBeforeAnyRoomIsMade) {
  struct Case {
    const char* what;
    Bytes bytes;
    Status status;
    std::uint32_t announced;
  };
  const Case cases[] = {
      {"three bytes of a header", Bytes{1, 0, 0}, Status::needMore, 0},
      {"at the limit", header(Frame::kMaxBodySize), Status::needMore, Frame::kMaxBodySize},
      {"one over", header(Frame::kMaxBodySize + 1), Status::tooLarge, Frame::kMaxBodySize + 1},
      {"the largest length", header(0xffffffffu), Status::tooLarge, 0xffffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader::Budget budget(64 * 1024 * 1024);
    FrameReader reader(&budget);
    Fed fed = feed(reader, {c.bytes});
    EXPECT_EQ(fed.last, c.status);
    EXPECT_TRUE(fed.bodies.empty());
    EXPECT_EQ(reader.announced(), c.announced);
    EXPECT_TRUE(reader.midFrame());
    EXPECT_EQ(reader.capacity(), FrameReader::kSmallFrame) << "nothing made for the body yet";
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_EQ(budget.drawnInAll(), 0u);
    if (c.status == Status::tooLarge) {
      ByteView body;
      EXPECT_EQ(reader.next(body), Status::tooLarge) << "the stream stays unusable";
    }
  }
}

TEST(FrameReaderTest, AFrameAtTheLimitArrivesWhole) {
  Bytes body(Frame::kMaxBodySize, 0x5A);
  body.front() = 1;
  body.back() = 2;
  Bytes stream = Frame::around(body);
  FrameReader reader;
  Fed fed = feed(reader, chunks(stream, 1 << 20));
  ASSERT_EQ(fed.bodies.size(), 1u);
  EXPECT_TRUE(fed.bodies[0] == body);
}

// The buffer grows as the bytes of a large frame arrive, never ahead of them by more than as many
// again (or the small frame's room), and is the small one again once the frame is handed out.
TEST(FrameReaderTest, TheBufferGrowsWithTheBytesThatArrivedAndShrinksAfterTheFrame) {
  const std::size_t kBody = 1024 * 1024 + 17;
  Bytes frame = Frame::around(Bytes(kBody, 3));
  Bytes small = Frame::around(Bytes{9});
  FrameReader reader;
  std::size_t held = 0;
  std::vector<std::size_t> capacities;
  for (ByteView piece : chunks(frame, 10 * 1024)) {
    Fed fed = feed(reader, {piece});
    held += piece.size();
    if (held < frame.size()) {
      ASSERT_TRUE(fed.bodies.empty());
      EXPECT_LE(reader.capacity(), std::max(FrameReader::kSmallFrame, 2 * held)) << held;
      EXPECT_GE(reader.capacity(), held);
      if (capacities.empty() || capacities.back() != reader.capacity()) {
        capacities.push_back(reader.capacity());
      }
    } else {
      ASSERT_EQ(fed.bodies.size(), 1u);
      EXPECT_EQ(fed.bodies[0].size(), kBody);
    }
  }
  // (The last step, to the frame's own size, comes with the piece that completes it.)
  EXPECT_EQ(capacities,
            (std::vector<std::size_t>{64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024}));
  EXPECT_EQ(reader.capacity(), FrameReader::kSmallFrame) << "given back at the next call";
  Fed after = feed(reader, {small});
  EXPECT_EQ(after.bodies, std::vector<Bytes>{Bytes{9}});
  EXPECT_EQ(reader.capacity(), FrameReader::kSmallFrame);

  reader.reset();
  EXPECT_EQ(reader.capacity(), 0u);
  EXPECT_FALSE(reader.midFrame());
}

// Readers sharing a budget: beyond the small frame each, the room of their frames being received
// is bounded together; a frame that would go past the limit stops its own reader only, and room
// comes back when a frame is handed out, a reader is reset or goes.
TEST(FrameReaderTest, ReadersSharingABudgetAreBoundedTogether) {
  FrameReader::Budget budget(1024 * 1024);
  const std::size_t kBody = 900 * 1024;
  Bytes frame = Frame::around(Bytes(kBody, 1));
  ByteView all(frame);

  FrameReader first(&budget);
  Fed fed = feed(first, {all.first(600 * 1024)});
  ASSERT_EQ(fed.last, Status::needMore);
  EXPECT_EQ(budget.inUse(), first.capacity() - FrameReader::kSmallFrame);
  EXPECT_GT(budget.inUse(), 800u * 1024);

  {
    FrameReader second(&budget);
    fed = feed(second, chunks(frame, 4096));
    EXPECT_EQ(fed.last, Status::overBudget);
    EXPECT_EQ(second.announced(), frame.size() - 4);
    FrameReader small(&budget);
    fed = feed(small, {Frame::around(Bytes(1000, 2))});
    EXPECT_EQ(fed.bodies.size(), 1u) << "frames within the small room need no budget";
  }
  EXPECT_EQ(budget.inUse(), first.capacity() - FrameReader::kSmallFrame)
      << "the refused reader gave back what it drew when it went";

  fed = feed(first, {all.subspan(600 * 1024)});
  ASSERT_EQ(fed.bodies.size(), 1u);
  EXPECT_EQ(fed.bodies[0].size(), kBody);
  EXPECT_EQ(budget.inUse(), 0u) << "given back once the frame was handed out";

  FrameReader third(&budget);
  fed = feed(third, {frame});
  EXPECT_EQ(fed.bodies.size(), 1u);
  FrameReader fourth(&budget);
  feed(fourth, {all.first(300 * 1024)});
  EXPECT_GT(budget.inUse(), 0u);
  fourth.reset();
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace tvx
