#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {

// Asks for transparent huge pages behind the reserved but untouched capacity of a large string,
// so that filling it takes a few hundred page faults instead of tens of thousands. Advisory:
// nothing changes where the system does not offer them.
inline void advise_huge_pages(std::string& buffer) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (buffer.capacity() < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHuge - 1);
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace corvane
