#ifndef QUORLIX_CARRAY_H
#define QUORLIX_CARRAY_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "cmemoryexception.h"

// Growable array of plain values, as hosts pass it to IndexSearch_Ind and SimilaritySearch. The layout is
// part of the binary interface: data pointer, size, capacity, growth step (all 64-bit). Storage comes from
// malloc/free, so an array filled on one side of the library boundary can be emptied on the other.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
  static_assert(std::is_trivially_copyable<TYPE>::value, "CArray holds plain values only");

 public:
  CArray() = default;
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;
  ~CArray() { std::free(m_pData); }

  intptr_t GetSize() const { return m_nSize; }
  intptr_t GetCount() const { return m_nSize; }
  bool IsEmpty() const { return m_nSize == 0; }
  intptr_t GetUpperBound() const { return m_nSize - 1; }

  TYPE GetAt(intptr_t i) const { return m_pData[i]; }
  void SetAt(intptr_t i, ARG_TYPE v) { m_pData[i] = v; }
  TYPE& ElementAt(intptr_t i) { return m_pData[i]; }
  TYPE& operator[](intptr_t i) { return m_pData[i]; }
  TYPE operator[](intptr_t i) const { return m_pData[i]; }
  TYPE* GetData() { return m_pData; }
  const TYPE* GetData() const { return m_pData; }

  // Appends a copy and returns its index.
  intptr_t Add(ARG_TYPE v) {
    TYPE copy = v;  // v may live inside the storage that Reserve moves
    if (m_nSize == m_nMaxSize) Reserve(Grown(m_nSize + 1));
    m_pData[m_nSize] = copy;
    return m_nSize++;
  }

  // New elements are zero-filled.
  void SetSize(intptr_t n, intptr_t growBy = -1) {
    if (growBy >= 0) m_nGrowBy = growBy;
    if (n <= 0) {
      RemoveAll();
      return;
    }
    if (n > m_nMaxSize) Reserve(n);
    if (n > m_nSize) std::memset(static_cast<void*>(m_pData + m_nSize), 0, sizeof(TYPE) * (n - m_nSize));
    m_nSize = n;
  }

  // Releases the storage.
  void RemoveAll() {
    std::free(m_pData);
    m_pData = nullptr;
    m_nSize = 0;
    m_nMaxSize = 0;
  }

 private:
  intptr_t Grown(intptr_t need) const {
    intptr_t step = m_nGrowBy > 0 ? m_nGrowBy : (m_nSize < 4 ? 4 : m_nSize);
    intptr_t n = m_nMaxSize + step;
    return n < need ? need : n;
  }
  void Reserve(intptr_t n) {
    if (n < 0 || static_cast<uintptr_t>(n) > SIZE_MAX / sizeof(TYPE)) throw CMemoryException();
    void* p = std::realloc(m_pData, sizeof(TYPE) * static_cast<size_t>(n));
    if (!p) throw CMemoryException();
    m_pData = static_cast<TYPE*>(p);
    m_nMaxSize = n;
  }

  TYPE* m_pData = nullptr;
  intptr_t m_nSize = 0;
  intptr_t m_nMaxSize = 0;
  intptr_t m_nGrowBy = 0;
};

#endif
