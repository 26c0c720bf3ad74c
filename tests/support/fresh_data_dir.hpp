// A test that starts and ends with no data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/sandbox.hpp"

namespace qsp::test {

class FreshDataDir : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove_all(data_dir_path()); }
    void TearDown() override { std::filesystem::remove_all(data_dir_path()); }
};

}  // namespace qsp::test
