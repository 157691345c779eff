// The model's lead-byte tables as the program takes them, so that both read text alike.
#pragma once

#include <cstdint>

#include "core/lead_bytes.hpp"
#include "support/model.hpp"

namespace zarvo::testing {

inline LeadBytes lead_bytes_of(const model::LeadByteTable& table) {
  LeadBytes lead_bytes;
  for (unsigned byte = 0; byte < table.size(); ++byte) {
    if (table[byte])
      lead_bytes.add_range(static_cast<std::uint8_t>(byte), static_cast<std::uint8_t>(byte));
  }
  return lead_bytes;
}

}  // namespace zarvo::testing
