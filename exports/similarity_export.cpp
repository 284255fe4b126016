// The exported similarity search: plain arguments converted into the records that SimilaritySearch reads.
#include "exports/similarity_export.h"

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace {

// The number of entries read from the caller's libs array on every call. A host must supply that
// many, with unused ones zeroed as the demo host does; a shorter array would be read past its end.
constexpr int kLibraryEntries = 5;

// Takes the pointer by reference and nulls it, so that freeing the same slot twice does no harm.
void FreeBlock(void*& block) {
  if (block) CoTaskMemFree(block);
  block = nullptr;
}

// The query records of one call, in one task-allocator block; every record and what it points to is freed
// when the owner goes.
class QueryRecords {
 public:
  QueryRecords(S_MASS_QUERYREC* recs, int32_t count) : recs_(recs), count_(count) {}
  ~QueryRecords() {
    if (!recs_) return;
    for (int32_t i = 0; i < count_; ++i) FreeQuerySpectrum(&recs_[i]);
    CoTaskMemFree(recs_);
  }
  // A copy would free the same block and the same peaks a second time.
  QueryRecords(const QueryRecords&) = delete;
  QueryRecords& operator=(const QueryRecords&) = delete;

 private:
  S_MASS_QUERYREC* recs_;
  int32_t count_;
};

// False when the peaks are missing or their block cannot be had.
bool ConvertQuery(const S_MASS_QUERYSPEC& spec, S_MASS_QUERYREC& rec) {
  rec.msStage = spec.msStage;
  std::memcpy(rec.precursorMz, spec.precursorMz, sizeof rec.precursorMz);
  rec.colEnergy = spec.colEnergy;
  rec.peakCount = static_cast<uint32_t>(spec.peakCount);
  // Leaves rec.peaks null, so the owner has no peak block to free for this record.
  if (!spec.peaks || spec.peakCount < 0) return false;
  // Multiplied in 64 bits, so that a large peak count is caught by the limit below instead of
  // wrapping to a small block.
  const int64_t bytes = static_cast<int64_t>(spec.peakCount) * static_cast<int64_t>(sizeof(S_MASS_QUERYPEAK));
  if (bytes > INT32_MAX) return false;
  auto* peaks = static_cast<S_MASS_QUERYPEAK*>(CoTaskMemAlloc(static_cast<size_t>(bytes)));
  if (!peaks) return false;
  std::memset(peaks, 0, static_cast<size_t>(bytes));
  // From here the record owns the block, and FreeQuerySpectrum gives it back.
  rec.peaks = peaks;
  for (int32_t i = 0; i < spec.peakCount; ++i) {
    peaks[i].mz = spec.peaks[i].mz;
    peaks[i].intensity = spec.peaks[i].intensity;
  }
  return true;
}

}  // namespace

void FreeQuerySpectrum(S_MASS_QUERYREC* rec) {
  if (!rec) return;
  // FreeBlock needs a reference to a void pointer, which the typed peaks field cannot bind to. The
  // field itself is cleared by the memset at the end.
  void* peaks = rec->peaks;
  FreeBlock(peaks);
  for (void*& block : rec->extraBlocks1) FreeBlock(block);
  for (void*& block : rec->extraBlocks2) FreeBlock(block);
  if (rec->items) {
    for (int16_t i = 0; i < rec->itemCount; ++i) {
      FreeBlock(rec->items[i].block24);
      FreeBlock(rec->items[i].block32);
    }
  }
  // With every pointer and itemCount now zero, a second call on this record finds nothing to free.
  std::memset(static_cast<void*>(rec), 0, sizeof *rec);
}

extern "C" QUORLIX_API int32_t Quorlix_SimilaritySearch(CExportQuorlix* p, S_SIMSEARCH_PARAM* param,
                                                        S_MASS_VTLFILE* libs, S_SEARCH_CONDLIST* conds,
                                                        S_MASS_QUERYSPEC* specs, int32_t nSpecs,
                                                        uint16_t offsetSelector, S_SIMSEARCH_RESULT* result) {
  if (!p || !libs || !specs) return -1;
  // No exception may cross into a C host: an exhausted allocation here reads as -4.
  try {
    CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
    for (int i = 0; i < kLibraryEntries; ++i) files.Add(libs[i]);

    if (nSpecs < 0) return -4;
    const int64_t bytes = static_cast<int64_t>(nSpecs) * static_cast<int64_t>(sizeof(S_MASS_QUERYREC));
    if (bytes > INT32_MAX) return -4;
    auto* recs = static_cast<S_MASS_QUERYREC*>(CoTaskMemAlloc(static_cast<size_t>(bytes)));
    if (!recs) return -4;
    // Has to come before the owner is made: its destructor walks all nSpecs records, also those
    // that a failed conversion never reached, and would free stray pointers there.
    std::memset(static_cast<void*>(recs), 0, static_cast<size_t>(bytes));
    QueryRecords owner(recs, nSpecs);

    for (int32_t i = 0; i < nSpecs; ++i) {
      if (!ConvertQuery(specs[i], recs[i])) return -4;
    }
    // The search wants a cancel flag; this one is local, so a host has no way to set it.
    int32_t cancel = 0;
    return p->SimilaritySearch(param, &files, conds, recs, nSpecs, offsetSelector, result, &cancel);
  } catch (...) {
    return -4;
  }
}
