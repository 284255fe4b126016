/*
 * Checks the spectrum scoring functions from the bottom up: m/z kernels, peak filtering and
 * ranking, scoring lists, matching totals, then the score of a whole spectrum pair. Most tests
 * walk a table of named cases, and the numbers fixed for the small functions explain the ones
 * expected of the pair score. Peak, Cond and the threshold helpers build zeroed records with a few
 * fields set, Spectrum ties a record to its peaks, and Score runs one pair with a fresh kernel.
 * The last tests draw random spectra and compare scores with each other instead of with fixed
 * numbers. Their generators have fixed seeds, so adding or moving a draw changes all the data
 * after it.
 */
#include "library_search/scoring.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quorlix {
namespace {

// The tag goes to Value4, where it tells peaks of equal m/z apart once a function has sorted or
// filtered the list. Fields not named here stay zero.
S_SP_PEAK Peak(double mz, int32_t intensity, double rel = 0.0, uint32_t tag = 0) {
  S_SP_PEAK p{};
  p.Mz = mz;
  p.Intensity = intensity;
  p.RelIntensity = rel;
  p.Value4 = tag;
  return p;
}

// Thresholds, precursor and energy checks, neutral losses and offsets all start at zero, which is
// off, so a test switches on just what it is about.
S_SIMSEARCH_COND Cond(double tolerance, uint16_t intensityMode) {
  S_SIMSEARCH_COND c{};
  c.tolerance = tolerance;
  c.intensityMode = intensityMode;
  return c;
}

// The threshold is on a scale where the largest peak is 10000, so 1000.0 means 10% of it.
S_SIMSEARCH_COND RelThreshold(double threshold) {
  S_SIMSEARCH_COND c = Cond(0.5, 0);
  c.thresholdMode = 1;
  c.relThreshold = threshold;
  return c;
}

// Sets an absolute intensity limit, thresholdMode 2.
S_SIMSEARCH_COND AbsThreshold(int32_t threshold) {
  S_SIMSEARCH_COND c = Cond(0.5, 0);
  c.thresholdMode = 2;
  // Only the first four bytes count in this mode.
  std::memset(&c.relThreshold, 0xFF, sizeof c.relThreshold);
  // Written after the fill, so that the limit is what the first four bytes hold.
  c.absThreshold = threshold;
  return c;
}

// Gives a braced list the type of a vector, so that it can initialise an auto variable.
std::vector<S_SCORE_ITEM> Items(std::initializer_list<S_SCORE_ITEM> items) { return items; }

// Compares exactly, since these functions are expected to copy values or compute them without
// rounding differences. The size is asserted first because the loop indexes both lists; a failed
// assert leaves this helper, not the calling test.
void ExpectPeaks(const std::vector<S_SP_PEAK>& actual, const std::vector<S_SP_PEAK>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("peak " + std::to_string(i));
    EXPECT_EQ(actual[i].Mz, expected[i].Mz);
    EXPECT_EQ(actual[i].Intensity, expected[i].Intensity);
    EXPECT_EQ(actual[i].RelIntensity, expected[i].RelIntensity);
    EXPECT_EQ(actual[i].Value4, expected[i].Value4);
  }
}

void ExpectItems(const std::vector<S_SCORE_ITEM>& actual, const std::vector<S_SCORE_ITEM>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    // Neutral-loss masses come from a subtraction, so the last few bits may differ here.
    EXPECT_DOUBLE_EQ(actual[i].Mz, expected[i].Mz);
    EXPECT_EQ(actual[i].Intensity, expected[i].Intensity);
  }
}

// ---- m/z kernels

TEST(MzKernel, ToleranceFixesStepAndSpread) {
  // Entry 50 is the centre, a difference of 0, and each entry away from it is one step of m/z.
  // Tolerance 0.3 has one decimal, so a step is 0.1 and the weight at d steps is exp(-d*d/9):
  // exp(-1) = 0.368 at d = 3 and exp(-16/9) = 0.169 at d = 4.
  double similarity[kMzKernelSize];
  double keepSmall[kMzKernelSize];
  BuildMzKernel(0.3, similarity);
  BuildMzKernelKeepSmall(0.3, keepSmall);
  EXPECT_EQ(similarity[50], 1.0);
  EXPECT_NEAR(similarity[47], std::exp(-1.0), 1e-12);
  EXPECT_NEAR(similarity[53], std::exp(-1.0), 1e-12);
  for (int k = 47; k <= 53; ++k) {
    EXPECT_GT(similarity[k], 0.0) << k;
    EXPECT_EQ(similarity[k], keepSmall[k]) << k;
  }
  // At 0.169 the weight is below a third, so the similarity kernel drops it to zero while the
  // keep-small kernel holds it.
  EXPECT_EQ(similarity[46], 0.0);
  EXPECT_EQ(similarity[54], 0.0);
  EXPECT_NEAR(keepSmall[46], std::exp(-16.0 / 9.0), 1e-12);
  EXPECT_NEAR(keepSmall[54], 0.169, 1e-3);
  EXPECT_GT(keepSmall[0], 0.0);

  // Two decimals: steps of 0.01, weights of at least a third up to 5 steps out.
  BuildMzKernel(0.05, similarity);
  // Five steps of 0.01 reach the tolerance and weigh exp(-25/25) = 0.368; six steps weigh
  // exp(-36/25) = 0.237 and are cut.
  EXPECT_GT(similarity[45], 0.0);
  EXPECT_EQ(similarity[44], 0.0);
  EXPECT_GT(similarity[55], 0.0);
  EXPECT_EQ(similarity[56], 0.0);
}

// A tolerance as small as 5e-11 counts as zero. Both kernels then have to hold a single 1 at the
// centre, with no division by the tolerance leaking a NaN or infinity into the other entries.
TEST(MzKernel, ZeroOrNegativeToleranceWeighsOnlyExactMatches) {
  for (double tolerance : {0.0, 5e-11, -0.5}) {
    SCOPED_TRACE(tolerance);
    double similarity[kMzKernelSize];
    double keepSmall[kMzKernelSize];
    BuildMzKernel(tolerance, similarity);
    BuildMzKernelKeepSmall(tolerance, keepSmall);
    for (int k = 0; k < kMzKernelSize; ++k) {
      EXPECT_EQ(similarity[k], k == 50 ? 1.0 : 0.0) << k;
      EXPECT_EQ(keepSmall[k], k == 50 ? 1.0 : 0.0) << k;
    }
  }
}

// ---- peak-list preparation

TEST(SortPeaksByMass, StableAndLeavesSortedListsAlone) {
  // Two peaks share m/z 100.0 and differ in their tags, so a sort that swapped equal masses would
  // fail although the masses were in order.
  std::vector<S_SP_PEAK> sorted = {Peak(100.0, 1, 0, 1), Peak(100.0, 2, 0, 2), Peak(150.0, 3, 0, 3)};
  std::vector<S_SP_PEAK> copy = sorted;
  SortPeaksByMass(copy);
  ExpectPeaks(copy, sorted);

  std::vector<S_SP_PEAK> peaks = {Peak(300.0, 1, 0, 1), Peak(200.0, 2, 0, 2), Peak(100.0, 3, 0, 3),
                                  Peak(200.0, 4, 0, 4)};
  SortPeaksByMass(peaks);
  ExpectPeaks(peaks,
              {Peak(100.0, 3, 0, 3), Peak(200.0, 2, 0, 2), Peak(200.0, 4, 0, 4), Peak(300.0, 1, 0, 1)});
}

