/*
 * Checks how CalcTheoryMass turns a chemical formula into a mass, using element weights that each
 * test first stores in a new library file. The fixture opens that file empty, so a test's own
 * AddElement or AddTable calls decide which symbols can be resolved. Expected masses are built
 * from the same constants that are inserted, so both sides change together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using qxtest::LibPtr;

constexpr double H = 1.008, C = 12.011, N = 14.007, O = 15.999, Na = 22.990, S = 32.06, Cl = 35.45,
                 Ca = 40.078, Br = 79.904;

class TheoryMassTest : public ::testing::Test {
 protected:
  void SetUp() override { q = qxtest::OpenLib(dir.file("lib.vtl")); }
  void AddElement(const char* symbol, double weight) {
    // Zeroed first, so the fields not set here reach addDataAT as zeros.
    S_DATA_AT at{};
    std::strcpy(at.AtomicSymbol, symbol);
    at.StandardAtomicWeight = weight;
    // A failed assertion here leaves only this helper; the calling test runs on with the element
    // absent.
    ASSERT_GT(q->addDataAT(&at), 0);
  }
  void AddTable() {
    // Short symbols first, so that a match must look past the first symbol that fits.
    AddElement("H", H);
    AddElement("C", C);
    AddElement("N", N);
    AddElement("O", O);
    AddElement("Na", Na);
    AddElement("S", S);
    AddElement("Cl", Cl);
    AddElement("Ca", Ca);
    AddElement("B", 10.81);
    AddElement("Br", Br);
  }

  // Declared before q so that it is destroyed after it: the library is disposed of before its
  // folder is removed.
  qxtest::TempDir dir;
  LibPtr q;
};

TEST_F(TheoryMassTest, FormulaIsReadAsSymbolsCountsAndGroups) {
  AddTable();
  struct Case {
    const char* formula;
    double mass;
  } cases[] = {
      {"H2O", 18.015},
      {"C12H22O11", 342.297},
      {"C2H6O", 46.069},
      {"CH3CH2OH", 2 * C + 6 * H + O},  // every occurrence counts
      {"NaCl", Na + Cl},                // longest symbol: no N, no C
      {"CBr4", C + 4 * Br},             // no B
      {"Cl2", 2 * Cl},
      {"Ca(OH)2", Ca + 2 * (O + H)},
      {"(CH3)3N", 3 * (C + 3 * H) + N},
      {"((CH2)2S)3", 3 * (2 * (C + 2 * H) + S)},
      {"C6 H12 O6", 6 * C + 12 * H + 6 * O},
      {"H2SO4", 2 * H + S + 4 * O},
      {"C10", 10 * C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    // Starts at a value no case expects, so an output left unwritten fails the comparison.
    double mass = -1;
    EXPECT_EQ(q->CalcTheoryMass(c.formula, &mass), 0);
    EXPECT_NEAR(mass, c.mass, 1e-9);
  }
}

TEST_F(TheoryMassTest, FormulaThatCannotBeEvaluatedGivesMinusSixAndZero) {
  AddTable();
  for (const char* formula :
       {"", "   ", "Xy", "H2O!", "h2o", "2H", "(OH", "OH)", "Ca(OH", "()", "H()", "C-2", "Na\xe9"}) {
    SCOPED_TRACE(formula);
    // Must be overwritten with zero even when a valid part comes first, as in "H2O!", where H2O
    // alone would give 18.015.
    double mass = 99;
    EXPECT_EQ(q->CalcTheoryMass(formula, &mass), -6);
    EXPECT_EQ(mass, 0.0);
  }
}

TEST_F(TheoryMassTest, ElementBuffersAreGivenBack) {
  AddTable();
  // Counted after the table is filled, so that only buffers kept by the two calculations could
  // change it.
  const size_t before = q->BufferCount();
  double mass = 0;
  ASSERT_EQ(q->CalcTheoryMass("H2O", &mass), 0);
  ASSERT_EQ(q->CalcTheoryMass("NaCl", &mass), 0);
  EXPECT_EQ(q->BufferCount(), before);
}

TEST_F(TheoryMassTest, DeletedElementsAreSkipped) {
  AddElement("H", H);
  AddElement("Xe", 131.29);
  AddElement("O", O);
  // Key 2 is Xe, the second element added to the new file.
  ASSERT_EQ(q->delDataAT(2), 0);
  double mass = 0;
  EXPECT_EQ(q->CalcTheoryMass("H2O", &mass), 0);
  EXPECT_NEAR(mass, 18.015, 1e-9);
  EXPECT_EQ(q->CalcTheoryMass("XeO", &mass), -6);
}

TEST_F(TheoryMassTest, Statuses) {
  // With these statuses, unlike -6, the output keeps its earlier value, hence the recognisable 7.
  double mass = 7;
  EXPECT_EQ(q->CalcTheoryMass(nullptr, &mass), -1);
  EXPECT_EQ(q->CalcTheoryMass("H2O", nullptr), -1);

  EXPECT_EQ(q->CalcTheoryMass("H2O", &mass), -2);  // no element rows
  EXPECT_EQ(q->m_errText, u"dont exist \"ATOM\" table or no data\n");
  EXPECT_EQ(mass, 7);

  qxtest::ExecSql(*q, "DROP TABLE ATOM");
  EXPECT_EQ(q->CalcTheoryMass("H2O", &mass), -1);  // the largest-key status
  EXPECT_EQ(q->m_errText, u"error : not exist ATOM table\n");

  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->CalcTheoryMass("H2O", &mass), -5);
  EXPECT_EQ(mass, 7);
}

}  // namespace
