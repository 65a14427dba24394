#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace zolmer::mux {

// Remembers which stream ids the peer has opened, so that an id is never opened twice. Ids
// normally rise, but concurrent opens on the peer may put a few SYNs out of order, so the last
// few thousand ids are tracked one by one; anything older counts as used.
class PeerIDs {
 public:
  enum class Claim { kNew, kWrongSide, kReused };

  // The client opens odd ids, the server even ones; 0 is nobody's.
  explicit PeerIDs(bool peer_is_client) : parity_(peer_is_client ? 1 : 0) {}

  Claim Take(std::uint32_t id) {
    if (id == 0 || (id & 1) != parity_) return Claim::kWrongSide;
    if (id > max_) {
      std::uint32_t gap = (id - max_) / 2;
      if (gap >= kSlots) {
        seen_.reset();
      } else {
        for (std::uint32_t k = 1; k < gap; ++k) seen_.reset(Slot(max_ + 2 * k));
      }
      seen_.set(Slot(id));
      max_ = id;
      return Claim::kNew;
    }
    if ((max_ - id) / 2 >= kSlots || seen_.test(Slot(id))) return Claim::kReused;
    seen_.set(Slot(id));
    return Claim::kNew;
  }

  // How far below the highest id an id is still tracked one by one, counted in ids of one side.
  static constexpr std::uint32_t kSlots = 4096;

 private:
  static std::size_t Slot(std::uint32_t id) { return (id >> 1) % kSlots; }

  std::uint32_t parity_;
  std::uint32_t max_ = 0;
  std::bitset<kSlots> seen_;
};

}  // namespace zolmer::mux
