// Test isolation: every test process gets its own HOME, XDG folders and TMPDIR
// (on Windows its own profile folder, with the local application data and
// TEMP in it) under a fresh temporary root (set up by the test main before
// any test).
#pragma once

#include <filesystem>
#include <string>

namespace qsp::test {

// The root folder of this test process's sandbox.
const std::filesystem::path& sandbox_root();

// A fresh, empty folder inside the sandbox.
std::filesystem::path make_temp_dir(const std::string& hint = "t");

// The data folder that the program uses inside the sandbox.
std::filesystem::path data_dir_path();

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace qsp::test
