/*
 * Public interface of libquorlix: the library object, the fixed-layout records exchanged with hosts and the
 * exported C entry points.
 *
 * Ownership: every record a host passes in stays the host's and is never kept after the call returns. Memory
 * that the library hands back (free texts, peak lists, key lists, images, property texts, hit arrays) belongs
 * to the library object; it stays valid until the host gives the block back with Release (or
 * Quorlix_Release), calls Release with a null pointer, or disposes of the object.
 *
 * Texts are narrow strings in the calling thread's character set. Records are little-endian and naturally
 * aligned; bytes named _unused or _reserved are never read. The lists inside a packed buffer that the library
 * hands back (the peak list and the key list of a spectrum that GetDataSP read) lie at byte offsets without
 * alignment: copy them out with memcpy, or read them through a byte pointer, never through a typed pointer.
 *
 * The records and the exported functions compile as C. The interface CExportQuorlix is C++; a C host calls
 * the same operations through the object's table of operations, CExportQuorlixVtbl:
 * obj->lpVtbl->GetMaxSP_ID(obj).
 */
#ifndef QUORLIX_QUORLIX_H
#define QUORLIX_QUORLIX_H

/* The library version this header belongs to; the major number is the SONAME's (libquorlix.so.1). */
#define QUORLIX_VERSION_MAJOR 1
#define QUORLIX_VERSION_MINOR 1
#define QUORLIX_VERSION_PATCH 0

#include <stddef.h>
#include <stdint.h>

/* Marks the few C99 and C11 forms below (the static assertions, an unnamed union, a bool) so that a C89 or
 * C99 host built with -pedantic takes them without a warning; the layout is the same either way. */
#if defined(__GNUC__)
#define QX_EXTENSION __extension__
#else
#define QX_EXTENSION
#endif

#ifdef __cplusplus
#include "carray.h"
#define QX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#include <stdbool.h>
#define QX_STATIC_ASSERT(c, m) QX_EXTENSION _Static_assert(c, m)
#endif

#define QX_CHECK_SIZE(T, n) QX_STATIC_ASSERT(sizeof(T) == (n), #T " size")
#define QX_CHECK_AT(T, f, n) QX_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

#if defined(__GNUC__)
#define QUORLIX_API __attribute__((visibility("default")))
#else
#define QUORLIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 100-nanosecond intervals since 1601-01-01 00:00:00 UTC, low half first. */
typedef struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;
QX_CHECK_SIZE(FILETIME, 8);

/* One peak of a spectrum record. */
typedef struct S_SP_PEAK {
  double Mz;
  int32_t Intensity;
  uint32_t _unused0;
  double RelIntensity;
  uint32_t Value4; /* stored and returned unchanged */
  uint32_t _unused1;
} S_SP_PEAK;
QX_CHECK_SIZE(S_SP_PEAK, 32);
QX_CHECK_AT(S_SP_PEAK, Mz, 0);
QX_CHECK_AT(S_SP_PEAK, Intensity, 8);
QX_CHECK_AT(S_SP_PEAK, RelIntensity, 16);
QX_CHECK_AT(S_SP_PEAK, Value4, 24);

/* One spectrum (a row of MSMSSP). Fixed texts end with a NUL inside their field; one-character fields hold
 * one byte and no NUL; free texts (char*) are NUL-terminated, null meaning empty when written by the host. */
