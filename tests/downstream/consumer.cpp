// A C++ host built against an installed library: the interface, a record and the growable array of the index
// search. Usage: consumer path/of/a/new/library.vtl
#include <quorlix/quorlix.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CExportQuorlix* obj = CreateInstance();
  if (!obj) return 1;
  bool ok = obj->OpenDB(argv[1], "") == 0;

  S_SP_PEAK peak{};
  peak.Mz = 100.0;
  peak.Intensity = 10;
  S_DATA_SP rec{};
  std::strcpy(rec.CompName, "downstream");
  rec.SpecPeakCount = 1;
  rec.SpecPeakList = &peak;
  ok = ok && obj->addDataSP(&rec) == 1;

  CArray<uint32_t, uint32_t> ids;
  int32_t cancel = 0;
  ok = ok && obj->IndexSearch_Ind(nullptr, 0, &ids, &cancel) == 0 && ids.GetSize() == 1 && ids[0] == 1;
  Quorlix_Dispose(obj);
  std::remove(argv[1]);
  std::puts(ok ? "consumer.cpp: ok" : "consumer.cpp: FAILED");
  return ok ? 0 : 1;
}
