// tv/rounding.h stands in for the C maths library's trunc, round, llround and pow(10, n) in the
// date and number conversions, so that the module needs no libm. Each must give what the library
// gives, bit for bit: the sign of a zero result, halves, the largest doubles below one, the first
// doubles that are integers already, infinities and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tv/rounding.h"

namespace {

std::uint64_t Bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::vector<double> Cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double below1 = std::nextafter(1.0, 0.0);
  const double two52 = 4503599627370496.0;
  std::vector<double> v = {0.0,
                           0.5,
                           1.5,
                           2.5,
                           0.49999999999999994,
                           below1,
                           1.0,
                           std::nextafter(0.5, 1.0),
                           std::nextafter(1.5, 1.0),
                           0.25,
                           86399.5,
                           43200.0 / 86400.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           two52 - 0.5,
                           std::nextafter(two52, 0.0),
                           two52,
                           two52 + 1,
                           2 * two52 + 2,
                           9.2e18,
                           1e300,
                           std::numeric_limits<double>::max(),
                           inf,
                           2958465.999999,
                           -657434.0,
                           36526.75};
  std::mt19937_64 random(14);
  std::uniform_real_distribution<double> days(-700000.0, 3000000.0);
  for (int i = 0; i < 2000; ++i) v.push_back(days(random));
  std::uniform_int_distribution<std::uint64_t> any;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t b = any(random);
    double d;
    std::memcpy(&d, &b, sizeof d);
    if (!std::isnan(d)) v.push_back(d);
  }
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  return v;
}

TEST(Rounding, TruncAndRoundGiveTheLibrarysBitsForEveryKindOfDouble) {
  for (double d : Cases()) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Bits(tv::Trunc(d)), Bits(std::trunc(d)));
    EXPECT_EQ(Bits(tv::Round(d)), Bits(std::round(d)));
    if (std::fabs(d) < 9e18) {
      EXPECT_EQ(tv::LlRound(d), std::llround(d));
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(tv::Trunc(nan)));
  EXPECT_TRUE(std::isnan(tv::Round(nan)));
}

TEST(Rounding, PowersOfTenAreTheLibrarysForEveryDecimalScale) {
  // A DECIMAL's scale is one byte, whatever range a valid one keeps to.
  for (unsigned n = 0; n < 256; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Bits(tv::Pow10(static_cast<unsigned char>(n))), Bits(std::pow(10.0, double(n))));
  }
}

}  // namespace
