#ifndef QUORLIX_CQUORLIX_H
#define QUORLIX_CQUORLIX_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorlix/quorlix.h"
#include "sqlite_access/sqlite3pp.h"

namespace quorlix::search {
class CandidateReader;
}

// The library object: the one implementation of CExportQuorlix. Calls on one object must not overlap; objects
// share nothing.
class CQuorlix final : public CExportQuorlix {
 public:
  using Database = kestrane::sqlite3pp::SQLite3Database;
  using Statement = kestrane::sqlite3pp::SQLite3Statement;

  // Throws std::bad_alloc when memory runs out.
  CQuorlix();
  ~CQuorlix();
  CQuorlix(const CQuorlix&) = delete;
  CQuorlix& operator=(const CQuorlix&) = delete;

  // ---- the interface, in slot order
  int32_t addDataAT(const S_DATA_AT* rec) override;
  int32_t addDataPK(const S_DATA_PK* rec) override;
  int32_t addDataSP(const S_DATA_SP* rec) override;
  int32_t CalcTheoryMass(const char* formula, double* mass) override;
  void CloseDB() override;
  int32_t delDataAT(uint16_t atomicNo) override;
  int32_t delDataPK(uint32_t pkId) override;
  int32_t delDataSP(uint32_t spId) override;
  int32_t GetDataPK(S_DATA_PK* rec) override;
  int32_t GetDataSP(S_DATA_SP* rec) override;
  int32_t getIDList(int32_t table, int32_t** list) override;
  int32_t GetLibraryProperty(char* libType, char** author, char** libComment, char** dbVer) override;
  int32_t GetLinkedSP(int32_t pkId, uint32_t** spIds) override;
  int32_t getMax_ID(int32_t table) override;
  int32_t GetMaxMassStage() override;
  int32_t GetMaxPK_ID() override;
  int32_t GetMaxSP_ID() override;
  int32_t IndexSearch_Ind(const S_SEARCH_COND* conds, int32_t k, CArray<uint32_t, uint32_t>* ids,
                          int32_t* cancel) override;
  bool IsOpenDB() override;
  int32_t OpenDB(const char* path, const char* key) override;
  void Release(void* buffer) override;
  int32_t repDataPK(uint32_t pkId, const S_DATA_PK* rec) override;
  int32_t repDataSP(uint32_t spId, const S_DATA_SP* rec) override;
  int32_t searchSP(S_DATA_SP* query, S_SEARCHSP_PARAM* param, S_SIMSEARCH_RESULT* result) override;
  int32_t SetLibraryProperty(char libType, const char* author, const char* libComment,
                             const char* dbVer) override;
  int32_t SimilaritySearch(S_SIMSEARCH_PARAM* param, CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>* libs,
                           S_SEARCH_CONDLIST* conds, S_MASS_QUERYREC* queries, int32_t queryCount,
                           uint16_t offsetSelector, S_SIMSEARCH_RESULT* result, int32_t* cancel) override;
  void Dispose() override;

  // ---- library object (cquorlix.cpp)
  // Opened first thing by every operation of the interface that reaches a library file. The outermost one of
  // a call (operations call one another) gives the connection a fresh budget for its lock waits; a connection
  // opened during the call starts with one of its own.
  class CallScope {
   public:
    explicit CallScope(CQuorlix& q) noexcept : q_(q) {
      if (q_.m_callDepth++ == 0 && q_.m_db) q_.m_db->startCall();
    }
    ~CallScope() { --q_.m_callDepth; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    CQuorlix& q_;
  };
  int32_t ClearLastError();
  // Allocates a block handed to the host: it becomes the most recent buffer and joins the buffer list. Throws
  // CMemoryException when memory runs out.
  void* NewBuffer(size_t bytes);
  // Number of blocks handed out and not yet released.
  size_t BufferCount() const { return m_buffers.size(); }
  // One piece of a last-error line: a text (referred to, not copied), a number, or a database error as
  // "<code>:<message>" with each byte of the message widened to one character.
  class ErrorPiece {
   public:
    ErrorPiece(const char16_t* text) noexcept : text_(text ? text : u"") {}
    ErrorPiece(std::u16string_view text) noexcept : text_(text) {}
    ErrorPiece(const std::u16string& text) noexcept : text_(text) {}
    // An int of its own, so that a literal 0 is the number, not a null text.
    ErrorPiece(int number) noexcept { PutNumber(number); }
    ErrorPiece(int64_t number) noexcept { PutNumber(number); }
    ErrorPiece(const kestrane::sqlite3pp::SQLite3Exception& e) noexcept;
    size_t size() const noexcept { return digitCount_ + text_.size() + bytes_.size(); }
    // Appends no more than out can hold up to `limit` characters, which is at most its capacity, so that it
    // never allocates.
    void AppendTo(std::u16string& out, size_t limit) const noexcept;

