#ifndef QUORLIX_SIMILARITY_SEARCH_H
#define QUORLIX_SIMILARITY_SEARCH_H

#include <cstdint>
#include <vector>

#include "quorlix/quorlix.h"

// How SimilaritySearch turns its caller's query records and parameter block into what the pair score reads.
namespace quorlix::search {

// The query's peaks in stored order, m/z divided by 10000, those inside the precursor window left out,
// relative intensities against the largest intensity of all its peaks. A missing query (or peak array) gives
// no peaks.
std::vector<S_SP_PEAK> MakeQueryPeaks(const S_MASS_QUERYREC* query, const S_SIMSEARCH_PARAM& param);

// The spectrum record that stands for query `index`: its stage, offset mass, collision energy and precursors
// (highest stage first); peakCount is the length of its peak list.
S_DATA_SP MakeQueryRecord(const S_MASS_QUERYREC& query, int32_t index, size_t peakCount,
                          const S_SIMSEARCH_PARAM& param, uint16_t offsetSelector);

// The scoring block as far as the parameter block and the queries decide it; path, minScore and tolerance are
// set per library file by SetFileScoring.
S_SIMSEARCH_COND MakeScoringBlock(const S_SIMSEARCH_PARAM& param, const S_MASS_QUERYREC& firstQuery,
                                  int32_t queryCount);
void SetFileScoring(S_SIMSEARCH_COND& block, const S_MASS_VTLFILE& file);

}  // namespace quorlix::search

#endif
