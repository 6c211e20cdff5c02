// fixtures: small pieces several test programs share: a temporary directory,
// the driver put back to its start state, the start-up screen drawn as the
// server draws it.
#pragma once
#include <string>

namespace fixtures {

// A temporary directory, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const char* prefix = "comdrive_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Writes name (inside the directory) with text; returns its path.
    std::string write(const std::string& name, const std::string& text) const;
    std::string mkdir(const std::string& name) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Closes every open port and gives the driver's tables their start values,
// so that each test sees a freshly booted machine.
void ResetDriver();

// The start-up screen as start-up draws it (43/50-row mode) with the
// settings COM1, 115200, 31744; the log window is active.
void DrawStartupScreen();

} // namespace fixtures
