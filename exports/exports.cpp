// The exported C entry points: thin forwarders that check their pointers and call through the interface.
#include <new>

#include "library_store/cquorlix.h"

extern "C" {

QUORLIX_API CExportQuorlix* CreateInstance(void) {
  // An exception must not cross into a C host: exhaustion gives null.
  try {
    return new CQuorlix();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

QUORLIX_API CExportQuorlix* Quorlix_Create(void) __attribute__((alias("CreateInstance")));

QUORLIX_API void Quorlix_CloseDB(CExportQuorlix* p) {
  if (p) p->CloseDB();
}

QUORLIX_API void Quorlix_Dispose(CExportQuorlix* p) {
  if (!p) return;
  if (p->IsOpenDB()) p->CloseDB();
  p->Dispose();
}

QUORLIX_API int32_t Quorlix_GetDataSP(CExportQuorlix* p, S_DATA_SP* rec) {
  if (!p || !rec) return -1;
  return p->GetDataSP(rec);
}

QUORLIX_API int32_t Quorlix_IsOpenDB(CExportQuorlix* p) { return p && p->IsOpenDB() ? 1 : 0; }

QUORLIX_API int32_t Quorlix_OpenDB(CExportQuorlix* p, const char* path, const char* key) {
  if (!p) return -1;
  return p->OpenDB(path, key);
}

QUORLIX_API void Quorlix_Release(CExportQuorlix* p, void* buffer) {
  if (p) p->Release(buffer);
}

}  // extern "C"
