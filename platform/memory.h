#ifndef QUORLIX_PLATFORM_MEMORY_H
#define QUORLIX_PLATFORM_MEMORY_H

#include <cstddef>

#include "cmemoryexception.h"

namespace quorlix::platform {

// malloc that throws CMemoryException instead of returning null; a request of 0 bytes still yields a distinct
// block.
void* AllocOrThrow(size_t bytes);

// True when the file exists (the existence test on the narrow path).
bool FileExists(const char* path);

}  // namespace quorlix::platform

// Task allocator of the exported similarity search's query records.
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* block);

#endif
