// DecimalCommaLocale: a test fixture that runs each case under de_DE.UTF-8,
// the C library locale a German desktop hands the program (GTK sets it from
// the environment), where the decimal separator is a comma. A case fails, and
// is never skipped, when the locale is not installed (scripts/setup generates
// it). The C locale is put back after each case.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace zavo::test {

inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, kDecimalCommaLocale), nullptr)
        << "the locale " << kDecimalCommaLocale << " is not installed (scripts/setup generates it)";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

}  // namespace zavo::test