typedef struct S_DATA_SP {
  uint32_t SP_ID;
  uint32_t _unused0;
  char CompName[256];
  char Synonym[256];
  double TheoryMW;
  char CompForm[256];
  int16_t UsedStructForm;
  char _unused1[6];
  char* StructMol;
  char* StructSMILES;
  char* StructInChi;
  char CASNo[16];
  char NISTNo;
  char IUPACNo;
  char Contributor;
  char _unused2;
  uint32_t CompClass; /* bit mask */
  char* URL;
  char* CompComment;
  char Inst[32];
  char Manufacturer[32];
  char DataFilePath[260];
  char AcqUserName[32];
  uint32_t ImageSize;
  unsigned char* ImageData;
  FILETIME AcqDateTime; /* UTC; 0 = none */
  char* SampleInfo;
  char* AnlComment;
  char Column[256];
  char TrapColumn;
  char ColumnTemp;
  char Flow;
  char Eluent;
  char MobilePhase;
  char Gradient;
  char _unused3[2];
  int32_t RT;
  uint32_t _unused4;
  double LogPow;
  double RetIndex[10];
  char* ChromComment;
  char MSType;
  char DetectMode;
  char Ionization[32];
  char PrecursorIsolation;
  char _unused5[5];
  double ScanCondition1;
  double ScanCondition2;
  int8_t ScanCondition3;
  char DissociationType;
  char ColEnergy[32];
  char ColGas[32];
  char ColGasPressure[32];
  int16_t Polarity; /* 0 positive, 1 negative, -1 none */
  char DetVol[16];
  char _unused6[4];
  double LMCO;
  char Solvent;
  char _unused7[7];
  char* MSComment;
  char* MultiColEnergy;
  uint32_t AdductType;
  uint32_t _unused8;
  double PrecursorMZList[16];
  uint32_t PrecursorSP_IDList[16]; /* 0 = none */
  double BPMass;
  int32_t SpecPeakCount;
  uint32_t _unused9;
  S_SP_PEAK* SpecPeakList;
  double SpectrumHash;
  int32_t IdentPK_IDCount;
  uint32_t _unused10;
  int32_t* IdentPK_IDList;
  uint16_t MSStage;
  int16_t ChargeState;
  int32_t IntegSP_ID;
  char Label;
  char _unused11[7];
  double SpAdductMass;
  char* SpecComment;
  double QueryColEnergy; /* collision energy of a query record of the similarity search; not stored */
  uint16_t NoOfPeaks;
  char IdentMethod[16];
  char _unused12[2];
  int32_t BufferSize; /* size of the packed buffer the reader filled */
  void* Buffer;       /* the packed buffer; give it back with Release */
} S_DATA_SP;
QX_CHECK_SIZE(S_DATA_SP, 2144);
QX_CHECK_AT(S_DATA_SP, SP_ID, 0);
QX_CHECK_AT(S_DATA_SP, CompName, 8);
QX_CHECK_AT(S_DATA_SP, Synonym, 264);
QX_CHECK_AT(S_DATA_SP, TheoryMW, 520);
QX_CHECK_AT(S_DATA_SP, CompForm, 528);
QX_CHECK_AT(S_DATA_SP, UsedStructForm, 784);
QX_CHECK_AT(S_DATA_SP, StructMol, 792);
QX_CHECK_AT(S_DATA_SP, StructSMILES, 800);
QX_CHECK_AT(S_DATA_SP, StructInChi, 808);
QX_CHECK_AT(S_DATA_SP, CASNo, 816);
QX_CHECK_AT(S_DATA_SP, NISTNo, 832);
QX_CHECK_AT(S_DATA_SP, IUPACNo, 833);
QX_CHECK_AT(S_DATA_SP, Contributor, 834);
QX_CHECK_AT(S_DATA_SP, CompClass, 836);
QX_CHECK_AT(S_DATA_SP, URL, 840);
QX_CHECK_AT(S_DATA_SP, CompComment, 848);
QX_CHECK_AT(S_DATA_SP, Inst, 856);
QX_CHECK_AT(S_DATA_SP, Manufacturer, 888);
QX_CHECK_AT(S_DATA_SP, DataFilePath, 920);
QX_CHECK_AT(S_DATA_SP, AcqUserName, 1180);
QX_CHECK_AT(S_DATA_SP, ImageSize, 1212);
QX_CHECK_AT(S_DATA_SP, ImageData, 1216);
QX_CHECK_AT(S_DATA_SP, AcqDateTime, 1224);
QX_CHECK_AT(S_DATA_SP, SampleInfo, 1232);
QX_CHECK_AT(S_DATA_SP, AnlComment, 1240);
QX_CHECK_AT(S_DATA_SP, Column, 1248);
QX_CHECK_AT(S_DATA_SP, TrapColumn, 1504);
QX_CHECK_AT(S_DATA_SP, ColumnTemp, 1505);
QX_CHECK_AT(S_DATA_SP, Flow, 1506);
QX_CHECK_AT(S_DATA_SP, Eluent, 1507);
QX_CHECK_AT(S_DATA_SP, MobilePhase, 1508);
QX_CHECK_AT(S_DATA_SP, Gradient, 1509);
QX_CHECK_AT(S_DATA_SP, RT, 1512);
QX_CHECK_AT(S_DATA_SP, LogPow, 1520);
QX_CHECK_AT(S_DATA_SP, RetIndex, 1528);
QX_CHECK_AT(S_DATA_SP, ChromComment, 1608);
QX_CHECK_AT(S_DATA_SP, MSType, 1616);
QX_CHECK_AT(S_DATA_SP, DetectMode, 1617);
QX_CHECK_AT(S_DATA_SP, Ionization, 1618);
QX_CHECK_AT(S_DATA_SP, PrecursorIsolation, 1650);
QX_CHECK_AT(S_DATA_SP, ScanCondition1, 1656);
QX_CHECK_AT(S_DATA_SP, ScanCondition2, 1664);
QX_CHECK_AT(S_DATA_SP, ScanCondition3, 1672);
QX_CHECK_AT(S_DATA_SP, DissociationType, 1673);
QX_CHECK_AT(S_DATA_SP, ColEnergy, 1674);
QX_CHECK_AT(S_DATA_SP, ColGas, 1706);
QX_CHECK_AT(S_DATA_SP, ColGasPressure, 1738);
QX_CHECK_AT(S_DATA_SP, Polarity, 1770);
QX_CHECK_AT(S_DATA_SP, DetVol, 1772);
QX_CHECK_AT(S_DATA_SP, LMCO, 1792);
QX_CHECK_AT(S_DATA_SP, Solvent, 1800);
QX_CHECK_AT(S_DATA_SP, MSComment, 1808);
QX_CHECK_AT(S_DATA_SP, MultiColEnergy, 1816);
QX_CHECK_AT(S_DATA_SP, AdductType, 1824);
QX_CHECK_AT(S_DATA_SP, PrecursorMZList, 1832);
QX_CHECK_AT(S_DATA_SP, PrecursorSP_IDList, 1960);
QX_CHECK_AT(S_DATA_SP, BPMass, 2024);
QX_CHECK_AT(S_DATA_SP, SpecPeakCount, 2032);
QX_CHECK_AT(S_DATA_SP, SpecPeakList, 2040);
QX_CHECK_AT(S_DATA_SP, SpectrumHash, 2048);
QX_CHECK_AT(S_DATA_SP, IdentPK_IDCount, 2056);
QX_CHECK_AT(S_DATA_SP, IdentPK_IDList, 2064);
QX_CHECK_AT(S_DATA_SP, MSStage, 2072);
QX_CHECK_AT(S_DATA_SP, ChargeState, 2074);
QX_CHECK_AT(S_DATA_SP, IntegSP_ID, 2076);
QX_CHECK_AT(S_DATA_SP, Label, 2080);
QX_CHECK_AT(S_DATA_SP, SpAdductMass, 2088);
QX_CHECK_AT(S_DATA_SP, SpecComment, 2096);
QX_CHECK_AT(S_DATA_SP, QueryColEnergy, 2104);
QX_CHECK_AT(S_DATA_SP, NoOfPeaks, 2112);
QX_CHECK_AT(S_DATA_SP, IdentMethod, 2114);
QX_CHECK_AT(S_DATA_SP, BufferSize, 2132);
QX_CHECK_AT(S_DATA_SP, Buffer, 2136);