   private:
    void PutNumber(int64_t number) noexcept;
    char16_t digits_[24];
    size_t digitCount_ = 0;
    std::u16string_view text_;
    std::string_view bytes_;
  };
  // Writes the line made of the pieces as the last-error text, never throwing: handlers write it when memory
  // may have run out, and their status must still reach the host. The text keeps room for the library's own
  // lines from construction on; a longer line for which no room can be had is cut to the room there is, in
  // its body: its ending (the last piece; a line's final "\n") stays whole.
  void SetErrorText(std::initializer_list<ErrorPiece> pieces) noexcept;
  void SetErrorText(std::u16string_view line) noexcept;
  // Writes "<code>:<message>", the details and the ending, for a database error. A line cut for want of room
  // is cut in its message and details.
  void SetDbError(const kestrane::sqlite3pp::SQLite3Exception& e,
                  std::initializer_list<ErrorPiece> details = {},
                  std::initializer_list<ErrorPiece> ending = {u"\n"}) noexcept;
  // Writes "error : not exist <table> table\n".
  void SetMissingTable(std::u16string_view table) noexcept;
  // Ends a transaction after a failure without throwing: runs COMMIT (commitFirst) or ROLLBACK, and rolls
  // back when the connection is still inside a transaction afterwards (a failed COMMIT, or SQLite keeping it
  // open after SQLITE_FULL), so that no operation ever returns with a transaction open.
  void EndFailedTransaction(bool commitFirst) noexcept;

  // ---- text conversions (text_conversions.cpp); the thread's character set, no length limit
  static std::u16string AnsiToWide(const char* text);
  static std::string WideToAnsi(const std::u16string& text);
  static int32_t AnsiLength(const std::u16string& text);
  static void CopyTextToField(const std::u16string& text, char* field, int32_t width);
  // The same for a NUL-ended text as a column read gives it (null reads as empty), without a copy of a text
  // that is plain ASCII.
  static void CopyTextToField(const char16_t* text, char* field, int32_t width);
  // A caller's fixed-width field, read up to its first NUL or its end, never beyond.
  static std::u16string FieldToWide(const char* field, size_t width);
  // Null reads as the empty text.
  static std::u16string WideOrEmpty(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
  }

  // ---- schema (schema.cpp)
  void CreateTable(const std::u16string& table, const std::vector<std::u16string>& names,
                   const std::vector<int32_t>& types);
  void CreateIndex(const std::u16string& table, const std::u16string& column);

  // ---- opening (open_library.cpp)
  void OpenOrCreateDB(std::string path, std::string key);
  // The four tables, nine indexes and the default PROPERTY row, in one transaction on the open connection.
  void CreateLibrary();
  int32_t addPropTbl_SpTblColumn(Database* db);
  void ReadTableColumns(const std::u16string& table, std::vector<std::u16string>& names,
                        std::vector<int32_t>& types);
  // The names and value types of a table's columns as its first row gives them (the built-in types for an
  // empty or missing table), or only the built-in types without `read`.
  void LoadColumnList(const std::u16string& table, std::vector<std::u16string>& names,
                      std::vector<int32_t>& types, bool read);
  // The column lists again when the schema has changed since they were read (another program may have added,
  // renamed or dropped columns): the adds and replacements build their statements from them. Inside the write
  // transaction, so that the schema cannot change again before the statement runs.
  void RefreshColumnLists();
  // The adds and replacements bind the values of the library's own columns by place. Throws SQLite3Exception
  // (SQLITE_ERROR, saying which column is where) when a column of the table bears the name of another place's
  // column, which would receive that value: the file must not get values under the wrong names.
  void CheckColumnPlaces(const std::u16string& table, const std::vector<std::u16string>& names);
  void NoteColumnListsSchema() noexcept;
  int32_t InsertPropertyRow(char libType);

  // ---- spectra (spectrum_reader.cpp, spectrum_writer.cpp)
  // GetDataSP's read. With faultsLeave, a failing file or memory (SQLite3Exception::isFault, an exhausted
  // allocation) leaves as its exception once the line is written and the transaction ended, so that a search
  // cannot take it for a row that cannot be read.
  int32_t ReadSpectrum(S_DATA_SP* rec, bool faultsLeave);
  // Binds parameters 1..66 of an MSMSSP insert as the add does; replacing: NoOfPeaks is the record's own
  // value.
  void BindSpectrum(Statement& st, const S_DATA_SP& rec, int32_t key, bool replacing);

  // ---- peaks and elements (peak_records.cpp, element_records.cpp)
  // Binds parameters 1..11 of an MSMSPK insert as the add does.
  void BindPeak(Statement& st, const S_DATA_PK& rec, int32_t key);
  int32_t GetDataAT(S_DATA_AT* rec);

