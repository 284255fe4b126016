#include "library_store/cquorlix.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "library_store/row_statements.h"
#include "platform/memory.h"

using kestrane::sqlite3pp::SQLite3Exception;

CQuorlix::CQuorlix() { m_errText.reserve(kErrorTextRoom); }

CQuorlix::~CQuorlix() {
  // Closing the connection lets SQLite roll back whatever transaction is still open.
  m_db.reset();
  FreeAllBuffers();
  m_mzKernel.reset();
  m_peakWork.reset();
  m_peakWorkCap = 0;
}

void CQuorlix::Dispose() { delete this; }

bool CQuorlix::IsOpenDB() { return m_db != nullptr && !m_path.empty(); }

void CQuorlix::CloseDB() {
  // Narrower than Release(nullptr): buffers already handed out, the column lists and the mass
  // kernel survive closing the file.
  if (!IsOpenDB()) return;
  m_db.reset();
  m_errText.clear();
  m_path.clear();
}

void CQuorlix::Release(void* buffer) {
  if (buffer) {
    if (m_buffers.erase(buffer)) std::free(buffer);
    return;
  }
  FreeAllBuffers();
  m_mzKernel.reset();
  m_mzKernelKind = 0;
  m_db.reset();
  ClearColumnLists();
  m_path.clear();
}

int32_t CQuorlix::ClearLastError() {
  m_errText.clear();
  return 0;
}

int32_t CQuorlix::GetMaxSP_ID() {
  int32_t m = getMax_ID(0);
  return m > 0 ? m : 0;
}

int32_t CQuorlix::GetMaxPK_ID() {
  int32_t m = getMax_ID(1);
  return m > 0 ? m : 0;
}

void* CQuorlix::NewBuffer(size_t bytes) {
  void* p = quorlix::platform::AllocOrThrow(bytes);
  try {
    m_buffers.insert(p);
  } catch (...) {
    // A buffer missing from the set could never be released, so it is given back before the
    // failure is reported.
    std::free(p);
    throw CMemoryException();
  }
  m_lastBuffer = p;
  return p;
}

CQuorlix::ErrorPiece::ErrorPiece(const SQLite3Exception& e) noexcept : bytes_(e.what()) {
  PutNumber(e.errorCode());
  digits_[digitCount_++] = u':';
}

void CQuorlix::ErrorPiece::PutNumber(int64_t number) noexcept {
  char16_t reversed[20];
  size_t n = 0;
  // Unsigned, so that the most negative number has a magnitude too.
  uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  // Runs at least once, so that 0 yields a digit. Digits come out lowest first: -12 is stored as
  // 2, 1 and then written as -, 1, 2.
  do {
    reversed[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (number < 0) digits_[digitCount_++] = u'-';
  while (n > 0) digits_[digitCount_++] = reversed[--n];
}

void CQuorlix::ErrorPiece::AppendTo(std::u16string& out, size_t limit) const noexcept {
  auto room = [&out, limit] { return limit > out.size() ? limit - out.size() : 0; };
  out.append(digits_, std::min(digitCount_, room()));
  out.append(text_.data(), std::min(text_.size(), room()));
  for (size_t i = 0; i < bytes_.size() && room() > 0; ++i)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes_[i])));
}

size_t CQuorlix::StartErrorText(size_t bodyLength, size_t endingLength) noexcept {
  const size_t length = bodyLength + endingLength;
  if (length > m_errText.capacity()) {
    try {
      m_errText.reserve(length);
    } catch (...) {
      // The line is cut to the room there is.
    }
  }
  m_errText.clear();
  const size_t room = m_errText.capacity();
  return room > endingLength ? room - endingLength : 0;
}

void CQuorlix::SetErrorText(std::initializer_list<ErrorPiece> pieces) noexcept {
  if (pieces.size() == 0) {
    m_errText.clear();
    return;
  }
  const ErrorPiece& ending = *(pieces.end() - 1);
  size_t bodyLength = 0;
  for (const ErrorPiece* p = pieces.begin(); p != &ending; ++p) bodyLength += p->size();
  const size_t bodyRoom = StartErrorText(bodyLength, ending.size());
  for (const ErrorPiece* p = pieces.begin(); p != &ending; ++p) p->AppendTo(m_errText, bodyRoom);
  ending.AppendTo(m_errText, m_errText.capacity());
}

void CQuorlix::SetErrorText(std::u16string_view line) noexcept {
  const size_t lineFeed = !line.empty() && line.back() == u'\n' ? 1 : 0;
  SetErrorText({line.substr(0, line.size() - lineFeed), line.substr(line.size() - lineFeed)});
}

void CQuorlix::SetDbError(const SQLite3Exception& e, std::initializer_list<ErrorPiece> details,
                          std::initializer_list<ErrorPiece> ending) noexcept {
  const ErrorPiece error(e);
  size_t bodyLength = error.size(), endingLength = 0;
  for (const ErrorPiece& p : details) bodyLength += p.size();
  for (const ErrorPiece& p : ending) endingLength += p.size();
  const size_t bodyRoom = StartErrorText(bodyLength, endingLength);
  error.AppendTo(m_errText, bodyRoom);
  for (const ErrorPiece& p : details) p.AppendTo(m_errText, bodyRoom);
  for (const ErrorPiece& p : ending) p.AppendTo(m_errText, m_errText.capacity());
}

void CQuorlix::SetMissingTable(std::u16string_view table) noexcept {
  SetErrorText({u"error : not exist ", table, u" table\n"});
}

void CQuorlix::EndFailedTransaction(bool commitFirst) noexcept {
  if (!m_db) return;
  try {
    if (commitFirst)
      m_db->commit();
    else
      m_db->rollback();
  } catch (...) {
  }
  // A commit can fail and leave the transaction open, for instance while another connection holds
  // a lock, so a rollback must follow.
  if (m_db->inTransaction()) {
    try {
      m_db->rollback();
    } catch (...) {
    }
  }
  // Out of memory even for ROLLBACK: the connection lets go of what it can spare and tries once more, and
  // failing that the next transaction begun on it rolls this one back first.
  if (m_db->inTransaction()) m_db->strand();
}

void CQuorlix::FreeAllBuffers() {
  for (void* p : m_buffers) std::free(p);
  m_buffers.clear();
  m_lastBuffer = nullptr;
}

void CQuorlix::ClearColumnLists() {
  m_spColNames.clear();
  m_spColTypes.clear();
  m_pkColNames.clear();
  m_pkColTypes.clear();
  m_atColNames.clear();
  m_atColTypes.clear();
  m_propColNames.clear();
  m_propColTypes.clear();
  // No longer tied to any schema, the emptied lists cannot pass for those of the open file.
  m_colListsSchema = -1;
}