/* One identified peak (a row of MSMSPK). */
typedef struct S_DATA_PK {
  uint32_t PK_ID;
  uint32_t _unused0;
  double MesuredMass;
  double TheoryMass;
  char _unused1[8];
  char* StructMol;
  char* StructSMILES;
  char* StructInChi;
  char IonicForm[64];
  int16_t ChargeState;
  char Adduct[64];
  char _unused2[2];
  int32_t MonoPK_ID;
  char* PeakComment;
  int32_t BufferSize;
  uint32_t _unused3;
  void* Buffer;
} S_DATA_PK;
QX_CHECK_SIZE(S_DATA_PK, 216);
QX_CHECK_AT(S_DATA_PK, PK_ID, 0);
QX_CHECK_AT(S_DATA_PK, MesuredMass, 8);
QX_CHECK_AT(S_DATA_PK, TheoryMass, 16);
QX_CHECK_AT(S_DATA_PK, StructMol, 32);
QX_CHECK_AT(S_DATA_PK, StructSMILES, 40);
QX_CHECK_AT(S_DATA_PK, StructInChi, 48);
QX_CHECK_AT(S_DATA_PK, IonicForm, 56);
QX_CHECK_AT(S_DATA_PK, ChargeState, 120);
QX_CHECK_AT(S_DATA_PK, Adduct, 122);
QX_CHECK_AT(S_DATA_PK, MonoPK_ID, 188);
QX_CHECK_AT(S_DATA_PK, PeakComment, 192);
QX_CHECK_AT(S_DATA_PK, BufferSize, 200);
QX_CHECK_AT(S_DATA_PK, Buffer, 208);

/* One isotope of an element; the library carries the five values without interpreting them. */
typedef struct S_AT_ISOTOPE {
  uint16_t IsoInt1;
  uint16_t IsoInt2;
  uint32_t _unused0;
  double IsoReal1;
  double IsoReal2;
  uint16_t IsoInt3;
  char _unused1[6];
} S_AT_ISOTOPE;
QX_CHECK_SIZE(S_AT_ISOTOPE, 32);
QX_CHECK_AT(S_AT_ISOTOPE, IsoInt1, 0);
QX_CHECK_AT(S_AT_ISOTOPE, IsoInt2, 2);
QX_CHECK_AT(S_AT_ISOTOPE, IsoReal1, 8);
QX_CHECK_AT(S_AT_ISOTOPE, IsoReal2, 16);
QX_CHECK_AT(S_AT_ISOTOPE, IsoInt3, 24);

/* One chemical element (a row of ATOM). */
typedef struct S_DATA_AT {
  uint16_t AtomicNo;
  char AtomicSymbol[4];
  char _unused0[2];
  double StandardAtomicWeight;
  uint16_t NoOfIsotopes;
  char _unused1[6];
  S_AT_ISOTOPE* Isotopes;
  char* ElementComment;
  int32_t TextSize;
  uint32_t _unused2;
  void* Buffer;
} S_DATA_AT;
QX_CHECK_SIZE(S_DATA_AT, 56);
QX_CHECK_AT(S_DATA_AT, AtomicNo, 0);
QX_CHECK_AT(S_DATA_AT, AtomicSymbol, 2);
QX_CHECK_AT(S_DATA_AT, StandardAtomicWeight, 8);
QX_CHECK_AT(S_DATA_AT, NoOfIsotopes, 16);
QX_CHECK_AT(S_DATA_AT, Isotopes, 24);
QX_CHECK_AT(S_DATA_AT, ElementComment, 32);
QX_CHECK_AT(S_DATA_AT, TextSize, 40);
QX_CHECK_AT(S_DATA_AT, Buffer, 48);

