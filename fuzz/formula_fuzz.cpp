// The theoretical mass of any formula text over a small element table in an in-memory library.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library_store/cquorlix.h"

namespace {

CQuorlix& Library() {
  static CQuorlix* q = [] {
    auto* lib = new CQuorlix();
    FUZZ_CHECK(lib->OpenDB(":memory:", "") == 0);
    // Symbols that begin alike, so that the longest match has to win.
    const struct {
      const char* symbol;
      double weight;
    } elements[] = {{"H", 1.008},  {"He", 4.0026}, {"C", 12.011},  {"Cl", 35.45}, {"N", 14.007},
                    {"Na", 22.99}, {"O", 15.999},  {"Os", 190.23}, {"S", 32.06},  {"Br", 79.904}};
    for (const auto& e : elements) {
      S_DATA_AT a{};
      std::strcpy(a.AtomicSymbol, e.symbol);
      a.StandardAtomicWeight = e.weight;
      FUZZ_CHECK(lib->addDataAT(&a) > 0);
    }
    return lib;
  }();
  return *q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string formula(reinterpret_cast<const char*>(data),
                            size);  // up to its first NUL, as a host's text
  CQuorlix& q = Library();
  double mass = -1.0;
  const int32_t status = q.CalcTheoryMass(formula.c_str(), &mass);
  FUZZ_CHECK(status == 0 || status == -6);
  if (status == 0) FUZZ_CHECK(!(mass < 0.0));
  if (status == -6) FUZZ_CHECK(mass == 0.0);
  return 0;
}
