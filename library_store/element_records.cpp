#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"
#include "library_store/spectrum_forms.h"

using kestrane::sqlite3pp::SQLite3StatementPtr;
using quorlix::forms::GetDoubleLE;
using quorlix::forms::PutDoubleLE;
using quorlix::store::AddRow;
using quorlix::store::DecimalText;
using quorlix::store::ReadRow;

namespace {

// Every stored double has a defined 16-bit value: the low bits of the value truncated toward zero (-1.0 gives
// 65535, 65536 + k gives k; NaN and huge magnitudes give 0).
uint16_t LowSixteenBits(double v) { return static_cast<uint16_t>(quorlix::forms::Low32OfTrunc(v)); }

// The five values of an isotope in the order of their BLOB group. Entries handed out follow the comment
// without alignment padding, so they are written byte-wise.
struct IsotopeField {
  size_t offset;
  bool sixteenBits;
};
constexpr IsotopeField kIsotopeFields[5] = {{offsetof(S_AT_ISOTOPE, IsoInt1), true},
                                            {offsetof(S_AT_ISOTOPE, IsoInt2), true},
                                            {offsetof(S_AT_ISOTOPE, IsoReal1), false},
                                            {offsetof(S_AT_ISOTOPE, IsoReal2), false},
                                            {offsetof(S_AT_ISOTOPE, IsoInt3), true}};

double ReadIsotopeValue(const unsigned char* entry, const IsotopeField& f) {
  if (f.sixteenBits) {
    uint16_t v;
    std::memcpy(&v, entry + f.offset, sizeof v);
    return v;
  }
  double v;
  std::memcpy(&v, entry + f.offset, sizeof v);
  return v;
}

void WriteIsotopeValue(unsigned char* entry, const IsotopeField& f, double value) {
  if (f.sixteenBits) {
    const uint16_t v = LowSixteenBits(value);
    std::memcpy(entry + f.offset, &v, sizeof v);
  } else {
    std::memcpy(entry + f.offset, &value, sizeof value);
  }
}

// The count 5n, then the five values of each of the record's n isotopes.
std::vector<uint8_t> IsotopeBlob(const S_DATA_AT& rec) {
  const size_t n = rec.NoOfIsotopes;
  std::vector<uint8_t> blob(8 * (5 * n + 1));
  PutDoubleLE(blob.data(), static_cast<double>(5 * n));
  const auto* source = reinterpret_cast<const unsigned char*>(rec.Isotopes);
  for (size_t i = 0; i < n; ++i) {
    for (size_t f = 0; f < 5; ++f) {
      PutDoubleLE(blob.data() + 8 * (1 + 5 * i + f),
                  ReadIsotopeValue(source + sizeof(S_AT_ISOTOPE) * i, kIsotopeFields[f]));
    }
  }
  return blob;
}

}  // namespace

int32_t CQuorlix::addDataAT(const S_DATA_AT* rec) {
  CallScope call(*this);
  if (!m_db) return -2;
  if (!rec || (rec->NoOfIsotopes > 0 && !rec->Isotopes)) return -4;
  return AddRow(*this, u"ATOM", 2, m_atColNames, u"addDataAT: exception occur\n",
                [this, rec](Statement& st, int32_t key) {
                  const std::vector<uint8_t> blob = IsotopeBlob(*rec);
                  st.bindInt(1, key);
                  st.bindText(2, FieldToWide(rec->AtomicSymbol, sizeof rec->AtomicSymbol));
                  st.bindDouble(3, rec->StandardAtomicWeight);
                  st.bindInt(4, rec->NoOfIsotopes);
                  st.bindBlob(5, blob.data(), static_cast<int32_t>(blob.size()));
                  st.bindText(6, AnsiToWide(rec->ElementComment));
                });
}

int32_t CQuorlix::GetDataAT(S_DATA_AT* rec) {
  if (!m_db || !rec) return -1;
  // The stage tells how far the row has been read.
  return ReadRow(*this, u"ATOM", false, [this, rec](int& stage) -> int32_t {
    std::vector<int32_t> keys;
    int32_t largest = 0;
    {
      SQLite3StatementPtr ids = m_db->prepare(u"select AtomicNo from ATOM");
      while (ids->step()) {
        for (int32_t c = 0; c < ids->columnCount(); ++c) {
          int32_t k = ids->columnInt(c);
          keys.push_back(k);
          if (k > largest) largest = k;
        }
      }
    }
    const int32_t atomicNo = rec->AtomicNo;
    if (largest < atomicNo) return -3;
    bool present = false;
    for (int32_t k : keys) {
      if (k == atomicNo) {
        present = true;
        break;
      }
    }
    if (!present) return -2;

    SQLite3StatementPtr st = m_db->prepare(u"select * from ATOM where AtomicNo = ?");
    st->bindInt(1, atomicNo);
    if (!st->step()) return -2;

    stage = 1;
    st->columnInt(0);
    const std::u16string symbol = WideOrEmpty(st->columnText16(1));
    stage = 2;
    CopyTextToField(symbol, rec->AtomicSymbol, sizeof rec->AtomicSymbol);
    stage = 3;
    rec->StandardAtomicWeight = st->columnDouble(2);
    stage = 4;
    rec->NoOfIsotopes = static_cast<uint16_t>(st->columnInt(3));
    const void* blobData = nullptr;
    // Whole doubles only; the leading count is not trusted, the length is.
    const size_t values = static_cast<size_t>(st->columnBlob(4, &blobData)) / 8;
    const auto* blob = static_cast<const unsigned char*>(blobData);
    const std::string comment = WideToAnsi(WideOrEmpty(st->columnText16(5)));
    stage = 5;

    const size_t textSize = comment.size() + 1;
    if (textSize > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw CMemoryException();
    const size_t entries = rec->NoOfIsotopes;
    auto* block = static_cast<unsigned char*>(NewBuffer(textSize + sizeof(S_AT_ISOTOPE) * entries));
    std::memset(block, 0, textSize + sizeof(S_AT_ISOTOPE) * entries);
    std::memcpy(block, comment.c_str(), textSize);
    rec->Buffer = block;
    rec->TextSize = static_cast<int32_t>(textSize);
    rec->ElementComment = reinterpret_cast<char*>(block);

    unsigned char* isotopes = block + textSize;
    // Filling ends when the values run out, possibly inside an entry, or when every entry is full.
    size_t v = 1;
    for (size_t i = 0; i < entries && v < values; ++i) {
      for (size_t f = 0; f < 5 && v < values; ++f, ++v) {
        WriteIsotopeValue(isotopes + sizeof(S_AT_ISOTOPE) * i, kIsotopeFields[f], GetDoubleLE(blob + 8 * v));
      }
    }
    rec->Isotopes = reinterpret_cast<S_AT_ISOTOPE*>(isotopes);
    return 0;
  });
}
