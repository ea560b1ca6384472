#pragma once
// The two sending modes of the data channels' SCTP association and the
// retransmission-timeout estimate that goes with each.
//
// WEBRTC_CONGESTION_FLAG is written by the session set-up before it creates a
// peer connection (1 unless congestion control was asked for) and read once
// by each association when it is configured.

#include <atomic>
#include <cstdint>

namespace zvk_common::webrtc::stack::sctp {

inline constinit std::atomic<std::uint8_t> WEBRTC_CONGESTION_FLAG{1};

struct CongestionSettings {
  std::uint8_t flag = 1;  // 1: window ignored, bounded by bytes and chunks in flight; 0: cwnd
  double initial_rto_ms = 500;
  double min_rto_ms = 100;
  double max_rto_ms = 60000;
  double rttvar_floor_ms = 10.0;
  std::uint32_t initial_cwnd = 4380;
  std::uint32_t max_bytes_in_flight = 1048576;  // flag 1 only
  std::uint32_t max_chunks_in_flight = 1023;    // flag 1: no new chunk while more are out
};

// The settings for a flag value (anything but 0 is flag 1).
CongestionSettings congestion_settings(std::uint8_t flag);
// The settings for the flag's current value.
inline CongestionSettings current_congestion_settings() {
  return congestion_settings(WEBRTC_CONGESTION_FLAG.load(std::memory_order_relaxed));
}

// RTO from round-trip samples in whole milliseconds: SRTT kept whole, RTTVAR
// and RTO as double milliseconds, RTTVAR raised to its floor, RTO within
// [min, max]; a T3 expiry doubles the RTO up to the maximum.
class RtoEstimator {
 public:
  explicit RtoEstimator(const CongestionSettings& s) : s_(s), rto_(s.initial_rto_ms) {}

  void on_sample(std::uint32_t rtt_ms);
  void on_timeout();

  double rto_ms() const { return rto_; }
  std::uint32_t srtt_ms() const { return srtt_; }
  double rttvar_ms() const { return rttvar_; }
  bool has_sample() const { return has_sample_; }

 private:
  CongestionSettings s_;
  bool has_sample_ = false;
  std::uint32_t srtt_ = 0;
  double rttvar_ = 0;
  double rto_;
};

}  // namespace zvk_common::webrtc::stack::sctp