/* One catalogue condition of the index search. */
typedef struct S_SEARCH_COND {
  uint16_t wReserved;
  int16_t nType;   /* 0 to 25 */
  int32_t nValue1; /* low bound, text-match mode (1 GLOB), class mask, polarity code or high half of a CAS
                      value */
  int32_t nValue2; /* high bound or low half of a CAS value */
  uint32_t _unused0;
  double dValue1;
  double dValue2;
  char szText[304];
} S_SEARCH_COND;
QX_CHECK_SIZE(S_SEARCH_COND, 336);
QX_CHECK_AT(S_SEARCH_COND, wReserved, 0);
QX_CHECK_AT(S_SEARCH_COND, nType, 2);
QX_CHECK_AT(S_SEARCH_COND, nValue1, 4);
QX_CHECK_AT(S_SEARCH_COND, nValue2, 8);
QX_CHECK_AT(S_SEARCH_COND, dValue1, 16);
QX_CHECK_AT(S_SEARCH_COND, dValue2, 24);
QX_CHECK_AT(S_SEARCH_COND, szText, 32);

/* Counted condition list of the similarity search; only the first min(nCount, 26) conditions are read, so a
 * host may allocate just 8 + nCount * 336 bytes. */
#define QX_MAX_SEARCH_CONDS 26
typedef struct S_SEARCH_CONDLIST {
  int32_t nCount;
  uint32_t _unused0;
  S_SEARCH_COND Conds[QX_MAX_SEARCH_CONDS];
} S_SEARCH_CONDLIST;
QX_CHECK_AT(S_SEARCH_CONDLIST, nCount, 0);
QX_CHECK_AT(S_SEARCH_CONDLIST, Conds, 8);

/* Settings under which spectra of one library file are scored. */
typedef struct S_SIMSEARCH_COND {
  char path[260];
  uint32_t minScore;
  double tolerance;
  uint16_t thresholdMode; /* 0 none, 1 relative, 2 absolute */
  char _reserved0[6];
  QX_EXTENSION union {
    double relThreshold;  /* threshold mode 1: percent of the spectrum's largest peak */
    int32_t absThreshold; /* threshold mode 2: only these first four bytes */
  };
  uint16_t intensityMode;
  uint8_t subtractOffset;
  uint8_t neutralLoss;
  uint8_t addPercent;
  uint8_t checkPrecursor;
  uint8_t checkColEnergy;
  uint8_t _reserved1;
  uint8_t multiStage;
  uint8_t useExtraSpectra;
  char _reserved2[2];
  uint16_t reserved300;
  char _reserved3[2];
  uint8_t noPrecursorPass;
  uint8_t noPrecursorPassNext;
  uint8_t compareStage;
  char _reserved4[5];
} S_SIMSEARCH_COND;
QX_CHECK_SIZE(S_SIMSEARCH_COND, 312);
QX_CHECK_AT(S_SIMSEARCH_COND, path, 0);
QX_CHECK_AT(S_SIMSEARCH_COND, minScore, 260);
QX_CHECK_AT(S_SIMSEARCH_COND, tolerance, 264);
QX_CHECK_AT(S_SIMSEARCH_COND, thresholdMode, 272);
QX_CHECK_AT(S_SIMSEARCH_COND, relThreshold, 280);
QX_CHECK_AT(S_SIMSEARCH_COND, absThreshold, 280);
QX_CHECK_AT(S_SIMSEARCH_COND, intensityMode, 288);
QX_CHECK_AT(S_SIMSEARCH_COND, subtractOffset, 290);
QX_CHECK_AT(S_SIMSEARCH_COND, neutralLoss, 291);
QX_CHECK_AT(S_SIMSEARCH_COND, addPercent, 292);
QX_CHECK_AT(S_SIMSEARCH_COND, checkPrecursor, 293);
QX_CHECK_AT(S_SIMSEARCH_COND, checkColEnergy, 294);
QX_CHECK_AT(S_SIMSEARCH_COND, multiStage, 296);
QX_CHECK_AT(S_SIMSEARCH_COND, useExtraSpectra, 297);
QX_CHECK_AT(S_SIMSEARCH_COND, reserved300, 300);
QX_CHECK_AT(S_SIMSEARCH_COND, noPrecursorPass, 304);
QX_CHECK_AT(S_SIMSEARCH_COND, noPrecursorPassNext, 305);
QX_CHECK_AT(S_SIMSEARCH_COND, compareStage, 306);