// The filter returns false for input it can't handle and true otherwise, even when no peak passes.
// Callers must therefore tell an empty result from a refusal by the return value, not by the size
// of the list.
TEST(FilterPeaksByThreshold, Modes) {
  struct Case {
    const char* name;
    S_SIMSEARCH_COND cond;
    std::vector<S_SP_PEAK> in;
    bool result;
    std::vector<S_SP_PEAK> out;
  };
  const std::vector<S_SP_PEAK> three = {Peak(100.0, 10, 0.1, 7), Peak(200.0, 0, 0.0), Peak(300.0, 80, 0.8)};
  // Relative mode rescales to 10000 and keeps what lies strictly above the threshold. With
  // threshold 2000, intensities 200 and 1000 become 2000 and 10000, and the first is dropped. In
  // the next case the largest relative intensity is 0.9, so that column is used: 0.45 becomes 5000
  // and passes 4999, 0.2 becomes 2222 and goes. Absolute mode treats a nearly flat list apart: 10,
  // 10, 12 has variance 2.67/3 = 0.89, below 1, so all peaks stay with intensity 0; divided by n -
  // 1 it would be 1.33.
  const Case cases[] = {
      {"no threshold copies", Cond(0.5, 0), three, true, three},
      {"relative from intensities when the largest relative is below 0.9",
       RelThreshold(2000.0),
       {Peak(100.0, 200, 0.5, 1), Peak(200.0, 1000, 0.25, 2)},
       true,
       {Peak(200.0, 1000, 10000.0, 2)}},
      {"relative from relative intensities from 0.9 on",
       RelThreshold(4999.0),
       {Peak(100.0, 7, 0.45), Peak(200.0, 3, 0.9), Peak(300.0, 9, 0.2)},
       true,
       {Peak(100.0, 7, 5000.0), Peak(200.0, 3, 10000.0)}},
      {"relative over zero intensities passes nothing",
       RelThreshold(10.0),
       {Peak(100.0, 0, 0.5), Peak(200.0, 0, 0.2)},
       true,
       {}},
      {"relative threshold below 1e-7 copies", RelThreshold(5e-8), three, true, three},
      {"absolute keeps larger and zero intensities",
       AbsThreshold(50),
       three,
       true,
       {Peak(200.0, 0, 0.0), Peak(300.0, 80, 0.8)}},
      {"absolute over equal intensities keeps all at 0",
       AbsThreshold(50),
       {Peak(100.0, 70, 0.7), Peak(200.0, 70, 0.7)},
       true,
       {Peak(100.0, 0, 0.7), Peak(200.0, 0, 0.7)}},
      {"absolute: the variance is taken over n",
       AbsThreshold(50),
       {Peak(100.0, 10), Peak(200.0, 10), Peak(300.0, 12)},
       true,
       {Peak(100.0, 0), Peak(200.0, 0), Peak(300.0, 0)}},
      {"absolute threshold 0 copies", AbsThreshold(0), three, true, three},
      {"unknown mode",
       [] {
         S_SIMSEARCH_COND c = Cond(0.5, 0);
         c.thresholdMode = 3;
         return c;
       }(),
       three,
       false,
       {}},
      {"empty input", Cond(0.5, 0), {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S_SP_PEAK> out;
    EXPECT_EQ(FilterPeaksByThreshold(c.in, out, c.cond), c.result);
    ExpectPeaks(out, c.out);
  }

  // The output list must be empty on entry. A list already in use is refused and left as it was.
  std::vector<S_SP_PEAK> used = {Peak(1.0, 1)};
  EXPECT_FALSE(FilterPeaksByThreshold(three, used, Cond(0.5, 0)));
  ExpectPeaks(used, {Peak(1.0, 1)});
}

// Mode 2 takes the natural logarithm and mode 1 sets every peak to 1, including those with zero or
// negative intensity.
TEST(ApplyIntensityMode, PresenceAndLogarithm) {
  const std::vector<S_SP_PEAK> in = {Peak(100.0, 1, 0.0), Peak(200.0, 100, -1.0),
                                     Peak(300.0, 0, std::exp(2.0)), Peak(400.0, -5, 0.5)};
  std::vector<S_SP_PEAK> log = in;
  EXPECT_TRUE(ApplyIntensityMode(log, Cond(0.5, 2)));
  // Intensity 100 gives ln 100 = 4.6, cut to 4. Zero and negative inputs give 0 instead of a NaN
  // or minus infinity, while a relative intensity of 0.5 keeps its negative logarithm.
  ExpectPeaks(log, {Peak(100.0, 0, 0.0), Peak(200.0, 4, 0.0), Peak(300.0, 0, std::log(std::exp(2.0))),
                    Peak(400.0, 0, std::log(0.5))});

  std::vector<S_SP_PEAK> presence = in;
  EXPECT_TRUE(ApplyIntensityMode(presence, Cond(0.5, 1)));
  for (const S_SP_PEAK& p : presence) {
    EXPECT_EQ(p.Intensity, 1);
    EXPECT_EQ(p.RelIntensity, 1.0);
  }

  // The other modes pass the list through unchanged and still report success; ranking into levels
  // is done by RankIntensityLevels, not here.
  for (uint16_t mode : {0, 3, 4, 5, 9}) {
    std::vector<S_SP_PEAK> same = in;
    EXPECT_TRUE(ApplyIntensityMode(same, Cond(0.5, mode))) << mode;
    ExpectPeaks(same, in);
  }
  // An empty list is reported as a failure, unlike an unknown mode.
  std::vector<S_SP_PEAK> empty;
  EXPECT_FALSE(ApplyIntensityMode(empty, Cond(0.5, 1)));
}

// Replaces both intensities by a level from 2 up to groups + 1, where the strongest peaks get the
// highest level. The list order and the masses stay as they are.
TEST(RankIntensityLevels, Levels) {
  struct Case {
    const char* name;
    std::vector<S_SP_PEAK> peaks;
    uint32_t groups;
    std::vector<int32_t> levels;
  };
  // Gives each value its own m/z, 100.0 plus its index, so that a reordered list would show up in
  // the Mz comparison below.
  auto sizes = [](std::initializer_list<int32_t> values) {
    std::vector<S_SP_PEAK> peaks;
    for (int32_t v : values) peaks.push_back(Peak(100.0 + peaks.size(), v));
    return peaks;
  };
  // When the peaks don't divide evenly, the strongest groups take the extra ones. Seven sizes in
  // three groups put 50, 60, 70 on level 4, 30 and 40 on level 3, 10 and 20 on level 2. Among
  // equal sizes the later peak ranks higher. A list whose spread is below 1 gets the level equal
  // to the number of groups throughout: 5.0 and 6.8 deviate by 0.9 from their mean, so they count
  // as flat. A single peak is not treated as flat and gets the top level.
  const Case cases[] = {
      {"seven sizes, three groups of 3, 2, 2", sizes({40, 10, 70, 20, 60, 30, 50}), 3, {3, 2, 4, 2, 4, 3, 4}},
      {"seven sizes, five groups of 2, 2, 1, 1, 1",
       sizes({40, 10, 70, 20, 60, 30, 50}),
       5,
       {5, 2, 6, 3, 6, 4, 5}},
      {"flat list", {Peak(1.0, 0, 5.0), Peak(2.0, 0, 5.2), Peak(3.0, 0, 5.4)}, 3, {3, 3, 3}},
      {"spread below 1 over n peaks is flat", {Peak(1.0, 0, 5.0), Peak(2.0, 0, 6.8)}, 3, {3, 3}},
      {"flat list, five groups", {Peak(1.0, 0, 5.0), Peak(2.0, 0, 5.2), Peak(3.0, 0, 5.4)}, 5, {5, 5, 5}},
      {"one peak", sizes({42}), 3, {4}},
      {"one peak, five groups", sizes({42}), 5, {6}},
      {"two peaks, five groups", sizes({10, 20}), 5, {5, 6}},
      {"equal sizes rank in list order", sizes({10, 10, 10, 50}), 3, {2, 3, 4, 4}},
      {"size is the larger of intensity and relative intensity",
       {Peak(1.0, 100, 5.0), Peak(2.0, 1, 50.0)},
       3,
       {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S_SP_PEAK> peaks = c.peaks;
    RankIntensityLevels(peaks, c.groups);
    ASSERT_EQ(peaks.size(), c.levels.size());
    for (size_t i = 0; i < peaks.size(); ++i) {
      EXPECT_EQ(peaks[i].Intensity, c.levels[i]) << i;
      EXPECT_EQ(peaks[i].RelIntensity, c.levels[i]) << i;
      EXPECT_EQ(peaks[i].Mz, c.peaks[i].Mz) << i;
    }
  }
}

// With a precursor, each peak adds a second item at precursor minus m/z, and the joined list is
// sorted and merged.
TEST(MakeScoringList, NeutralLossesAndMerging) {
  struct Case {
    const char* name;
    std::vector<S_SP_PEAK> in;
    double precursor;
    std::vector<S_SCORE_ITEM> out;
  };
  const std::vector<S_SP_PEAK> close = {Peak(200.0, 7), Peak(200.0005, 9)};
  // Precursor 500.0 turns peak 100.0 into a loss of 400.0 and 499.0 into a loss of 1.0, but 499.5
  // would lose just 0.5 and adds nothing. A precursor of 0.5 acts like none, so the list is
  // neither sorted nor merged. For the close pair and precursor 300.0, the losses 99.9995 and
  // 100.0 merge as well, and the later one in m/z order, 100.0, stays with its own intensity 7.
  const Case cases[] = {
      {"loss items only for losses of at least 1",
       {Peak(100.0, 10), Peak(499.0, 30), Peak(499.5, 20)},
       500.0,
       {{1.0, 30}, {100.0, 10}, {400.0, 10}, {499.0, 30}, {499.5, 20}}},
      {"no precursor: one item per peak, no merging", close, 0.0, {{200.0, 7}, {200.0005, 9}}},
      {"precursor: the last of close neighbours remains", close, 300.0, {{100.0, 7}, {200.0005, 9}}},
      {"no precursor keeps the list order", {Peak(300.0, 1), Peak(100.0, 2)}, 0.5, {{300.0, 1}, {100.0, 2}}},
      {"size truncated toward zero",
       {Peak(100.0, 3, 12.7), Peak(200.0, 40, 2.0)},
       0.0,
       {{100.0, 12}, {200.0, 40}}},
      {"empty input", {}, 300.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S_SCORE_ITEM> out;
    MakeScoringList(c.in, out, c.precursor);
    ExpectItems(out, c.out);
  }
  // As with the filter, an output list that already holds items is left alone.
  std::vector<S_SCORE_ITEM> used = {{1.0, 1}};
  MakeScoringList(close, used, 0.0);
  ExpectItems(used, {{1.0, 1}});
}

// ---- peak-matching scores

TEST(ScoreMatchedPeaks, Totals) {
  // List a is the reference: its items are each credited with at most one match from b. In the
  // neighbour case the partner 100.4 lies within 0.5 of both 100.0 and 100.6, but it counts for
  // the nearer one, so the total is 1.0 and not 2.0.
  struct Case {
    const char* name;
    std::vector<S_SCORE_ITEM> a;
    std::vector<S_SCORE_ITEM> b;
    double t;
    int mode;
    double expected;
    bool keepSmall = false;
  };
  // A partner inside the tolerance has a kernel weight of at least exp(-1) and is expected to
  // count in full. At 100.35 the keep-small kernel is read at step 4, and three times exp(-16/9)
  // gives about 0.51. The intensity factor multiplies this: levels one apart of three weigh 0.66,
  // two apart 0.33, and levels 6 and 3 of five weigh 0.4. Raw intensities 105 and 100 count in
  // full, 10 and 16 not at all. In the last case the item at 100.2 wins with its equal level,
  // although 100.0 is nearer.
  const Case cases[] = {
      {"presence: one partner in the tolerance, one empty window", Items({{100.0, 1}, {200.0, 1}}),
       Items({{100.4, 1}, {250.0, 1}}), 0.5, 1, 1.0},
      {"neighbour rule: the partner goes to the nearer reference item", Items({{100.0, 1}, {100.6, 1}}),
       Items({{100.4, 1}}), 0.5, 1, 1.0},
      {"partner exactly at the tolerance counts", Items({{100.0, 1}}), Items({{100.5, 1}}), 0.5, 1, 1.0},
      {"partner just beyond the tolerance does not", Items({{100.0, 1}}), Items({{100.51, 1}}), 0.5, 1, 0.0},
      {"searchSP kernel: partial weight just beyond the tolerance", Items({{100.0, 1}}), Items({{100.35, 1}}),
       0.3, 1, 3.0 * std::exp(-16.0 / 9.0), true},
      {"tolerance 0 matches equal m/z only", Items({{100.0, 1}, {200.0, 1}, {300.0, 1}}),
       Items({{100.0, 1}, {200.000000005, 1}, {300.00001, 1}}), 0.0, 1, 2.0},
      {"empty other list", Items({{100.0, 1}, {200.0, 1}}), {}, 0.5, 1, 0.0},
      {"negative tolerance matches nothing", Items({{100.0, 1}}), Items({{100.0, 1}}), -0.3, 1, 0.0},
      {"five levels 6 and 3", Items({{100.0, 6}}), Items({{100.0, 3}}), 0.5, 5, 0.4},
      {"five levels 6 and 6", Items({{100.0, 6}}), Items({{100.0, 6}}), 0.5, 5, 1.0},
      {"three levels 4 and 2", Items({{100.0, 4}}), Items({{100.0, 2}}), 0.5, 3, 0.33},
      {"three levels 4 and 3", Items({{100.0, 4}}), Items({{100.0, 3}}), 0.5, 3, 0.66},
      {"raw intensities: differences up to 5 weigh 1", Items({{100.0, 105}, {200.0, 10}}),
       Items({{100.0, 100}, {200.0, 16}}), 0.5, 0, 1.0},
      {"best candidate wins", Items({{100.0, 6}}), Items({{99.8, 2}, {100.0, 5}, {100.2, 6}}), 0.5, 5, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double kernel[kMzKernelSize];
    if (c.keepSmall) {
      BuildMzKernelKeepSmall(c.t, kernel);
    } else {
      BuildMzKernel(c.t, kernel);
    }
    // The selector repeats the mode for 2, 3 and 5 and is 0 otherwise. Modes 0 and 1 therefore
    // both pass 0, and the flag after it, clear for mode 1 alone, tells raw intensities from mere
    // presence.
    const int selector = c.mode == 2 || c.mode == 3 || c.mode == 5 ? c.mode : 0;
    // Starts at a value no case expects, so a total of 0.0 proves that the function wrote it.
    double total = -7.0;
    ScoreMatchedPeaks(kernel, c.a, c.b, c.t, selector, c.mode != 1, c.mode, total);
    EXPECT_NEAR(total, c.expected, 1e-12);
  }
}

// In both calls the total is not even reset to zero, so a caller must set it beforehand.
TEST(ScoreMatchedPeaks, WithoutKernelOrInModeFourLeavesTotal) {
  double kernel[kMzKernelSize];
  BuildMzKernel(0.5, kernel);
  const auto a = Items({{100.0, 1}});
  double total = 7.0;
  ScoreMatchedPeaks(nullptr, a, a, 0.5, 0, false, 1, total);
  EXPECT_EQ(total, 7.0);
  ScoreMatchedPeaks(kernel, a, a, 0.5, 0, true, 4, total);
  EXPECT_EQ(total, 7.0);
}

// Compares intensities of matched peaks and returns a whole number up to 100, or -1 when the pair
// can't be judged.
TEST(ScoreByIntensityDifference, Scores) {
  struct Case {
    const char* name;
    std::vector<S_SCORE_ITEM> query;
    std::vector<S_SCORE_ITEM> library;
    bool reverse;
    double expected;
  };
  const auto spectrum = Items({{100.0, 300}, {150.0, 1000}, {200.0, 40}});
  // The expected values agree with a penalty taken over the sum of both lists' intensities. A
  // matched pair costs half its difference: 500/2 = 250 of 3500 is 7.1%, which leaves 92.9,
  // rounded to 93. An unmatched library item costs its full size: 500 of 2500 is 20%, which leaves
  // 80. The library's base peak must have a partner in the query or the result is -1; in reverse a
  // partner of intensity 3 against 1000 is too weak, while forward accepts it.
  const Case cases[] = {
      {"identical lists", spectrum, spectrum, false, 100.0},
      {"identical lists, reverse", spectrum, spectrum, true, 100.0},
      {"half-difference of matched intensities", Items({{100.0, 1000}, {200.0, 500}}),
       Items({{100.0, 1000}, {200.0, 1000}}), false, 93.0},
      {"unmatched library item", Items({{100.0, 1000}}), Items({{100.0, 1000}, {300.0, 500}}), false, 80.0},
      {"library items far below the query are left out", Items({{100.0, 1000}}),
       Items({{50.0, 5000}, {100.2, 1000}}), false, 100.0},
      {"base peak without a query partner", Items({{100.0, 50}, {200.0, 100}}),
       Items({{100.0, 50}, {300.0, 100}}), false, -1.0},
      {"every library item below the query", Items({{500.0, 10}}), Items({{100.0, 10}, {200.0, 10}}), false,
       -1.0},
      {"reverse: base peak matched only by a weak query item", Items({{100.0, 1000}, {200.0, 3}}),
       Items({{100.0, 500}, {200.0, 1000}}), true, -1.0},
      {"forward ignores the weak base partner", Items({{100.0, 1000}, {200.0, 3}}),
       Items({{100.0, 500}, {200.0, 1000}}), false, 70.0},
      {"all intensities zero", Items({{0.2, 0}}), Items({{0.3, 0}}), false, 0.0},
      {"empty query", {}, spectrum, false, -1.0},
      {"empty library", spectrum, {}, false, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScoreByIntensityDifference(c.query, c.library, c.reverse, 0.5), c.expected);
  }
}

// ---- spectrum pair score

struct Spectrum {
  // Value-initialised, so that unused precursor entries are zero and end the list.
  std::unique_ptr<S_DATA_SP> rec = std::make_unique<S_DATA_SP>();
  std::vector<S_SP_PEAK> peaks;

  explicit Spectrum(std::vector<S_SP_PEAK> p, const std::vector<double>& precursors = {})
      : peaks(std::move(p)) {
    rec->SpecPeakCount = static_cast<int32_t>(peaks.size());
    // The record points into this object's own vector. Tests may change a peak in place, but
    // adding or removing peaks would leave the count or the pointer out of date.
    rec->SpecPeakList = peaks.data();
    int i = 0;
    for (double mz : precursors) {
      rec->PrecursorMZList[i] = mz;
      // Keys start at 1 because key 0 marks an unused precursor entry.
      rec->PrecursorSP_IDList[i] = static_cast<uint32_t>(i + 1);
      ++i;
    }
  }
};

struct PairResult {
  double score;
  double percent;
  double refCount;
};

// Scores one pair with the similarity kernel for the tolerance in cond.
PairResult Score(const S_SIMSEARCH_COND& cond, const Spectrum& query, const Spectrum& library,
                 bool reverse = false, bool window = false, double low = 0.0, double high = 0.0) {
  double kernel[kMzKernelSize];
  BuildMzKernel(cond.tolerance, kernel);
  // The two outputs start at -5.0, a value that stays visible when the scorer returns without
  // writing them.
  PairResult r{0.0, -5.0, -5.0};
  r.score = ScoreSpectrumPair(kernel, query.peaks, cond, query.rec.get(), library.rec.get(), r.percent,
                              reverse, r.refCount, window, low, high);
  return r;
}

const std::vector<S_SP_PEAK> kPeaks = {Peak(100.0, 200, 0.2), Peak(150.0, 1000, 1.0), Peak(230.0, 500, 0.5)};

// A pair whose precursors don't agree within the tolerance is rejected with -1 before its peaks
// matter; both spectra here have the same peaks, so any other outcome is 100.
TEST(ScoreSpectrumPair, PrecursorCheck) {
  struct Case {
    const char* name;
    std::vector<double> query;
    std::vector<double> library;
    uint8_t noPrecursorPass;
    double expected;
  };
  // Precursors are tried as pairs, not position by position: 500.0 meets 500.3 although they stand
  // in different places. In the last case 400.0 has no partner and pairing ends at 0.00005, but
  // the smallest usable precursor, 300.0, lies within 0.5 of 300.2. The pass for missing
  // precursors applies when both lists are empty, not when one is.
  const Case cases[] = {
      {"within the tolerance", {400.2}, {400.6}, 0, 100.0},
      {"beyond the tolerance", {400.2}, {401.0}, 0, -1.0},
      {"no precursors, without the pass", {}, {}, 0, -1.0},
      {"no precursors, with the pass", {}, {}, 1, 100.0},
      {"only the query has one", {400.2}, {}, 1, -1.0},
      {"only the library has one", {}, {400.2}, 1, -1.0},
      {"the best query precursor decides", {300.0, 500.0}, {500.3, 300.1}, 0, 100.0},
      // The pairing stops at the first precursor below 0.0001; the stand-in looks at all 16 entries.
      {"no pair matches: the smallest precursors stand in", {400.0, 0.00005, 300.0}, {300.2}, 0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S_SIMSEARCH_COND cond = Cond(0.5, 1);
    cond.checkPrecursor = 1;
    cond.noPrecursorPass = c.noPrecursorPass;
    EXPECT_EQ(Score(cond, Spectrum(kPeaks, c.query), Spectrum(kPeaks, c.library)).score, c.expected);
    // Without the check, the same precursors have no influence on the score.
    cond.checkPrecursor = 0;
    EXPECT_EQ(Score(cond, Spectrum(kPeaks, c.query), Spectrum(kPeaks, c.library)).score, 100.0);
  }
}

TEST(ScoreSpectrumPair, NeutralLossesUseThePairedPrecursors) {
  // bestQ = 500.0 and bestC = 500.3: the lists become {loss 100.0, 400.0} and {loss 100.3, 400.0}.
  S_SIMSEARCH_COND cond = Cond(0.5, 1);
  cond.neutralLoss = 1;
  const Spectrum query({Peak(400.0, 10)}, {300.0, 500.0});
  const Spectrum library({Peak(400.0, 10)}, {500.3, 300.1});
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    const PairResult r = Score(cond, query, library, reverse);
    // One item for the peak and one for its loss. Wrongly paired precursors, 300.0 with 500.3 for
    // example, would change the losses and so the score.
    EXPECT_EQ(r.refCount, 2.0);
    EXPECT_DOUBLE_EQ(r.score, 100.0);
  }

  // Of two library precursors that match the same query precursor, the first one is taken: the loss of 200.3
  // from 500.3 meets the query's loss 300.0, the loss from 499.8 lies 0.5 away.
  S_SIMSEARCH_COND narrow = Cond(0.35, 1);
  narrow.neutralLoss = 1;
  const Spectrum q500({Peak(200.0, 10)}, {500.0});
  EXPECT_DOUBLE_EQ(Score(narrow, q500, Spectrum({Peak(200.3, 10)}, {500.3, 499.8})).score, 100.0);
  EXPECT_DOUBLE_EQ(Score(narrow, q500, Spectrum({Peak(200.3, 10)}, {499.8, 500.3})).score, 50.0);

  // Without a matching pair the smallest precursor (150.0) stands in: 150.0 - 200.0 gives no loss item.
  const Spectrum unpaired({Peak(200.0, 10)}, {250.0, 150.0});
  const Spectrum other({Peak(200.0, 10)}, {600.0});
  // Taking 250.0 instead would give a loss of 50.0 and a count of 2.
  EXPECT_EQ(Score(cond, unpaired, other).refCount, 1.0);
}

// Energies are compared as text, not as numbers: 35.0 is formatted with one decimal, so "35" and
// "35.00" don't match, and neither does an empty field.
TEST(ScoreSpectrumPair, CollisionEnergyText) {
  // The query energy is formatted with the decimal point of the thread's locale.
  locale_t numeric = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(numeric, nullptr);
  const locale_t previous = uselocale(numeric);

  S_SIMSEARCH_COND cond = Cond(0.5, 1);
  cond.checkColEnergy = 1;
  const Spectrum query(kPeaks);
  query.rec->QueryColEnergy = 35.0;
  for (const char* text : {"35.0", "35", "35.00", ""}) {
    SCOPED_TRACE(text);
    const Spectrum library(kPeaks);
    std::strcpy(library.rec->ColEnergy, text);
    EXPECT_EQ(Score(cond, query, library).score, std::string(text) == "35.0" ? 100.0 : -1.0);
  }

  // The old locale must be back in place before the new one is freed, because freeing a locale
  // that a thread still uses is undefined.
  uselocale(previous);
  freelocale(numeric);
}

// Just the fractional part of the tolerance counts in the pair score. With 1.0 it is 0, so
// 100.00001 no longer matches 100.0; with 1.25 it is 0.25, so 100.25 matches and 100.3 does not.
TEST(ScoreSpectrumPair, ToleranceFraction) {
  struct Case {
    double tolerance;
    double libraryMz;
    double expected;
  };
  const Case cases[] = {
      {1.0, 100.0, 100.0}, {1.0, 100.00001, 0.0}, {1.25, 100.25, 100.0},
      {1.25, 100.3, 0.0},  {0.3, 100.3, 100.0},   {0.3, 100.31, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tolerance) + " " + std::to_string(c.libraryMz));
    const PairResult r =
        Score(Cond(c.tolerance, 1), Spectrum({Peak(100.0, 5)}), Spectrum({Peak(c.libraryMz, 5)}));
    EXPECT_EQ(r.score, c.expected);
    EXPECT_EQ(r.refCount, 1.0);
    // Written as 0.0 when addPercent is off, not left at its starting value.
    EXPECT_EQ(r.percent, 0.0);
  }
}

// Every rejected call has to return -1 and leave both outputs untouched, which the two checks
// after the calls confirm for all of them at once.
TEST(ScoreSpectrumPair, Rejections) {
  const Spectrum spectrum(kPeaks);
  double kernel[kMzKernelSize];
  BuildMzKernel(0.5, kernel);
  double percent = -5.0;
  double refCount = -5.0;
  const S_SIMSEARCH_COND cond = Cond(0.5, 1);
  const std::vector<S_SP_PEAK> none;
  S_DATA_SP noPeaks{};
  // Claims three peaks but has a null list, so the count alone must not be relied on.
  S_DATA_SP missingList{};
  missingList.SpecPeakCount = 3;
  EXPECT_EQ(ScoreSpectrumPair(kernel, none, cond, spectrum.rec.get(), spectrum.rec.get(), percent, false,
                              refCount, false, 0, 0),
            -1.0);
  EXPECT_EQ(ScoreSpectrumPair(kernel, kPeaks, cond, nullptr, spectrum.rec.get(), percent, false, refCount,
                              false, 0, 0),
            -1.0);
  EXPECT_EQ(ScoreSpectrumPair(kernel, kPeaks, cond, spectrum.rec.get(), nullptr, percent, false, refCount,
                              false, 0, 0),
            -1.0);
  EXPECT_EQ(ScoreSpectrumPair(kernel, kPeaks, cond, spectrum.rec.get(), &noPeaks, percent, false, refCount,
                              false, 0, 0),
            -1.0);
  EXPECT_EQ(ScoreSpectrumPair(kernel, kPeaks, cond, spectrum.rec.get(), &missingList, percent, false,
                              refCount, false, 0, 0),
            -1.0);
  EXPECT_EQ(percent, -5.0);
  EXPECT_EQ(refCount, -5.0);

  // 5 is the highest intensity mode the scorer accepts.
  const PairResult mode6 = Score(Cond(0.5, 6), spectrum, spectrum);
  EXPECT_EQ(mode6.score, -1.0);
  EXPECT_EQ(mode6.refCount, -5.0);
}

// Shows what happens when the filter succeeds but leaves nothing. The outcome depends on the
// intensity mode and on which list serves as the reference.
TEST(ScoreSpectrumPair, ThresholdThatEmptiesTheQuery) {
  // Intensities 10 and 20 are all below the absolute threshold 50.
  const Spectrum query({Peak(100.0, 10), Peak(200.0, 20)});
  const Spectrum library({Peak(100.0, 100), Peak(200.0, 200)});
  S_SIMSEARCH_COND cond = AbsThreshold(50);
  cond.intensityMode = 1;
  // Agrees with ApplyIntensityMode, which reports failure for an empty list.
  EXPECT_EQ(Score(cond, query, library).score, -1.0);

  cond.intensityMode = 0;
  const PairResult forward = Score(cond, query, library);
  // Forward divides by the number of query items, here 0/0, and NaN needs isnan because it
  // compares unequal even to itself.
  EXPECT_TRUE(std::isnan(forward.score));
  EXPECT_EQ(forward.refCount, 0.0);
  EXPECT_TRUE(std::isnan(forward.percent));
  const PairResult reverse = Score(cond, query, library, true);
  // In reverse the two library peaks are the reference, so the score is an ordinary 0 out of 2.
  EXPECT_EQ(reverse.score, 0.0);
  EXPECT_EQ(reverse.refCount, 2.0);
  EXPECT_TRUE(std::isnan(reverse.percent));
}

// The library spectrum is sorted, filtered and windowed inside the scorer; its peaks are given out
// of order here on purpose.
TEST(ScoreSpectrumPair, LibraryPreparation) {
  // Relative threshold 10%: the small library peak at 300.0 goes, so every library peak finds a partner.
  const Spectrum query({Peak(100.0, 1000, 1.0), Peak(200.0, 1000, 1.0)});
  const Spectrum library({Peak(200.0, 1000, 1.0), Peak(300.0, 50, 0.05), Peak(100.0, 1000, 1.0)});
  S_SIMSEARCH_COND cond = Cond(0.5, 1);
  // Two of the three library peaks have a partner. After the filter the peak at 300.0, scaled to
  // 500 and below the threshold of 1000, is gone, and two of two remain.
  EXPECT_NEAR(Score(cond, query, library, true).score, 200.0 / 3.0, 1e-12);
  cond.thresholdMode = 1;
  cond.relThreshold = 1000.0;
  EXPECT_EQ(Score(cond, query, library, true).score, 100.0);

  // The window around the library's first precursor is open at both ends.
  const Spectrum windowed({Peak(100.0, 1), Peak(398.0, 1), Peak(399.0, 1), Peak(401.9, 1), Peak(402.0, 1)},
                          {400.0});
  const Spectrum kept({Peak(100.0, 1), Peak(398.0, 1), Peak(402.0, 1)});
  // Precursor 400.0 with -2 and +2 removes peaks strictly between 398.0 and 402.0. That takes out
  // 399.0 and 401.9 and keeps the peaks on both ends, so three of five remain.
  const PairResult r = Score(Cond(0.5, 1), kept, windowed, true, true, -2.0, 2.0);
  EXPECT_EQ(r.refCount, 3.0);
  EXPECT_EQ(r.score, 100.0);
  EXPECT_EQ(Score(Cond(0.5, 1), kept, windowed, true).refCount, 5.0);
}

TEST(ScoreSpectrumPair, OffsetMasses) {
  S_SIMSEARCH_COND cond = Cond(0.5, 1);
  cond.checkPrecursor = 1;
  Spectrum query({Peak(101.0, 5)}, {401.0});
  const Spectrum library({Peak(100.0, 5)}, {400.0});
  query.rec->SpAdductMass = 1.0;
  // Precursors 401.0 and 400.0 differ by more than 0.5 until the query's offset of 1.0 is
  // subtracted; the subtraction has to reach the peaks too, or 101.0 would miss 100.0.
  EXPECT_EQ(Score(cond, query, library).score, -1.0);
  cond.subtractOffset = 1;
  EXPECT_EQ(Score(cond, query, library).score, 100.0);
  // Offsets of 0.001 or less are not applied.
  query.rec->SpAdductMass = 0.001;
  query.rec->PrecursorMZList[0] = 400.0;
  // Lies 0.5005 from the library peak, just outside the tolerance. Subtracting 0.0011 brings it to
  // 0.4994 and inside, so the score shows whether the offset was applied.
  query.peaks[0].Mz = 100.5005;
  EXPECT_EQ(Score(cond, query, library).score, 0.0);
  query.rec->SpAdductMass = 0.0011;
  EXPECT_EQ(Score(cond, query, library).score, 100.0);
}

TEST(ScoreSpectrumPair, ModesOnIdenticalSpectra) {
  const Spectrum spectrum(kPeaks);
  for (uint16_t mode : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(mode);
    S_SIMSEARCH_COND cond = Cond(0.5, mode);
    cond.addPercent = 1;
    const PairResult r = Score(cond, spectrum, spectrum);
    EXPECT_DOUBLE_EQ(r.score, 100.0);
    EXPECT_EQ(r.percent, 0.0);
    // Mode 4 doesn't write refCount, so the -5.0 set by Score is still there; the other modes
    // report the three peaks.
    EXPECT_EQ(r.refCount, mode == 4 ? -5.0 : 3.0);
  }
}

// Reverses m/z values and keys together, over the leading pairs in which both are set. Anything
// from the first incomplete pair on keeps its place, even complete pairs behind it.
TEST(ReversePrecursorPairs, LeadingRunOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, uint32_t>> in;
    std::vector<std::pair<double, uint32_t>> out;
  };
  const Case cases[] = {
      {"two pairs", {{100.0, 7}, {200.0, 9}, {0.0, 0}}, {{200.0, 9}, {100.0, 7}, {0.0, 0}}},
      {"run ends at the first pair without m/z",
       {{100.0, 7}, {200.0, 9}, {300.0, 11}, {0.0, 4}, {500.0, 5}},
       {{300.0, 11}, {200.0, 9}, {100.0, 7}, {0.0, 4}, {500.0, 5}}},
      {"run ends at the first pair without key",
       {{100.0, 7}, {200.0, 9}, {300.0, 0}, {400.0, 5}},
       {{200.0, 9}, {100.0, 7}, {300.0, 0}, {400.0, 5}}},
      {"single pair", {{100.0, 7}}, {{100.0, 7}}},
      {"second key 0", {{100.0, 7}, {200.0, 0}, {300.0, 11}}, {{100.0, 7}, {200.0, 0}, {300.0, 11}}},
      {"first pair unset", {{0.0, 7}, {200.0, 9}, {300.0, 11}}, {{0.0, 7}, {200.0, 9}, {300.0, 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S_DATA_SP rec{};
    for (size_t i = 0; i < c.in.size(); ++i) {
      rec.PrecursorMZList[i] = c.in[i].first;
      rec.PrecursorSP_IDList[i] = c.in[i].second;
    }
    ReversePrecursorPairs(rec);
    for (size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_EQ(rec.PrecursorMZList[i], c.out[i].first) << i;
      EXPECT_EQ(rec.PrecursorSP_IDList[i], c.out[i].second) << i;
    }
  }

  // With all 16 entries set there is no incomplete pair to end the run, so it has to stop at the
  // end of the arrays.
  S_DATA_SP full{};
  for (int i = 0; i < 16; ++i) {
    full.PrecursorMZList[i] = 100.0 + i;
    full.PrecursorSP_IDList[i] = static_cast<uint32_t>(i + 1);
  }
  ReversePrecursorPairs(full);
  EXPECT_EQ(full.PrecursorMZList[0], 115.0);
  EXPECT_EQ(full.PrecursorSP_IDList[15], 1u);
}

// ---- properties over generated spectra

class GeneratedSpectra : public ::testing::Test {
 protected:
  // Peaks at least 1.5 apart, so that with tolerances below 0.75 no peak lies within the tolerance of two
  // others.
  std::vector<S_SP_PEAK> Generate(size_t count) {
    std::uniform_real_distribution<double> gap(1.5, 12.0);
    std::uniform_int_distribution<int32_t> intensity(1, 9999);
    std::vector<S_SP_PEAK> peaks;
    double mz = 50.0;
    for (size_t i = 0; i < count; ++i) {
      mz += gap(rng_);
      peaks.push_back(Peak(mz, intensity(rng_)));
    }
    // Raises one peak to 10000, above the 9999 limit of the others, which makes it the single base
    // peak. The count must be at least 1, since count - 1 would wrap around for 0.
    peaks[std::uniform_int_distribution<size_t>(0, count - 1)(rng_)].Intensity = 10000;
    for (S_SP_PEAK& p : peaks) p.RelIntensity = p.Intensity / 10000.0;
    return peaks;
  }

  // Some peaks moved within a few tenths, some dropped, intensities scaled with noise.
  std::vector<S_SP_PEAK> Perturb(const std::vector<S_SP_PEAK>& peaks) {
    std::uniform_real_distribution<double> shift(-0.4, 0.4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<S_SP_PEAK> out;
    for (const S_SP_PEAK& p : peaks) {
      // The base peak is never dropped, so the result is never empty.
      if (p.Intensity != 10000 && unit(rng_) < 0.2) continue;
      S_SP_PEAK q = p;
      q.Mz += shift(rng_);
      // Scales by 0.5 to 1.5, so a strong peak can end up above the base peak's 10000 and a peak
      // of 1 can fall to 0.
      if (p.Intensity != 10000) q.Intensity = static_cast<int32_t>(p.Intensity * (0.5 + unit(rng_)));
      q.RelIntensity = q.Intensity / 10000.0;
      out.push_back(q);
    }
    SortPeaksByMass(out);
    return out;
  }

  // Each test gets its own fixture and so starts from the same seed, independent of the order in
  // which tests run.
  std::mt19937 rng_{20240611};
};

TEST_F(GeneratedSpectra, SelfScoreIsHundredForEveryToleranceBelowOne) {
  // Whole-number tolerances are left out because just the fraction counts; 0.0 stays in, as a peak
  // is at difference 0 from itself.
  for (double tolerance : {0.0, 0.01, 0.05, 0.1, 0.25, 0.3, 0.5, 0.7, 0.99}) {
    for (int round = 0; round < 10; ++round) {
      const Spectrum spectrum(Generate(5 + round * 7), {300.0});
      for (uint16_t mode : {1, 0, 2, 3, 5, 4}) {
        SCOPED_TRACE(std::to_string(tolerance) + " mode " + std::to_string(mode));
        S_SIMSEARCH_COND cond = Cond(tolerance, mode);
        cond.checkPrecursor = 1;
        EXPECT_NEAR(Score(cond, spectrum, spectrum).score, 100.0, 1e-9);
        EXPECT_NEAR(Score(cond, spectrum, spectrum, true).score, 100.0, 1e-9);
      }
    }
  }
}

// Also checks that a scratch reused across pairs, as the searches use it, gives the results of a fresh one.
TEST_F(GeneratedSpectra, ScoresStayWithinZeroToHundred) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PairScoreScratch scratch;
  for (int round = 0; round < 400; ++round) {
    const std::vector<S_SP_PEAK> base = Generate(3 + round % 80);
    const Spectrum query(base, {400.0 + unit(rng_)});
    const Spectrum library(round % 3 == 0 ? Generate(3 + round % 50) : Perturb(base), {400.0 + unit(rng_)});
    query.rec->SpAdductMass = unit(rng_) < 0.5 ? 0.0 : 1.007;
    S_SIMSEARCH_COND cond = Cond(unit(rng_), static_cast<uint16_t>(round % 6));
    // Without checkPrecursor a shifted precursor can't reject the pair, so offsets and losses
    // change the lists that are scored instead of ending the round early.
    cond.neutralLoss = unit(rng_) < 0.5;
    cond.subtractOffset = unit(rng_) < 0.5;
    cond.addPercent = 1;
    // The round number sets mode, threshold mode, library kind and kernel together. Round 7, for
    // instance, has mode 1, threshold mode 1, a perturbed library and the keep-small kernel.
    // Further rounds repeat the same six combinations with other random values.
    cond.thresholdMode = static_cast<uint16_t>(round % 3);
    if (cond.thresholdMode == 1) cond.relThreshold = 5000.0 * unit(rng_);
    if (cond.thresholdMode == 2) cond.absThreshold = static_cast<int32_t>(5000.0 * unit(rng_));
    const bool reverse = unit(rng_) < 0.5;

    double kernel[kMzKernelSize];
    if (round % 2 == 0) {
      BuildMzKernel(cond.tolerance, kernel);
    } else {
      BuildMzKernelKeepSmall(cond.tolerance, kernel);
    }
    double percent = 0.0;
    double refCount = 0.0;
    const double score = ScoreSpectrumPair(kernel, query.peaks, cond, query.rec.get(), library.rec.get(),
                                           percent, reverse, refCount, false, 0.0, 0.0);
    SCOPED_TRACE("round " + std::to_string(round));
    // -1 is the mark of a rejected pair; the small margin allows for rounding in the sum.
    EXPECT_TRUE(score == -1.0 || (score >= 0.0 && score <= 100.0 + 1e-9)) << score;

    double reusedPercent = 0.0;
    double reusedRefCount = 0.0;
    // The scratch still holds data of the earlier rounds, often from longer lists, so leftovers
    // that leak into a score would break the exact comparison.
    EXPECT_EQ(ScoreSpectrumPair(kernel, query.peaks, cond, query.rec.get(), library.rec.get(), reusedPercent,
                                reverse, reusedRefCount, false, 0.0, 0.0, scratch),
              score);
    EXPECT_EQ(reusedPercent, percent);
    EXPECT_EQ(reusedRefCount, refCount);
  }
}

TEST_F(GeneratedSpectra, ForwardAndReverseAgreeOnIdenticalLists) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 120; ++round) {
    const Spectrum spectrum(Generate(4 + round % 40));
    // Below 0.7 and with peaks at least 1.5 apart, each peak has itself as its one partner, so
    // both directions see the same matches.
    S_SIMSEARCH_COND cond = Cond(0.7 * unit(rng_), static_cast<uint16_t>(round % 6));
    cond.thresholdMode = static_cast<uint16_t>(round % 3);
    cond.relThreshold = 0.0;
    // Both thresholds stay under 3000, so the 10000 base peak passes. An emptied list would give
    // NaN in forward direction, which could not equal anything.
    if (cond.thresholdMode == 1) cond.relThreshold = 3000.0 * unit(rng_);
    if (cond.thresholdMode == 2) cond.absThreshold = static_cast<int32_t>(3000.0 * unit(rng_));
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(Score(cond, spectrum, spectrum).score, Score(cond, spectrum, spectrum, true).score);
  }
}

// The scorer that prepares the query once gives ScoreSpectrumPair's results bit for bit, for random pairs and
// settings, with the library's peaks as a list or as three arrays.
TEST(PairScorer, GivesTheResultsOfTheStraightScore) {
  std::mt19937 rng(424242);
  auto uniform = [&rng](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // Gives 0 to n - 1, so pick(n) == 0 holds about once in n draws.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Compares the raw bits, so that equal NaN results count as equal and 0.0 differs from -0.0.
  auto bits = [](double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  // Peaks on a shared grid of m/z, so that pairs match often; now and then out of order, repeated, NaN or
  // without intensity.
  auto peaks = [&](int n) {
    std::vector<S_SP_PEAK> out;
    for (int i = 0; i < n; ++i) {
      // Grid points are 0.5 apart and each peak is moved by at most 0.02. Peaks from the same
      // point differ by up to 0.04, which matches at tolerance 0.3 but may or may not at 0.01.
      double mz = 50.0 + pick(200) * 0.5 + uniform(-0.02, 0.02);
      if (pick(40) == 0) mz = std::nan("");
      // One peak in ten is 0, and now and then 5000 is taken off, which can make an intensity
      // negative.
      const int32_t intensity = pick(10) == 0 ? 0 : pick(20000) - (pick(30) == 0 ? 5000 : 0);
      out.push_back(Peak(mz, intensity, pick(4) == 0 ? uniform(0.0, 999.0) : 0.0));
    }
    if (pick(4) != 0) SortPeaksByMass(out);
    return out;
  };
  double kernels[2][kMzKernelSize];
  for (int trial = 0; trial < 20000; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    S_SIMSEARCH_COND cond{};
    const double tolerances[] = {0.01, 0.005, 0.3, 1.25, 0.0};
    cond.tolerance = tolerances[pick(5)];
    // Mostly mode 1 or 4; a quarter of the trials draw from 0 to 6, where 6 is a mode that gets
    // rejected. Threshold mode 3 below is likewise an unknown one, so refusals are compared too.
    cond.intensityMode = static_cast<uint16_t>(pick(4) == 0 ? pick(7) : std::vector<int>{1, 4}[pick(2)]);
    cond.thresholdMode = static_cast<uint8_t>(pick(3) == 0 ? pick(4) : 0);
    if (cond.thresholdMode == 1) cond.relThreshold = uniform(0.0, 5000.0);
    if (cond.thresholdMode == 2) cond.absThreshold = pick(3000);
    cond.checkPrecursor = pick(2) != 0;
    cond.checkColEnergy = pick(5) == 0;
    cond.neutralLoss = pick(6) == 0;
    cond.subtractOffset = pick(5) == 0;
    cond.addPercent = pick(6) == 0;
    cond.noPrecursorPass = static_cast<uint8_t>(pick(2));
    const bool keepSmall = pick(2) != 0;
    if (keepSmall)
      BuildMzKernelKeepSmall(cond.tolerance, kernels[0]);
    else
      BuildMzKernel(cond.tolerance, kernels[0]);
    const bool reverse = pick(3) == 0;
    const bool window = pick(6) == 0;
    const double windowLow = -uniform(0.0, 20.0), windowHigh = uniform(0.0, 20.0);

    std::vector<S_SP_PEAK> query = peaks(1 + pick(30));
    SortPeaksByMass(query);
    S_DATA_SP queryRec{};
    queryRec.PrecursorMZList[0] = pick(8) == 0 ? 0.0 : 150.0 + pick(20) * 0.5;
    queryRec.PrecursorMZList[1] = pick(3) == 0 ? 140.0 + pick(20) : 0.0;
    queryRec.SpAdductMass = pick(2) ? 1.007 : 0.0;
    queryRec.QueryColEnergy = pick(2) ? 35.0 : 20.0;
    // One scorer serves all five candidates, so state kept from one of them would show up in the
    // next score.
    PairScorer scorer(kernels[0], query, cond, queryRec, reverse, window, windowLow, windowHigh);
    for (int candidate = 0; candidate < 5; ++candidate) {
      std::vector<S_SP_PEAK> library = peaks(pick(6) == 0 ? 0 : 1 + pick(40));
      S_DATA_SP rec{};
      rec.PrecursorMZList[0] = pick(8) == 0 ? 0.0 : 150.0 + pick(20) * 0.5;
      rec.PrecursorSP_IDList[0] = 1;
      rec.SpAdductMass = pick(2) ? 22.989 : 0.0;
      // The text "20" never equals the formatted query energy, since that carries a decimal; with
      // the check on, the pair can pass only at 35.0.
      std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "%s", pick(2) ? "35.0" : "20");
      rec.SpecPeakCount = static_cast<int32_t>(library.size());
      // An empty library has count 0 and a null list, which both scorers must reject alike.
      rec.SpecPeakList = library.empty() ? nullptr : library.data();

      double percent = -7.0, refCount = -7.0;
      const double straight = ScoreSpectrumPair(kernels[0], query, cond, &queryRec, &rec, percent, reverse,
                                                refCount, window, windowLow, windowHigh);
      // Copies of the same peaks in the same order, one array per field, so both views describe
      // one spectrum.
      std::vector<double> mz, rel;
      std::vector<int32_t> intensity;
      for (const S_SP_PEAK& p : library) {
        mz.push_back(p.Mz);
        rel.push_back(p.RelIntensity);
        intensity.push_back(p.Intensity);
      }
      for (bool arrays : {false, true}) {
        LibraryPeaks view;
        view.count = library.size();
        if (arrays) {
          view.mz = mz.data();
          view.rel = rel.data();
          view.intensity = intensity.data();
        } else {
          view.list = rec.SpecPeakList;
        }
        // Starts at the same value as the outputs of the straight score, so an output that one
        // scorer writes and the other leaves alone makes the bits differ.
        double p2 = -7.0, r2 = -7.0;
        const double prepared = scorer.Score(rec, view, p2, r2);
        ASSERT_EQ(bits(prepared), bits(straight))
            << prepared << " vs " << straight << " mode " << cond.intensityMode;
        ASSERT_EQ(bits(p2), bits(percent));
        ASSERT_EQ(bits(r2), bits(refCount));
      }
    }
  }
}

}  // namespace
}  // namespace quorlix
