#ifndef QUORLIX_CMEMORYEXCEPTION_H
#define QUORLIX_CMEMORYEXCEPTION_H

#include <new>

// Thrown when memory runs out. It is a std::bad_alloc, so one handler takes both this and the standard
// library's exhaustion.
class CMemoryException : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "CMemoryException"; }
};

#endif
