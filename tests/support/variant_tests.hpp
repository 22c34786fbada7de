// One GoogleTest test per check and variant of a digest family, named
// Check/variant, so that a test's name says which variant it ran; a variant
// that is not compiled in, or that this CPU cannot run, is reported as
// skipped. Works for any variant type that has a name, an entry (null when
// not compiled in) and a usable() found beside it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace filecode::testing {

template <typename Variant>
using VariantCheck = void (*)(const Variant&);

template <typename Variant>
class VariantTest : public ::testing::Test {
 public:
  VariantTest(const Variant& variant, VariantCheck<Variant> check)
      : variant_(variant), check_(check) {}

  void SetUp() override {
    if (!usable(variant_)) {
      GTEST_SKIP() << variant_.name
                   << (variant_.entry == nullptr ? " is not compiled into this build"
                                                 : " is not supported by this CPU");
    }
  }
  void TestBody() override { check_(variant_); }

 private:
  const Variant& variant_;
  VariantCheck<Variant> check_;
};

// GoogleTest names may only hold letters, digits and underscores.
inline std::string variant_test_name(std::string_view check, std::string_view variant) {
  std::string name = std::string(check) + "/" + std::string(variant);
  for (char& c : name) {
    if (c != '/' && std::isalnum(static_cast<unsigned char>(c)) == 0) {
      c = '_';
    }
  }
  return name;
}

// Registers every check for every variant in suite; GoogleTest reports each
// test at the caller's file and line.
template <typename Variant>
void register_variant_tests(const char* suite,
                            std::span<const std::pair<const char*, VariantCheck<Variant>>> checks,
                            std::span<const Variant> variants,
                            const std::source_location where = std::source_location::current()) {
  for (const auto& [check_name, check] : checks) {
    for (const Variant& variant : variants) {
      ::testing::RegisterTest(suite, variant_test_name(check_name, variant.name).c_str(), nullptr,
                              nullptr, where.file_name(), static_cast<int>(where.line()),
                              [&variant, check = check]() -> ::testing::Test* {
                                return new VariantTest<Variant>(variant, check);
                              });
    }
  }
}

}  // namespace filecode::testing
