// e2e_mount: what the end-to-end tests of comdrive mount share: whether FUSE
// can be used here, whether a mount is in the mount table, and files to
// move through it.
#pragma once
#include <filesystem>
#include <random>
#include <string>

namespace e2e {

// Why comdrive mount cannot be tested here, or "".
std::string fuse_missing();
// Whether a comdrive mount stands at path in this process's mount table.
bool in_mount_table(const std::string& path);
// Whether a program of that name is on PATH.
bool has_program(const char* name);

// Writes a file, making its directories first.
void write_file(const std::filesystem::path& p, const std::string& data);
// n bytes of any value.
std::string random_bytes(std::mt19937& rng, size_t n);

} // namespace e2e
