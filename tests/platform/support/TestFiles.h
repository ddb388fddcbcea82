#pragma once
// File helpers for tests: a scratch folder path of the running test and a plain file read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tavik_test {

// <temp folder>/<prefix>-<process id>-<name of the running test>; not created here.
inline std::filesystem::path testTempPath(const std::string& prefix) {
  return std::filesystem::temp_directory_path() /
         (prefix + "-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The file's bytes; empty when it can't be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace tavik_test