  // ---- keys (keys.cpp)
  int32_t delData(uint32_t key, int32_t table);

  // ---- index search (index_search.cpp)
  // IndexSearch_Ind's work. With faultsLeave, a failing file or memory leaves as its exception (as in
  // ReadSpectrum) instead of becoming -3 or -4, which a search takes for a file it cannot search.
  int32_t IndexSearch(const S_SEARCH_COND* conds, int32_t k, CArray<uint32_t, uint32_t>* ids, int32_t* cancel,
                      bool faultsLeave);
  int32_t RunIndexCondition(const S_SEARCH_COND* cond, std::vector<uint32_t>& keys, int32_t* cancel,
                            bool faultsLeave = false);

  // ---- helpers of the individual areas are declared below this line, one block per area

  // ---- keys (keys.cpp)
  // The largest key of a table as getMax_ID reads it (selector 0 to 2, an open connection); false, with the
  // missing-table line, when the table is missing. Failures leave as exceptions.
  bool LargestKey(int32_t table, int32_t* largest);
  // The distinct SP_ID values from 1 to `largest` that MSMSSP holds, ascending: what a walk over every key
  // from 1 to the largest reads, without trying the missing ones (a file whose largest key is near 2^31 would
  // take hours). A damaged key index ends the list early; any other failure leaves as its exception.
  std::vector<uint32_t> StoredSpectrumKeys(int32_t largest);

  // ---- similarity searches (multi_stage.cpp)
  // A spectrum read for scoring: its fixed fields, and its peaks copied out of the packed buffer, which has
  // been given back. rec.SpecPeakList is set to peaks.data() right before the record is scored.
  struct ScoredSpectrum {
    S_DATA_SP rec;
    std::vector<S_SP_PEAK> peaks;
  };
  // Appends the candidate's precursor spectra of the open file, in the order of its precursor keys up to the
  // first key 0; keys that cannot be read are passed over, a failing file or memory leaves as its exception.
  // Read with the search's reader, or as GetDataSP reads without one.
  void LoadPrecursorChain(const S_DATA_SP& candidate, std::vector<ScoredSpectrum>& chain,
                          const int32_t* cancel, quorlix::search::CandidateReader* reader = nullptr);
  // The first-stage score s plus the pair scores of the candidate's precursor spectra against the later
  // queries, for a candidate that takes part; s unchanged otherwise. The block's noPrecursorPass is replaced
  // for the call.
  double ScorePrecursorStages(const S_DATA_SP& candidate, double s, const std::vector<S_DATA_SP>& queryRecs,
                              const std::vector<std::vector<S_SP_PEAK>>& queryPeaks, S_SIMSEARCH_COND& block,
                              const char* queryColEnergy, bool reverse, bool window, double windowLow,
                              double windowHigh, const int32_t* cancel,
                              quorlix::search::CandidateReader* reader = nullptr);

  // ---- state (public for the library's own tests; hosts never see this class)
  std::unique_ptr<Database> m_db;
  std::vector<std::u16string> m_spColNames;
  std::vector<int32_t> m_spColTypes;
  std::vector<std::u16string> m_pkColNames;
  std::vector<int32_t> m_pkColTypes;
  std::vector<std::u16string> m_atColNames;
  std::vector<int32_t> m_atColTypes;
  std::vector<std::u16string> m_propColNames;
  std::vector<int32_t> m_propColTypes;
  // The schema version the column lists were read under; -1 for none.
  int64_t m_colListsSchema = -1;
  std::u16string m_errText;
  std::string m_path;
  void* m_lastBuffer = nullptr;
  // Live blocks only: a released block leaves the set, so releasing stays O(1) however many came before.
  std::unordered_set<void*> m_buffers;
  std::unique_ptr<double[]> m_mzKernel;
  // What m_mzKernel holds: 0 nothing built, 1 SimilaritySearch's, 2 searchSP's, for m_mzKernelTolerance.
  int m_mzKernelKind = 0;
  double m_mzKernelTolerance = 0.0;
  std::u16string m_version = u"1.1";
  std::unique_ptr<double[]> m_peakWork;
  int32_t m_peakWorkCap = 0;
  // Searches with many candidates pass over those that share no fragment with the query; the library's own
  // tests and benchmarks turn it off to compare with the reading of every candidate.
  bool m_fragmentIndex = true;

 private:
  // Characters of last-error text that every object can write without allocating: more than any fixed line,
  // and than most database-error lines.
  static constexpr size_t kErrorTextRoom = 256;
  int32_t m_callDepth = 0;
  // Empties the last-error text, with room for a body and an ending of these lengths when that can be had;
  // returns how much of the body fits before the ending.
  size_t StartErrorText(size_t bodyLength, size_t endingLength) noexcept;
  void FreeAllBuffers();
  void ClearColumnLists();
};

#endif
