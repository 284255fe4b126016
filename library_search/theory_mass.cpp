#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "library_search/search_common.h"
#include "library_store/cquorlix.h"

using kestrane::sqlite3pp::SQLite3Exception;

namespace {

struct Element {
  std::string symbol;
  double weight;
};

// The longest element symbol that the formula holds at pos (case-sensitive); the lowest key wins a tie. Null
// when none matches.
const Element* SymbolAt(const std::string& formula, size_t pos, const std::vector<Element>& elements) {
  const Element* best = nullptr;
  for (const Element& e : elements) {
    if (e.symbol.empty() || (best && e.symbol.size() <= best->symbol.size())) continue;
    if (formula.compare(pos, e.symbol.size(), e.symbol) == 0) best = &e;
  }
  return best;
}

// The decimal count that follows an element or a group directly; 1 when none does.
double CountAt(const std::string& formula, size_t& pos) {
  if (pos >= formula.size() || formula[pos] < '0' || formula[pos] > '9') return 1.0;
  double count = 0.0;
  while (pos < formula.size() && formula[pos] >= '0' && formula[pos] <= '9')
    count = count * 10 + (formula[pos++] - '0');
  return count;
}

// Average mass of a formula read left to right: element symbols and parenthesised groups, each with an
// optional count, blanks between them. False when the formula holds anything else (an unknown symbol, a stray
// character, an unbalanced or empty group) or no element at all.
bool FormulaMass(const std::string& formula, const std::vector<Element>& elements, double* mass) {
  struct Group {
    double sum = 0.0;
    bool filled = false;
  };
  std::vector<Group> open(1);
  size_t pos = 0;
  while (pos < formula.size()) {
    const char c = formula[pos];
    if (c == ' ' || c == '\t') {
      ++pos;
    } else if (c == '(') {
      open.emplace_back();
      ++pos;
    } else if (c == ')') {
      if (open.size() < 2 || !open.back().filled) return false;
      const double sum = open.back().sum;
      open.pop_back();
      ++pos;
      open.back().sum += sum * CountAt(formula, pos);
      open.back().filled = true;
    } else {
      const Element* e = SymbolAt(formula, pos, elements);
      if (!e) return false;
      pos += e->symbol.size();
      open.back().sum += e->weight * CountAt(formula, pos);
      open.back().filled = true;
    }
  }
  if (open.size() != 1 || !open.back().filled) return false;
  *mass = open.back().sum;
  return true;
}

}  // namespace

int32_t CQuorlix::CalcTheoryMass(const char* formula, double* mass) {
  CallScope call(*this);
  if (!formula || !mass) return -1;
  try {
    const int32_t n = getMax_ID(2);
    if (n < 0) return n;
    // A record names its element by a 16-bit number, so larger keys cannot be read.
    const int32_t last = n < 65535 ? n : 65535;
    std::vector<Element> elements;
    quorlix::search::ReadSession session(*this);
    const uint64_t waits = m_db ? m_db->busyTimeouts() : 0;
    for (int32_t k = 1; k <= last; ++k) {
      session.Breathe();
      S_DATA_AT at{};
      at.AtomicNo = static_cast<uint16_t>(k);
      const int32_t status = GetDataAT(&at);
      // Only the symbol and the weight are needed: the element's block goes back at once.
      if (at.Buffer) Release(at.Buffer);
      // A lock held past the wait fails the call as one held before it does, after a single wait.
      if (m_db && m_db->busyTimeouts() != waits) {
        SetDbError(SQLite3Exception::LockTimeout());
        return -3;
      }
      if (status == 0)
        elements.push_back(
            {std::string(at.AtomicSymbol, strnlen(at.AtomicSymbol, 4)), at.StandardAtomicWeight});
    }
    if (elements.empty()) {
      SetErrorText(u"dont exist \"ATOM\" table or no data\n");
      return -2;
    }
    const std::string text(formula);
    bool evaluated = false;
    try {
      evaluated = !text.empty() && FormulaMass(text, elements, mass);
    } catch (...) {
      SetErrorText(u"except calcMolecMass\n");
      return -5;
    }
    if (!evaluated) {
      *mass = 0.0;
      return -6;
    }
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
  } catch (...) {
    SetErrorText(u"exception CalcTheoryMass\n");
  }
  return -5;
}
