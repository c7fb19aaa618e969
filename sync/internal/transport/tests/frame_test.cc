#include "sync/internal/transport/frame.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "sync/internal/transport/tests/loopback.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::transport {
namespace {

using namespace std::chrono_literals;

// A ContentData whose encoding is exactly size bytes.
wire::ContentData PayloadOfSize(size_t size) {
  wire::ContentData m;
  m.set_data(std::string(size - 5, 'd'));  // tag + 4-byte length for these sizes
  EXPECT_EQ(m.ByteSizeLong(), size);
  return m;
}

std::string Header(uint32_t length, uint8_t kind) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(kind)};
}

TEST(Frame, ReadyIsFiveBytes) {
  auto [a, b] = TcpPair();
  Conn c(std::move(a));
  ASSERT_FALSE(c.Send(Kind::kReady, wire::Ping()));
  char buf[8];
  ASSERT_FALSE(b->ReadFull(buf, 5));
  EXPECT_EQ(std::string(buf, 5), Header(1, 16));
  b->SetReadDeadline(base::Clock::now() + 20ms);
  EXPECT_TRUE(b->Read(buf, 1).error() == base::kTimeout);
}

TEST(Frame, LargestPayloadPassesAndOneMoreIsRefusedWithoutWriting) {
  auto [a, b] = TcpPair();
  Conn tx(std::move(a));
  Conn rx(std::move(b));
  auto received = std::async(std::launch::async, [&] {
    std::vector<Received> out;
    for (int i = 0; i < 2; i++) {
      auto f = rx.Recv();
      if (!f.ok()) break;
      out.push_back(std::move(*f));
    }
    return out;
  });
  ASSERT_FALSE(tx.Send(Kind::kContentData, PayloadOfSize(kMaxFrameLength - 1)));
  base::Error e = tx.Send(Kind::kContentData, PayloadOfSize(kMaxFrameLength));
  EXPECT_TRUE(e == kFrameTooLarge) << e.message();
  wire::Ping ping;
  ping.set_sent_ns(42);
  ASSERT_FALSE(tx.Send(Kind::kPing, ping));

  auto got = received.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::kContentData);
  EXPECT_EQ(got[0].payload.size(), kMaxFrameLength - 1);
  EXPECT_EQ(got[1].kind, Kind::kPing);
  wire::Ping back;
  ASSERT_TRUE(back.ParseFromString(got[1].payload));
  EXPECT_EQ(back.sent_ns(), 42);
}

