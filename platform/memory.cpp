/*
 * Allocates through malloc, raising zero-byte requests to one byte, and tests paths with access.
 */
#include "platform/memory.h"

#include <unistd.h>

#include <cstdlib>

namespace quorlix::platform {

void* AllocOrThrow(size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw CMemoryException();
  return p;
}

bool FileExists(const char* path) { return path && access(path, F_OK) == 0; }

}  // namespace quorlix::platform

// Exhaustion comes back as null here, not as an exception.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(void* block) { std::free(block); }
