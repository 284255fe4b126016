#ifndef QUORLIX_SCHEMA_H
#define QUORLIX_SCHEMA_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

// The tables of a library file as the library creates them: column names in table order with their type codes
// (1 integer, 2 real, 3 text, 4 blob; the numbers SQLite reports for stored values).
namespace quorlix::schema {

struct Column {
  const char16_t* name;
  int32_t type;
};

inline constexpr int32_t kInteger = 1;
inline constexpr int32_t kReal = 2;
inline constexpr int32_t kText = 3;
inline constexpr int32_t kBlob = 4;

inline constexpr const char16_t* kSpTable = u"MSMSSP";
inline constexpr const char16_t* kPkTable = u"MSMSPK";
inline constexpr const char16_t* kAtTable = u"ATOM";
inline constexpr const char16_t* kPropTable = u"PROPERTY";

inline constexpr Column kSpColumns[] = {
    {u"SP_ID", kInteger},
    {u"CompName", kText},
    {u"Synonym", kText},
    {u"TheoryMW", kReal},
    {u"CompForm", kText},
    {u"StructMol", kText},
    {u"StructSMILES", kText},
    {u"StructInChi", kText},
    {u"CASNo", kText},
    {u"NISTNo", kText},
    {u"IUPACNo", kText},
    {u"Contributor", kText},
    {u"CompClass", kText},
    {u"URL", kText},
    {u"CompComment", kText},
    {u"Inst", kText},
    {u"Manufacturer", kText},
    {u"DataFilePath", kText},
    {u"ImageData", kBlob},
    {u"AcqUserName", kText},
    {u"AcqDateTime", kText},
    {u"SampleInfo", kText},
    {u"AnlComment", kText},
    {u"Column", kText},
    {u"TrapColumn", kText},
    {u"ColumnTemp", kText},
    {u"Flow", kText},
    {u"Eluent", kText},
    {u"MobilePhase", kText},
    {u"Gradient", kText},
    {u"RT", kReal},
    {u"LogPow", kReal},
    {u"RetIndex", kBlob},
    {u"ChromComment", kText},
    {u"MSType", kText},
    {u"DetectMode", kText},
    {u"Ionization", kText},
    {u"PrecursorIsolation", kText},
    {u"ScanCondition", kBlob},
    {u"LMCO", kReal},
    {u"DissociationType", kText},
    {u"ColEnergy", kText},
    {u"ColGas", kText},
    {u"ColGasPressure", kText},
    {u"Polarity", kText},
    {u"Solvent", kText},
    {u"DetVol", kText},
    {u"MSComment", kText},
    {u"AdductType", kText},
    {u"PrecursorMZ", kReal},
    {u"PrecursorSP_ID", kInteger},
    {u"PrecursorInfo", kBlob},
    {u"BPMass", kReal},
    {u"SpecPeak", kBlob},
    {u"SpectrumHash", kInteger},
    {u"IdentPK_ID", kText},
    {u"MSStage", kInteger},
    {u"ChargeState", kInteger},
    {u"IntegSP_ID", kInteger},
    {u"Label", kText},
    {u"SpecComment", kText},
    {u"NoOfPeaks", kInteger},
    {u"IdentMethod", kText},
    {u"UsedStructForm", kInteger},
    {u"SpAdductMass", kReal},
    {u"MultiColEnergy", kText},
};
static_assert(sizeof(kSpColumns) / sizeof(kSpColumns[0]) == 66);

inline constexpr Column kPkColumns[] = {
    {u"PK_ID", kInteger},     {u"MesuredMass", kReal},    {u"TheoryMass", kReal},
    {u"StructMol", kText},    {u"StructSMILES", kText},   {u"StructInChi", kText},
    {u"IonicForm", kText},    {u"ChargeState", kInteger}, {u"Adduct", kText},
    {u"MonoPK_ID", kInteger}, {u"PeakComment", kText},    {u"UsedStructForm", kInteger},
};
static_assert(sizeof(kPkColumns) / sizeof(kPkColumns[0]) == 12);

inline constexpr Column kAtColumns[] = {
    {u"AtomicNo", kInteger},     {u"AtomicSymbol", kText}, {u"StandardAtomicWeight", kReal},
    {u"NoOfIsotopes", kInteger}, {u"Isotopes", kBlob},     {u"ElementComment", kText},
};
static_assert(sizeof(kAtColumns) / sizeof(kAtColumns[0]) == 6);

inline constexpr Column kPropColumns[] = {
    {u"LibType", kText}, {u"Author", kText}, {u"LibComment", kText}, {u"DBVer", kReal}};
static_assert(sizeof(kPropColumns) / sizeof(kPropColumns[0]) == 4);

// The peak table's built-in type list stops before UsedStructForm.
inline constexpr int32_t kPkBuiltinTypes[] = {1, 2, 2, 3, 3, 3, 3, 1, 3, 1, 3};

template <size_t N>
std::vector<std::u16string> ColumnNames(const Column (&columns)[N]) {
  std::vector<std::u16string> names;
  names.reserve(N);
  for (const Column& c : columns) names.emplace_back(c.name);
  return names;
}

template <size_t N>
std::vector<int32_t> ColumnTypes(const Column (&columns)[N]) {
  std::vector<int32_t> types;
  types.reserve(N);
  for (const Column& c : columns) types.push_back(c.type);
  return types;
}

// The type list that stands in for a table whose first row gives none (no row, or a first value that is not
// an integer key).
inline std::vector<int32_t> BuiltinSpTypes() { return ColumnTypes(kSpColumns); }
inline std::vector<int32_t> BuiltinPkTypes() {
  return std::vector<int32_t>(std::begin(kPkBuiltinTypes), std::end(kPkBuiltinTypes));
}
inline std::vector<int32_t> BuiltinAtTypes() { return ColumnTypes(kAtColumns); }

// Declared type written for a type code in CREATE TABLE statements; "INTGER" is spelled so in every library
// file. Codes outside 0..6 declare no type, as 0 does.
inline const char16_t* DeclaredType(int32_t code) {
  static constexpr const char16_t* kNames[] = {u"", u"INTGER", u"REAL", u"TEXT", u"BLOB", u"BOOL", u"TEXT"};
  return code >= 0 && code < 7 ? kNames[code] : u"";
}

}  // namespace quorlix::schema

#endif
