// Our congestion senders on a simulated bottleneck link with a virtual clock (100 Mbit/s, 50 ms
// round trip, a queue of one bandwidth-delay product, random loss), and the figures the senders
// are built to.
#include <cstdio>
#include <map>
#include <queue>
#include <random>

#include <gtest/gtest.h>

#include "transport/quic/congestion/bbr.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/cubic.hpp"
#include "transport/quic/congestion/select.hpp"

namespace ferrox::transport::quic::congestion {
namespace {

constexpr int64_t kMs = 1'000'000;

class SimRtt final : public RttStats {
 public:
  int64_t MinRtt() const override { return min_; }
  int64_t SmoothedRtt() const override { return smoothed_; }
  int64_t LatestRtt() const override { return latest_; }
  void Sample(int64_t rtt) {
    latest_ = rtt;
    min_ = min_ == 0 ? rtt : std::min(min_, rtt);
    smoothed_ = smoothed_ == 0 ? rtt : (7 * smoothed_ + rtt) / 8;
  }

 private:
  int64_t min_ = 0, smoothed_ = 0, latest_ = 0;
};

struct LinkResult {
  double mbps = 0;  // delivered (acknowledged) rate after the first 3 s
};

// Drives `sender` for 10 s of virtual time over the link; loss is drawn per packet.
LinkResult RunLink(Sender& sender, double loss, uint32_t seed = 1) {
  constexpr int64_t kRate = 12'500'000;  // bytes per second: 100 Mbit/s
  constexpr int64_t kOneWay = 25 * kMs;
  constexpr int64_t kPacket = 1252;
  constexpr int64_t kQueueLimit = kRate / 20;  // one BDP
  constexpr int64_t kEnd = 10'000 * kMs;
  constexpr int64_t kMeasureFrom = 3'000 * kMs;

  SimRtt rtt;
  sender.SetRttStatsProvider(&rtt);
  std::mt19937 rng(seed);
  std::bernoulli_distribution drop(loss);
  struct Pkt {
    int64_t size;
    int64_t sent;
  };
  std::map<int64_t, Pkt> outstanding;
  using Ack = std::pair<int64_t, int64_t>;  // arrival time at the sender, packet number
  std::priority_queue<Ack, std::vector<Ack>, std::greater<>> acks;
  int64_t now = 1 * kMs, in_flight = 0, next_pn = 0, largest_acked = -1, link_free = 0, delivered = 0;

  auto detect_lost = [&](int64_t acked_pn, std::vector<LostPacket>& lost) {
    const int64_t threshold = std::max(rtt.SmoothedRtt(), rtt.LatestRtt()) * 9 / 8;
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      const bool by_number = it->first + 3 <= acked_pn;
      const bool by_time = it->first < acked_pn && now - it->second.sent > threshold;
      // The probe timeout: nothing later came back in several round trips.
      const bool by_timeout = now - it->second.sent > 3 * std::max<int64_t>(rtt.SmoothedRtt(), 50 * kMs);
      if (!(by_number || by_time || by_timeout)) {
        if (it->first >= acked_pn) break;
        ++it;
        continue;
      }
      lost.push_back({it->first, it->second.size});
      it = outstanding.erase(it);
    }
  };