/* Parameter block of SimilaritySearch; only the named fields are read. */
typedef struct S_SIMSEARCH_PARAM {
  uint16_t _reserved0;
  uint16_t maxHits;
  char _reserved1[1454];
  uint16_t reverseSearch; /* 1: the library list is the reference list */
  char _reserved2[4];
  float offsetMass0; /* offset selector 0 */
  float offsetMass1; /* any other offset selector */
  char _reserved3[8];
  uint16_t dedupeByCas;
  uint16_t checkPrecursor;
  uint16_t useThreshold;
  uint16_t thresholdKind; /* 0 absolute, 1 relative */
  uint16_t usePrecursorWindow;
  uint16_t _reserved4;
  int32_t threshold;
  int16_t windowLow;
  int16_t windowHigh;
  uint16_t _reserved5;
  uint16_t subtractOffset;
  uint16_t neutralLoss;
  uint16_t addPercent;
  uint16_t noPrecursorPass;
  uint16_t noPrecursorPassNext;
  uint16_t intensityMode;
  char _reserved6[4];
  uint16_t checkColEnergy;
} S_SIMSEARCH_PARAM;
QX_CHECK_SIZE(S_SIMSEARCH_PARAM, 1520);
QX_CHECK_AT(S_SIMSEARCH_PARAM, maxHits, 2);
QX_CHECK_AT(S_SIMSEARCH_PARAM, reverseSearch, 1458);
QX_CHECK_AT(S_SIMSEARCH_PARAM, offsetMass0, 1464);
QX_CHECK_AT(S_SIMSEARCH_PARAM, offsetMass1, 1468);
QX_CHECK_AT(S_SIMSEARCH_PARAM, dedupeByCas, 1480);
QX_CHECK_AT(S_SIMSEARCH_PARAM, checkPrecursor, 1482);
QX_CHECK_AT(S_SIMSEARCH_PARAM, useThreshold, 1484);
QX_CHECK_AT(S_SIMSEARCH_PARAM, thresholdKind, 1486);
QX_CHECK_AT(S_SIMSEARCH_PARAM, usePrecursorWindow, 1488);
QX_CHECK_AT(S_SIMSEARCH_PARAM, threshold, 1492);
QX_CHECK_AT(S_SIMSEARCH_PARAM, windowLow, 1496);
QX_CHECK_AT(S_SIMSEARCH_PARAM, windowHigh, 1498);
QX_CHECK_AT(S_SIMSEARCH_PARAM, subtractOffset, 1502);
QX_CHECK_AT(S_SIMSEARCH_PARAM, neutralLoss, 1504);
QX_CHECK_AT(S_SIMSEARCH_PARAM, addPercent, 1506);
QX_CHECK_AT(S_SIMSEARCH_PARAM, noPrecursorPass, 1508);
QX_CHECK_AT(S_SIMSEARCH_PARAM, noPrecursorPassNext, 1510);
QX_CHECK_AT(S_SIMSEARCH_PARAM, intensityMode, 1512);
QX_CHECK_AT(S_SIMSEARCH_PARAM, checkColEnergy, 1518);

/* One library file of a similarity search. */
typedef struct S_MASS_VTLFILE {
  char path[260]; /* empty: the entry is skipped */
  int32_t minScore;
  float tolerance;
  char _reserved0[24];
} S_MASS_VTLFILE;
QX_CHECK_SIZE(S_MASS_VTLFILE, 292);
QX_CHECK_AT(S_MASS_VTLFILE, path, 0);
QX_CHECK_AT(S_MASS_VTLFILE, minScore, 260);
QX_CHECK_AT(S_MASS_VTLFILE, tolerance, 264);

/* Peak of a query record: m/z times 10000 and intensity. */
typedef struct S_MASS_QUERYPEAK {
  int32_t mz;
  int32_t intensity;
  int32_t _reserved0;
} S_MASS_QUERYPEAK;
QX_CHECK_SIZE(S_MASS_QUERYPEAK, 12);

typedef struct S_MASS_QUERYITEM {
  char _reserved0[24];
  void* block24;
  void* block32;
  char _reserved1[32];
} S_MASS_QUERYITEM;
QX_CHECK_SIZE(S_MASS_QUERYITEM, 72);
QX_CHECK_AT(S_MASS_QUERYITEM, block24, 24);
QX_CHECK_AT(S_MASS_QUERYITEM, block32, 32);

/* Query record of SimilaritySearch. Pointer fields hold task-allocator blocks of whoever built the record. */
typedef struct S_MASS_QUERYREC {
  uint16_t _reserved0;
  uint16_t msStage;
  int32_t basePrecursorMz; /* m/z times 10000, used when precursorMz[0] is not positive */
  int32_t precursorMz[9];  /* m/z times 10000 of MS stages 1 to 9; 0 = none */
  char _reserved1[96];
  uint32_t peakCount;
  char _reserved2[32];
  S_MASS_QUERYPEAK* peaks;
  void* extraBlocks1[4];
  char _reserved3[8];
  void* extraBlocks2[4];
  char _reserved4[2];
  int16_t itemCount;
  char _reserved5[4];
  S_MASS_QUERYITEM* items;
  double colEnergy;
  char _reserved6[24];
} S_MASS_QUERYREC;
QX_CHECK_SIZE(S_MASS_QUERYREC, 304);
QX_CHECK_AT(S_MASS_QUERYREC, msStage, 2);
QX_CHECK_AT(S_MASS_QUERYREC, basePrecursorMz, 4);
QX_CHECK_AT(S_MASS_QUERYREC, precursorMz, 8);
QX_CHECK_AT(S_MASS_QUERYREC, peakCount, 140);
QX_CHECK_AT(S_MASS_QUERYREC, peaks, 176);
QX_CHECK_AT(S_MASS_QUERYREC, extraBlocks1, 184);
QX_CHECK_AT(S_MASS_QUERYREC, extraBlocks2, 224);
QX_CHECK_AT(S_MASS_QUERYREC, itemCount, 258);
QX_CHECK_AT(S_MASS_QUERYREC, items, 264);
QX_CHECK_AT(S_MASS_QUERYREC, colEnergy, 272);

/* Peak of a compact query spectrum: m/z times 10000 and intensity. */
typedef struct S_MASS_SPECPEAK {
  int32_t mz;
  int32_t intensity;
} S_MASS_SPECPEAK;
QX_CHECK_SIZE(S_MASS_SPECPEAK, 8);

