#pragma once
// Network interfaces with their link-layer addresses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform {

// One link-layer record in the shape the device-id rule reads: a data area
// that holds the interface name followed by its hardware address.
struct LinkLayerRecord {
  std::string name;
  std::vector<std::uint8_t> data;  // name bytes, then address bytes
  std::size_t name_len = 0;
  std::size_t addr_len = 0;
  std::size_t data_area = 12;  // size of the record's data area
};

// The AF_PACKET entries of getifaddrs, in the order listed. Each record's data
// area is sized to hold its whole name and address (Linux names such as
// "enp0s3" do not fit the 12 bytes of the macOS record).
std::expected<std::vector<LinkLayerRecord>, std::string> link_layer_records();

}  // namespace platform
