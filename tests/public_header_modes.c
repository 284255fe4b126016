/* Compiled on its own as C89, C99 and C11 with -pedantic and as C++11, 17 and 20 with -Wnon-virtual-dtor, all
 * with -Werror (tests/CMakeLists.txt): the public header must come through every mode that hosts build in,
 * and its layout assertions must hold in each. */
#include <quorlix/quorlix.h>

/* A host reaches the union's members by name and calls through the interface or the table. */
int quorlix_header_probe(const S_SIMSEARCH_COND* cond, CExportQuorlix* obj);
int quorlix_header_probe(const S_SIMSEARCH_COND* cond, CExportQuorlix* obj) {
#ifdef __cplusplus
  return cond->absThreshold + (obj->IsOpenDB() ? 1 : 0);
#else
  return cond->absThreshold + (obj->lpVtbl->IsOpenDB(obj) ? 1 : 0);
#endif
}
