// The test program's global allocation functions: malloc and free, except that while the allocator plan is
// armed with operatorNew each allocation counts as one of the plan's calls and fails when the plan says so,
// as every allocation does when memory is exhausted. Every block comes from malloc, armed or not, so any
// block may be freed at any time, and AddressSanitizer sees nothing but malloc and free.
#include <cstdlib>
#include <new>

#include "fault_vfs.h"

namespace {

void* Allocate(std::size_t bytes) noexcept {
  if (qxfault::MemoryPlan().HitNew()) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

void* AllocateOrThrow(std::size_t bytes) {
  void* p = Allocate(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t bytes, std::align_val_t alignment) noexcept {
  if (qxfault::MemoryPlan().HitNew()) return nullptr;
  std::size_t a = static_cast<std::size_t>(alignment);
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  return posix_memalign(&p, a, bytes ? bytes : 1) == 0 ? p : nullptr;
}

void* AllocateAlignedOrThrow(std::size_t bytes, std::align_val_t alignment) {
  void* p = AllocateAligned(bytes, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t bytes) { return AllocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return AllocateOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t a) { return AllocateAlignedOrThrow(bytes, a); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return AllocateAlignedOrThrow(bytes, a); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(bytes, a);
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(bytes, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
