// Replays every input the fuzzers once crashed on (tests/fuzz_regressions/
// <operation>/<name>) through the same framing as the fuzz targets. Each must
// now end normally or in a std::exception; a crash or sanitizer report fails
// the test binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_inputs.h"

// __FILE__ is the source path the compiler was given, so the inputs are found two folders up from
// this file rather than from the working directory; the source tree must still be present when the
// test binary runs.
#define FUZZ_REGRESSIONS_DIR (std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz_regressions")

namespace {

// One saved input: the operation whose folder it lives in, pointing into fuzz_inputs::kOperations,
// and the file's full path.
struct Case {
  const fuzz_inputs::NamedOperation* operation;
  std::filesystem::path file;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.operation->name << "/" << c.file.filename().string(); }

// Operations without a folder contribute no cases, and only regular files are taken, so subfolders
// are ignored.
std::vector<Case> regression_cases() {
  std::vector<Case> cases;
  for (const auto& operation : fuzz_inputs::kOperations) {
    const std::filesystem::path folder = FUZZ_REGRESSIONS_DIR / operation.name;
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file()) cases.push_back({&operation, entry.path()});
    }
  }
  // directory_iterator yields entries in no specified order; sorting by path keeps the instance
  // list and its numbering stable between runs and machines.
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.file < b.file; });
  return cases;
}

// Binary mode with istreambuf_iterator keeps every byte, including newlines and whitespace; a file
// that cannot be opened reads as an empty string.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzFraming, SplitsAtSeparatorsAndPadsMissingParts) {
  const std::string sep(fuzz_inputs::kSeparator);
  using Parts = std::vector<std::string>;
  EXPECT_EQ(fuzz_inputs::split_parts("a" + sep + "b" + sep + "c", 3), (Parts{"a", "b", "c"}));
  // With a count of 2 only the first separator splits; later ones stay inside the last part.
  EXPECT_EQ(fuzz_inputs::split_parts("a" + sep + "b" + sep + "c", 2), (Parts{"a", "b" + sep + "c"}));
  // Missing parts are padded with empty strings up to the count.
  EXPECT_EQ(fuzz_inputs::split_parts("a", 3), (Parts{"a", "", ""}));
  EXPECT_EQ(fuzz_inputs::split_parts(sep + sep, 3), (Parts{"", "", ""}));
}

TEST(FuzzFraming, ReadsEncScalars) {
  // Empty input decodes to the defaults: omit_state false and no axis.
  EXPECT_FALSE(fuzz_inputs::decode_enc_scalars("").omit_state);
  EXPECT_FALSE(fuzz_inputs::decode_enc_scalars("").axis.has_value());
  const auto with_axis = fuzz_inputs::decode_enc_scalars(std::string("\x03\xfe\xff\xff\xff", 5));
  EXPECT_TRUE(with_axis.omit_state);
  EXPECT_EQ(with_axis.axis, -2);
  EXPECT_EQ(fuzz_inputs::decode_enc_scalars(std::string("\x02\x01", 2)).axis, 1);
}

class FuzzRegression : public testing::TestWithParam<Case> {};

TEST_P(FuzzRegression, EndsNormallyOrInAnException) {
  const Case& c = GetParam();
  // No assertion: the test passes as long as run_guarded returns.
  fuzz_inputs::run_guarded(c.operation->run, read_bytes(c.file));
}

// gtest names may hold only letters, digits and underscores, so every other character becomes '_':
// crash-1.bin turns into crash_1_bin, and names that differ only in punctuation collapse to the
// same one.
std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name = std::string(info.param.operation->name) + "_" + info.param.file.filename().string();
  // isalnum takes an unsigned char value; passing a negative char would be undefined.
  std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
}

// regression_cases is evaluated by gtest when it registers the parameterized tests, so new files
// are picked up without rebuilding.
INSTANTIATE_TEST_SUITE_P(Saved, FuzzRegression, testing::ValuesIn(regression_cases()), case_name);
// When no saved inputs exist the suite has no instances; this keeps gtest from reporting that as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

}  // namespace