  while (now < kEnd) {
    // Send while the window and the pacer allow.
    while (sender.CanSend(in_flight) && sender.HasPacingBudget(now)) {
      const int64_t pn = next_pn++;
      in_flight += kPacket;
      outstanding[pn] = {kPacket, now};
      sender.OnPacketSent(now, in_flight, pn, kPacket, true);
      const int64_t start = std::max(now, link_free);
      const int64_t queued = (start - now) * kRate / 1'000'000'000;
      if (queued + kPacket > kQueueLimit || drop(rng)) continue;  // tail drop or random loss
      link_free = start + kPacket * 1'000'000'000 / kRate;
      acks.push({link_free + 2 * kOneWay, pn});
    }
    // Next event: an acknowledgement, the pacer, or a timeout check.
    int64_t next = now + 10 * kMs;
    if (!acks.empty()) next = std::min(next, acks.top().first);
    if (sender.CanSend(in_flight)) {
      const int64_t t = sender.TimeUntilSend(in_flight);
      next = std::min(next, std::max(t, now + 1000));
    }
    now = next;
    std::vector<AckedPacket> acked;
    std::vector<LostPacket> lost;
    const int64_t prior = in_flight;
    while (!acks.empty() && acks.top().first <= now) {
      const int64_t pn = acks.top().second;
      acks.pop();
      auto it = outstanding.find(pn);
      if (it == outstanding.end()) continue;  // declared lost already
      if (pn > largest_acked) {
        largest_acked = pn;
        rtt.Sample(now - it->second.sent);
        sender.MaybeExitSlowStart();
      }
      in_flight -= it->second.size;
      if (now >= kMeasureFrom) delivered += it->second.size;
      sender.OnPacketAcked(pn, it->second.size, prior, now);
      acked.push_back({pn, it->second.size, 0});
      outstanding.erase(it);
    }
    detect_lost(largest_acked, lost);
    for (const auto& l : lost) {
      in_flight -= l.bytes;
      sender.OnCongestionEvent(l.packet_number, l.bytes, prior);
    }
    if (!acked.empty() || !lost.empty()) sender.OnCongestionEventEx(prior, now, acked, lost);
  }
  return {static_cast<double>(delivered) * 8 / 1e6 / ((kEnd - kMeasureFrom) / 1e9)};
}

TEST(QuicSenders, DeliveredRateOnASimulatedLink) {
  struct Row {
    const char* name;
    std::function<SenderPtr()> make;
  };
  const std::vector<Row> rows = {
      {"bbr", [] { return NewSender("bbr", 0, 1252); }},
      {"bbr_zuna_v1", [] { return NewSender("bbr_zuna_v1", 0, 1252); }},
      {"cubic", [] { return NewSender("cubic", 0, 1252); }},
      {"new_reno", [] { return NewSender("new_reno", 0, 1252); }},
      {"brutal 80M", [] { return std::make_unique<BrutalSender>(10'000'000); }},
  };
  const double losses[] = {0, 0.01, 0.05, 0.10};
  std::printf("sender        loss 0%%   1%%      5%%      10%%   (Mbit/s delivered, 100 Mbit/s link, 50 ms RTT)\n");
  for (const auto& row : rows) {
    std::printf("%-12s", row.name);
    for (double loss : losses) {
      auto s = row.make();
      const double mbps = RunLink(*s, loss).mbps;
      std::printf(" %7.1f", mbps);
      // Every sender fills a good share of a clean link.
      if (loss == 0) {
        EXPECT_GT(mbps, 40) << row.name;
      }
      // The fixed-rate sender holds its rate through loss.
      if (std::string_view(row.name) == "brutal 80M" && loss <= 0.05) {
        EXPECT_GE(mbps, 0.9 * 80) << loss;
      }
    }
    std::printf("\n");
  }
}

TEST(QuicSenders, SelectionByNameAndInitialWindows) {
  struct Case {
    const char* name;
    uint32_t window;
    int64_t expected;  // -1: nothing installed
  };
  const Case cases[] = {
      {"bbr", 0, 40064},        {"bbr_zuna_v2", 10, 12520}, {"bbr_zuna_v1", 0, 40960},
      {"cubic", 10, 40064},     {"new_reno", 0, 40064},     {"BBR", 0, -1},
      {"cubic ", 0, -1},        {"", 0, -1},
  };
  for (const auto& c : cases) {
    auto s = NewSender(c.name, c.window, 1252);
    if (c.expected < 0) {
      EXPECT_EQ(s, nullptr) << c.name;
    } else {
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->GetCongestionWindow(), c.expected) << c.name;
      EXPECT_TRUE(s->HasPacingBudget(1)) << c.name;
    }
  }
}

TEST(QuicSenders, BrutalWindowFollowsRttAndAckRate) {
  SimRtt rtt;
  BrutalSender b(1'250'000);
  b.SetRttStatsProvider(&rtt);
  EXPECT_EQ(b.GetCongestionWindow(), 10240);  // no RTT yet
  rtt.Sample(100 * kMs);
  EXPECT_EQ(b.GetCongestionWindow(), 187500);
  // 45 acknowledged and 55 lost: the rate is raised by the floor of 0.8.
  std::vector<AckedPacket> acked(45);
  std::vector<LostPacket> lost(55);
  b.OnCongestionEventEx(0, 7 * 1'000'000'000LL, acked, lost);
  EXPECT_EQ(b.AckRate(), 0.8);
  EXPECT_EQ(b.GetCongestionWindow(), 234375);
  // Counts older than five seconds drop out.
  b.OnCongestionEventEx(0, 13 * 1'000'000'000LL, std::span(acked.data(), 10), {});
  EXPECT_EQ(b.AckRate(), 1.0);
  // The pacer: a burst of ten datagrams, then the 1 ms floor after a send leaves 252 bytes.
  b.OnPacketSent(20 * kMs, 0, 1, 12268, true);
  EXPECT_FALSE(b.HasPacingBudget(20 * kMs));
  EXPECT_EQ(b.TimeUntilSend(0), 21 * kMs);
}

TEST(QuicSenders, CubicLossesOfOneCutReduceOnceAndKeepTwoDatagrams) {
  CubicSender c(false, 1252, 40064, 0);
  SimRtt rtt;
  c.SetRttStatsProvider(&rtt);
  for (int64_t pn = 0; pn < 10; ++pn) c.OnPacketSent(pn * kMs, 0, pn, 1252, true);
  c.OnCongestionEvent(3, 1252, 10000);
  const int64_t after_one = c.GetCongestionWindow();
  EXPECT_EQ(after_one, static_cast<int64_t>(40064 * 0.7f));
  c.OnCongestionEvent(4, 1252, 10000);
  c.OnCongestionEvent(5, 1252, 10000);
  EXPECT_EQ(c.GetCongestionWindow(), after_one);
  // Losses of later packets cut again, never below two datagrams.
  for (int64_t pn = 10; pn < 40; ++pn) {
    c.OnPacketSent(pn * kMs, 0, pn, 1252, true);
    c.OnCongestionEvent(pn, 1252, 10000);
  }
  EXPECT_EQ(c.GetCongestionWindow(), 2 * 1252);
  c.SetMaxDatagramSize(1400);
  EXPECT_EQ(c.GetCongestionWindow(), 2 * 1400);
}

}  // namespace
}  // namespace ferrox::transport::quic::congestion
