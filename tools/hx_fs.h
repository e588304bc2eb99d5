// Files the program writes itself, and where they live. Platform code is in hx_fs_posix.cpp
// and hx_fs_win32.cpp.
#pragma once

#include <filesystem>
#include <string_view>

namespace hx::fs {

// The directory holding the running executable. Settings, originals and the layout file
// live there so that copying the folder copies the installation.
std::filesystem::path executable_dir();

// Replaces `path` with `text` in one step: the whole text goes to "<path>.tmp", is flushed
// to disk, then one rename puts it over the file. On failure the temporary file is removed,
// the old file is left whole and std::system_error is thrown.
void atomic_write(const std::filesystem::path& path, std::string_view text);

}  // namespace hx::fs