/* Compact query spectrum of Quorlix_SimilaritySearch. */
typedef struct S_MASS_QUERYSPEC {
  int32_t precursorMz[9]; /* m/z times 10000 of MS stages 1 to 9; 0 = none */
  uint16_t msStage;
  uint16_t _reserved0;
  double colEnergy;
  int32_t peakCount;
  uint32_t _reserved1;
  S_MASS_SPECPEAK* peaks; /* must not be null, also for 0 peaks */
} S_MASS_QUERYSPEC;
QX_CHECK_SIZE(S_MASS_QUERYSPEC, 64);
QX_CHECK_AT(S_MASS_QUERYSPEC, precursorMz, 0);
QX_CHECK_AT(S_MASS_QUERYSPEC, msStage, 36);
QX_CHECK_AT(S_MASS_QUERYSPEC, colEnergy, 40);
QX_CHECK_AT(S_MASS_QUERYSPEC, peakCount, 48);
QX_CHECK_AT(S_MASS_QUERYSPEC, peaks, 56);

/* One hit of a similarity search. */
typedef struct S_SIMSEARCH_HIT {
  int32_t score;
  char path[260];
  uint32_t SP_ID;
  int16_t matchPercent;
  uint16_t _reserved0;
} S_SIMSEARCH_HIT;
QX_CHECK_SIZE(S_SIMSEARCH_HIT, 272);
QX_CHECK_AT(S_SIMSEARCH_HIT, score, 0);
QX_CHECK_AT(S_SIMSEARCH_HIT, path, 4);
QX_CHECK_AT(S_SIMSEARCH_HIT, SP_ID, 264);
QX_CHECK_AT(S_SIMSEARCH_HIT, matchPercent, 268);

/* Result header; the searches write only hitCount and hits (an object-owned array). */
typedef struct S_SIMSEARCH_RESULT {
  uint32_t _reserved0;
  uint16_t hitCount;
  uint16_t _reserved1;
  S_SIMSEARCH_HIT* hits;
} S_SIMSEARCH_RESULT;
QX_CHECK_AT(S_SIMSEARCH_RESULT, hitCount, 4);
QX_CHECK_AT(S_SIMSEARCH_RESULT, hits, 8);

/* Parameter block of searchSP: one scoring block per library file; an empty path marks an unused entry. */
typedef struct S_SEARCHSP_PARAM {
  uint16_t maxHits;
  uint16_t dedupeByCas;
  uint32_t _reserved0;
  S_SIMSEARCH_COND entries[16];
} S_SEARCHSP_PARAM;
QX_CHECK_SIZE(S_SEARCHSP_PARAM, 5000);
QX_CHECK_AT(S_SEARCHSP_PARAM, maxHits, 0);
QX_CHECK_AT(S_SEARCHSP_PARAM, dedupeByCas, 2);
QX_CHECK_AT(S_SEARCHSP_PARAM, entries, 8);

#ifdef __cplusplus
}  // extern "C"

/* The library object's interface. Hosts call the operations by their position in the table of virtual
 * operations; the order is fixed. Destroy the object only through Dispose (slot 26). CExportQuorlixVtbl below
 * lists each operation's statuses. */
class CExportQuorlix {
 public:
  virtual int32_t addDataAT(const S_DATA_AT* rec) = 0;                   /* 0 */
  virtual int32_t addDataPK(const S_DATA_PK* rec) = 0;                   /* 1 */
  virtual int32_t addDataSP(const S_DATA_SP* rec) = 0;                   /* 2 */
  virtual int32_t CalcTheoryMass(const char* formula, double* mass) = 0; /* 3 */
  virtual void CloseDB() = 0;                                            /* 4 */
  virtual int32_t delDataAT(uint16_t atomicNo) = 0;                      /* 5 */
  virtual int32_t delDataPK(uint32_t pkId) = 0;                          /* 6 */
  virtual int32_t delDataSP(uint32_t spId) = 0;                          /* 7 */
  virtual int32_t GetDataPK(S_DATA_PK* rec) = 0;                         /* 8 */
  virtual int32_t GetDataSP(S_DATA_SP* rec) = 0;                         /* 9 */
  virtual int32_t getIDList(int32_t table, int32_t** list) = 0;          /* 10 */
  virtual int32_t GetLibraryProperty(char* libType, char** author, char** libComment,
                                     char** dbVer) = 0;            /* 11 */
  virtual int32_t GetLinkedSP(int32_t pkId, uint32_t** spIds) = 0; /* 12 */
  virtual int32_t getMax_ID(int32_t table) = 0;                    /* 13 */
  virtual int32_t GetMaxMassStage() = 0;                           /* 14 */
  virtual int32_t GetMaxPK_ID() = 0;                               /* 15 */
  virtual int32_t GetMaxSP_ID() = 0;                               /* 16 */
  virtual int32_t IndexSearch_Ind(const S_SEARCH_COND* conds, int32_t k, CArray<uint32_t, uint32_t>* ids,
                                  int32_t* cancel) = 0;               /* 17 */
  virtual bool IsOpenDB() = 0;                                        /* 18 */
  virtual int32_t OpenDB(const char* path, const char* key) = 0;      /* 19 */
  virtual void Release(void* buffer) = 0;                             /* 20 */
  virtual int32_t repDataPK(uint32_t pkId, const S_DATA_PK* rec) = 0; /* 21 */
  virtual int32_t repDataSP(uint32_t spId, const S_DATA_SP* rec) = 0; /* 22 */
  virtual int32_t searchSP(S_DATA_SP* query, S_SEARCHSP_PARAM* param,
                           S_SIMSEARCH_RESULT* result) = 0; /* 23 */
  virtual int32_t SetLibraryProperty(char libType, const char* author, const char* libComment,
                                     const char* dbVer) = 0; /* 24 */
  virtual int32_t SimilaritySearch(S_SIMSEARCH_PARAM* param, CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>* libs,
                                   S_SEARCH_CONDLIST* conds, S_MASS_QUERYREC* queries, int32_t queryCount,
                                   uint16_t offsetSelector, S_SIMSEARCH_RESULT* result,
                                   int32_t* cancel) = 0; /* 25 */
  virtual void Dispose() = 0;                            /* 26 */