TEST(Frame, RecvLengthLimits) {
  struct Case {
    uint32_t length;
    std::string error;  // empty: read normally
  } cases[] = {
      {0, "frame too large: 0"},
      {kMaxFrameLength + 1, "frame too large: 8388609"},
      {kMaxFrameLength, ""},
      {1, ""},
  };
  for (const auto& c : cases) {
    auto [a, b] = TcpPair();
    Conn rx(std::move(b));
    auto writer = std::async(std::launch::async, [&, raw = a.get()] {
      std::string frame = Header(c.length, 9);
      if (c.length == kMaxFrameLength) frame += std::string(c.length - 1, 'p');
      return raw->WriteAll(frame);
    });
    auto f = rx.Recv();
    EXPECT_FALSE(writer.get());
    if (c.error.empty()) {
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(f->kind, Kind::kPing);
      EXPECT_EQ(f->payload.size(), c.length - 1);
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_TRUE(Is(f.error(), kFrameTooLarge));
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

TEST(Frame, KindsOutsideTheTableAndEndOfStreamReachTheCaller) {
  auto [a, b] = TcpPair();
  Conn rx(std::move(b));
  ASSERT_FALSE(a->WriteAll(Header(3, 22) + "xy"));
  a->Close();
  auto f = rx.Recv();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(static_cast<int>(f->kind), 22);
  EXPECT_EQ(f->payload, "xy");
  EXPECT_TRUE(Is(rx.Recv().error(), base::kEOF));
}

TEST(Frame, WriterErrorIsStickyAndLargeWritesPassThrough) {
  std::vector<std::string> writes;
  base::Error boom = base::Error::New("boom");
  bool fail = false;
  BufferedWriter w(
      [&](std::string_view d) {
        writes.emplace_back(d);
        return fail ? boom : base::Error();
      },
      8);
  ASSERT_FALSE(w.Write("abc"));
  ASSERT_FALSE(w.Write("defgh"));  // fills the buffer exactly
  EXPECT_TRUE(writes.empty());
  ASSERT_FALSE(w.Write("ijklmnopqrst"));  // full buffer out, then 12 bytes straight through
  EXPECT_EQ(writes, (std::vector<std::string>{"abcdefgh", "ijklmnopqrst"}));
  ASSERT_FALSE(w.Write("u"));
  fail = true;
  EXPECT_TRUE(w.Flush() == boom);
  size_t calls = writes.size();
  EXPECT_TRUE(w.Write("v") == boom);
  EXPECT_TRUE(w.Flush() == boom);
  EXPECT_EQ(writes.size(), calls);  // nothing follows the failed write
}

TEST(Frame, SendErrorIsStickyOnAConn) {
  auto [a, b] = TcpPair();
  Conn tx(std::move(a));
  b->Close();
  wire::ContentData big;
  big.set_data(std::string(1 << 20, 'x'));
  base::Error first;
  for (int i = 0; i < 200 && !first; i++) first = tx.Send(Kind::kContentData, big);
  ASSERT_TRUE(first);
  EXPECT_TRUE(tx.Send(Kind::kPing, wire::Ping()) == first);
}

TEST(Frame, BatchIsFlushedOnceAndSendsOneWriteEach) {
  auto [a, b] = RecordPair();
  Conn tx(std::move(a));
  std::vector<wire::Change> changes(10);
  std::vector<Frame> frames;
  size_t total = 0;
  for (size_t i = 0; i < changes.size(); i++) {
    changes[i].set_seq(i + 1);
    changes[i].set_path("dir/file.txt");
    frames.push_back({Kind::kChange, &changes[i]});
    total += 5 + changes[i].ByteSizeLong();
  }
  auto records = [&, raw = b.get()] {
    std::vector<size_t> sizes;
    std::string buf(1 << 16, '\0');
    for (;;) {
      raw->SetReadDeadline(base::Clock::now() + 50ms);
      auto n = raw->Read(buf.data(), buf.size());
      if (!n.ok()) return sizes;
      sizes.push_back(*n);
    }
  };
  ASSERT_FALSE(tx.SendBatch(frames));
  EXPECT_EQ(records(), std::vector<size_t>{total});
  for (const Frame& f : frames) ASSERT_FALSE(tx.Send(f.kind, *f.msg));
  EXPECT_EQ(records().size(), frames.size());
}

TEST(Frame, ConcurrentBatchesNeverInterleave) {
  auto [a, b] = TcpPair();
  Conn tx(std::move(a));
  Conn rx(std::move(b));
  constexpr int kSenders = 4, kBatches = 50, kPerBatch = 20;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      std::vector<wire::Change> changes(kPerBatch);
      std::vector<Frame> frames;
      for (int i = 0; i < kPerBatch; i++) {
        changes[i].set_root_id(std::to_string(s));
        changes[i].set_seq(i);
        // Large enough that batches span several buffer flushes.
        changes[i].set_inline_content(std::string(4096 * (i % 4), 'c'));
        frames.push_back({Kind::kChange, &changes[i]});
      }
      for (int n = 0; n < kBatches; n++) EXPECT_FALSE(tx.SendBatch(frames));
    });
  }
  for (int n = 0; n < kSenders * kBatches; n++) {
    std::string root;
    for (int i = 0; i < kPerBatch; i++) {
      auto f = rx.Recv();
      ASSERT_TRUE(f.ok()) << f.error().message();
      wire::Change c;
      ASSERT_TRUE(c.ParseFromString(f->payload));
      if (i == 0) root = c.root_id();
      ASSERT_EQ(c.root_id(), root);
      ASSERT_EQ(c.seq(), static_cast<uint64_t>(i));
    }
  }
  for (auto& t : senders) t.join();
}

}  // namespace
}  // namespace velbrook::transport
