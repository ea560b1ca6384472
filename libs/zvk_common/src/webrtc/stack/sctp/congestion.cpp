/*
 * Chooses timing limits by congestion flag and turns round-trip samples into a retransmission
 * timeout, which doubles on each expiry until a new sample recomputes it.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/congestion.h"

#include <algorithm>
#include <cstdlib>

namespace zvk_common::webrtc::stack::sctp {

CongestionSettings congestion_settings(std::uint8_t flag) {
  CongestionSettings s;
  if (flag == 0) {
    s.flag = 0;
    s.min_rto_ms = 400;
    s.rttvar_floor_ms = 27.5;
  }
  return s;
}

void RtoEstimator::on_sample(std::uint32_t r) {
  if (!has_sample_) {
    has_sample_ = true;
    srtt_ = r;
    rttvar_ = r / 2.0;
  } else {
    // Subtracts the smaller from the larger, as unsigned values would wrap. The old SRTT is needed
    // here, so it is updated last.
    double diff = srtt_ > r ? double(srtt_ - r) : double(r - srtt_);
    rttvar_ = 0.75 * rttvar_ + 0.25 * diff;
    srtt_ = static_cast<std::uint32_t>((7ull * srtt_ + r) / 8);
  }
  rttvar_ = std::max(rttvar_, s_.rttvar_floor_ms);
  rto_ = std::clamp(srtt_ + 4 * rttvar_, s_.min_rto_ms, s_.max_rto_ms);
}

void RtoEstimator::on_timeout() { rto_ = std::min(rto_ * 2, s_.max_rto_ms); }

}  // namespace zvk_common::webrtc::stack::sctp