 protected:
  /* Not virtual, which would add slots and move Dispose; protected, so that no host deletes the object. */
  ~CExportQuorlix() = default;
};

typedef CArray<uint32_t, uint32_t> S_KEY_ARRAY;
typedef CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> S_VTLFILE_ARRAY;

extern "C" {
#else
typedef struct CExportQuorlix CExportQuorlix;

/* The growable arrays of IndexSearch_Ind and SimilaritySearch as C sees them (CArray in C++). Start from all
 * zeros; the storage comes from malloc: the library may free it or grow it with realloc, and the host frees
 * it with free. */
typedef struct S_KEY_ARRAY {
  uint32_t* pData;
  intptr_t nSize;
  intptr_t nMaxSize;
  intptr_t nGrowBy; /* elements added per growth; 0: the library's choice */
} S_KEY_ARRAY;
QX_CHECK_AT(S_KEY_ARRAY, nSize, 8);
QX_CHECK_AT(S_KEY_ARRAY, nGrowBy, 24);

typedef struct S_VTLFILE_ARRAY {
  S_MASS_VTLFILE* pData;
  intptr_t nSize;
  intptr_t nMaxSize;
  intptr_t nGrowBy;
} S_VTLFILE_ARRAY;
QX_CHECK_AT(S_VTLFILE_ARRAY, nSize, 8);
QX_CHECK_AT(S_VTLFILE_ARRAY, nGrowBy, 24);
#endif
QX_CHECK_SIZE(S_KEY_ARRAY, 32);
QX_CHECK_SIZE(S_VTLFILE_ARRAY, 32);

/* The object's table of operations, in slot order: on this ABI the object's first eight bytes point to it.
 * Every operation takes the object first. A status is 0 or a positive value (a key, a count, a stage) for
 * success and a negative code for a failure; each operation numbers its own codes. "Memory: throws" marks the
 * operations from which an exhausted allocation leaves as CMemoryException instead of a status: no C caller
 * can catch it, so the process ends. */
typedef struct CExportQuorlixVtbl {
  /* 0: the new key; -1 ATOM missing, -2 no library open or its largest key unreadable, -3 database error,
   * -4 other failure (also a null record, or isotopes counted but missing) */
  int32_t (*addDataAT)(CExportQuorlix* self, const S_DATA_AT* rec);
  /* 1: as addDataAT, for MSMSPK */
  int32_t (*addDataPK)(CExportQuorlix* self, const S_DATA_PK* rec);
  /* 2: as addDataAT, for MSMSSP */
  int32_t (*addDataSP)(CExportQuorlix* self, const S_DATA_SP* rec);
  /* 3: 0 and *mass; -1 null argument or ATOM missing, -2 no element readable, -3 database error or -4 other
   * failure reading ATOM's largest key, -5 no library open or any other failure, -6 empty or unreadable
   * formula (*mass 0) */
  int32_t (*CalcTheoryMass)(CExportQuorlix* self, const char* formula, double* mass);
  /* 4: no status; the blocks handed out stay valid */
  void (*CloseDB)(CExportQuorlix* self);
  /* 5: 0; -2 no library open, -3 ATOM missing, -4 key above the largest (or none stored), -5 database error,
   * -6 other failure */
  int32_t (*delDataAT)(CExportQuorlix* self, uint16_t atomicNo);
  /* 6: as delDataAT, for MSMSPK */
  int32_t (*delDataPK)(CExportQuorlix* self, uint32_t pkId);
  /* 7: as delDataAT, for MSMSSP */
  int32_t (*delDataSP)(CExportQuorlix* self, uint32_t spId);
  /* 8: 0; -1 any failure (no library open, null record, MSMSPK missing, error while reading), -2 key not
   * found, -3 key above the largest. Memory: throws */
  int32_t (*GetDataPK)(CExportQuorlix* self, S_DATA_PK* rec);
  /* 9: as GetDataPK, for MSMSSP; an exhausted allocation gives -1 */
  int32_t (*GetDataSP)(CExportQuorlix* self, S_DATA_SP* rec);
  /* 10: the number of keys; -1 bad table selector or table missing, -3 database error, -4 other failure (also
   * a null list), -5 no library open. Memory: throws */
  int32_t (*getIDList)(CExportQuorlix* self, int32_t table, int32_t** list);
  /* 11: 0; -1 PROPERTY missing, -2 no library open, -3 database error, -4 other failure. Memory: throws */
  int32_t (*GetLibraryProperty)(CExportQuorlix* self, char* libType, char** author, char** libComment,
                                char** dbVer);
  /* 12: the number of spectra that cite the peak; -1 pkId 0, -2 MSMSPK empty, -3 pkId above the largest,
   * -4 no library open, -5 database error or other failure, -6 MSMSPK missing. Memory: throws */
  int32_t (*GetLinkedSP)(CExportQuorlix* self, int32_t pkId, uint32_t** spIds);
  /* 13: the largest key (0 for none); -1 bad table selector or table missing, -3 database error, -4 other
   * failure, -5 no library open */
  int32_t (*getMax_ID)(CExportQuorlix* self, int32_t table);
  /* 14: the largest MS stage (0 for none); -1 MSMSSP missing, -2 no library open, -3 database error,
   * -4 other failure */
  int32_t (*GetMaxMassStage)(CExportQuorlix* self);
  /* 15: the largest PK_ID; 0 also for every failure */
  int32_t (*GetMaxPK_ID)(CExportQuorlix* self);
  /* 16: the largest SP_ID; 0 also for every failure */
  int32_t (*GetMaxSP_ID)(CExportQuorlix* self);
  /* 17: 0, also when *cancel stopped the run; -5 bad arguments, -2 no library open, -1 MSMSSP missing,
   * -3 database error, -4 other failure; after -1 to -4 *ids is empty */
  int32_t (*IndexSearch_Ind)(CExportQuorlix* self, const S_SEARCH_COND* conds, int32_t k, S_KEY_ARRAY* ids,
                             int32_t* cancel);
  /* 18: true while a library is open */
  QX_EXTENSION bool (*IsOpenDB)(CExportQuorlix* self);
  /* 19: 0; -1 null argument or any failure of the open */
  int32_t (*OpenDB)(CExportQuorlix* self, const char* path, const char* key);
  /* 20: no status; a null buffer gives back every block and closes the library */
  void (*Release)(CExportQuorlix* self, void* buffer);
  /* 21: 0; -2 no library open, -3 MSMSPK missing, -4 key above the largest (or none stored),
   * -5 database error, -6 other failure (also a null record) */
  int32_t (*repDataPK)(CExportQuorlix* self, uint32_t pkId, const S_DATA_PK* rec);
  /* 22: as repDataPK, for MSMSSP */
  int32_t (*repDataSP)(CExportQuorlix* self, uint32_t spId, const S_DATA_SP* rec);
  /* 23: 0; -1 null argument or a query whose SpecPeakCount is 0, -3 database error (opening or reading a
   * library file), -4 other failure. Memory: throws */
  int32_t (*searchSP)(CExportQuorlix* self, S_DATA_SP* query, S_SEARCHSP_PARAM* param,
                      S_SIMSEARCH_RESULT* result);
  /* 24: 0; -1 PROPERTY missing, -2 no library open, -3 database error, -4 other failure */
  int32_t (*SetLibraryProperty)(CExportQuorlix* self, char libType, const char* author,
                                const char* libComment, const char* dbVer);
  /* 25: 0, also when *cancel stopped the search; -1 null argument or queryCount below 1, -3 database error
   * (opening or reading a library file), -4 other failure, an exhausted allocation included */
  int32_t (*SimilaritySearch)(CExportQuorlix* self, S_SIMSEARCH_PARAM* param, S_VTLFILE_ARRAY* libs,
                              S_SEARCH_CONDLIST* conds, S_MASS_QUERYREC* queries, int32_t queryCount,
                              uint16_t offsetSelector, S_SIMSEARCH_RESULT* result, int32_t* cancel);
  /* 26: no status; frees the object and every block it handed out */
  void (*Dispose)(CExportQuorlix* self);
} CExportQuorlixVtbl;
QX_CHECK_SIZE(CExportQuorlixVtbl, 27 * sizeof(void*));

#ifndef __cplusplus
/* What a C host sees of the object: its first member points to the table of operations. */
struct CExportQuorlix {
  const CExportQuorlixVtbl* lpVtbl;
};
#endif

/* Factory: a new, independent library object (null when no memory could be had). */
QUORLIX_API CExportQuorlix* CreateInstance(void);
QUORLIX_API CExportQuorlix* Quorlix_Create(void); /* the same entry point as CreateInstance */
QUORLIX_API void Quorlix_CloseDB(CExportQuorlix* p);
QUORLIX_API void Quorlix_Dispose(CExportQuorlix* p);
QUORLIX_API int32_t Quorlix_GetDataSP(CExportQuorlix* p, S_DATA_SP* rec);
QUORLIX_API int32_t Quorlix_IsOpenDB(CExportQuorlix* p);
QUORLIX_API int32_t Quorlix_OpenDB(CExportQuorlix* p, const char* path, const char* key);
QUORLIX_API void Quorlix_Release(CExportQuorlix* p, void* buffer);
/* libs: exactly five entries; specs: nSpecs query spectra, the spectrum to identify first. */
QUORLIX_API int32_t Quorlix_SimilaritySearch(CExportQuorlix* p, S_SIMSEARCH_PARAM* param,
                                             S_MASS_VTLFILE* libs, S_SEARCH_CONDLIST* conds,
                                             S_MASS_QUERYSPEC* specs, int32_t nSpecs, uint16_t offsetSelector,
                                             S_SIMSEARCH_RESULT* result);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* QUORLIX_QUORLIX_H */
