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
  char* const begin = buffer.data();
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(begin) & (kHuge - 1);
  const std::size_t skip = misalignment == 0 ? 0 : kHuge - misalignment;
  const std::size_t length = (buffer.capacity() - skip) & ~(kHuge - 1);
  ::madvise(begin + skip, length, MADV_HUGEPAGE);
}

}  // namespace corvane
