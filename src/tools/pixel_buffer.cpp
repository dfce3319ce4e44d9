#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "tools/pixels.h"

namespace corvane::tools {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

std::uint8_t* PixelAllocator::allocate(std::size_t n) {
  if (n < kHugePage) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
  }
  const std::size_t size = (n + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, size);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: where transparent huge pages are off this changes nothing.
  madvise(p, size, MADV_HUGEPAGE);
  return static_cast<std::uint8_t*>(p);
}

void PixelAllocator::deallocate(std::uint8_t* p, std::size_t /*n*/) noexcept { std::free(p); }

}  // namespace corvane::tools
