#pragma once
// The 11 ASCII bytes in front of the signed key-exchange parameters of a
// rendezvous link. The rendezvous server signs the same bytes.

#include <cstddef>
#include <string_view>

namespace vodozarezuv::common {

inline constexpr std::string_view KEY_PARAMS_DOMAIN_TAG = "pelm-kex-v1";
static_assert(KEY_PARAMS_DOMAIN_TAG.size() == 11);

}  // namespace vodozarezuv::common
