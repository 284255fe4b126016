#ifndef QUORLIX_BENCH_LIBRARIES_H
#define QUORLIX_BENCH_LIBRARIES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorlix/quorlix.h"

// Library files shared by the benchmarks: generated spectra and the MassBank MS2 records, built once into the
// cache folder in the store's stored forms.
namespace qxbench {

// What differs between the spectra of a generated library; every other column comes from one added row.
struct Row {
  std::string name, formula, inchi, cas, colEnergy;
  double mass = 0.0;
  double precursor = 0.0;
  int16_t polarity = 0;
  std::vector<S_SP_PEAK> peaks;
};

// The row as a host hands it to addDataSP; the record points into `peaks` and `inchi`.
S_DATA_SP RecordOf(const Row& r, std::vector<S_SP_PEAK>& peaks, std::string& inchi);

// Builds the file at `path` from the rows that `next` yields (false: no more), keys 1, 2, ... in that order.
void BuildLibrary(const std::string& path, const std::function<bool(Row&)>& next, const char* key = "");

// Spectrum `key` of the generated libraries (100 peaks), rebuilt from its key alone.
Row SyntheticRow(uint32_t key);

// The generated library of `spectra` spectra, keys 1..spectra.
const std::string& SyntheticLibrary(int32_t spectra);

struct MassBank {
  std::vector<Row> ms2;  // in library key order: key i + 1
  std::string path, keyedPath;
  std::string Label() const { return "MassBank " + std::to_string(ms2.size()); }
};

// The MS2 records of /work/shared/data/massbank-permissive.msp.gz that carry peaks, a precursor m/z and an
// InChIKey, and their library (plain, and keyed with kBenchKey when `keyed`); null when the file is absent.
const MassBank* LoadMassBank(bool keyed = false);

// The real set four times over: copy c holds every MS2 record with all its m/z values (peaks and precursor)
// shifted by kFourfoldShifts[c], under keys c * n + 1 .. c * n + n, so that the copies' windows do not
// coincide. Its library file, made once.
inline constexpr double kFourfoldShifts[4] = {0.0, 0.0037, 0.0071, 0.0113};
const std::string& MassBankFourfold(const MassBank& bank);

}  // namespace qxbench

#endif
