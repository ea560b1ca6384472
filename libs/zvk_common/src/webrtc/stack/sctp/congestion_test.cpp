/*
 * Checks the timeout estimate and the settings behind it for both flag values. Sample runs are
 * table-driven with expected results worked out by hand, and further tests cover back-off and the
 * process-wide flag.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/congestion.h"

#include <gtest/gtest.h>

#include <vector>

namespace zvk_common::webrtc::stack::sctp {
namespace {

// One run: the samples fed in order and the estimator's state expected after the last.
struct RtoRun {
  const char* name;
  std::uint8_t flag;
  std::vector<std::uint32_t> samples;
  std::uint32_t srtt;
  double rttvar;
  double rto;
};

TEST(RtoEstimator, SampleRunsPerFlag) {
  // Forty equal samples are enough for RTTVAR to shrink to its floor. At 50 ms with flag 1 that
  // gives 50 + 4 * 10 = 90, raised to the minimum of 100. At 300 ms with flag 0 it gives 300 + 4 *
  // 27.5 = 410.
  std::vector<std::uint32_t> fifty(40, 50), three_hundred(40, 300);
  const RtoRun runs[] = {
      {"first 80 ms, flag 1", 1, {80}, 80, 40.0, 240.0},
      {"first 80 ms, flag 0", 0, {80}, 80, 40.0, 400.0},
      {"steady 50 ms, flag 1", 1, fifty, 50, 10.0, 100.0},
      {"steady 50 ms, flag 0", 0, fifty, 50, 27.5, 400.0},
      {"steady 300 ms, flag 1", 1, three_hundred, 300, 10.0, 340.0},
      {"steady 300 ms, flag 0", 0, three_hundred, 300, 27.5, 410.0},
      // SRTT truncates: (7 * 80 + 87) / 8 = 80.875 -> 80; RTTVAR 0.75 * 40 + 0.25 * 7 = 31.75.
      {"80 then 87", 1, {80, 87}, 80, 31.75, 207.0},
      {"a huge sample stays under the ceiling", 1, {70000}, 70000, 35000.0, 60000.0},
  };
  for (const RtoRun& r : runs) {
    RtoEstimator e(congestion_settings(r.flag));
    // Before any sample both flags start from the same initial RTO.
    EXPECT_EQ(e.rto_ms(), 500.0) << r.name;
    for (std::uint32_t s : r.samples) e.on_sample(s);
    EXPECT_EQ(e.srtt_ms(), r.srtt) << r.name;
    EXPECT_DOUBLE_EQ(e.rttvar_ms(), r.rttvar) << r.name;
    EXPECT_DOUBLE_EQ(e.rto_ms(), r.rto) << r.name;
  }
}

TEST(RtoEstimator, TimeoutDoublesUpToTheCeiling) {
  for (std::uint8_t flag : {0, 1}) {
    RtoEstimator e(congestion_settings(flag));
    std::vector<double> seen{e.rto_ms()};
    for (int i = 0; i < 9; ++i) {
      e.on_timeout();
      seen.push_back(e.rto_ms());
    }
    EXPECT_EQ(seen, (std::vector<double>{500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // A new sample after the back-off computes afresh.
    e.on_sample(80);
    // Timeouts leave no sample behind, so 80 counts as the first: 80 + 4 * 40 = 240, which flag 0
    // raises to 400.
    EXPECT_EQ(e.rto_ms(), flag ? 240.0 : 400.0);
  }
}

TEST(CongestionSettings, ValuesPerFlag) {
  // 7 stands for any other nonzero value, which must act as flag 1.
  for (std::uint8_t flag : {0, 1, 7}) {
    CongestionSettings s = congestion_settings(flag);
    EXPECT_EQ(s.flag, flag == 0 ? 0 : 1);
    EXPECT_EQ(s.initial_rto_ms, 500);
    EXPECT_EQ(s.min_rto_ms, flag == 0 ? 400 : 100);
    EXPECT_EQ(s.max_rto_ms, 60000);
    EXPECT_EQ(s.rttvar_floor_ms, flag == 0 ? 27.5 : 10.0);
    EXPECT_EQ(s.initial_cwnd, 4380u);
    EXPECT_EQ(s.max_bytes_in_flight, 1048576u);
    EXPECT_EQ(s.max_chunks_in_flight, 1023u);
  }
}

TEST(CongestionSettings, FollowTheProcessFlag) {
  WEBRTC_CONGESTION_FLAG = 0;
  EXPECT_EQ(current_congestion_settings().min_rto_ms, 400);
  // Also puts the default back for tests that run later in the same process.
  WEBRTC_CONGESTION_FLAG = 1;
  EXPECT_EQ(current_congestion_settings().min_rto_ms, 100);
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
