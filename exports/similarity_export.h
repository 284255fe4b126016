#ifndef QUORLIX_SIMILARITY_EXPORT_H
#define QUORLIX_SIMILARITY_EXPORT_H

#include "quorlix/quorlix.h"

// Gives every task-allocator block that a query record names back (the nine block pointers and the two blocks
// of each of its first itemCount items; the items array itself stays) and zeroes the record. Null is ignored;
// a record that was freed already is left as it is.
void FreeQuerySpectrum(S_MASS_QUERYREC* rec);

#endif
